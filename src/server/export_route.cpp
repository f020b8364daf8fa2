// The download endpoint of a meeting export.
#include "export/export.h"
#include "httpd/json_io.h"
#include "server/server.h"

namespace parlox::server {

base::Result<exporter::ExportFile> Server::Export(std::string_view id, std::string_view format,
                                                  std::string_view lang) const {
  RepairRecording(std::string(id));
  return exporter::Export(surface_, id, format, lang);
}

void Server::HandleExport(httpd::ResponseWriter& w, httpd::Request& r) {
  httpd::Query q = r.URLQuery();
  auto f = Export(r.PathValue("id"), q.Value("format"), q.Value("lang"));
  if (!f) {
    if (base::IsError(f.error(), exporter::kErrFormat)) return httpd::HTTPError(w, 400, f.error().Message());
    return RespondErr(w, f.error());
  }
  w.Header().Set("Content-Type", f->content_type);
  w.Header().Set("Content-Disposition", exporter::ContentDisposition(*f));
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Content-Length", std::to_string(f->body.size()));
  w.WriteHeader(200);
  w.Write(f->body);
}

}  // namespace parlox::server

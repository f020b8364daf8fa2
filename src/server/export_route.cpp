// The download endpoint of a meeting export.
#include "export/export.h"
#include "httpd/json_io.h"
#include "server/routes.h"
#include "server/server.h"

namespace parlox::server {

// RepairRecording runs on the meeting before exporter::Export reads it, so any repair it makes is
// in place for the export.
base::Result<exporter::ExportFile> Server::Export(std::string_view id, std::string_view format,
                                                  std::string_view lang) const {
  RepairRecording(std::string(id));
  return exporter::Export(surface_, id, format, lang);
}

namespace {

// Serves the export download. It keeps a reference to the Server, which must outlive the area.
class ExportArea : public Area {
 public:
  explicit ExportArea(const Server& srv) : srv_(srv) {}

  void Register(Routes& routes) override { routes.Add("GET /api/meetings/{id}/export", this, &ExportArea::Download); }

 private:
  base::Result<httpd::Answer> Download(httpd::Request& r) {
    httpd::Query q = r.URLQuery();
    auto f = PARLOX_TRY(
        httpd::MapError(srv_.Export(r.PathValue("id"), q.Value("format"), q.Value("lang")), [](const base::Error& err) {
          // Only a format error becomes a 400 with its message; any other error passes through
          // unchanged.
          if (base::IsError(err, exporter::kErrFormat)) {
            return httpd::Refuse(400, err.Message());
          }
          return err;
        }));
    // The length and the disposition are taken from f before its body is moved into the answer,
    // which would leave f.body empty.
    const std::string length = std::to_string(f.body.size());
    const std::string disposition = exporter::ContentDisposition(f);
    return httpd::Answer::Bytes(200, std::move(f.body))
        .Set("Content-Type", f.content_type)
        .Set("Content-Disposition", disposition)
        .Set("Cache-Control", "no-store")
        .Set("Content-Length", length);
  }

  const Server& srv_;
};

}  // namespace

std::unique_ptr<Area> NewExportArea(Server& srv) { return std::make_unique<ExportArea>(srv); }

}  // namespace parlox::server

/*
 * Turns one stored meeting into a downloadable file. Export finds the requested format in
 * kFormats, reads the meeting, its best transcript and the people of its analysis, builds a
 * Document and renders it as Markdown, plain text or DOCX. The file names come from Filename for
 * that meeting and format. ContentDisposition then turns an ExportFile's two names into the header
 * value a download answer carries.
 */
#include "export/export.h"

#include "base/http.h"
#include "base/json.h"
#include "export/build.h"
#include "summarize/analysis_json.h"

namespace parlox::exporter {

namespace {

struct Format {
  std::string_view name;
  std::string_view content_type;
};
constexpr Format kFormats[] = {
    {"md", kContentTypeMarkdown},
    {"txt", kContentTypeText},
    {"docx", kContentTypeDocx},
};

// The analysis's people, or none when there is no analysis or it does not decode.
std::vector<summarize::Person> AnalysisPeople(const tools::Surface& surface, std::string_view id) {
  auto raw = surface.Store()->ReadAnalysis(id);
  if (!raw) return {};
  auto json = base::ParseJSON(*raw);
  if (!json) return {};
  auto analysis = summarize::AnalysisFromJSON(*json);
  if (!analysis) return {};
  return summarize::Items(analysis->people);
}

}  // namespace

base::Result<ExportFile> Export(const tools::Surface& surface, std::string_view id, std::string_view format,
                                std::string_view lang) {
  const Format* f = nullptr;
  for (const Format& candidate : kFormats) {
    // Exact, case-sensitive match: "MD" or " md" finds nothing and fails with kErrFormat before
    // any read.
    if (candidate.name == format) f = &candidate;
  }
  if (!f) return base::Fail(kErrFormat);

  // Meeting and transcript errors end the export at once; the analysis is optional and only adds
  // people.
  auto m = PARLOX_TRY(surface.GetMeeting(id));
  const std::vector<meeting::Utterance> lines = PARLOX_TRY(surface.ReadBestTranscript(id)).lines;
  const std::vector<summarize::Person> people = AnalysisPeople(surface, id);
  const Document doc = Build(m, people, lines, lang, surface.Namer(m));

  ExportFile out;
  out.content_type = std::string(f->content_type);
  if (f->name == "md") {
    out.body = doc.Markdown();
  } else if (f->name == "txt") {
    out.body = doc.Text();
  } else {
    out.body = PARLOX_TRY(doc.Docx());
  }
  FileNames names = Filename(m, f->name);
  out.filename = std::move(names.filename);
  out.ascii_filename = std::move(names.ascii_filename);
  return out;
}

std::string ContentDisposition(const ExportFile& f) {
  // The quoted ASCII name serves clients that ignore filename*, while the percent-encoded filename
  // keeps non-ASCII letters for those that read it.
  return "attachment; filename=\"" + f.ascii_filename + "\"; filename*=UTF-8''" + base::http::QueryEscape(f.filename);
}

}  // namespace parlox::exporter

// One meeting exported as a downloadable file, read through the operation
// surface: what the local API's download endpoint and the desktop shell's save
// dialog answer.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "tools/tools.h"

namespace parlox::exporter {

// A format other than "txt", "md" or "docx" (compared exactly).
inline const base::Error kErrFormat = base::Error::Fixed(R"(format must be "txt", "md" or "docx")");

struct ExportFile {
  std::string body;            // the rendered file
  std::string content_type;    // media type of the body
  std::string filename;        // may hold non-ASCII letters
  std::string ascii_filename;  // only ASCII letters, digits, "-" and "."
};

// Checks the format first (kErrFormat), then reads the meeting, its refined
// transcript (else the whole live transcript) and the people of its analysis
// (ignored when missing or unreadable), and renders the file in the wording
// language ("vi", anything else English). Store errors come back unchanged.
// Nothing is written.
base::Result<ExportFile> Export(const tools::Surface& surface, std::string_view id, std::string_view format,
                                std::string_view lang);

// The Content-Disposition value: attachment with the quoted ASCII name and
// the UTF-8 name percent-encoded (RFC 5987).
std::string ContentDisposition(const ExportFile& f);

}  // namespace parlox::exporter

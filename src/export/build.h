// Building the export Document of a meeting, and its download file names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "export/document.h"
#include "meeting/meeting.h"
#include "meeting/speakers.h"
#include "summarize/analysis.h"

namespace parlox::exporter {

// "vi" for exactly "vi", else "en".
std::string DocumentLang(std::string_view lang);
// "Me"/"Others"/"Speaker %s", or the Vietnamese words for "vi".
meeting::SpeakerWording SpeakerWordingFor(std::string_view lang);
// The meta line's date and time in the time's own zone:
// "Jan 2, 2006 3:04 PM" (English) or "02/01/2006 15:04" ("vi").
std::string FormatDateTime(const base::Time& t, std::string_view lang);

// The document of one meeting. `people` are the analysis's people (may be
// empty); `lines` the transcript in stored order; `namer` the meeting's
// speaker namer, whose wording is replaced by the export language's.
Document Build(const meeting::Meeting& m, const std::vector<summarize::Person>& people,
               const std::vector<meeting::Utterance>& lines, std::string_view lang, const meeting::SpeakerNamer& namer);

struct FileNames {
  std::string filename;        // letters of any script kept
  std::string ascii_filename;  // diacritics folded, only a-z and 0-9 kept
};
// "<slug>-<YYYY-MM-DD>.<ext>" from the title and the start date (stored zone),
// each name at most 255 bytes (UTF-8), as file systems take: a long title's
// slug is cut on a character boundary, the date and extension kept.
FileNames Filename(const meeting::Meeting& m, std::string_view ext);

// Offset of a transcript line: "03:07", or "1:03:07" from one hour on;
// negative offsets count as zero.
std::string OffsetString(base::Nanos d);
// Length of a meeting: "1h 30m", "12m" or "45s".
std::string DurationString(base::Nanos d);
// File-name stem: lower-cased, kept characters copied, each run of others one
// "-", no "-" at either end, "meeting" when nothing is left.
std::string Slug(std::string_view text, bool (*keep_letter)(char32_t), bool (*keep_digit)(char32_t));

}  // namespace parlox::exporter

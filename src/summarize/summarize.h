// From a stored transcript to a stored analysis: choosing the summariser from
// the settings, making a meeting's analysis, finding its process flows, and
// copying the analysis into the meeting document.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "meeting/meeting.h"
#include "meeting/speakers.h"
#include "summarize/analysis.h"
#include "summarize/extraction.h"
#include "summarize/providers.h"
#include "summarize/summarizer.h"

namespace parlox::config {
struct Config;
}
namespace parlox::meeting {
class Store;
}

namespace parlox::summarize {

// The summariser of the configured provider (finding flows too for "ollama"
// and "openai"), or a "summary_not_ready" / "consent_required" error.
base::Result<std::unique_ptr<Summarizer>> New(const config::Config& cfg, const CloudAuth& auth);

// Analyses the meeting's transcript (refined when it has lines, else live),
// keeps the flows of the earlier analysis, validates, writes analysis.json and
// copies summary, participants, decisions and action items into meeting.md
// (setting refined), both files under one hold of the meeting's lock. A blank
// transcript only sets refined.
base::Status SummarizeMeeting(const base::Ctx& ctx, meeting::Store& store, std::string_view id, Summarizer& s);

// Finishes an analysis whose copy into meeting.md was never written (the
// program stopped between the two files, or the document could not be
// written): meeting.md takes it, so both files agree again. Nothing to do
// for a meeting without such an analysis.
base::Status SettleAnalysis(meeting::Store& store, std::string_view id);

// Finds the flows of an analysed meeting and stores them in its analysis
// (replacing only flows and the flow notes); gives the analysis as written.
base::Result<Analysis> FindMeetingFlows(const base::Ctx& ctx, meeting::Store& store, std::string_view id,
                                        FlowFinder& finder);

// What a summariser is given, the citable lines and the transcript kind.
struct Source {
  Input input;
  LineSet lines;
  std::string kind;  // "v2" or "live"
};
// preference "live" reads the live transcript; anything else prefers the refined one.
base::Result<Source> LoadSourceFrom(meeting::Store& store, std::string_view id, std::string_view preference);
inline base::Result<Source> LoadSource(meeting::Store& store, std::string_view id) {
  return LoadSourceFrom(store, id, "");
}
// "[seq] label: text\n" per line with text.
std::string FormatNamed(const std::vector<meeting::Utterance>& lines, const meeting::SpeakerNamer& namer);

// The analysis's projection onto the meeting document.
Extraction ExtractionOf(const Analysis& a);
// Each non-empty part replaces the document's; action items keep the status
// of an earlier item with the same text key.
void ApplyExtraction(meeting::Meeting& m, const Extraction& e);

// The analysis clock (UTC now by default); tests replace it.
void SetClock(std::function<base::Time()> clock);

}  // namespace parlox::summarize

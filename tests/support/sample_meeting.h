// The sample meeting several suites read: a meeting library in a temporary
// directory with one richly filled meeting (a Vietnamese title and names, a
// project and tags, guests, decisions, action items, notes, an analysis
// naming people, and both a refined and a live transcript).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "meeting/meeting.h"
#include "meeting/store.h"
#include "support/temp_dir.h"
#include "tools/tools.h"

namespace parlox::test {

// A line `offset_s` seconds after the sample meeting's start (5 March 2026, 14:07:09 UTC).
meeting::Utterance SampleUtterance(int64_t offset_s, std::string speaker, std::string text, std::string translated = "",
                                   std::string source = "");

// The refined transcript: untrimmed, blank and numbered lines, speakers named
// in several ways, one without a speaker from each input, a late newcomer.
std::vector<meeting::Utterance> SampleRefinedLines();
// The live transcript: two lines, one from each input.
std::vector<meeting::Utterance> SampleLiveLines();
// The analysis: people tied to speakers, one without a speaker, one without a name.
extern const std::string_view kSampleAnalysisJSON;

// A meeting store (and the tool surface over it) in a temporary directory.
struct SampleLibrary {
  TempDir dir{"sample"};
  std::shared_ptr<meeting::Store> store;
  std::unique_ptr<tools::Surface> surface;

  SampleLibrary();

  // Adds the rich meeting, with or without its refined transcript, live
  // transcript and analysis; returns its id.
  std::string AddRichMeeting(bool refined = true, bool live = true, bool analysis = true);
};

}  // namespace parlox::test

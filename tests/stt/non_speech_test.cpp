#include "stt/non_speech.h"

#include <gtest/gtest.h>

namespace parlox::stt {
namespace {

// Only a text (or a line of it) that is nothing but markers is left out;
// words in brackets at a text's start or end are what was said.
TEST(WhisperMarkersTest, OnlyTheMarkersOfNoSpeechAreLeftOut) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {" [BLANK_AUDIO]", ""},
      {"[ Silence ]", ""},
      {" [MUSIC]\n", ""},
      {"(music)", ""},
      {" (upbeat music)", ""},
      {"[no speech]", ""},
      {"*silence*", ""},
      {" *sigh*", ""},
      {" \u266a", ""},
      {"\u266a \u266a", ""},
      {"[Music] [Applause]", ""},
      {" (upbeat music)\n [BLANK_AUDIO]\n", ""},
      {" Hi.\n [BLANK_AUDIO]\n Bye.", "Hi.\n Bye."},
      {" The budget is approved (for now)", "The budget is approved (for now)"},
      {"(1) Revenue is up, (2) costs are down.", "(1) Revenue is up, (2) costs are down."},
      {" [Company name] will sign on Monday.", "[Company name] will sign on Monday."},
      {"[Speaker 2]: I agree", "[Speaker 2]: I agree"},
      {"[MUSIC] Welcome back.", "[MUSIC] Welcome back."},
      {"\u266a La la la \u266a", "\u266a La la la \u266a"},
      {" Hello there. ", "Hello there."},
      {" We said [inaudible] twice.", "We said [inaudible] twice."},
      {"5 (or 6) people", "5 (or 6) people"},
      {"*really* good", "*really* good"},
      {"[unfinished", "[unfinished"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StripNonSpeech(c.text), c.want) << '"' << c.text << '"';
}

}  // namespace
}  // namespace parlox::stt

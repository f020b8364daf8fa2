// Speaker keys, display labels and per-speaker statistics of a transcript,
// and the cleaning of speaker names.
//
// Keys: "me" (the user's microphone without an engine speaker), "others" (the
// computer's audio without one), a number without leading zeros (a numbered
// speaker of the engine) or the engine's own label.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "meeting/meeting.h"

#include <nlohmann/json_fwd.hpp>

namespace parlox::meeting {

// Longest speaker or guest name, in code points.
inline constexpr size_t kMaxNameLength = 80;

// "a speaker name has at most 80 characters"
extern const base::Error kErrSpeakerNameTooLong;

struct SpeakerWording {
  std::string me = "Me";
  std::string others = "Others";
  std::string speaker = "Speaker %s";  // "%s" is the speaker number
};

const SpeakerWording& DefaultSpeakerWording();

// Statistics of one speaker of a transcript.
struct SpeakerStat {
  std::string key;
  int64_t lines = 0;      // lines with text
  int64_t mic = 0;        // of them attributed to the microphone (left out when 0)
  int64_t system = 0;     // attributed to the computer's audio (left out when 0)
  int64_t first_seq = 0;  // seq of the speaker's first line
  bool operator==(const SpeakerStat&) const = default;
};

// Labels of one meeting's speakers; a value, copied freely.
struct SpeakerNamer {
  std::map<std::string, std::string> names;  // speaker key to display name
  std::string me;                            // the user's name, may be empty
  std::string me_key;                        // the key the user chose as their own
  std::string auto_me;                       // the key detected from a transcript
  SpeakerWording wording = DefaultSpeakerWording();

  // A copy with auto_me detected from the lines (only when me_key is empty).
  SpeakerNamer WithTranscript(const std::vector<Utterance>& lines) const;
  bool IsMe(std::string_view key) const;
  std::string Label(std::string_view key) const;
  // The label of the line's speaker.
  std::string Name(const Utterance& line) const;
};

// The speaker key of a transcript line, or empty.
std::string SpeakerKey(const Utterance& line);
// One record per speaker key, in the order of each key's first line.
std::vector<SpeakerStat> SpeakerStats(const std::vector<Utterance>& lines);
// The one numbered speaker that is mostly heard at the microphone and has no
// name of its own, or empty.
std::string AutoMeKey(const std::vector<SpeakerStat>& stats, const std::map<std::string, std::string>& names);
// Keys trimmed, names collapsed to single blanks, entries with an empty key
// or name dropped; fails with kErrSpeakerNameTooLong. Empty when none is left.
base::Result<std::map<std::string, std::string>> CleanSpeakerNames(const std::map<std::string, std::string>& names);

// {"key", "lines", "mic" (left out when 0), "system" (left out when 0), "first_seq"}
base::JSON ToJSON(const SpeakerStat& s);

}  // namespace parlox::meeting

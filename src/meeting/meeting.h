// The records of the meeting library: the meeting document, transcript lines
// and the parts of the document the analysis fills in, with their fixed
// errors and their JSON form (the local API and the MCP tools send these
// records with the same keys as the files).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"

namespace parlox::base {
using JSON = nlohmann::ordered_json;
}

namespace parlox::meeting {

inline const base::Error kErrNotFound = base::Error::Fixed("meeting not found");
inline const base::Error kErrNotActive = base::Error::Fixed("meeting not active");
inline const base::Error kErrNoAnalysis = base::Error::Fixed("meeting has no analysis");
inline const base::Error kErrNoAudio = base::Error::Fixed("meeting has no audio recording");
inline const base::Error kErrActionItemIndex = base::Error::Fixed("action item index out of range");

// Payload of a store error whose change to a meeting document was made but
// could not be written (a full disk, a folder that cannot be written): the
// document stays as it was. Recognised with base::AsError<DocNotWritten>; a
// document that cannot be read or parsed, or a meeting that is gone, carries
// none.
struct DocNotWritten {};

struct SpeakerNamer;  // meeting/speakers.h

// A decision of the meeting (set by the analysis).
struct Decision {
  std::string text;   // always written
  std::string scope;  // left out when empty

  bool operator==(const Decision&) const = default;
};

// An action item; only the status "done" counts as closed.
struct ActionItem {
  std::string text;  // always written
  std::string owner;
  std::string due;
  std::string status;  // stored as given

  bool operator==(const ActionItem&) const = default;
};

// An invited guest.
struct Guest {
  std::string name;
  std::string email;

  bool operator==(const Guest&) const = default;
};

// A stretch of a live meeting that got no live transcript lines, and why.
// The recording keeps its audio, so a refine can still transcribe it.
struct LiveGap {
  base::Time from;
  base::Time to;
  // cause: "behind", "failed", "not_sent", "ended" or "not_saved" (kept as
  // read); or, for a stretch of no length in the recording, "asleep" (the
  // computer slept) or "clock_moved" (the wall clock was set)
  std::string cause;
  // error: the service's own reason, left out when empty; for "asleep" and
  // "clock_moved", how long it slept or how far the clock was set, in signed
  // whole seconds ("3600s", "-600s")
  std::string error;

  bool operator==(const LiveGap&) const = default;
};

// The meeting document: the YAML front matter of meeting.md and the JSON
// object of the local API. Fields are in key order, each under its own name;
// every field but schema_version, id, title and started_at is left out when
// empty.
struct Meeting {
  int64_t schema_version = 0;
  std::string id;
  std::string title;
  base::Time started_at;
  std::optional<base::Time> ended_at;  // absent while active
  std::vector<std::string> participants;
  std::vector<std::string> langs;
  std::string engine;
  std::string audio_source;
  std::string lang;
  std::string translate_to;
  bool two_way = false;
  std::vector<std::string> tags;
  std::vector<Decision> decisions;
  std::vector<ActionItem> action_items;
  std::map<std::string, std::string> terms;
  std::string summary;  // the body of meeting.md
  std::vector<std::string> notes;
  bool refined = false;
  std::string refined_with;
  bool imported = false;
  std::map<std::string, std::string> speakers;  // speaker key -> name
  std::vector<Guest> guests;
  std::string me;                  // the user's speaker key
  std::vector<LiveGap> live_gaps;  // stretches without live lines, in time order

  bool Active() const { return !ended_at.has_value(); }

  // The speaker labels of this meeting with the given user name
  // (defined with the speaker functions, meeting/speakers.h).
  SpeakerNamer Namer(std::string_view user_name) const;

  bool operator==(const Meeting&) const = default;
};

// One transcript line (one JSON object per line of utterances.jsonl and
// utterances.v2.jsonl). seq, at and text are always written.
struct Utterance {
  int64_t seq = 0;
  base::Time at;
  std::string speaker;
  std::string text;
  std::string translated;
  std::string lang;
  std::optional<base::Time> end;
  std::string source;  // "mic", "system" or empty
  // extra: engine-specific data kept as given, as compact JSON text in the
  // stored form (empty when absent). Set it with SetExtra or leave it empty.
  std::string extra;

  void SetExtra(const base::JSON& v);
  // The extra value, or null when absent.
  base::JSON ExtraJSON() const;

  bool operator==(const Utterance&) const = default;
};

// What a meeting is started with (in memory only).
struct StartOptions {
  std::string engine;
  std::string lang;
  std::string translate_to;
  bool two_way = false;
  std::vector<std::string> tags;
};

// The user's identity from the profile settings.
struct Self {
  std::string name;
  std::vector<std::string> emails;
  std::vector<std::string> aliases;

  bool operator==(const Self&) const = default;
};

// JSON forms: each field under its own name, in record order, with the
// omit-when-empty rules above.
base::JSON ToJSON(const Decision& d);
base::JSON ToJSON(const ActionItem& a);
base::JSON ToJSON(const Guest& g);
base::JSON ToJSON(const LiveGap& g);
base::JSON ToJSON(const Meeting& m);
base::JSON ToJSON(const Utterance& u);

// Readers: unknown keys are ignored, a null member counts as absent; a member
// of the wrong type is an error.
base::Result<Decision> DecisionFromJSON(const base::JSON& j);
base::Result<ActionItem> ActionItemFromJSON(const base::JSON& j);
base::Result<Guest> GuestFromJSON(const base::JSON& j);
base::Result<LiveGap> LiveGapFromJSON(const base::JSON& j);
base::Result<Meeting> MeetingFromJSON(const base::JSON& j);
base::Result<Utterance> UtteranceFromJSON(const base::JSON& j);

// One transcript line as stored: compact JSON (escaping as base::DumpJSON)
// without the line feed.
std::string EncodeUtterance(const Utterance& u);
void AppendUtterance(std::string& out, const Utterance& u);
// Decodes one stored transcript line.
base::Result<Utterance> DecodeUtterance(std::string_view line);

// Meeting ids: 16 lower-case hexadecimal characters from the system's
// cryptographic random source.
std::string NewID();
// The names a delete moves meeting folders to before removing them: such a
// folder is never a meeting, whatever it still holds.
inline constexpr std::string_view kDeletedPrefix = ".deleted-";

// A usable id for reading: not empty, not "." or "..", no "/" "\" NUL or
// other control characters, no longer than a folder name may be (255 bytes),
// since the id is the name of the meeting's folder, and not the name of a
// folder a delete moved aside (kDeletedPrefix).
bool ValidID(std::string_view id);
// A usable id for creating, writing or deleting: ValidID and no leading ".".
bool ValidWriteID(std::string_view id);

}  // namespace parlox::meeting

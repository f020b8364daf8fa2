// The operation surface over the meeting store that the local API service and
// the MCP server share: listing, search, start/end/delete, document changes,
// speakers and guests, transcripts, action items across meetings, projects.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"
#include "meeting/meeting.h"
#include "meeting/speakers.h"
#include "meeting/store.h"

namespace parlox::tools {

inline constexpr size_t kMaxProjectNameLength = 80;

inline const base::Error kErrProjectName = base::Error::Fixed("project name must be 1 to 80 characters");
inline const base::Error kErrBlankTag = base::Error::Fixed("a tag to add cannot be blank");
inline const base::Error kErrProjectAsTag =
    base::Error::Fixed("a tag to add cannot begin with \"project:\" (a project is set as the project)");

// One change of a meeting's tags, applied to the tags stored when it is
// made: the project is set first (an empty name leaves the meeting without
// one), then the tags to remove go (those equal to one of them), then the
// tags to add join the end unless one equal ignoring case is there already.
struct TagChange {
  std::optional<std::string> project;
  std::vector<std::string> remove;
  std::vector<std::string> add;
};

// One change of a meeting's guests, applied to the guests stored when it is
// made: the guests to remove go (a guest is known by its e-mail, else by its
// name, ignoring case), then the guests to add join the list and it is
// cleaned as a whole list is (a known e-mail, or a known name where neither
// has an e-mail, updates that guest, taking its name only when it had none).
struct GuestChange {
  std::vector<meeting::Guest> remove;
  std::vector<meeting::Guest> add;
};

// One project of the meeting library.
struct Project {
  std::string name;            // name: the shown spelling
  int64_t meetings = 0;        // meetings: number of meetings
  base::Time last_meeting_at;  // last_meeting_at: start of its newest meeting
  bool operator==(const Project&) const = default;
};

// One action item of one meeting.
struct ActionItemRef {
  meeting::ActionItem item;     // text, owner, due, status
  std::string meeting_id;       // meeting_id
  std::string meeting_title;    // meeting_title
  std::string meeting_project;  // meeting_project (left out when empty)
  int64_t index = 0;            // index: position in the meeting's action_items
  bool operator==(const ActionItemRef&) const = default;
};

// The outcome of a project rename: the meetings changed, also when it failed
// part-way.
struct RenameResult {
  int64_t changed = 0;
  int64_t matched = 0;  // the meetings of the old project that were found
  base::Status status;
  bool Ok() const { return status.has_value(); }
};

base::JSON ToJSON(const Project& p);
base::JSON ToJSON(const ActionItemRef& a);

// The normalised name (white space runs to single blanks, trimmed) when it has
// 1 to 80 code points, else kErrProjectName.
base::Result<std::string> ValidProjectName(std::string_view name);

class Surface {
 public:
  explicit Surface(std::shared_ptr<meeting::Store> store);

  // The store under the surface, for the operations it does not wrap.
  const std::shared_ptr<meeting::Store>& Store() const { return store_; }

  using SharedMeetings = std::vector<std::shared_ptr<const meeting::Meeting>>;

  base::Result<std::vector<meeting::Meeting>> ListMeetings() const;
  // The same without copying the documents (shared with the store's cache).
  base::Result<SharedMeetings> ListShared() const;
  base::Result<meeting::Meeting> GetMeeting(std::string_view id) const;
  // Meetings whose title, summary, notes, decision texts or action-item
  // texts contain the trimmed, lower-cased query; newest first.
  base::Result<std::vector<meeting::Meeting>> SearchMeetings(std::string_view query) const;
  // The same without copying the documents. The lower-cased texts of each
  // document are kept (shared by copies of this surface) while the store
  // hands out the same document.
  base::Result<SharedMeetings> SearchShared(std::string_view query) const;
  // Starts a meeting now (UTC).
  base::Result<meeting::Meeting> StartMeetingWithOptions(std::string_view title,
                                                         const meeting::StartOptions& opts) const;
  // Ends a meeting now (UTC); an ended meeting keeps its end time.
  base::Status EndMeeting(std::string_view id) const;
  // Removes the meeting (meeting::Store::Delete); gives what stays aside
  // when its removal could not finish.
  base::Result<std::optional<meeting::Leftover>> DeleteMeeting(std::string_view id) const;
  base::Status RenameMeeting(std::string_view id, std::string_view title) const;
  base::Status AddNote(std::string_view id, std::string_view note) const;
  // Replaces the tags as given (a project tag is kept only when it is in the list).
  base::Status SetMeetingTags(std::string_view id, const std::vector<std::string>& tags) const;
  // Applies one change to the tags as stored, under the meeting's lock, so a
  // change made meanwhile by another page or process stays. A project name
  // that is not valid fails with kErrProjectName, a blank tag to add with
  // kErrBlankTag, a project tag to add with kErrProjectAsTag, all before
  // anything is written.
  base::Status ChangeTags(std::string_view id, const TagChange& change) const;
  base::Status SetSpeakerNames(std::string_view id, const std::map<std::string, std::string>& names) const;
  base::Status SetMeSpeaker(std::string_view id, std::string_view key) const;
  base::Status SetGuests(std::string_view id, const std::vector<meeting::Guest>& guests) const;
  // Applies one change to the guests as stored, under the meeting's lock;
  // fails as SetGuests does on what the cleaning refuses.
  base::Status ChangeGuests(std::string_view id, const GuestChange& change) const;
  void SetSelf(meeting::SelfProvider provider) const;
  meeting::SpeakerNamer Namer(const meeting::Meeting& m) const;
  base::Result<meeting::TranscriptPage> ReadLiveTranscript(std::string_view id, int64_t cursor) const;
  base::Result<std::vector<meeting::Utterance>> ReadBatchTranscript(std::string_view id) const;
  // The refined transcript, else the live one (meeting::RefinedStands).
  base::Result<meeting::BestTranscript> ReadBestTranscript(std::string_view id) const;
  // Every action item of every meeting, meetings newest first, items in order.
  base::Result<std::vector<ActionItemRef>> ListActionItems() const;
  // Projects of all meetings, latest meeting first.
  base::Result<std::vector<Project>> ListProjects() const;
  // Moves every meeting of the old project to the new name.
  RenameResult RenameProject(std::string_view old_name, std::string_view new_name) const;

 private:
  struct SearchTexts;
  std::shared_ptr<meeting::Store> store_;
  std::shared_ptr<SearchTexts> search_;
};

// The surface over the store.
Surface New(std::shared_ptr<meeting::Store> store);

}  // namespace parlox::tools

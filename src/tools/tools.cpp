#include "tools/tools.h"

#include <algorithm>

#include "base/json.h"
#include "base/unicode.h"
#include "meeting/project.h"

namespace parlox::tools {

Surface::Surface(std::shared_ptr<meeting::Store> store) : store_(std::move(store)) {}

Surface New(std::shared_ptr<meeting::Store> store) { return Surface(std::move(store)); }

base::Result<std::vector<meeting::Meeting>> Surface::ListMeetings() const { return store_->List(); }

base::Result<meeting::Meeting> Surface::GetMeeting(std::string_view id) const { return store_->Get(id); }

static bool Contains(std::string_view text, std::string_view lower_query) {
  return base::ToLower(text).find(lower_query) != std::string::npos;
}

base::Result<std::vector<meeting::Meeting>> Surface::SearchMeetings(std::string_view query) const {
  auto all = PARLOX_TRY(store_->List());
  auto q = base::ToLower(base::TrimSpace(query));
  if (q.empty()) return all;
  std::vector<meeting::Meeting> out;
  for (auto& m : all) {
    bool hit =
        Contains(m.title, q) || Contains(m.summary, q) ||
        std::any_of(m.notes.begin(), m.notes.end(), [&](const auto& n) { return Contains(n, q); }) ||
        std::any_of(m.decisions.begin(), m.decisions.end(), [&](const auto& d) { return Contains(d.text, q); }) ||
        std::any_of(m.action_items.begin(), m.action_items.end(), [&](const auto& a) { return Contains(a.text, q); });
    if (hit) out.push_back(std::move(m));
  }
  return out;
}

base::Result<meeting::Meeting> Surface::StartMeetingWithOptions(std::string_view title,
                                                                const meeting::StartOptions& opts) const {
  return store_->Start(title, base::Time::NowUTC(), opts);
}

base::Status Surface::EndMeeting(std::string_view id) const { return store_->End(id, base::Time::NowUTC()); }

base::Status Surface::DeleteMeeting(std::string_view id) const { return store_->Delete(id); }

base::Status Surface::RenameMeeting(std::string_view id, std::string_view title) const {
  return store_->UpdateDoc(id, [&](meeting::Meeting& m) -> base::Status {
    m.title = std::string(title);
    return base::Ok();
  });
}

base::Status Surface::AddNote(std::string_view id, std::string_view note) const {
  return store_->UpdateDoc(id, [&](meeting::Meeting& m) -> base::Status {
    m.notes.emplace_back(note);
    return base::Ok();
  });
}

base::Status Surface::SetMeetingTags(std::string_view id, const std::vector<std::string>& tags) const {
  return store_->UpdateDoc(id, [&](meeting::Meeting& m) -> base::Status {
    m.tags = tags;
    return base::Ok();
  });
}

base::Status Surface::SetSpeakerNames(std::string_view id, const std::map<std::string, std::string>& names) const {
  return store_->SetSpeakerNames(id, names);
}

base::Status Surface::SetMeSpeaker(std::string_view id, std::string_view key) const {
  return store_->SetMeSpeaker(id, key);
}

base::Status Surface::SetGuests(std::string_view id, const std::vector<meeting::Guest>& guests) const {
  return store_->SetGuests(id, guests);
}

void Surface::SetSelf(meeting::SelfProvider provider) const { store_->SetSelf(std::move(provider)); }

meeting::SpeakerNamer Surface::Namer(const meeting::Meeting& m) const { return store_->Namer(m); }

base::Result<meeting::TranscriptPage> Surface::ReadLiveTranscript(std::string_view id, int64_t cursor) const {
  return store_->ReadSince(id, cursor);
}

base::Result<std::vector<meeting::Utterance>> Surface::ReadBatchTranscript(std::string_view id) const {
  return store_->ReadBatchTranscript(id);
}

base::Result<std::vector<ActionItemRef>> Surface::ListActionItems() const {
  auto all = PARLOX_TRY(store_->List());
  std::vector<ActionItemRef> out;
  for (const auto& m : all) {
    auto project = meeting::ProjectOf(m.tags);
    for (size_t i = 0; i < m.action_items.size(); ++i) {
      out.push_back(ActionItemRef{m.action_items[i], m.id, m.title, project, static_cast<int64_t>(i)});
    }
  }
  return out;
}

base::Json ToJson(const ActionItemRef& a) {
  base::Json j = meeting::ToJson(a.item);
  j["meeting_id"] = a.meeting_id;
  j["meeting_title"] = a.meeting_title;
  if (!a.meeting_project.empty()) j["meeting_project"] = a.meeting_project;
  j["index"] = a.index;
  return j;
}

}  // namespace parlox::tools

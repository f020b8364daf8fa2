/*
 * Puts the operation surface on top of the meeting store. Most methods pass straight through.
 * Edits to a document run as callbacks through the store's UpdateDoc, so they apply to the
 * document as it is stored. Search keeps a cache of lower-cased texts in SearchTexts, which copies
 * of a Surface share through a shared_ptr and which a mutex guards. Each cache entry is tied to
 * the exact document object the store handed out, so a new document for an id makes the old entry
 * stale by pointer inequality. Tag and guest changes check and prepare their input before calling
 * UpdateDoc, so bad input fails before anything is written.
 */
#include "tools/tools.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/json.h"
#include "base/unicode.h"
#include "meeting/guests.h"
#include "meeting/project.h"

namespace parlox::tools {

// The lower-cased searchable texts of each listed meeting, by id, kept with
// the document they come from: an entry serves only while its document is
// the store's (the store hands out a new one whenever meeting.md changes).
struct Surface::SearchTexts {
  // doc keeps the document the texts were made from, for the pointer comparison that tells whether
  // the entry is current; lower is LowerTexts of that document.
  struct Entry {
    std::shared_ptr<const meeting::Meeting> doc;
    std::vector<std::string> lower;
  };
  std::mutex mu;
  std::unordered_map<std::string, Entry> entries;
};

// The cache is made once here; copying a Surface copies only the pointer, so the copies share it.
Surface::Surface(std::shared_ptr<meeting::Store> store)
    : store_(std::move(store)), search_(std::make_shared<SearchTexts>()) {}

Surface New(std::shared_ptr<meeting::Store> store) { return Surface(std::move(store)); }

base::Result<std::vector<meeting::Meeting>> Surface::ListMeetings() const { return store_->List(); }

base::Result<Surface::SharedMeetings> Surface::ListShared() const { return store_->ListShared(); }

base::Result<meeting::Meeting> Surface::GetMeeting(std::string_view id) const { return store_->Get(id); }

namespace {

// Title, summary, notes, decision texts and action-item texts, lower-cased.
std::vector<std::string> LowerTexts(const meeting::Meeting& m) {
  std::vector<std::string> out;
  // The 2 covers the title and the summary.
  out.reserve(2 + m.notes.size() + m.decisions.size() + m.action_items.size());
  out.push_back(base::ToLower(m.title));
  out.push_back(base::ToLower(m.summary));
  for (const auto& n : m.notes) out.push_back(base::ToLower(n));
  for (const auto& d : m.decisions) out.push_back(base::ToLower(d.text));
  for (const auto& a : m.action_items) out.push_back(base::ToLower(a.text));
  return out;
}

}  // namespace

base::Result<Surface::SharedMeetings> Surface::SearchShared(std::string_view query) const {
  auto all = PARLOX_TRY(store_->ListShared());
  // A query that is blank after trimming returns every meeting in the store's order and never
  // touches the cache.
  auto q = base::ToLower(base::TrimSpace(query));
  if (q.empty()) return all;
  // hit[i] marks listed meeting i as matching. missing holds the indexes whose entry is absent or
  // was made from another document object.
  std::vector<char> hit(all.size(), 0);
  std::vector<size_t> missing;
  {
    std::lock_guard g(search_->mu);
    for (size_t i = 0; i < all.size(); ++i) {
      auto it = search_->entries.find(all[i]->id);
      // Comparing the pointers, not the ids, makes an entry stale as soon as the store hands out a
      // new document for that id.
      if (it == search_->entries.end() || it->second.doc != all[i]) {
        missing.push_back(i);
        continue;
      }
      for (const auto& t : it->second.lower) {
        if (t.find(q) != std::string::npos) {
          hit[i] = 1;
          break;
        }
      }
    }
  }
  // Documents new to the search are lower-cased outside the lock and kept.
  std::vector<std::vector<std::string>> fresh(missing.size());
  // Lower-casing is done without the lock, so other searches are not held up. Two searches running
  // at once may both build texts for one document; the last one to store its entry wins.
  for (size_t j = 0; j < missing.size(); ++j) {
    fresh[j] = LowerTexts(*all[missing[j]]);
    for (const auto& t : fresh[j]) {
      if (t.find(q) != std::string::npos) {
        hit[missing[j]] = 1;
        break;
      }
    }
  }
  if (!missing.empty()) {
    std::lock_guard g(search_->mu);
    for (size_t j = 0; j < missing.size(); ++j) {
      const auto& doc = all[missing[j]];
      search_->entries[doc->id] = SearchTexts::Entry{doc, std::move(fresh[j])};
    }
    // Meetings gone from the library are dropped.
    if (search_->entries.size() > all.size()) {
      // The views point into the ids of the documents in all, which stay alive through the erase.
      std::unordered_set<std::string_view> listed;
      for (const auto& d : all) listed.insert(d->id);
      std::erase_if(search_->entries, [&](const auto& e) { return !listed.contains(e.first); });
    }
  }
  SharedMeetings out;
  for (size_t i = 0; i < all.size(); ++i) {
    // Matching pointers move out in listing order, so the results keep the store's order.
    if (hit[i]) out.push_back(std::move(all[i]));
  }
  return out;
}

base::Result<std::vector<meeting::Meeting>> Surface::SearchMeetings(std::string_view query) const {
  auto found = PARLOX_TRY(SearchShared(query));
  std::vector<meeting::Meeting> out;
  out.reserve(found.size());
  // Each result is copied out of the shared document.
  for (const auto& m : found) out.push_back(*m);
  return out;
}

base::Result<meeting::Meeting> Surface::StartMeetingWithOptions(std::string_view title,
                                                                const meeting::StartOptions& opts) const {
  // The start time is taken here, in UTC, at the moment of the call.
  return store_->Start(title, base::Time::NowUTC(), opts);
}

base::Status Surface::EndMeeting(std::string_view id) const { return store_->End(id, base::Time::NowUTC()); }

base::Result<std::optional<meeting::Leftover>> Surface::DeleteMeeting(std::string_view id) const {
  return store_->Delete(id);
}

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

namespace {

// A guest's identity: its e-mail, else its name, in lower case.
std::string GuestIdentity(const meeting::Guest& g) {
  const std::string email = base::ToLower(base::TrimSpace(g.email));
  if (!email.empty()) return "e:" + email;
  return "n:" + base::ToLower(base::CollapseSpaces(g.name));
}

}  // namespace

base::Status Surface::ChangeTags(std::string_view id, const TagChange& change) const {
  std::optional<std::string> project;
  // An engaged but empty project means the meeting is left without one. A non-empty name is
  // validated here and returns kErrProjectName before UpdateDoc runs.
  if (change.project) {
    project.emplace();
    if (!change.project->empty()) project = PARLOX_TRY(ValidProjectName(*change.project));
  }
  std::vector<std::string> add;
  for (const auto& text : change.add) {
    // Every tag to add is checked before the store is touched, so one blank or project tag rejects
    // the whole change.
    std::string tag = base::CollapseSpaces(text);
    if (tag.empty()) return base::Fail(kErrBlankTag);
    if (meeting::IsProjectTag(tag)) return base::Fail(kErrProjectAsTag);
    add.push_back(std::move(tag));
  }
  return store_->UpdateDoc(id, [&](meeting::Meeting& m) -> base::Status {
    // The steps go in the order TagChange promises: set the project, then remove tags equal to one
    // of those listed, then add.
    if (project) m.tags = meeting::WithProject(m.tags, *project);
    std::erase_if(m.tags, [&](const std::string& tag) {
      return std::find(change.remove.begin(), change.remove.end(), tag) != change.remove.end();
    });
    for (auto& tag : add) {
      // Tags added earlier in this loop are already in m.tags, so the case-insensitive check also
      // drops repeats within the request: adding {"Q3", "q3"} to no tags keeps only "Q3".
      const std::string key = base::ToLower(tag);
      const bool known = std::any_of(m.tags.begin(), m.tags.end(),
                                     [&](const std::string& have) { return base::ToLower(have) == key; });
      if (!known) m.tags.push_back(tag);
    }
    return base::Ok();
  });
}

base::Status Surface::ChangeGuests(std::string_view id, const GuestChange& change) const {
  std::unordered_set<std::string> gone;
  // Identities to remove are worked out once, outside the store's update.
  for (const auto& g : change.remove) gone.insert(GuestIdentity(g));
  return store_->UpdateDoc(id, [&](meeting::Meeting& m) -> base::Status {
    std::vector<meeting::Guest> next;
    next.reserve(m.guests.size() + change.add.size());
    for (const auto& g : m.guests) {
      // Removal matches by identity; the added guests then join the end, and CleanGuests merges
      // and checks the whole list. Its error is returned from the callback.
      if (!gone.contains(GuestIdentity(g))) next.push_back(g);
    }
    next.insert(next.end(), change.add.begin(), change.add.end());
    m.guests = PARLOX_TRY(meeting::CleanGuests(next));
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

base::Result<meeting::BestTranscript> Surface::ReadBestTranscript(std::string_view id) const {
  return store_->ReadBestTranscript(id);
}

// Items follow the store's List order of meetings, each in its own order; index is the item's
// position inside its meeting.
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

base::JSON ToJSON(const ActionItemRef& a) {
  base::JSON j = meeting::ToJSON(a.item);
  j["meeting_id"] = a.meeting_id;
  j["meeting_title"] = a.meeting_title;
  // The project key is left out of the JSON, not written empty, for meetings without a project.
  if (!a.meeting_project.empty()) j["meeting_project"] = a.meeting_project;
  j["index"] = a.index;
  return j;
}

}  // namespace parlox::tools

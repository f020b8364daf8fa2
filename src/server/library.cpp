// Meeting-library endpoints: list and search, read and change a meeting,
// notes, speakers, guest parsing, action items and projects.
#include <algorithm>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "base/json.h"
#include "base/number.h"
#include "base/tasks.h"
#include "base/unicode.h"
#include "httpd/answer.h"
#include "httpd/json_io.h"
#include "meeting/guests.h"
#include "meeting/meeting.h"
#include "meeting/project.h"
#include "meeting/speakers.h"
#include "server/routes.h"
#include "server/server.h"

namespace parlox::server {

namespace {

constexpr size_t kGuestParseLimit = 262144;

// The list is written document by document (no JSON tree of the whole list).
template <class List, class Get>
httpd::Answer MeetingsAnswer(const List& list, Get get) {
  if (list.empty()) return httpd::Answer::Bytes(200, "null\n").AsJSON();
  std::string out;
  out.reserve(list.size() * 768);
  out.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    base::AppendJSON(out, MeetingJSON(get(list[i])));
  }
  out += "]\n";
  return httpd::Answer::Bytes(200, std::move(out)).AsJSON();
}

// A meeting's document as its answer; a running meeting's error (as the
// levels answer gives it) is added, so a page that opens it sees why it does
// not record.
base::Result<httpd::Answer> MeetingAnswer(const Server& srv, std::string_view id) {
  const meeting::Meeting m = PARLOX_TRY(srv.Surface().Store()->Get(id));
  base::JSON out = MeetingJSON(m);
  if (m.Active()) AddLiveError(out, srv.LiveError(m.id));
  return httpd::Answer::JSON(200, out);
}

class LibraryArea : public Area {
 public:
  explicit LibraryArea(const Server& srv) : srv_(srv), surface_(srv.Surface()) {}

  void Register(Routes& routes) override {
    routes.Add("GET /api/meetings", this, &LibraryArea::ListMeetings);
    routes.Add("GET /api/library/leftovers", this, &LibraryArea::Leftovers);
    routes.Add("GET /api/meetings/{id}", this, &LibraryArea::GetMeeting);
    routes.Add("PATCH /api/meetings/{id}", this, &LibraryArea::UpdateMeeting);
    routes.Add("POST /api/meetings/{id}/notes", this, &LibraryArea::AddNote);
    routes.Add("GET /api/action-items", this, &LibraryArea::ListActionItems);
    routes.Add("GET /api/projects", this, &LibraryArea::ListProjects);
    routes.Add("POST /api/projects/rename", this, &LibraryArea::RenameProject);
    routes.Add("PATCH /api/meetings/{id}/action-items/{index}", this, &LibraryArea::SetActionItemStatus);
    routes.Add("GET /api/meetings/{id}/speakers", this, &LibraryArea::MeetingSpeakers);
    routes.Add("POST /api/guests/parse", this, &LibraryArea::ParseGuests);
  }

 private:
  base::Result<httpd::Answer> ListMeetings(httpd::Request& r);
  base::Result<httpd::Answer> Leftovers(httpd::Request& r);
  base::Result<httpd::Answer> GetMeeting(httpd::Request& r) { return MeetingAnswer(srv_, r.PathValue("id")); }
  base::Result<httpd::Answer> UpdateMeeting(httpd::Request& r);
  base::Result<httpd::Answer> AddNote(httpd::Request& r);
  base::Result<httpd::Answer> MeetingSpeakers(httpd::Request& r);
  base::Result<httpd::Answer> ParseGuests(httpd::Request& r);
  base::Result<httpd::Answer> SetActionItemStatus(httpd::Request& r);
  base::Result<httpd::Answer> ListActionItems(httpd::Request& r);
  base::Result<httpd::Answer> ListProjects(httpd::Request& r);
  base::Result<httpd::Answer> RenameProject(httpd::Request& r);

  const Server& srv_;
  const tools::Surface& surface_;

  // The last list answer whole, with the documents it holds in their order
  // and where each one's entry ends in it: the same documents again give the
  // same bytes, and a document the store still hands out (it hands out a new
  // one whenever meeting.md changes) gives its entry again from there.
  struct ListAnswer {
    std::vector<std::shared_ptr<const meeting::Meeting>> docs;
    std::vector<size_t> ends;  // end of each document's entry in body
    std::string body;
    std::string_view Entry(size_t i) const {
      const size_t start = i ? ends[i - 1] + 1 : 1;
      return std::string_view(body).substr(start, ends[i] - start);
    }
  };
  std::mutex list_mu_;  // guards list_answer_ (never held while encoding or writing)
  std::shared_ptr<const ListAnswer> list_answer_;
};

}  // namespace

std::unique_ptr<Area> NewLibraryArea(Server& srv) { return std::make_unique<LibraryArea>(srv); }

// What deleted meetings left that could not be removed, tried again now,
// and the meetings whose document cannot be read ("unreadable") or is gone
// while their files stay ("no_document"), for the page to show:
// {"leftovers": [{"path", "error"}..., {"kind", "id", "path", "error"}...]}.
base::Result<httpd::Answer> LibraryArea::Leftovers(httpd::Request&) {
  // A listing first, so that a meeting damaged since the last one is named
  // and one mended since is not (one whose folders saw no change costs next
  // to nothing).
  (void)surface_.Store()->ListShared();
  base::JSON list = base::JSON::array();
  for (const auto& l : surface_.Store()->Leftovers()) {
    switch (l.kind) {
      case meeting::LeftoverKind::kUnreadable:
      case meeting::LeftoverKind::kNoDocument: {
        const std::string_view kind = l.kind == meeting::LeftoverKind::kUnreadable ? "unreadable" : "no_document";
        list.push_back(base::JSON{{"kind", kind}, {"id", l.id}, {"path", l.path}, {"error", l.error}});
        break;
      }
      case meeting::LeftoverKind::kDeleted: list.push_back(base::JSON{{"path", l.path}, {"error", l.error}}); break;
    }
  }
  return httpd::Answer::JSON(200, base::JSON{{"leftovers", std::move(list)}});
}

base::Result<httpd::Answer> LibraryArea::ListMeetings(httpd::Request& r) {
  auto q = r.URLQuery().Value("q");
  if (!q.empty()) {
    auto found = PARLOX_TRY(surface_.SearchShared(q));
    return MeetingsAnswer(found, [](const auto& m) -> const meeting::Meeting& { return *m; });
  }
  const auto docs = PARLOX_TRY(surface_.Store()->ListShared());
  if (docs.empty()) return MeetingsAnswer(docs, [](const auto& m) -> const meeting::Meeting& { return *m; });
  // The list goes out from the kept answer's own bytes.
  auto whole = [](std::shared_ptr<const ListAnswer> answer) {
    const std::string_view body = answer->body;
    return httpd::Answer::Pieces(200, answer, {body}).AsJSON().Set("Content-Length", std::to_string(body.size()));
  };
  std::shared_ptr<const ListAnswer> last;
  {
    std::lock_guard g(list_mu_);
    last = list_answer_;
  }
  if (last && last->docs == docs) return whole(std::move(last));
  // Entries of documents the store still hands out are taken from the last
  // answer as they are; the others are encoded.
  std::vector<std::string_view> parts(docs.size());
  if (last) {
    std::unordered_map<const meeting::Meeting*, size_t> where;
    where.reserve(last->docs.size());
    for (size_t i = 0; i < last->docs.size(); ++i) where.emplace(last->docs[i].get(), i);
    for (size_t i = 0; i < docs.size(); ++i) {
      if (auto it = where.find(docs[i].get()); it != where.end()) parts[i] = last->Entry(it->second);
    }
  }
  std::vector<size_t> fresh;
  for (size_t i = 0; i < docs.size(); ++i) {
    if (parts[i].empty()) fresh.push_back(i);
  }
  // All of them on the first listing: spread over the machine's cores, in
  // blocks of entries, so that what the answer no longer needs once it is
  // built goes back as a few large pieces rather than one per meeting.
  constexpr size_t kBlock = 64;
  std::vector<std::string> encoded((fresh.size() + kBlock - 1) / kBlock);
  base::ParallelFor(encoded.size(), 1, static_cast<size_t>(base::CPUCores()), [&](size_t from, size_t to) {
    std::vector<size_t> ends;
    for (size_t b = from; b < to; ++b) {
      const size_t first = b * kBlock, end = std::min(fresh.size(), first + kBlock);
      ends.clear();
      for (size_t j = first; j < end; ++j) {
        base::AppendJSON(encoded[b], MeetingJSON(*docs[fresh[j]]));
        ends.push_back(encoded[b].size());
      }
      for (size_t j = first; j < end; ++j) {
        const size_t start = j == first ? 0 : ends[j - first - 1];
        parts[fresh[j]] = std::string_view(encoded[b]).substr(start, ends[j - first] - start);
      }
    }
  });

  auto answer = std::make_shared<ListAnswer>();
  answer->docs = docs;
  answer->ends.reserve(parts.size());
  size_t total = 3 + parts.size();
  for (const auto& p : parts) total += p.size();
  std::string& out = answer->body;
  out.reserve(total);
  out.push_back('[');
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back(',');
    out += parts[i];
    answer->ends.push_back(out.size());
  }
  out += "]\n";
  parts.clear();
  encoded.clear();
  last.reset();
  {
    std::lock_guard g(list_mu_);
    list_answer_ = answer;
  }
  return whole(std::move(answer));
}

namespace {

// A list of guests in a body (a null entry is an empty guest); a member that
// is not such a list fails the fields.
std::optional<std::vector<meeting::Guest>> GuestList(httpd::BodyFields& f, std::string_view key) {
  const base::JSON* g = f.Raw(key);
  if (!g) return std::nullopt;
  if (!g->is_array()) {
    f.Fail();
    return std::nullopt;
  }
  std::vector<meeting::Guest> guests;
  for (const auto& e : *g) {
    if (e.is_null()) {
      guests.emplace_back();
      continue;
    }
    auto guest = meeting::GuestFromJSON(e);
    if (!guest) {
      f.Fail();
      return std::nullopt;
    }
    guests.push_back(std::move(*guest));
  }
  return guests;
}

// What a tag change refuses as sent: 400 with its text.
base::Error TagInputError(const base::Error& err) {
  for (const auto& refused : {tools::kErrProjectName, tools::kErrBlankTag, tools::kErrProjectAsTag}) {
    if (base::IsError(err, refused)) return httpd::Refuse(400, err.Message());
  }
  return err;
}

}  // namespace

// Whole lists (tags, guests) replace what is stored; the one-change keys
// (project, add_tags, remove_tags, add_guests, remove_guests) apply to what is
// stored when they are written, so what another page or an assistant changed
// since the caller read the meeting stays.
base::Result<httpd::Answer> LibraryArea::UpdateMeeting(httpd::Request& r) {
  const std::string id = r.PathValue("id");
  auto body = PARLOX_TRY(JSONBody(r));
  httpd::BodyFields f(body);
  auto title = f.Str("title");
  auto tags = f.StrList("tags");
  auto speakers = f.StrMap("speakers");
  auto me = f.Str("me");
  auto guests = GuestList(f, "guests");
  tools::TagChange tag_change;
  tag_change.project = f.Str("project");
  tag_change.add = f.StrList("add_tags").value_or(std::vector<std::string>{});
  tag_change.remove = f.StrList("remove_tags").value_or(std::vector<std::string>{});
  tools::GuestChange guest_change;
  guest_change.add = GuestList(f, "add_guests").value_or(std::vector<meeting::Guest>{});
  guest_change.remove = GuestList(f, "remove_guests").value_or(std::vector<meeting::Guest>{});
  PARLOX_TRY(FieldsOk(f));
  const bool change_tags = tag_change.project || !tag_change.add.empty() || !tag_change.remove.empty();
  const bool change_guests = !guest_change.add.empty() || !guest_change.remove.empty();
  if (!title && !tags && !speakers && !guests && !me && !change_tags && !change_guests) {
    return base::Fail(httpd::Refuse(400, "title, tags, speakers, guests or me is required"));
  }
  if (title && title->empty()) return base::Fail(httpd::Refuse(400, "title is required"));
  if (title) PARLOX_TRY(surface_.RenameMeeting(id, *title));
  if (tags) PARLOX_TRY(surface_.SetMeetingTags(id, *tags));
  if (change_tags) PARLOX_TRY(httpd::MapError(surface_.ChangeTags(id, tag_change), TagInputError));
  if (speakers) PARLOX_TRY(httpd::MapError(surface_.SetSpeakerNames(id, *speakers), InputError));
  if (guests) PARLOX_TRY(httpd::MapError(surface_.SetGuests(id, *guests), InputError));
  if (change_guests) PARLOX_TRY(httpd::MapError(surface_.ChangeGuests(id, guest_change), InputError));
  if (me) PARLOX_TRY(httpd::MapError(surface_.SetMeSpeaker(id, *me), InputError));
  return MeetingAnswer(srv_, id);
}

base::Result<httpd::Answer> LibraryArea::AddNote(httpd::Request& r) {
  auto body = PARLOX_TRY(JSONBody(r));
  httpd::BodyFields f(body);
  auto note = f.Str("note");
  PARLOX_TRY(FieldsOk(f));
  if (!note || note->empty()) return base::Fail(httpd::Refuse(400, "note is required"));
  PARLOX_TRY(surface_.AddNote(r.PathValue("id"), *note));
  return OkStatus();
}

base::Result<httpd::Answer> LibraryArea::MeetingSpeakers(httpd::Request& r) {
  const std::string id = r.PathValue("id");
  const meeting::Meeting m = PARLOX_TRY(surface_.Store()->Get(id));
  const std::string source = r.URLQuery().Value("source");
  std::vector<meeting::Utterance> lines;
  if (source == "live") {
    lines = PARLOX_TRY(surface_.ReadLiveTranscript(id, -1)).lines;
  } else if (source == "v2") {
    lines = PARLOX_TRY(surface_.ReadBatchTranscript(id));
  } else {
    lines = PARLOX_TRY(surface_.ReadBestTranscript(id)).lines;
  }
  base::JSON speakers = base::JSON::array();
  for (const auto& st : meeting::SpeakerStats(lines)) {
    base::JSON e = meeting::ToJSON(st);
    if (auto it = m.speakers.find(st.key); it != m.speakers.end() && !it->second.empty()) e["name"] = it->second;
    speakers.push_back(std::move(e));
  }
  base::JSON guests = base::JSON::array();
  for (const auto& g : m.guests) guests.push_back(meeting::ToJSON(g));
  const meeting::Self self = surface_.Store()->Self();
  meeting::SpeakerNamer namer;
  namer.names = m.speakers;
  namer.me = self.name;
  namer.me_key = m.me;
  namer = namer.WithTranscript(lines);
  base::JSON out = base::JSON::object();
  out["speakers"] = std::move(speakers);
  out["guests"] = std::move(guests);
  out["me"] = self.name;
  out["me_key"] = m.me;
  out["auto_me"] = m.me.empty() ? namer.auto_me : "";
  return httpd::Answer::JSON(200, out);
}

base::Result<httpd::Answer> LibraryArea::ParseGuests(httpd::Request& r) {
  auto body = PARLOX_TRY(JSONBody(r, kGuestParseLimit));
  httpd::BodyFields f(body);
  auto text = f.Str("text");
  PARLOX_TRY(FieldsOk(f));
  base::JSON guests = base::JSON::array();
  for (const auto& g : meeting::ParseGuests(text.value_or(""))) guests.push_back(meeting::ToJSON(g));
  return httpd::Answer::JSON(200, base::JSON{{"guests", std::move(guests)}});
}

base::Result<httpd::Answer> LibraryArea::SetActionItemStatus(httpd::Request& r) {
  const std::string id = r.PathValue("id");
  auto index = base::ParseInt64(r.PathValue("index"));
  if (!index) return base::Fail(httpd::Refuse(400, "action item index must be a number"));
  auto body = PARLOX_TRY(JSONBody(r));
  httpd::BodyFields f(body);
  auto status = f.Str("status");
  PARLOX_TRY(FieldsOk(f));
  if (!status || status->empty()) return base::Fail(httpd::Refuse(400, "status is required"));
  PARLOX_TRY(httpd::MapError(surface_.Store()->SetActionItemStatus(id, *index, *status), [](const base::Error& err) {
    if (base::IsError(err, meeting::kErrActionItemIndex)) {
      return httpd::Refuse(404, err.Message(), "action_item_not_found");
    }
    return err;
  }));
  return MeetingAnswer(srv_, id);
}

base::Result<httpd::Answer> LibraryArea::ListActionItems(httpd::Request&) {
  auto items = PARLOX_TRY(surface_.ListActionItems());
  return httpd::Answer::JSON(200, ListJSON(items, [](const tools::ActionItemRef& a) { return tools::ToJSON(a); }));
}

base::Result<httpd::Answer> LibraryArea::ListProjects(httpd::Request&) {
  auto projects = PARLOX_TRY(surface_.ListProjects());
  return httpd::Answer::JSON(200, ListJSON(projects, [](const tools::Project& p) { return tools::ToJSON(p); }));
}

base::Result<httpd::Answer> LibraryArea::RenameProject(httpd::Request& r) {
  auto body = PARLOX_TRY(JSONBody(r));
  httpd::BodyFields f(body);
  auto from = f.Str("from");
  auto to = f.Str("to");
  PARLOX_TRY(FieldsOk(f));
  auto res = surface_.RenameProject(from.value_or(""), to.value_or(""));
  PARLOX_TRY(httpd::MapError(res.status, [&](const base::Error& err) {
    if (base::IsError(err, tools::kErrProjectName)) return httpd::Refuse(400, err.Message());
    if (res.matched == 0) return err;
    // Stopped part way: the meetings renamed so far keep the new name, the
    // others the old one, and the same rename again moves those.
    const int64_t left = res.matched - res.changed;
    const std::string new_name = meeting::NormalizeProject(to.value_or(""));
    const std::string old_name = meeting::NormalizeProject(from.value_or(""));
    return httpd::Refuse(httpd::Refusal{
        500,
        fmt::format("Renamed {} of {} meetings to {}; {} {} still in {}: {}. Rename the project again to move {}.",
                    res.changed, res.matched, base::Quote(new_name), left, left == 1 ? "is" : "are",
                    base::Quote(old_name), err.Message(), left == 1 ? "it" : "them"),
        "rename_incomplete", base::JSON{{"renamed", res.changed}, {"not_renamed", left}}});
  }));
  return httpd::Answer::JSON(200, base::JSON{{"renamed", res.changed}});
}

}  // namespace parlox::server

// Meeting-library endpoints: list and search, read and change a meeting,
// notes, speakers, guest parsing, action items and projects.
#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "base/json.h"
#include "base/number.h"
#include "base/tasks.h"
#include "httpd/json_io.h"
#include "meeting/guests.h"
#include "meeting/meeting.h"
#include "meeting/speakers.h"
#include "server/server.h"

namespace parlox::server {

namespace {

constexpr size_t kGuestParseLimit = 262144;

// The list is written document by document (no JSON tree of the whole list).
template <class List, class Get>
void WriteMeetings(httpd::ResponseWriter& w, const List& list, Get get) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  if (list.empty()) {
    w.Write("null\n");
    return;
  }
  std::string out;
  out.reserve(list.size() * 768);
  out.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    base::AppendJson(out, MeetingJSON(get(list[i])));
  }
  out += "]\n";
  w.Write(out);
}

}  // namespace

void Server::HandleListMeetings(httpd::ResponseWriter& w, httpd::Request& r) {
  auto q = r.URLQuery().Value("q");
  if (!q.empty()) {
    auto found = surface_.SearchShared(q);
    if (!found) return RespondErr(w, found.error());
    return WriteMeetings(w, *found, [](const auto& m) -> const meeting::Meeting& { return *m; });
  }
  auto all = surface_.Store()->ListShared();
  if (!all) return RespondErr(w, all.error());
  const auto& docs = *all;
  if (docs.empty()) return WriteMeetings(w, docs, [](const auto& m) -> const meeting::Meeting& { return *m; });
  auto write = [&](const std::string& body) {
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(200);
    w.Write(body);
  };
  std::shared_ptr<const ListAnswer> last;
  {
    std::lock_guard g(list_mu_);
    last = list_answer_;
  }
  if (last && last->docs == docs) return write(last->body);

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
        base::AppendJson(encoded[b], MeetingJSON(*docs[fresh[j]]));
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
  write(answer->body);
}

void Server::HandleGetMeeting(httpd::ResponseWriter& w, httpd::Request& r) {
  auto m = surface_.Store()->Get(r.PathValue("id"));
  if (!m) return RespondErr(w, m.error());
  httpd::WriteJSON(w, 200, MeetingJSON(*m));
}

void Server::HandleUpdateMeeting(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string id = r.PathValue("id");
  auto body = httpd::ReadJSONObject(r);
  if (!body) return httpd::HTTPError(w, 400, "bad json");
  httpd::BodyFields f(*body);
  auto title = f.Str("title");
  auto tags = f.StrList("tags");
  auto speakers = f.StrMap("speakers");
  auto me = f.Str("me");
  std::optional<std::vector<meeting::Guest>> guests;
  if (const base::Json* g = f.Raw("guests")) {
    if (!g->is_array()) {
      f.Fail();
    } else {
      guests.emplace();
      for (const auto& e : *g) {
        if (e.is_null()) {
          guests->emplace_back();
          continue;
        }
        auto guest = meeting::GuestFromJson(e);
        if (!guest) {
          f.Fail();
          break;
        }
        guests->push_back(std::move(*guest));
      }
    }
  }
  if (!f.Ok()) return httpd::HTTPError(w, 400, "bad json");
  if (!title && !tags && !speakers && !guests && !me) {
    return httpd::HTTPError(w, 400, "title, tags, speakers, guests or me is required");
  }
  if (title && title->empty()) return httpd::HTTPError(w, 400, "title is required");
  if (title) {
    if (auto st = surface_.RenameMeeting(id, *title); !st) return RespondErr(w, st.error());
  }
  if (tags) {
    if (auto st = surface_.SetMeetingTags(id, *tags); !st) return RespondErr(w, st.error());
  }
  if (speakers) {
    if (auto st = surface_.SetSpeakerNames(id, *speakers); !st) return RespondInputErr(w, st.error());
  }
  if (guests) {
    if (auto st = surface_.SetGuests(id, *guests); !st) return RespondInputErr(w, st.error());
  }
  if (me) {
    if (auto st = surface_.SetMeSpeaker(id, *me); !st) return RespondInputErr(w, st.error());
  }
  auto m = surface_.Store()->Get(id);
  if (!m) return RespondErr(w, m.error());
  httpd::WriteJSON(w, 200, MeetingJSON(*m));
}

void Server::HandleAddNote(httpd::ResponseWriter& w, httpd::Request& r) {
  auto body = httpd::ReadJSONObject(r);
  if (!body) return httpd::HTTPError(w, 400, "bad json");
  httpd::BodyFields f(*body);
  auto note = f.Str("note");
  if (!f.Ok()) return httpd::HTTPError(w, 400, "bad json");
  if (!note || note->empty()) return httpd::HTTPError(w, 400, "note is required");
  RespondStatus(w, surface_.AddNote(r.PathValue("id"), *note), base::Json{{"status", "ok"}});
}

void Server::HandleMeetingSpeakers(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string id = r.PathValue("id");
  auto m = surface_.Store()->Get(id);
  if (!m) return RespondErr(w, m.error());
  const std::string source = r.URLQuery().Value("source");
  std::vector<meeting::Utterance> lines;
  if (source == "live") {
    auto page = surface_.ReadLiveTranscript(id, -1);
    if (!page) return RespondErr(w, page.error());
    lines = std::move(page->lines);
  } else {
    auto v2 = surface_.ReadBatchTranscript(id);
    if (!v2) return RespondErr(w, v2.error());
    lines = std::move(*v2);
    if (source != "v2" && lines.empty()) {
      auto page = surface_.ReadLiveTranscript(id, -1);
      if (!page) return RespondErr(w, page.error());
      lines = std::move(page->lines);
    }
  }
  base::Json speakers = base::Json::array();
  for (const auto& st : meeting::SpeakerStats(lines)) {
    base::Json e = meeting::ToJson(st);
    if (auto it = m->speakers.find(st.key); it != m->speakers.end() && !it->second.empty()) e["name"] = it->second;
    speakers.push_back(std::move(e));
  }
  base::Json guests = base::Json::array();
  for (const auto& g : m->guests) guests.push_back(meeting::ToJson(g));
  const meeting::Self self = surface_.Store()->Self();
  meeting::SpeakerNamer namer;
  namer.names = m->speakers;
  namer.me = self.name;
  namer.me_key = m->me;
  namer = namer.WithTranscript(lines);
  base::Json out = base::Json::object();
  out["speakers"] = std::move(speakers);
  out["guests"] = std::move(guests);
  out["me"] = self.name;
  out["me_key"] = m->me;
  out["auto_me"] = m->me.empty() ? namer.auto_me : "";
  httpd::WriteJSON(w, 200, out);
}

void Server::HandleParseGuests(httpd::ResponseWriter& w, httpd::Request& r) {
  auto body = httpd::ReadJSONObject(r, kGuestParseLimit);
  if (!body) return httpd::HTTPError(w, 400, "bad json");
  httpd::BodyFields f(*body);
  auto text = f.Str("text");
  if (!f.Ok()) return httpd::HTTPError(w, 400, "bad json");
  base::Json guests = base::Json::array();
  for (const auto& g : meeting::ParseGuests(text.value_or(""))) guests.push_back(meeting::ToJson(g));
  httpd::WriteJSON(w, 200, base::Json{{"guests", std::move(guests)}});
}

void Server::HandleSetActionItemStatus(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string id = r.PathValue("id");
  auto index = base::ParseInt64(r.PathValue("index"));
  if (!index) return httpd::HTTPError(w, 400, "action item index must be a number");
  auto body = httpd::ReadJSONObject(r);
  if (!body) return httpd::HTTPError(w, 400, "bad json");
  httpd::BodyFields f(*body);
  auto status = f.Str("status");
  if (!f.Ok()) return httpd::HTTPError(w, 400, "bad json");
  if (!status || status->empty()) return httpd::HTTPError(w, 400, "status is required");
  if (auto st = surface_.Store()->SetActionItemStatus(id, *index, *status); !st) {
    if (base::IsError(st.error(), meeting::kErrActionItemIndex)) {
      return httpd::HTTPErrorCode(w, 404, st.error().Message(), "action_item_not_found");
    }
    return RespondErr(w, st.error());
  }
  auto m = surface_.Store()->Get(id);
  if (!m) return RespondErr(w, m.error());
  httpd::WriteJSON(w, 200, MeetingJSON(*m));
}

void Server::HandleListActionItems(httpd::ResponseWriter& w, httpd::Request&) {
  auto items = surface_.ListActionItems();
  if (!items) return RespondErr(w, items.error());
  httpd::WriteJSON(w, 200, ListJSON(*items, [](const tools::ActionItemRef& a) { return tools::ToJson(a); }));
}

void Server::HandleListProjects(httpd::ResponseWriter& w, httpd::Request&) {
  auto projects = surface_.ListProjects();
  if (!projects) return RespondErr(w, projects.error());
  httpd::WriteJSON(w, 200, ListJSON(*projects, [](const tools::Project& p) { return tools::ToJson(p); }));
}

void Server::HandleRenameProject(httpd::ResponseWriter& w, httpd::Request& r) {
  auto body = httpd::ReadJSONObject(r);
  if (!body) return httpd::HTTPError(w, 400, "bad json");
  httpd::BodyFields f(*body);
  auto from = f.Str("from");
  auto to = f.Str("to");
  if (!f.Ok()) return httpd::HTTPError(w, 400, "bad json");
  auto res = surface_.RenameProject(from.value_or(""), to.value_or(""));
  if (!res.Ok()) {
    if (base::IsError(res.status.error(), tools::kErrProjectName))
      return httpd::HTTPError(w, 400, res.status.error().Message());
    return RespondErr(w, res.status.error());
  }
  httpd::WriteJSON(w, 200, base::Json{{"renamed", res.changed}});
}

}  // namespace parlox::server

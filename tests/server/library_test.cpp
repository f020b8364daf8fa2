// Meeting-library endpoints through the in-process call over a real store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "mcpserver/mcpserver.h"
#include "meeting/meeting.h"
#include "server_fixture.h"
#include "support/confined.h"
#include "support/files.h"
#include "support/strict.h"
#include "webui/webui.h"

namespace parlox::server {
namespace {

using testing::Answer;
using testing::ServerFixture;

class Library : public ServerFixture {
 protected:
  void SetUp() override { Build(); }

  void SetActionItems(const std::string& id, size_t n) {
    auto st = store_->UpdateDoc(id, [n](meeting::Meeting& m) -> base::Status {
      m.action_items.clear();
      for (size_t i = 0; i < n; ++i) m.action_items.push_back({"item " + std::to_string(i), "", "", ""});
      return base::Ok();
    });
    ASSERT_TRUE(st.has_value());
  }

  // A new meeting with these tags and guests; empty when it could not be made.
  std::string MeetingWith(const std::vector<std::string>& tags, const std::vector<meeting::Guest>& guests) {
    const std::string id = NewMeeting();
    auto st = store_->UpdateDoc(id, [&](meeting::Meeting& m) -> base::Status {
      m.tags = tags;
      m.guests = guests;
      return base::Ok();
    });
    return st.has_value() ? id : std::string();
  }
};

TEST_F(Library, HealthCheck) {
  auto a = Do("GET", "/healthz");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(a.body, "{\"status\":\"ok\"}\n");
}

// What a delete cut short left in the meetings folder that the service,
// running as an ordinary user, cannot remove is reported where the user sees
// it: a line in the log when it is found, and the leftovers answer the page
// shows, tried again at each request, until the user allows its removal.
TEST_F(Library, LeftoversThatCannotBeRemovedAreReported) {
  namespace fs = std::filesystem;
  srv_->Shutdown();
  const fs::path left = dir_.Path() / "meetings" / ".deleted-0011223344556677";
  test::WriteFile(left / "meeting.md", "---\nid: x\n---\n");
  test::WriteFile(left / "kept" / "notes.txt", "mine");
  const auto user = test::OrdinaryUser();
  test::GiveTo(dir_.Path(), user);
  fs::permissions(left / "kept", fs::perms::owner_read | fs::perms::owner_exec);
  std::vector<std::string> logged;
  Answer answer;
  const auto why = test::RunAs(user, [&] {
    server::Server::Options opts;
    opts.log = [&](std::string_view line) { logged.emplace_back(line); };
    Build(std::move(opts));
    answer = Do("GET", "/api/library/leftovers");
  });
  if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
  const std::string reason = "remove .deleted-0011223344556677/kept/notes.txt: Permission denied";
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json, (base::JSON{{"leftovers", {{{"path", left.string()}, {"error", reason}}}}}));
  EXPECT_EQ(logged, (std::vector<std::string>{"a deleted meeting's files are left in " + left.string() +
                                              " and cannot be removed (" + reason + "): remove that folder"}));
  EXPECT_EQ(Do("GET", "/api/meetings").body, "null\n");

  fs::permissions(left / "kept", fs::perms::owner_all);
  ASSERT_TRUE(test::RunAs(user, [&] { answer = Do("GET", "/api/library/leftovers"); }).empty());
  EXPECT_EQ(answer.body, "{\"leftovers\":[]}\n");
  EXPECT_FALSE(fs::exists(left));
  EXPECT_EQ(logged.size(), 1u);
}

// A meeting whose meeting.md no longer reads (a hand edit gone wrong, or
// something other than a file in its place), or is gone while the meeting's
// transcript and recording stay, stays out of the list and the
// search, and is named with its file and reason in the leftovers answer the
// page shows, and once in the log, until it reads again; the others list as
// before. Neither a FIFO nor a link to an endless device holds a listing up.
TEST_F(Library, UnreadableMeetingsAreNamedNotHidden) {
  namespace fs = std::filesystem;
  std::mutex log_mu;
  std::vector<std::string> logged;
  const auto serve = [&] {
    srv_->Shutdown();
    {
      std::lock_guard g(log_mu);
      logged.clear();
    }
    server::Server::Options opts;
    opts.log = [&](std::string_view line) {
      std::lock_guard g(log_mu);
      logged.emplace_back(line);
    };
    Build(std::move(opts));
  };
  const auto log_lines = [&] {
    std::lock_guard g(log_mu);
    return logged;
  };
  serve();
  const auto doc_of = [&](const std::string& id) { return fs::path(store_->Dir(id)) / "meeting.md"; };
  const auto ids_of = [](const Answer& a) {
    std::vector<std::string> ids;
    if (a.json.is_array()) {
      for (const auto& m : a.json) ids.push_back(m.value("id", ""));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  const std::string good = NewMeeting("Budget review");

  struct Case {
    std::string name;
    std::function<void(const fs::path& doc)> damage;
    std::string error;
    std::string kind = "unreadable";
    std::string id = {};
  } cases[] = {
      {"a quote left open",
       [](const fs::path& doc) {
         std::string t = test::ReadFile(doc);
         t.replace(t.find("title: "), 7, "title: \"Weekly ");
         test::WriteFile(doc, t);
       },
       "yaml: line 6: while scanning a quoted scalar found unexpected end of stream"},
      {"an empty file", [](const fs::path& doc) { test::WriteFile(doc, ""); }, "missing frontmatter"},
      {"a bad start time",
       [](const fs::path& doc) {
         std::string t = test::ReadFile(doc);
         const size_t at = t.find("started_at: ");
         t.replace(at, t.find('\n', at) - at, "started_at: last tuesday");
         test::WriteFile(doc, t);
       },
       "yaml: line 4: cannot read \"last tuesday\" as a timestamp"},
      {"a FIFO",
       [](const fs::path& doc) {
         fs::remove(doc);
         ASSERT_EQ(::mkfifo(doc.c_str(), 0600), 0);
       },
       "not a regular file"},
      {"a link to /dev/zero",
       [](const fs::path& doc) {
         fs::remove(doc);
         fs::create_symlink("/dev/zero", doc);
       },
       "not a regular file"},
      {"meeting.md removed while the transcript and the recording stay",
       [](const fs::path& doc) {
         test::WriteFile(doc.parent_path() / "utterances.jsonl", "");
         test::WriteFile(doc.parent_path() / "audio.wav", "RIFF");
         fs::remove(doc);
       },
       "meeting.md is missing; the folder still holds audio.wav, utterances.jsonl", "no_document"},
  };
  std::vector<std::string> all_ids{good};
  for (auto& c : cases) all_ids.push_back(c.id = NewMeeting(c.name));
  // Listed once whole, so that each document is known before it breaks.
  ASSERT_EQ(ids_of(Do("GET", "/api/meetings")).size(), all_ids.size());
  for (const auto& c : cases) c.damage(doc_of(c.id));

  // Named in the order of their ids.
  std::vector<const Case*> by_id;
  for (const auto& c : cases) by_id.push_back(&c);
  std::sort(by_id.begin(), by_id.end(), [](const Case* a, const Case* b) { return a->id < b->id; });
  base::JSON want = base::JSON::array();
  std::vector<std::string> want_log;
  for (const Case* named : by_id) {
    const Case& c = *named;
    const std::string path = doc_of(c.id).string();
    want.push_back(base::JSON{{"kind", c.kind}, {"id", c.id}, {"path", path}, {"error", c.error}});
    want_log.push_back(c.kind == "unreadable" ? "meeting " + c.id + " is left out of the list: " + path +
                                                    " cannot be read (" + c.error + "); correct or remove that file"
                                              : "meeting " + c.id + " is left out of the list: " + c.error + "; put " +
                                                    path + " back or remove that folder");
  }
  EXPECT_EQ(ids_of(Do("GET", "/api/meetings")), std::vector<std::string>{good});
  EXPECT_EQ(Do("GET", "/api/meetings?q=a").body.find(cases[0].id), std::string::npos);
  // A meeting added meanwhile brings no earlier reading of them back.
  const std::string added = NewMeeting("Added meanwhile");
  auto list = Do("GET", "/api/meetings");
  EXPECT_EQ(list.json.size(), 2u) << list.body;
  EXPECT_EQ(list.body.find(cases[0].id), std::string::npos) << list.body;
  for (int i = 0; i < 2; ++i) {
    auto answer = Do("GET", "/api/library/leftovers");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json, (base::JSON{{"leftovers", want}})) << answer.body;
    // Named in the log once, not at every listing.
    EXPECT_EQ(log_lines(), want_log);
    Do("GET", "/api/meetings");
  }

  // Mended, it lists again and is no longer named; broken again, it is
  // named again.
  const std::string mended = test::ReadFile(doc_of(added));
  test::WriteFile(doc_of(cases[0].id), mended);
  EXPECT_EQ(Do("GET", "/api/meetings").json.size(), 3u);
  auto answer = Do("GET", "/api/library/leftovers");
  EXPECT_EQ(answer.json["leftovers"].size(), std::size(cases) - 1) << answer.body;
  EXPECT_EQ(answer.body.find(cases[0].id), std::string::npos) << answer.body;
  cases[0].damage(doc_of(cases[0].id));
  EXPECT_EQ(Do("GET", "/api/library/leftovers").json, (base::JSON{{"leftovers", want}}));
  ASSERT_EQ(log_lines().size(), want_log.size() + 1);
  const size_t quote = size_t(std::find(by_id.begin(), by_id.end(), &cases[0]) - by_id.begin());
  EXPECT_EQ(log_lines().back(), want_log[quote]);

  // After a restart the log names them at once, before anything asks.
  serve();
  EXPECT_EQ(log_lines(), want_log);
  EXPECT_EQ(Do("GET", "/api/meetings").json.size(), 2u);
}

TEST_F(Library, ListAndSearch) {
  auto empty = Do("GET", "/api/meetings");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "null\n");

  std::string a = NewMeeting("Budget review");
  std::string b = NewMeeting("Design sync");
  auto all = Do("GET", "/api/meetings?q=%20%20");
  ASSERT_EQ(all.json.size(), 2u);
  auto found = Do("GET", "/api/meetings?q=BUDGET");
  ASSERT_EQ(found.json.size(), 1u);
  EXPECT_EQ(found.json[0]["id"], a);
  EXPECT_EQ(Do("GET", "/api/meetings?q=nothing-like-it").body, "null\n");
  auto one = Do("GET", "/api/meetings/" + b);
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.json["title"], "Design sync");
  EXPECT_EQ(one.json["schema_version"], 1);
}

// The meeting routes, "{id}" standing for the meeting's id.
struct MeetingRoute {
  std::string method, path, body;
};
const MeetingRoute kMeetingRoutes[] = {
    {"GET", "/api/meetings/{id}", ""},
    {"PATCH", "/api/meetings/{id}", R"({"title":"x"})"},
    {"POST", "/api/meetings/{id}/notes", R"({"note":"x"})"},
    {"GET", "/api/meetings/{id}/speakers", ""},
    {"PATCH", "/api/meetings/{id}/action-items/0", R"({"status":"done"})"},
    {"GET", "/api/meetings/{id}/transcript", ""},
    {"GET", "/api/meetings/{id}/transcript?source=v2", ""},
    {"GET", "/api/meetings/{id}/export?format=md", ""},
    {"GET", "/api/meetings/{id}/analysis", ""},
    {"POST", "/api/meetings/{id}/flows", ""},
    {"POST", "/api/meetings/{id}/refine", "{}"},
    {"POST", "/api/meetings/{id}/end", ""},
    {"DELETE", "/api/meetings/{id}", ""},
};

std::string WithID(std::string path, const std::string& id) { return path.replace(path.find("{id}"), 4, id); }

TEST_F(Library, UnknownMeetingIsNotFoundOnEveryRoute) {
  std::vector<MeetingRoute> cases = {
      // Ids that could name other paths never leave the meetings root.
      {"GET", "/api/meetings/..%2F..%2Fetc", ""},
      {"GET", "/api/meetings/%2E%2E", ""},
      {"DELETE", "/api/meetings/%2E%2E", ""},
      {"POST", "/api/meetings/..%2Fmeetings/notes", R"({"note":"x"})"},
  };
  // A missing meeting, and ids longer than a folder name may be.
  for (const std::string& id : {std::string("0123456789abcdef"), std::string(256, 'a'), std::string(5000, 'f')}) {
    for (const auto& r : kMeetingRoutes) cases.push_back({r.method, WithID(r.path, id), r.body});
  }
  for (const auto& c : cases) {
    auto a = Do(c.method, c.path, c.body);
    EXPECT_EQ(a.status, 404) << c.method << " " << c.path << " " << a.body;
    EXPECT_EQ(a.json.value("code", ""), "meeting_not_found") << c.method << " " << c.path;
    EXPECT_EQ(a.json.value("error", ""), "meeting not found") << c.method << " " << c.path;
  }
  EXPECT_TRUE(std::filesystem::exists(dir_.Path() / "meetings"));
}

// A meeting.md that is a FIFO never holds a request: the list answers with
// the other meetings, and every route of that meeting fails at once. No
// error answer names a path of this machine.
TEST_F(Library, UnreadableMeetingNeverHangsAndErrorsNameNoLocalPath) {
  const std::string ok = NewMeeting("Readable");
  const auto folder = dir_.Path() / "meetings" / "fifo-meeting";
  std::filesystem::create_directories(folder);
  ASSERT_EQ(::mkfifo((folder / "meeting.md").c_str(), 0600), 0);

  auto list = Do("GET", "/api/meetings");
  EXPECT_EQ(list.status, 200);
  ASSERT_EQ(list.json.size(), 1u) << list.body;
  EXPECT_EQ(list.json[0]["id"], ok);
  for (const auto& r : kMeetingRoutes) {
    const std::string path = WithID(r.path, "fifo-meeting");
    auto a = Do(r.method, path, r.body);
    EXPECT_GE(a.status, 400) << r.method << " " << path;
    EXPECT_EQ(a.body.find(dir_.Path().string()), std::string::npos) << r.method << " " << path << ": " << a.body;
    EXPECT_EQ(a.json.value("error", "").find('/'), std::string::npos) << r.method << " " << path << ": " << a.body;
  }
  auto one = Do("GET", "/api/meetings/fifo-meeting");
  EXPECT_EQ(one.status, 500);
  EXPECT_EQ(one.json.value("error", ""), "open meeting.md: not a regular file");
}

TEST_F(Library, PatchChecksAndSteps) {
  std::string id = NewMeeting("Old title");
  struct Case {
    std::string body;
    int status;
    std::string error;
  } refused[] = {
      {"", 400, "bad json"},
      {"[1]", 400, "bad json"},
      {R"({"title":5})", 400, "bad json"},
      {R"({"tags":"x"})", 400, "bad json"},
      {"{}", 400, "title, tags, speakers, guests or me is required"},
      {R"({"title":null,"tags":null})", 400, "title, tags, speakers, guests or me is required"},
      {R"({"title":""})", 400, "title is required"},
      {R"({"title":"","tags":["a"]})", 400, "title is required"},
  };
  for (const auto& c : refused) {
    auto a = Do("PATCH", "/api/meetings/" + id, c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.json.value("error", ""), c.error) << c.body;
  }
  auto m = Do("GET", "/api/meetings/" + id);
  EXPECT_EQ(m.json["title"], "Old title");
  EXPECT_FALSE(m.json.contains("tags"));

  auto a = Do(
      "PATCH", "/api/meetings/" + id,
      R"({"title":" New title ","tags":["project:Apollo","x"],"guests":[{"name":"Ann","email":"ANN@example.com"}],"me":"1"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["title"], " New title ");
  EXPECT_EQ(a.json["tags"], (base::JSON{"project:Apollo", "x"}));
  EXPECT_EQ(a.json["guests"][0]["email"], "ann@example.com");
  EXPECT_EQ(a.json["me"], "1");

  // Empty lists clear; an empty speaker map passes the check.
  a = Do("PATCH", "/api/meetings/" + id, R"({"tags":[],"guests":[]})");
  ASSERT_EQ(a.status, 200);
  EXPECT_FALSE(a.json.contains("tags"));
  EXPECT_FALSE(a.json.contains("guests"));
  a = Do("PATCH", "/api/meetings/" + id, R"({"speakers":{}})");
  EXPECT_EQ(a.status, 200);

  // A refused step after a valid title: 400, the title stays.
  a = Do("PATCH", "/api/meetings/" + id,
         base::DumpJSON(base::JSON{{"title", "Kept"}, {"speakers", {{"1", std::string(81, 'n')}}}}));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.json.value("error", ""), "a speaker name has at most 80 characters");
  EXPECT_FALSE(a.json.contains("code"));
  EXPECT_EQ(Do("GET", "/api/meetings/" + id).json["title"], "Kept");
}

// What a page changes with one of the one-change keys applies to the meeting
// as stored when it is written: tags and guests that another page or an
// assistant set since the page read the meeting stay, and the answer is the
// meeting as stored.
TEST_F(Library, PatchOneChangeAppliesToWhatIsStored) {
  using Guests = std::vector<meeting::Guest>;
  struct Case {
    std::string name;
    std::vector<std::string> tags;  // stored before the change
    Guests guests;
    std::string body;
    std::vector<std::string> want_tags;
    Guests want_guests;
  } cases[] = {
      {"a tag joins those stored, white space collapsed",
       {"alpha"},
       {},
       R"({"add_tags":[" beta   two "]})",
       {"alpha", "beta two"},
       {}},
      {"a tag stored in another case is not added twice", {"Alpha"}, {}, R"({"add_tags":["alpha"]})", {"Alpha"}, {}},
      {"a removed tag goes, the others and the project stay",
       {"project:Apollo", "alpha", "beta"},
       {},
       R"({"remove_tags":["alpha"]})",
       {"project:Apollo", "beta"},
       {}},
      {"a project move keeps every tag",
       {"alpha", "project:Old"},
       {},
       R"({"project":" New   one "})",
       {"project:New one", "alpha"},
       {}},
      {"no project keeps every tag", {"project:Old", "alpha"}, {}, R"({"project":""})", {"alpha"}, {}},
      {"a project, a removal and an addition at once",
       {"alpha", "beta"},
       {},
       R"({"project":"Apollo","remove_tags":["beta"],"add_tags":["gamma"]})",
       {"project:Apollo", "alpha", "gamma"},
       {}},
      {"a guest joins those stored",
       {},
       {{"Ann", "ann@example.com"}},
       R"({"add_guests":[{"name":"Bob","email":"BOB@example.com"}]})",
       {},
       {{"Ann", "ann@example.com"}, {"Bob", "bob@example.com"}}},
      {"a pasted guest with a stored e-mail names the guest only where it had no name",
       {},
       {{"", "ann@example.com"}, {"Bob", "bob@example.com"}},
       R"({"add_guests":[{"name":"Ann Lee","email":"ann@example.com"},{"name":"Robert","email":"bob@example.com"}]})",
       {},
       {{"Ann Lee", "ann@example.com"}, {"Bob", "bob@example.com"}}},
      {"a guest goes by its e-mail, ignoring case",
       {},
       {{"Ann", "ann@example.com"}, {"Bob", "bob@example.com"}},
       R"({"remove_guests":[{"name":"Whoever","email":"ANN@example.com"}]})",
       {},
       {{"Bob", "bob@example.com"}}},
      {"a guest without e-mail goes by its name, ignoring case",
       {},
       {{"Cleo", ""}, {"Ann", "ann@example.com"}},
       R"({"remove_guests":[{"name":"cleo"}]})",
       {},
       {{"Ann", "ann@example.com"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = MeetingWith(c.tags, c.guests);
    ASSERT_FALSE(id.empty());
    auto a = Do("PATCH", "/api/meetings/" + id, c.body);
    ASSERT_EQ(a.status, 200) << a.body;
    auto stored = store_->Get(id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->tags, c.want_tags);
    EXPECT_EQ(stored->guests, c.want_guests);
    EXPECT_EQ(a.json, base::ParseJSON(Do("GET", "/api/meetings/" + id).body).value());
  }

  // What cannot be applied is refused before anything is written.
  const std::string id = NewMeeting();
  struct Refused {
    std::string body, error;
  } refused[] = {
      {R"({"add_tags":"alpha"})", "bad json"},
      {R"({"remove_guests":{"name":"Ann"}})", "bad json"},
      {R"({"add_tags":[],"remove_tags":[],"add_guests":[],"remove_guests":[]})",
       "title, tags, speakers, guests or me is required"},
      {R"({"add_tags":["  "]})", "a tag to add cannot be blank"},
      {R"({"add_tags":[" Project:Apollo"]})",
       "a tag to add cannot begin with \"project:\" (a project is set as the project)"},
      {R"({"project":"   "})", "project name must be 1 to 80 characters"},
      {base::DumpJSON(base::JSON{{"project", std::string(81, 'p')}}), "project name must be 1 to 80 characters"},
      {base::DumpJSON(base::JSON{{"add_guests", {{{"name", std::string(81, 'n')}}}}}),
       "a speaker name has at most 80 characters"},
  };
  for (const auto& r : refused) {
    auto a = Do("PATCH", "/api/meetings/" + id, r.body);
    EXPECT_EQ(a.status, 400) << r.body;
    EXPECT_EQ(a.json.value("error", ""), r.error) << r.body;
  }
  auto m = Do("GET", "/api/meetings/" + id);
  EXPECT_FALSE(m.json.contains("tags"));
  EXPECT_FALSE(m.json.contains("guests"));
  EXPECT_EQ(Do("PATCH", "/api/meetings/nope", R"({"add_tags":["alpha"]})").json.value("code", ""), "meeting_not_found");
}

// While a page's change is on its way to the meeting's document, another
// page's change or an assistant's (the MCP tools) lands, made to happen right
// before the page's change takes the meeting's lock: the page's change applies
// to what they left, and nothing is lost.
TEST_F(Library, PatchOneChangeInterleavedWithAnotherWriterLosesNothing) {
  auto assistant = mcpserver::New(tools::New(store_), /*allow_writes=*/true, "test");
  auto tool = [&](const std::string& name, base::JSON args) {
    auto r =
        assistant->Handle(base::Background(), base::JSON{{"jsonrpc", "2.0"},
                                                         {"id", 1},
                                                         {"method", "tools/call"},
                                                         {"params", {{"name", name}, {"arguments", std::move(args)}}}});
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE((*r)["result"].contains("isError")) << r->dump();
  };
  using Guests = std::vector<meeting::Guest>;
  struct Case {
    std::string name;
    std::vector<std::string> tags;  // stored when the page read the meeting
    Guests guests;
    std::string body;  // the page's change
    std::function<void(const std::string& id)> meanwhile;
    std::vector<std::string> want_tags;
    Guests want_guests;
  } cases[] = {
      {"two pages add a tag each",
       {},
       {},
       R"({"add_tags":["alpha"]})",
       [&](const std::string& id) {
         EXPECT_EQ(Do("PATCH", "/api/meetings/" + id, R"({"add_tags":["beta"]})").status, 200);
       },
       {"beta", "alpha"},
       {}},
      {"a page adds a tag while an assistant sets the tags",
       {"old"},
       {},
       R"({"add_tags":["alpha"]})",
       [&](const std::string& id) {
         tool("set_meeting_tags", {{"id", id}, {"tags", {"gamma"}}});
       },
       {"gamma", "alpha"},
       {}},
      {"a page moves the meeting to a project while an assistant sets the tags",
       {"project:Old", "old"},
       {},
       R"({"project":"Apollo"})",
       [&](const std::string& id) {
         tool("set_meeting_tags", {{"id", id}, {"tags", {"gamma"}}});
       },
       {"project:Apollo", "gamma"},
       {}},
      {"a page removes a tag while another page adds one",
       {"x"},
       {},
       R"({"remove_tags":["x"]})",
       [&](const std::string& id) {
         EXPECT_EQ(Do("PATCH", "/api/meetings/" + id, R"({"add_tags":["beta"]})").status, 200);
       },
       {"beta"},
       {}},
      {"a page adds a guest while an assistant sets the guests",
       {},
       {},
       R"({"add_guests":[{"name":"Bob","email":"bob@example.com"}]})",
       [&](const std::string& id) {
         tool("set_meeting_guests", {{"id", id}, {"text", "Ann <ann@example.com>"}});
       },
       {},
       {{"Ann", "ann@example.com"}, {"Bob", "bob@example.com"}}},
      {"a page removes a guest while another page adds one",
       {},
       {{"Ann", "ann@example.com"}},
       R"({"remove_guests":[{"name":"Ann","email":"ann@example.com"}]})",
       [&](const std::string& id) {
         EXPECT_EQ(Do("PATCH", "/api/meetings/" + id, R"({"add_guests":[{"name":"Cleo"}]})").status, 200);
       },
       {},
       {{"Cleo", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = MeetingWith(c.tags, c.guests);
    ASSERT_FALSE(id.empty());
    // The page has read the meeting; the other writer acts as the page's
    // change is about to be written.
    ASSERT_EQ(Do("GET", "/api/meetings/" + id).status, 200);
    bool fired = false;
    store_->OnUpdateDoc([&](std::string_view) {
      if (std::exchange(fired, true)) return;
      c.meanwhile(id);
    });
    auto a = Do("PATCH", "/api/meetings/" + id, c.body);
    store_->OnUpdateDoc(nullptr);
    EXPECT_TRUE(fired);
    ASSERT_EQ(a.status, 200) << a.body;
    auto stored = store_->Get(id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->tags, c.want_tags);
    EXPECT_EQ(stored->guests, c.want_guests);
    EXPECT_EQ(a.json, base::ParseJSON(Do("GET", "/api/meetings/" + id).body).value());
  }
}

TEST_F(Library, Notes) {
  std::string id = NewMeeting();
  EXPECT_EQ(Do("POST", "/api/meetings/" + id + "/notes", "x").json.value("error", ""), "bad json");
  EXPECT_EQ(Do("POST", "/api/meetings/" + id + "/notes", R"({"note":""})").json.value("error", ""), "note is required");
  auto a = Do("POST", "/api/meetings/" + id + "/notes", R"({"note":"  "})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(Do("GET", "/api/meetings/" + id).json["notes"], (base::JSON{"  "}));
}

TEST_F(Library, ActionItemStatus) {
  std::string id = NewMeeting();
  SetActionItems(id, 2);
  struct Case {
    std::string index, body;
    int status;
    std::string error, code;
  } cases[] = {
      // The index is checked before the body is read.
      {"one", "not json", 400, "action item index must be a number", ""},
      {"1.5", R"({"status":"done"})", 400, "action item index must be a number", ""},
      {"99999999999999999999", R"({"status":"done"})", 400, "action item index must be a number", ""},
      {"0", "not json", 400, "bad json", ""},
      {"0", R"({"status":""})", 400, "status is required", ""},
      {"5", R"({"status":"done"})", 404, "", "action_item_not_found"},
      {"-1", R"({"status":"done"})", 404, "", "action_item_not_found"},
  };
  for (const auto& c : cases) {
    auto a = Do("PATCH", "/api/meetings/" + id + "/action-items/" + c.index, c.body);
    EXPECT_EQ(a.status, c.status) << c.index << " " << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(a.json.value("error", ""), c.error) << c.index;
    }
    EXPECT_EQ(a.json.value("code", ""), c.code) << c.index;
  }
  auto a = Do("PATCH", "/api/meetings/" + id + "/action-items/+1", R"({"status":"whatever"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["action_items"][1]["status"], "whatever");

  auto all = Do("GET", "/api/action-items");
  ASSERT_EQ(all.status, 200);
  ASSERT_EQ(all.json.size(), 2u);
  EXPECT_EQ(all.json[1]["meeting_id"], id);
  EXPECT_EQ(all.json[1]["index"], 1);
}

// The list answer as the documents encode one by one, from the store's
// copying list: what the reused entries must add up to, byte for byte.
std::string PlainList(meeting::Store& store) {
  auto all = store.List();
  EXPECT_TRUE(all.has_value());
  if (!all || all->empty()) return "null\n";
  std::string out = "[";
  for (size_t i = 0; i < all->size(); ++i) {
    if (i) out.push_back(',');
    base::AppendJSON(out, MeetingJSON((*all)[i]));
  }
  return out + "]\n";
}

meeting::Meeting Doc(std::string id, std::string title, int64_t started) {
  meeting::Meeting m;
  m.schema_version = 1;
  m.id = std::move(id);
  m.title = std::move(title);
  m.started_at = base::Time::FromUnix(started, 0);
  return m;
}

// The answer is built from entries kept between requests; it holds the same
// bytes as encoding every document afresh, cold and warm, for documents with
// Vietnamese text, characters JSON escapes, bytes that are not UTF-8 and
// fields left out, and for a document written by hand without most fields.
TEST_F(Library, ListAnswerIsTheDocumentsEncodedOneByOne) {
  std::vector<meeting::Meeting> docs;
  {
    auto m = Doc("a0000000000000001", "Họp kế hoạch quý — nhóm sản phẩm", 1700000000);
    m.ended_at = base::Time::FromUnix(1700003600, 123456789);
    m.participants = {"Bình Trần", "Nguyễn Thị Ánh"};
    m.tags = {"project:Đà Nẵng", "weekly"};
    m.decisions = {{"Phát hành bản beta vào thứ Sáu", "team"}};
    m.action_items = {{"Gửi ghi chú phát hành", "Ánh", "2024-05-03", "done"}, {"Đặt phòng", "", "", ""}};
    m.summary = "Nhóm đã xem lại phạm vi.\nDòng thứ hai.";
    m.notes = {"Ghi chú 📝"};
    m.speakers = {{"1", "Bình"}, {"2", "Ánh"}};
    m.terms = {{"Đà Nẵng", "Da Nang"}};
    m.refined = true;
    m.two_way = true;
    m.lang = "vi";
    m.translate_to = "en";
    docs.push_back(m);
  }
  {
    auto m = Doc("a0000000000000002", "quotes \" back\\slash <b>&amp; tab\t ctl\x01\x1f end", 1700000000);
    m.participants = {"line\nbreak", "\u2028sep\u2029", "emoji 😀", "bad utf8 \xff\xfe"};
    m.summary = "</script><!-- x -->";
    m.me = "1";
    docs.push_back(m);
  }
  docs.push_back(Doc("a0000000000000003", "", 1600000000));  // everything optional left out
  for (const auto& m : docs) {
    std::filesystem::create_directories(dir_.Path() / "meetings" / m.id);
    auto st = store_->WriteDoc(m);
    ASSERT_TRUE(st.has_value()) << m.id << ": " << st.error().Message();
  }
  test::WriteFile(dir_.Path() / "meetings" / "by-hand" / "meeting.md",
                  "---\ntitle: Viết tay\nstarted_at: 2023-01-02T03:04:05Z\n---\n");

  // A service over a second store on the same folder starts cold.
  auto cold_store = *meeting::NewStore((dir_.Path() / "meetings").string());
  auto cold = Server::New(tools::New(cold_store), cfg_, "test");
  const std::string want = PlainList(*store_);
  ASSERT_EQ(base::ParseJSON(want)->size(), 4u) << want;
  EXPECT_EQ(httpd::Call(cold->AsHandler(), "GET", "/api/meetings").body, want);
  for (int round = 0; round < 2; ++round) {
    auto a = Do("GET", "/api/meetings");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(a.body, want) << "round " << round;
  }
  cold->Shutdown();
}

// An entry kept for the list serves only while meeting.md is unchanged:
// whatever another writer does to the library shows on the next request.
TEST_F(Library, ListShowsEveryOutsideChangeOnTheNextRequest) {
  const auto root = dir_.Path() / "meetings";
  auto doc_of = [&](const std::string& id) { return root / id / "meeting.md"; };
  auto rewrite_title = [&](const std::string& id, const std::string& from, const std::string& to) {
    std::string text = test::ReadFile(doc_of(id));
    auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, from.size(), to);
    test::WriteFile(doc_of(id), text);  // in place: same file, same inode
  };
  struct Case {
    std::string name;
    std::function<void(const std::string& id)> change;
    std::optional<std::string> title;  // the meeting's title after the change; nullopt: not listed
  };
  const Case cases[] = {
      {"renamed through a second store (another process)",
       [&](const std::string& id) {
         auto other = *meeting::NewStore(root.string());
         auto st = other->UpdateDoc(id, [](meeting::Meeting& m) -> base::Status {
           m.title = "Đổi tên bởi MCP";
           return base::Ok();
         });
         ASSERT_TRUE(st.has_value());
       },
       "Đổi tên bởi MCP"},
      {"edited in place to a longer title",
       [&](const std::string& id) { rewrite_title(id, "Alpha", "Alpha, sửa bằng trình soạn thảo"); },
       "Alpha, sửa bằng trình soạn thảo"},
      {"same size in place, with an older modification time",
       [&](const std::string& id) {
         const auto before = std::filesystem::last_write_time(doc_of(id));
         rewrite_title(id, "Alpha", "Omega");
         std::filesystem::last_write_time(doc_of(id), before - std::chrono::hours(1));
       },
       "Omega"},
      {"replaced by a new file",
       [&](const std::string& id) {
         std::string text = test::ReadFile(doc_of(id));
         text.replace(text.find("Alpha"), 5, "Gamma");
         std::filesystem::remove(doc_of(id));
         test::WriteFile(doc_of(id), text);
       },
       "Gamma"},
      {"folder deleted", [&](const std::string& id) { std::filesystem::remove_all(root / id); }, std::nullopt},
      {"document damaged", [&](const std::string& id) { test::WriteFile(doc_of(id), "---\ntitle: [\n---\n"); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Listed before and after the changed one, so that entries kept from
    // the start, middle and end of the last answer serve again.
    NewMeeting("Zeta");
    std::string id = NewMeeting("Alpha");
    NewMeeting("Beta");
    auto title_of = [&](const Answer& a) -> std::optional<std::string> {
      for (const auto& m : a.json) {
        if (m.value("id", "") == id) return m.value("title", "");
      }
      return std::nullopt;
    };
    // Twice, so that the entries are kept and reused.
    Do("GET", "/api/meetings");
    ASSERT_EQ(title_of(Do("GET", "/api/meetings")), "Alpha");
    c.change(id);
    auto a = Do("GET", "/api/meetings");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(title_of(a), c.title) << a.body;
    EXPECT_EQ(a.body, PlainList(*store_));
    for (const auto& m : a.json) std::filesystem::remove_all(root / m.value("id", ""));
    std::filesystem::remove_all(root / id);
  }
}

// The live transcript answer as the plain lines encode one by one: what the
// encoded lines kept by the store must add up to, byte for byte.
std::string PlainTranscript(meeting::Store& store, const std::string& id, int64_t cursor) {
  auto page = store.ReadSince(id, cursor);
  EXPECT_TRUE(page.has_value());
  if (!page) return "";
  std::string out = "{\"utterances\":";
  for (size_t i = 0; i < page->lines.size(); ++i) {
    out.push_back(i ? ',' : '[');
    meeting::AppendUtterance(out, page->lines[i]);
  }
  out += page->lines.empty() ? "null" : "]";
  return out + fmt::format(",\"cursor\":{},\"source\":\"live\"}}\n", page->cursor);
}

// The whole transcript and any page of it hold the same bytes as encoding
// the lines afresh, cold and warm, for lines with Vietnamese text, characters
// JSON escapes, fields left out or written in another order, engine extras,
// blank and repeated lines, and after the transcript grows.
TEST_F(Library, TranscriptAnswerIsTheLinesEncodedOneByOne) {
  const std::string id = NewMeeting("Bản ghi");
  const auto path = dir_.Path() / "meetings" / id / "utterances.jsonl";
  std::string text;
  // clang-format off
  const char* const lines[] = {
      R"({"seq":1,"at":"2024-05-01T09:00:00.5+07:00","speaker":"1","text":"Xin chào cả nhóm 👋","translated":"Hello team","lang":"vi","source":"mic"})",
      R"({"text":"no seq, no time, keys in another order","seq":2})",
      R"(  {"seq":3,"at":"2024-05-01T02:00:01Z","text":"quotes \" back\\slash \u0001 \u2028 \ud83d\ude00 <b>&amp;","end":"2024-05-01T02:00:03.25Z"}  )",
      "",
      R"({"seq":3,"at":"2024-05-01T02:00:02Z","text":"repeated number, left out"})",
      R"({"seq":5,"at":"2024-05-01T02:00:04Z","text":"extra kept","extra":{"b": [1, 2.50, "x"], "a": null}})",
      R"({"seq":4,"at":"2024-05-01T02:00:05Z","text":"lower number, left out"})",
  };
  // clang-format on
  for (const char* line : lines) {
    text += line;
    text += "\r\n";
  }
  test::WriteFile(path, text);
  auto cold_store = *meeting::NewStore((dir_.Path() / "meetings").string());
  auto cold = Server::New(tools::New(cold_store), cfg_, "test");
  auto check = [&](const std::string& when) {
    for (int64_t cursor : {-1, 0, 2, 3, 5, 6, 99}) {
      SCOPED_TRACE(fmt::format("{}, cursor {}", when, cursor));
      const std::string target = fmt::format("/api/meetings/{}/transcript?cursor={}", id, cursor);
      const std::string want = PlainTranscript(*store_, id, cursor);
      EXPECT_EQ(httpd::Call(cold->AsHandler(), "GET", target).body, want);
      auto a = Do("GET", target);
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.headers.Get("Content-Type"), "application/json");
      EXPECT_EQ(a.body, want);
    }
  };
  check("first read");
  check("kept lines");
  meeting::Utterance u;
  u.speaker = "2";
  u.text = "Chốt: phát hành thứ Sáu \t\n bad utf8 \xff";
  u.translated = "Agreed: ship on Friday";
  ASSERT_TRUE(store_->Append(id, u).has_value());
  check("after an append");
  cold->Shutdown();
}

TEST_F(Library, EmptyCollectionsAreNull) {
  EXPECT_EQ(Do("GET", "/api/action-items").body, "null\n");
  EXPECT_EQ(Do("GET", "/api/projects").body, "null\n");
}

TEST_F(Library, Speakers) {
  std::string id = NewMeeting();
  AppendLine(id, "hello", "mic", "1");
  AppendLine(id, "again", "mic", "1");
  AppendLine(id, "and again", "mic", "1");
  AppendLine(id, "from the room", "system", "2");
  auto v2 = Do("GET", "/api/meetings/" + id + "/speakers?source=v2");
  ASSERT_EQ(v2.status, 200);
  EXPECT_EQ(v2.json["speakers"], base::JSON::array());
  EXPECT_EQ(v2.json["guests"], base::JSON::array());

  ASSERT_EQ(Do("PATCH", "/api/meetings/" + id, R"({"speakers":{"2":"Bob"}})").status, 200);
  auto best = Do("GET", "/api/meetings/" + id + "/speakers");
  ASSERT_EQ(best.json["speakers"].size(), 2u);
  EXPECT_EQ(best.json["speakers"][0]["key"], "1");
  EXPECT_EQ(best.json["speakers"][0]["lines"], 3);
  EXPECT_FALSE(best.json["speakers"][0].contains("name"));
  EXPECT_EQ(best.json["speakers"][1]["name"], "Bob");
  EXPECT_EQ(best.json["me"], "");
  EXPECT_EQ(best.json["me_key"], "");
  EXPECT_EQ(best.json["auto_me"], "1");

  ASSERT_EQ(Do("PATCH", "/api/meetings/" + id, R"({"me":"2"})").status, 200);
  auto live = Do("GET", "/api/meetings/" + id + "/speakers?source=live");
  EXPECT_EQ(live.json["me_key"], "2");
  EXPECT_EQ(live.json["auto_me"], "");
}

TEST_F(Library, ParseGuests) {
  auto a = Do("POST", "/api/guests/parse", R"({"text":"Ann Lee <ann@example.com>; bob@example.com"})");
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(a.json["guests"].size(), 2u);
  EXPECT_EQ(a.json["guests"][0]["name"], "Ann Lee");
  EXPECT_EQ(Do("POST", "/api/guests/parse", R"({"text":""})").body, "{\"guests\":[]}\n");
  std::string big = base::DumpJSON(base::JSON{{"text", std::string(262144, 'a')}});
  auto too_large = Do("POST", "/api/guests/parse", big);
  EXPECT_EQ(too_large.status, 413);
  EXPECT_EQ(too_large.json.value("error", ""), "The request body is larger than the 256 KiB limit.");
  // What follows a value that ends within the limit is not read.
  std::string ok = R"({"text":"x@example.com"})" + std::string(300000, ' ');
  EXPECT_EQ(Do("POST", "/api/guests/parse", ok).status, 200);
}

TEST_F(Library, Projects) {
  std::string a = NewMeeting("one");
  std::string b = NewMeeting("two");
  ASSERT_EQ(Do("PATCH", "/api/meetings/" + a, R"({"tags":["project:Apollo"]})").status, 200);
  ASSERT_EQ(Do("PATCH", "/api/meetings/" + b, R"({"tags":["project:apollo"]})").status, 200);
  auto p = Do("GET", "/api/projects");
  ASSERT_EQ(p.json.size(), 1u);
  EXPECT_EQ(p.json[0]["meetings"], 2);
  auto bad = Do("POST", "/api/projects/rename", R"({"from":"Apollo","to":"   "})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json.value("error", ""), "project name must be 1 to 80 characters");
  EXPECT_EQ(Do("POST", "/api/projects/rename", "{").json.value("error", ""), "bad json");
  auto ok = Do("POST", "/api/projects/rename", R"({"from":"Apollo","to":"Gemini"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"renamed\":2}\n");
}

// A project rename that runs out of room after its first meeting answers how
// many meetings it renamed and how many are left under the old name, which
// the same rename moves once there is room again.
TEST_F(Library, ARenameThatRunsOutOfRoomSaysHowFarItGot) {
  namespace fs = std::filesystem;
  const fs::path root = store_->Root();
  const auto why = test::OnSmallDisk(root, 1 << 20, [&] {
    for (const char* title : {"one", "two", "three", "four"}) {
      const std::string id = NewMeeting(title);
      ASSERT_EQ(Do("PATCH", "/api/meetings/" + id, R"({"tags":["project:Apollo"]})").status, 200);
    }
    int updates = 0;
    store_->OnUpdateDoc([&](std::string_view) {
      if (++updates == 2) test::FillDisk(root / "filler");
    });
    auto cut = Do("POST", "/api/projects/rename", R"({"from":"apollo","to":"Gemini"})");
    store_->OnUpdateDoc(nullptr);
    EXPECT_EQ(cut.status, 500) << cut.body;
    EXPECT_EQ(cut.json.value("code", ""), "rename_incomplete") << cut.body;
    EXPECT_EQ(cut.json.value("renamed", -1), 1) << cut.body;
    EXPECT_EQ(cut.json.value("not_renamed", -1), 3) << cut.body;
    EXPECT_TRUE(
        cut.json.value("error", "").starts_with(R"(Renamed 1 of 4 meetings to "Gemini"; 3 are still in "apollo": )"))
        << cut.body;
    EXPECT_TRUE(
        cut.json.value("error", "").ends_with("No space left on device. Rename the project again to move them."))
        << cut.body;
    auto split = Do("GET", "/api/projects");
    ASSERT_EQ(split.json.size(), 2u) << split.body;

    fs::remove(root / "filler");
    auto rest = Do("POST", "/api/projects/rename", R"({"from":"Apollo","to":"Gemini"})");
    EXPECT_EQ(rest.status, 200) << rest.body;
    EXPECT_EQ(rest.body, "{\"renamed\":3}\n");
    auto whole = Do("GET", "/api/projects");
    ASSERT_EQ(whole.json.size(), 1u) << whole.body;
    EXPECT_EQ(whole.json[0]["name"], "Gemini");
    EXPECT_EQ(whole.json[0]["meetings"], 4);
    srv_->Shutdown();
  });
  if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
}

// Outside /api/ (where a request no route takes is a JSON error).
TEST_F(Library, UnlistedRequestsGoToTheFrontEnd) {
  for (auto [method, path] :
       {std::pair{"GET", "/meetings/abc"}, {"DELETE", "/meetings"}, {"GET", "/apis/nothing"}, {"POST", "/healthz"}}) {
    auto a = Do(method, path);
    EXPECT_FALSE(a.json.is_object() && a.json.contains("error")) << method << " " << path << " " << a.body;
    EXPECT_NE(a.headers.Get("Content-Type"), "application/json") << method << " " << path;
    // With a built front end every such path gets the entry document.
    if (const webui::Asset* index = webui::Find("index.html")) {
      EXPECT_EQ(a.status, 200) << method << " " << path;
      EXPECT_EQ(a.body, index->data) << method << " " << path;
    }
  }
}

TEST_F(Library, ExportDownload) {
  std::string id = NewMeeting("Quarterly plan");
  AppendLine(id, "we ship in May");
  auto nofmt = Do("GET", "/api/meetings/" + id + "/export");
  EXPECT_EQ(nofmt.status, 400);
  EXPECT_EQ(nofmt.json, (base::JSON{{"error", R"(format must be "txt", "md" or "docx")"}}));
  auto missing = Do("GET", "/api/meetings/0123456789abcdef/export?format=txt");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json["code"], "meeting_not_found");
  auto txt = Do("GET", "/api/meetings/" + id + "/export?format=md&lang=en");
  ASSERT_EQ(txt.status, 200) << txt.body;
  EXPECT_EQ(txt.headers.Get("Cache-Control"), "no-store");
  EXPECT_TRUE(txt.headers.Get("Content-Disposition").starts_with("attachment; filename=\""));
  EXPECT_NE(txt.body.find("we ship in May"), std::string::npos);
}

// Settings writers are serialised: concurrent updates each keep their change,
// and the identity the store sees follows the saved profile at once.
TEST_F(Library, ConcurrentSettingsUpdatesLoseNothing) {
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([this, i] {
      auto r = srv_->UpdateConfig([i](config::Config& c) -> base::Status {
        c.profile.aliases.push_back("alias" + std::to_string(i));
        return base::Ok();
      });
      EXPECT_TRUE(r.has_value());
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(srv_->Config()->profile.aliases.size(), 8u);
  EXPECT_EQ(store_->Self().aliases.size(), 8u);
  auto failed = srv_->UpdateConfig([](config::Config& c) -> base::Status {
    c.profile.name = "never saved";
    return base::Fail(base::Error::New("refused"));
  });
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(srv_->Config()->profile.name, "");
  ASSERT_TRUE(srv_->UpdateConfig([](config::Config& c) -> base::Status {
                    c.profile.name = "Ann";
                    return base::Ok();
                  })
                  .has_value());
  EXPECT_EQ(store_->Self().name, "Ann");
  std::string id = NewMeeting();
  EXPECT_EQ(Do("GET", "/api/meetings/" + id + "/speakers").json["me"], "Ann");
}

}  // namespace
}  // namespace parlox::server

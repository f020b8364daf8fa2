/*
 * Tests the meeting tools served over MCP against a real meeting store in a temporary directory.
 * Add puts meetings into the store and can edit them. Call sends tools/call through a Protocol
 * made by New, and Ok and Err unwrap a success or a tool error. New's second argument decides
 * whether write tools are offered, and write tests read the store back to see the effect. Offset,
 * ClampLimit and NewToken are checked on their own.
 */
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "mcpserver/mcpserver.h"
#include "meeting/store.h"
#include "support/temp_dir.h"

namespace parlox::mcpserver {
namespace {

namespace fs = std::filesystem;
using base::Time;

// Dereferences the parse result, so every string passed in must be valid RFC 3339.
base::Time At(const char* s) { return *Time::ParseRFC3339(s); }

class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = *meeting::NewStore(dir_.string());
    surface_ = std::make_unique<tools::Surface>(tools::New(store_));
  }

  // Starts a meeting with the given title, start time and tags, applies edit to its stored
  // document when given, and returns the new id.
  std::string Add(const char* title, const char* start, std::vector<std::string> tags = {},
                  std::function<void(meeting::Meeting&)> edit = nullptr) {
    auto m = store_->Start(title, At(start), meeting::StartOptions{.tags = std::move(tags)});
    EXPECT_TRUE(m);
    if (edit) {
      EXPECT_TRUE(store_->UpdateDoc(m->id, [&](meeting::Meeting& doc) -> base::Status {
        edit(doc);
        return {};
      }));
    }
    return m->id;
  }

  // Returns the reply's result member, which is null for a JSON-RPC error, or null JSON when there
  // is no reply.
  JSON Call(Protocol& p, const std::string& tool, JSON args) {
    auto r = p.Handle(base::Background(), JSON{{"jsonrpc", "2.0"},
                                               {"id", 1},
                                               {"method", "tools/call"},
                                               {"params", {{"name", tool}, {"arguments", std::move(args)}}}});
    return r ? (*r)["result"] : JSON();
  }
  // Expects a successful tool call and returns its structured content.
  JSON Ok(Protocol& p, const std::string& tool, JSON args) {
    JSON r = Call(p, tool, std::move(args));
    EXPECT_FALSE(r.contains("isError")) << tool << ": " << r.dump();
    return r["structuredContent"];
  }
  // Expects a tool error and returns its message text.
  std::string Err(Protocol& p, const std::string& tool, JSON args) {
    JSON r = Call(p, tool, std::move(args));
    EXPECT_EQ(r.value("isError", false), true) << tool << ": " << r.dump();
    return r["content"][0]["text"];
  }

  test::TempDir tmp_{"mcp-tools"};
  fs::path dir_ = tmp_ / "meetings";
  std::shared_ptr<meeting::Store> store_;
  std::unique_ptr<tools::Surface> surface_;
};

TEST_F(ToolsTest, ListingLimitsAndProjectFilter) {
  // 25 meetings, one for each of the first 25 days of January 2026, plus the February one below,
  // make 26 in total.
  for (int i = 0; i < 25; ++i) Add("m", fmt::format("2026-01-{:02}T10:00:00Z", i + 1).c_str());
  std::string alpha = Add("Dự án Alpha", "2026-02-01T09:00:00Z", {"Project:Alpha", "x"});
  auto p = New(*surface_, false, "");
  struct {
    JSON limit;
    size_t want;
  } limits[] = {{0, 20}, {-5, 20}, {500, 26}, {3, 3}};
  for (const auto& c : limits) {
    JSON out = Ok(*p, "list_meetings", {{"limit", c.limit}});
    EXPECT_EQ(out["meetings"].size(), c.want) << c.limit;
    EXPECT_EQ(out["total"], 26);
  }
  JSON first = Ok(*p, "list_meetings", {{"limit", 1}})["meetings"][0];
  EXPECT_EQ(first["id"], alpha) << "newest first";
  // The project is read from the Project: tag despite the capital letter. The tag still appears in
  // tags, because only the lower-case project: prefix is hidden.
  EXPECT_EQ(first["project"], "Alpha");
  EXPECT_EQ(first["tags"], JSON({"Project:Alpha", "x"})) << "only the exact lower-case prefix is hidden";
  EXPECT_EQ(first["has_summary"], false);
  // The project filter ignores case but not surrounding spaces.
  EXPECT_EQ(Ok(*p, "list_meetings", {{"project", "ALPHA"}})["total"], 1);
  EXPECT_EQ(Ok(*p, "list_meetings", {{"project", " Alpha"}})["total"], 0);
  // Search matches the lower-case Vietnamese query against the title Dự án Alpha.
  EXPECT_EQ(Ok(*p, "search_meetings", {{"query", "dự án"}})["total"], 1);
  EXPECT_EQ(Err(*p, "search_meetings", {{"query", "  "}}), "query is empty");
  EXPECT_TRUE(Err(*p, "search_meetings", JSON::object()).starts_with("validating \"arguments\": "));
}

TEST_F(ToolsTest, MeetingDetailAndTranscriptSources) {
  // The summary is padded with spaces. Speaker 1 gets a name; speaker 2, used below, does not.
  std::string id = Add("Họp nhóm", "2026-03-01T08:00:00Z", {"project:Beta"}, [](meeting::Meeting& m) {
    m.summary = "  Tóm tắt  ";
    m.speakers = {{"1", "Nguyễn Văn An"}};
    m.action_items = {{"Gửi báo cáo", "An", "2026-03-05", ""}};
  });
  // Lines are appended out of time order: 5 s, then 3725.5 s, then 7 s. The mic line has no
  // speaker.
  for (const auto& [text, speaker, source, secs] : std::vector<std::tuple<const char*, const char*, const char*, int>>{
           {"Xin chào", "1", "system", 5}, {"Chào anh", "", "mic", 3725}, {"Ừ", "2", "system", 7}}) {
    meeting::Utterance u;
    u.text = text;
    u.speaker = speaker;
    u.source = source;
    u.at = At("2026-03-01T08:00:00Z")
               .Add(std::chrono::seconds(secs))
               .Add(std::chrono::milliseconds(secs == 3725 ? 500 : 0));
    ASSERT_TRUE(store_->Append(id, u));
  }
  auto p = New(*surface_, false, "1.0");
  JSON d = Ok(*p, "get_meeting", {{"id", id}});
  // The summary comes back trimmed. tags is left out when the only tag is the project tag.
  EXPECT_EQ(d["summary"], "Tóm tắt");
  EXPECT_EQ(d["has_summary"], true);
  EXPECT_EQ(d["project"], "Beta");
  EXPECT_FALSE(d.contains("tags"));
  // Speakers are 1, named and with one line; the unlabelled mic line as me; and 2 with the default
  // name Speaker 2.
  ASSERT_EQ(d["speakers"].size(), 3u);
  EXPECT_EQ(d["speakers"][0], JSON({{"key", "1"}, {"name", "Nguyễn Văn An"}, {"named", true}, {"lines", 1}}));
  EXPECT_EQ(d["speakers"][1]["key"], "me");
  EXPECT_EQ(d["speakers"][1]["is_me"], true);
  EXPECT_EQ(d["speakers"][2]["name"], "Speaker 2");

  JSON live = Ok(*p, "read_transcript", {{"id", id}});
  EXPECT_EQ(live["source"], "live");
  EXPECT_EQ(live["lines"][0]["at"], "0:00:05");
  // Lines keep the order they were appended in, and 3725.5 s rounds up to 3726 s, which is
  // 1:02:06.
  EXPECT_EQ(live["lines"][1]["at"], "1:02:06") << "halves round away from zero";
  EXPECT_EQ(live["lines"][0]["speaker"], "Nguyễn Văn An");
  EXPECT_EQ(Err(*p, "read_transcript", {{"id", id}, {"source", "refined"}}),
            fmt::format("meeting \"{}\" has no refined transcript", id));
  // Source names are matched with case.
  EXPECT_EQ(Err(*p, "read_transcript", {{"id", id}, {"source", "Refined"}}),
            "source must be \"best\", \"live\" or \"refined\"");

  meeting::Utterance r;
  r.text = "Bản tinh chỉnh";
  // A refined line timed from the zero time is read as an offset of 65 s.
  r.at = At("0001-01-01T00:01:05Z");
  ASSERT_TRUE(store_->WriteBatchTranscript(id, {r}));
  // With a refined transcript present, the default source picks it over the live one.
  JSON best = Ok(*p, "read_transcript", {{"id", id}});
  EXPECT_EQ(best["source"], "refined");
  EXPECT_EQ(best["lines"][0]["at"], "0:01:05") << "times kept as offsets from the zero time";
  EXPECT_EQ(Ok(*p, "read_transcript", {{"id", id}, {"source", "live"}})["lines"].size(), 3u);

  // Empty, dot-dot, slash-bearing and unknown ids are all reported as not found.
  for (const char* bad : {"", "..", "a/b", "nope"}) {
    EXPECT_EQ(Err(*p, "get_meeting", {{"id", bad}}), fmt::format("no meeting with id \"{}\"", bad)) << bad;
  }
}

TEST_F(ToolsTest, ActionItemsOrderAndFilters) {
  Add("One", "2026-04-01T08:00:00Z", {"project:Gamma"}, [](meeting::Meeting& m) {
    // Fields are text, owner, due and status. c and e are done, written in different case, and d's
    // due is not a date.
    m.action_items = {{"a", "", "2026-05-01", ""},
                      {"b", "", "", ""},
                      {"c", "", "2026-04-30", "Done"},
                      {"d", "", "tomorrow", ""},
                      {"e", "", "2026-01-01", "done"}};
  });
  auto p = New(*surface_, false, "");
  auto texts = [](const JSON& items) {
    std::vector<std::string> out;
    for (const auto& it : items["items"]) out.push_back(it["text"]);
    return out;
  };
  // By default only open items are listed. Dated items come first by due date, then the non-date
  // due, then the empty one.
  EXPECT_EQ(texts(Ok(*p, "list_action_items", JSON::object())), (std::vector<std::string>{"c", "a", "d", "b"}));
  // With open_only false, e comes first because it has the earliest due date.
  EXPECT_EQ(texts(Ok(*p, "list_action_items", {{"open_only", false}})),
            (std::vector<std::string>{"e", "c", "a", "d", "b"}));
  // The project filter ignores case and reports the tag's own spelling.
  EXPECT_EQ(Ok(*p, "list_action_items", {{"project", "gamma"}})["items"][0]["project"], "Gamma");
  EXPECT_TRUE(Ok(*p, "list_action_items", {{"project", "other"}})["items"].empty());
  EXPECT_EQ(Ok(*p, "list_projects", JSON::object())["projects"][0]["name"], "Gamma");
}

TEST_F(ToolsTest, WriteToolsOnlyWhenAllowed) {
  std::string id = Add("Plan", "2026-05-01T08:00:00Z", {"project:Alpha"});
  auto ro = New(*surface_, false, "");
  auto list = ro->Handle(base::Background(), JSON{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
  // The read-only protocol lists six tools, and add_note cannot be called through it.
  EXPECT_EQ((*list)["result"]["tools"].size(), 6u);
  auto refused = ro->Handle(base::Background(),
                            JSON{{"jsonrpc", "2.0"},
                                 {"id", 1},
                                 {"method", "tools/call"},
                                 {"params", {{"name", "add_note"}, {"arguments", {{"id", id}, {"note", "x"}}}}}});
  // Calling a tool that is not offered gives a JSON-RPC error, not a tool error.
  EXPECT_TRUE((*refused).contains("error"));

  auto rw = New(*surface_, true, "");
  EXPECT_EQ(Err(*rw, "add_note", {{"id", id}, {"note", "  "}}), "note is empty");
  // The emptiness check trims the note, but the note is stored as given.
  EXPECT_EQ(Ok(*rw, "add_note", {{"id", id}, {"note", " x "}})["ok"], true);
  EXPECT_EQ(Err(*rw, "rename_meeting", {{"id", id}, {"title", "\t"}}), "title is empty");
  EXPECT_EQ(Ok(*rw, "rename_meeting", {{"id", id}, {"title", "Kế hoạch"}})["ok"], true);
  // set_meeting_tags keeps the existing project tag and drops the project tags passed in,
  // including the one written as " Project: y".
  ASSERT_TRUE(Ok(*rw, "set_meeting_tags", {{"id", id}, {"tags", {"project:Beta", "x", " Project: y"}}}).contains("ok"));
  auto m = store_->Get(id);
  EXPECT_EQ(m->tags, (std::vector<std::string>{"project:Alpha", "x"}));
  EXPECT_EQ(m->notes, std::vector<std::string>{" x "});
  EXPECT_EQ(m->title, "Kế hoạch");

  EXPECT_EQ(Err(*rw, "set_speaker_names", {{"id", id}, {"names", JSON::object()}}), "names or me is required");
  // Names are trimmed and inner runs of spaces collapse to one. me sets the speaker key read back
  // as the meeting's me.
  EXPECT_EQ(Ok(*rw, "set_speaker_names", {{"id", id}, {"names", {{"2", "  Trần   Thị Bình "}}}, {"me", "1"}})["ok"],
            true);
  m = store_->Get(id);
  EXPECT_EQ(m->speakers.at("2"), "Trần Thị Bình");
  EXPECT_EQ(m->me, "1");
  // An empty me clears it.
  EXPECT_EQ(Ok(*rw, "set_speaker_names", {{"id", id}, {"me", ""}})["ok"], true);
  EXPECT_EQ(store_->Get(id)->me, "");
  // 81 characters is one over the name limit.
  EXPECT_EQ(Err(*rw, "set_speaker_names", {{"id", id}, {"names", {{"3", std::string(81, 'a')}}}}),
            "a speaker name has at most 80 characters");

  // Guests come from the structured list and from the text, which is read as a name followed by an
  // email in angle brackets, giving two guests.
  EXPECT_EQ(
      Ok(*rw, "set_meeting_guests",
         {{"id", id}, {"guests", {{{"name", "Lê Văn Cường"}}}}, {"text", "Phạm Thu <thu.pham@example.vn>"}})["ok"],
      true);
  m = store_->Get(id);
  ASSERT_EQ(m->guests.size(), 2u);
  EXPECT_EQ(m->guests[1].email, "thu.pham@example.vn");
  // Passing neither guests nor text clears the list.
  EXPECT_EQ(Ok(*rw, "set_meeting_guests", {{"id", id}})["ok"], true);
  EXPECT_TRUE(store_->Get(id)->guests.empty());
  // A path-like id is reported as an unknown meeting.
  EXPECT_EQ(Err(*rw, "add_note", {{"id", "../../etc"}, {"note", "x"}}), "no meeting with id \"../../etc\"");
}

TEST(Offset, Table) {
  Time start = At("2026-01-01T10:00:00Z");
  struct {
    Time at;
    const char* want;
  } cases[] = {
      {start.Add(std::chrono::seconds(307)), "0:05:07"},
      {start.Add(std::chrono::seconds(3723)), "1:02:03"},
      {start.Add(std::chrono::seconds(43230)), "12:00:30"},
      {start.Add(std::chrono::milliseconds(1499)), "0:00:01"},
      {At("0001-01-01T00:01:05Z"), "0:01:05"},
  };
  // Hours are not padded, 1499 ms rounds down to 1 s, and a time on the zero date is read as an
  // offset from it rather than from start.
  for (const auto& c : cases) EXPECT_EQ(Offset(start, c.at), c.want);
  // ClampLimit maps 0 to the default of 20 and caps values at 200.
  EXPECT_EQ(ClampLimit(0), 20);
  EXPECT_EQ(ClampLimit(201), 200);
  EXPECT_EQ(ClampLimit(7), 7);
  // Tokens are 48 characters long and differ between calls.
  auto t = NewToken();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size(), 48u);
  EXPECT_NE(*t, *NewToken());
}

}  // namespace
}  // namespace parlox::mcpserver

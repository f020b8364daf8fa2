/*
 * Tests the tools Surface over a meeting store kept in a temporary folder. It covers full-text
 * search and its cached texts keeping up with another store's writes, the choice of project names
 * and their order, project renaming, action items gathered across meetings, and the document
 * changes that pass through the store. SurfaceTest makes a fresh store and surface for each test.
 * Its Add starts a meeting a given number of minutes after one fixed base time, so a larger minute
 * means a newer meeting, and newer meetings list first.
 */
#include "tools/tools.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "meeting/project.h"
#include "support/temp_dir.h"

namespace parlox::tools {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class SurfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Meetings live under "meetings" in the test's own folder, so no test sees another's
    // documents.
    store_ = meeting::NewStore((dir_ / "meetings").string()).value();
    surface_ = std::make_unique<Surface>(New(store_));
  }

  // A meeting started `minute` minutes after a fixed moment.
  std::string Add(std::string title, int minute, std::vector<std::string> tags = {},
                  std::function<void(meeting::Meeting&)> fill = nullptr) {
    meeting::StartOptions opts;
    opts.tags = std::move(tags);
    // The base time plus 60 seconds per minute gives each meeting a distinct start unless two
    // calls pass the same minute.
    auto m = store_->Start(title, base::Time::FromUnix(1767225600 + 60 * minute), opts);
    EXPECT_TRUE(m.has_value());
    if (fill) {
      // The fill callback edits the document through UpdateDoc, the same write path the other
      // tests check for cache updates.
      EXPECT_TRUE(store_
                      ->UpdateDoc(m->id,
                                  [&](meeting::Meeting& doc) -> base::Status {
                                    fill(doc);
                                    return base::Ok();
                                  })
                      .has_value());
    }
    return m->id;
  }
  std::vector<std::string> Titles(const std::vector<meeting::Meeting>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.title);
    return out;
  }

  test::TempDir dir_{"tools"};
  std::shared_ptr<meeting::Store> store_;
  std::unique_ptr<Surface> surface_;
};

// Each meeting puts the query text in exactly one field, so every search below must match one
// meeting and only through that field.
TEST_F(SurfaceTest, SearchLooksAtTitleSummaryNotesDecisionsAndActionItems) {
  Add("Họp giao ban tuần", 1);
  Add("Sprint review", 2, {"ngân sách"}, [](auto& m) { m.summary = "Chốt NGÂN SÁCH quý 3"; });
  const std::string retro = Add("Retro", 3, {}, [](auto& m) { m.notes = {"nhớ gửi biên bản"}; });
  Add("Planning", 4, {}, [](auto& m) { m.decisions = {{"Dùng Postgres", ""}}; });
  Add("1:1", 5, {}, [](auto& m) { m.action_items = {{"Gửi báo giá", "Lan", "", ""}}; });
  Add("Khách hàng", 6, {"project:Budget"}, [](auto& m) {
    m.participants = {"ngân"};
    m.guests = {{"Ngân Hà", "ngan@x.vn"}};
  });

  // The query is trimmed and case-folded: "  ngân sách " matches the upper-case summary text and
  // not the tag that spells it in lower case.
  EXPECT_THAT(Titles(surface_->SearchMeetings("  ngân sách ").value()), ElementsAre("Sprint review"));
  EXPECT_THAT(Titles(surface_->SearchMeetings("HỌP GIAO").value()), ElementsAre("Họp giao ban tuần"));
  EXPECT_THAT(Titles(surface_->SearchMeetings("biên bản").value()), ElementsAre("Retro"));
  EXPECT_THAT(Titles(surface_->SearchMeetings("postgres").value()), ElementsAre("Planning"));
  EXPECT_THAT(Titles(surface_->SearchMeetings("báo giá").value()), ElementsAre("1:1"));
  // Tags, participants and guests are not searched; accents are not folded.
  EXPECT_THAT(surface_->SearchMeetings("budget").value(), IsEmpty());
  // "ngan@x" is in a guest's email only, and "hop giao" lacks the accents of the title, so both
  // must find nothing.
  EXPECT_THAT(surface_->SearchMeetings("ngan@x").value(), IsEmpty());
  EXPECT_THAT(surface_->SearchMeetings("hop giao").value(), IsEmpty());
  // A query of blanks only behaves like the empty one and returns all six meetings.
  EXPECT_EQ(surface_->SearchMeetings(" \t").value().size(), 6u);
  // With no query the order is newest start first, the reverse of the minutes passed to Add.
  EXPECT_THAT(Titles(surface_->SearchMeetings("").value()),
              ElementsAre("Khách hàng", "1:1", "Planning", "Retro", "Sprint review", "Họp giao ban tuần"));

  // The lower-cased texts kept between searches follow every change made
  // elsewhere (a second store, as the MCP server or the desktop program).
  auto other = meeting::NewStore(store_->Root()).value();
  // The write goes through a second store on the same root, so the surface only sees it if its
  // cached texts notice changes made outside it.
  ASSERT_TRUE(other->UpdateDoc(retro, [](meeting::Meeting& m) -> base::Status {
    m.notes = {"Đã gửi TÀI LIỆU"};
    return {};
  }));
  // The old note is gone from the cache and the new one is found; after the delete, the meeting
  // drops out of results entirely.
  EXPECT_THAT(surface_->SearchMeetings("biên bản").value(), IsEmpty());
  EXPECT_THAT(Titles(surface_->SearchMeetings("tài liệu").value()), ElementsAre("Retro"));
  ASSERT_TRUE(other->Delete(retro).has_value());
  EXPECT_THAT(surface_->SearchMeetings("tài liệu").value(), IsEmpty());
}

// One row of the spelling test: the project spellings of a run of meetings and the spelling that
// must be shown.
struct ProjectCase {
  std::string name;
  std::vector<std::string> spellings;  // newest first
  std::string want;
};

// Meeting i starts at base plus 60·(n−i), so index 0 is the newest. The tie rows show that
// counting goes newest to oldest and a shown spelling changes only when another strictly passes
// it. For {"Alpha","alpha","Alpha","alpha"}, Alpha reaches 2 first and stays. For
// {"Alpha","alpha","alpha","Alpha"}, alpha reaches 2 first.
TEST(ListProjectsTest, SpellingThatOvertakesIsShown) {
  const std::vector<ProjectCase> cases = {
      {"majority", {"Alpha", "alpha", "alpha"}, "alpha"},
      {"tie goes to the spelling that reached it first", {"Alpha", "alpha", "alpha", "Alpha"}, "alpha"},
      {"tie reached first by the newest spelling", {"Alpha", "alpha", "Alpha", "alpha"}, "Alpha"},
      {"blanks collapse into one spelling", {"Dự  án A", "dự án a", "Dự án A"}, "Dự án A"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    test::TempDir dir("tools");
    auto store = meeting::NewStore((dir / "meetings").string()).value();
    int n = static_cast<int>(tc.spellings.size());
    for (int i = 0; i < n; ++i) {
      meeting::StartOptions opts;
      // The "x" tag sits next to the project tag to show that other tags do not disturb project
      // detection.
      opts.tags = {"x", "project:" + tc.spellings[i]};
      ASSERT_TRUE(store->Start("m", base::Time::FromUnix(1767225600 + 60 * (n - i)), opts).has_value());
    }
    auto projects = New(store).ListProjects();
    ASSERT_TRUE(projects.has_value());
    ASSERT_EQ(projects->size(), 1u);
    EXPECT_EQ((*projects)[0].name, tc.want);
    EXPECT_EQ((*projects)[0].meetings, n);
    // The project's last meeting time is that of its newest meeting, base plus 60·n, and its count
    // covers every spelling.
    EXPECT_EQ((*projects)[0].last_meeting_at, base::Time::FromUnix(1767225600 + 60 * n));
  }
}

TEST_F(SurfaceTest, ProjectsOrderedByLatestMeeting) {
  Add("a1", 1, {"project:Alpha"});
  Add("b1", 5, {"project:Beta"});
  Add("g1", 3, {"project:Gamma"});
  Add("a2", 7, {"project:alpha"});
  // Tags "project:" and "project:   " name no project, so this meeting adds no entry.
  Add("none", 9, {"project:", "project:   "});
  Add("d1", 5, {"project:Delta"});  // same newest start as Beta
  auto projects = surface_->ListProjects();
  ASSERT_TRUE(projects.has_value());
  std::vector<std::string> names;
  for (const auto& p : *projects) names.push_back(p.name);
  // Beta and Delta start at the same moment: the meeting list's order holds.
  auto list = Titles(surface_->ListMeetings().value());
  // Beta and Delta share minute 5, so the test reads the order ListMeetings gives them and expects
  // ListProjects to follow it rather than a fixed order.
  auto b = std::find(list.begin(), list.end(), "b1"), d = std::find(list.begin(), list.end(), "d1");
  if (b < d) {
    EXPECT_THAT(names, ElementsAre("alpha", "Beta", "Delta", "Gamma"));
  } else {
    EXPECT_THAT(names, ElementsAre("alpha", "Delta", "Beta", "Gamma"));
  }
  EXPECT_EQ((*projects)[0].meetings, 2);  // Alpha and alpha; the newest spelling shows
  EXPECT_EQ(base::DumpJSON(ToJSON((*projects)[0])),
            R"({"name":"alpha","meetings":2,"last_meeting_at":"2026-01-01T00:07:00Z"})");
}

TEST_F(SurfaceTest, RenameProject) {
  auto a = Add("a", 1, {"x", "project:Kế hoạch", "y"});
  auto b = Add("b", 2, {"project:  kế   HOẠCH "});
  auto c = Add("c", 3, {"project:Khác"});

  // 81 ASCII characters is one over the 80-character limit, so the rename is refused before any
  // meeting is touched.
  std::string long_name(81, 'n');
  auto bad = surface_->RenameProject(long_name, "new");
  EXPECT_FALSE(bad.Ok());
  EXPECT_TRUE(bad.status.error().SameAs(kErrProjectName));
  EXPECT_EQ(bad.changed, 0);
  // A new name of blanks only is refused too, and meeting a keeps its tags exactly, order
  // included.
  EXPECT_FALSE(surface_->RenameProject("Kế hoạch", " \t ").Ok());
  EXPECT_THAT(store_->Get(a).value().tags, ElementsAre("x", "project:Kế hoạch", "y"));

  // Matching is case-insensitive and collapses and trims blanks, so " kế hoạch " matches both a's
  // and b's spellings, and the blanks of the new name collapse as well.
  auto r = surface_->RenameProject(" kế hoạch ", "Kế  hoạch 2027");
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.changed, 2);
  // The rewritten list puts the project tag first and keeps the other tags in their old order.
  EXPECT_THAT(store_->Get(a).value().tags, ElementsAre("project:Kế hoạch 2027", "x", "y"));
  EXPECT_THAT(store_->Get(b).value().tags, ElementsAre("project:Kế hoạch 2027"));
  EXPECT_THAT(store_->Get(c).value().tags, ElementsAre("project:Khác"));
  // Another spelling of the same name rewrites and counts every meeting.
  EXPECT_EQ(surface_->RenameProject("kế hoạch 2027", "KẾ HOẠCH 2027").changed, 2);
  // A project no meeting has gives a zero count, not an error.
  EXPECT_EQ(surface_->RenameProject("không có", "x").changed, 0);
}

// A meeting folder copied by hand is a meeting of its own, named by its
// folder: renaming a project changes the original and the copy, each in its
// own folder, and the copy's action items carry the copy's id.
TEST_F(SurfaceTest, CopiedMeetingFolderIsAMeetingOfItsOwn) {
  auto a = Add("a", 1, {"project:Alpha"}, [](auto& m) { m.action_items = {{"Send the plan", "", "", ""}}; });
  const auto root = dir_ / "meetings";
  // The recursive copy makes a second folder under the store root that the store then reads as the
  // meeting "a-copy".
  fs::copy(root / a, root / "a-copy", fs::copy_options::recursive);

  auto r = surface_->RenameProject("Alpha", "Beta");
  ASSERT_TRUE(r.Ok()) << r.status.error().Message();
  EXPECT_EQ(r.changed, 2);
  EXPECT_THAT(store_->Get(a).value().tags, ElementsAre("project:Beta"));
  EXPECT_THAT(store_->Get("a-copy").value().tags, ElementsAre("project:Beta"));

  auto items = surface_->ListActionItems();
  ASSERT_TRUE(items.has_value()) << items.error().Message();
  std::vector<std::string> ids;
  for (const auto& i : *items) ids.push_back(i.meeting_id);
  // Both meetings start at the same moment, so only the set of ids is checked, not their order.
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre(a, "a-copy"));
}

// Action items come newest meeting first, each with its position inside its own meeting's list as
// index.
TEST_F(SurfaceTest, ActionItemsAcrossMeetings) {
  auto old_id = Add("Cũ", 1, {}, [](auto& m) { m.action_items = {{"Việc cũ", "", "", "done"}}; });
  auto id = Add("Họp dự án", 2, {"project:Sông Hồng"}, [](auto& m) {
    m.action_items = {
        {"Gửi hợp đồng", "Hà", "2026-01-09", ""}, {"Gọi khách", "", "", "open"}, {"Chốt giá", "", "", ""}};
  });
  auto items = surface_->ListActionItems();
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ((*items)[i].index, i);
    EXPECT_EQ((*items)[i].meeting_id, id);
    EXPECT_EQ((*items)[i].meeting_title, "Họp dự án");
    EXPECT_EQ((*items)[i].meeting_project, "Sông Hồng");
  }
  EXPECT_EQ((*items)[3].meeting_id, old_id);
  EXPECT_EQ((*items)[3].index, 0);
  // Empty fields are left out of the JSON: the first item has no status key, and the old item has
  // no owner, due or project.
  EXPECT_EQ(base::DumpJSON(ToJSON((*items)[0])),
            fmt::format(R"({{"text":"Gửi hợp đồng","owner":"Hà","due":"2026-01-09","meeting_id":"{}",)"
                        R"("meeting_title":"Họp dự án","meeting_project":"Sông Hồng","index":0}})",
                        id));
  EXPECT_EQ(
      base::DumpJSON(ToJSON((*items)[3])),
      fmt::format(R"({{"text":"Việc cũ","status":"done","meeting_id":"{}","meeting_title":"Cũ","index":0}})", old_id));
}

TEST_F(SurfaceTest, DocumentChangesPassThroughTheStore) {
  // The options pass the engine and tags through to the new meeting, which is active until ended.
  auto m = surface_->StartMeetingWithOptions("Phỏng vấn", {.engine = "soniox", .tags = {"project:HR", "vòng 1"}});
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->Active());
  EXPECT_EQ(m->engine, "soniox");
  const auto id = m->id;

  ASSERT_TRUE(surface_->RenameMeeting(id, "  Phỏng vấn vòng 2 ").has_value());
  ASSERT_TRUE(surface_->AddNote(id, "ứng viên tốt").has_value());
  ASSERT_TRUE(surface_->AddNote(id, "hẹn lịch").has_value());
  ASSERT_TRUE(surface_->SetMeetingTags(id, {"vòng 2"}).has_value());
  auto doc = surface_->GetMeeting(id).value();
  // RenameMeeting stores the title untrimmed.
  EXPECT_EQ(doc.title, "  Phỏng vấn vòng 2 ");  // as given
  EXPECT_THAT(doc.notes, ElementsAre("ứng viên tốt", "hẹn lịch"));
  // SetMeetingTags replaces the whole list, so the project tag disappears with it.
  EXPECT_EQ(meeting::ProjectOf(doc.tags), "");  // the project went with the old tags

  ASSERT_TRUE(surface_->EndMeeting(id).has_value());
  auto ended = surface_->GetMeeting(id).value();
  ASSERT_TRUE(ended.ended_at.has_value());
  // Ending an ended meeting succeeds and keeps the first end time.
  ASSERT_TRUE(surface_->EndMeeting(id).has_value());
  EXPECT_EQ(surface_->GetMeeting(id).value().ended_at, ended.ended_at);

  surface_->SetSelf([] { return meeting::Self{"Đinh Tiến Dũng", {}, {}}; });
  // With a self set, marking speaker "1" as me makes Namer label that speaker with the self's
  // name.
  ASSERT_TRUE(surface_->SetMeSpeaker(id, "1").has_value());
  EXPECT_EQ(surface_->Namer(surface_->GetMeeting(id).value()).Label("1"), "Đinh Tiến Dũng");
  ASSERT_TRUE(surface_->SetSpeakerNames(id, {{"2", "Mai"}}).has_value());
  ASSERT_TRUE(surface_->SetGuests(id, {{"Mai", "MAI@x.vn"}}).has_value());
  // SetGuests stores emails in lower case.
  EXPECT_EQ(surface_->GetMeeting(id).value().guests, (std::vector<meeting::Guest>{{"Mai", "mai@x.vn"}}));

  // A new meeting has no transcript yet: reading the live one with -1 gives no lines, and the
  // batch one is empty.
  auto page = surface_->ReadLiveTranscript(id, -1);
  ASSERT_TRUE(page.has_value());
  EXPECT_THAT(page->lines, IsEmpty());
  EXPECT_THAT(surface_->ReadBatchTranscript(id).value(), IsEmpty());

  ASSERT_TRUE(surface_->DeleteMeeting(id).has_value());
  // After deletion, each of these calls reports kErrNotFound, a second delete included.
  for (auto err : {surface_->GetMeeting(id).error(), surface_->AddNote(id, "x").error(),
                   surface_->DeleteMeeting(id).error(), surface_->SetGuests(id, {}).error()}) {
    EXPECT_TRUE(base::IsError(err, meeting::kErrNotFound)) << err.Message();
  }
}

TEST(ValidProjectNameTest, Lengths) {
  std::string eighty;
  // "đ" takes two bytes in UTF-8, so 80 of them are 160 bytes; their acceptance shows the limit
  // counts characters, not bytes.
  for (int i = 0; i < 80; ++i) eighty += "đ";
  // Trimming and collapsing also apply to tabs inside the name.
  EXPECT_EQ(ValidProjectName("  Dự \t án  ").value(), "Dự án");
  EXPECT_EQ(ValidProjectName(eighty).value(), eighty);
  EXPECT_EQ(ValidProjectName(" " + eighty + "  ").value(), eighty);
  // Each name is refused with the same error and text: empty, blanks only (a no-break space
  // included), and 81 characters.
  for (const std::string& bad : {std::string(), std::string(" \u00a0\t"), eighty + "x"}) {
    auto r = ValidProjectName(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().SameAs(kErrProjectName));
    EXPECT_EQ(r.error().Message(), "project name must be 1 to 80 characters");
  }
}

}  // namespace
}  // namespace parlox::tools

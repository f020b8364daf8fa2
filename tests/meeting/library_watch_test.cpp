#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <tuple>

#include "meeting/store.h"
#include "store_fixture.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace parlox::meeting {
namespace {

// Makes the file system's clock pass the change time of p, so that a change
// made now gives p another change time (a stat can then see it).
void PassChangeTime(const fs::path& p) {
  struct stat before;
  ASSERT_EQ(::stat(p.c_str(), &before), 0);
  const auto probe = p.parent_path() / ".clock";
  ASSERT_TRUE(test::WaitUntil([&] {
    WriteBytes(probe, "x");
    struct stat now;
    if (::stat(probe.c_str(), &now) != 0) return false;
    return std::tie(now.st_ctim.tv_sec, now.st_ctim.tv_nsec) > std::tie(before.st_ctim.tv_sec, before.st_ctim.tv_nsec);
  }));
  fs::remove(probe);
}

// Fills the queue of change reports and more, by renaming a folder in dir
// back and forth (two reports each time).
void OverflowReports(const fs::path& dir) {
  int64_t queued = 16384;
  if (std::ifstream in("/proc/sys/fs/inotify/max_queued_events"); in) in >> queued;
  const auto a = dir / ".flood-a", b = dir / ".flood-b";
  fs::create_directory(a);
  for (int64_t i = 0; i <= queued / 4 + 1; ++i) {
    fs::rename(a, b);
    fs::rename(b, a);
  }
  fs::remove(a);
}

// Whatever another writer does to the library shows on the next listing,
// whether the listing learns of changes from the system's reports, from a
// stat of every document (where there are no reports), or from stats again
// after reports were lost. With reports even an edit that keeps the size and
// every time of meeting.md shows; a stat needs its change time to move.
TEST_F(StoreTest, ListingShowsEveryOutsideChange) {
  enum class Mode { kWatch, kStat, kOverflow };
  auto doc_of = [&](const std::string& id) { return root_ / id / "meeting.md"; };
  auto edit = EditKeepingTime;
  struct Case {
    std::string name;
    std::function<void(const std::string& id, bool stat_must_see)> change;
    std::optional<std::string> title;  // the meeting's title after the change; nullopt: not listed
  };
  const Case cases[] = {
      {"edited in place, same size and times",
       [&](const std::string& id, bool stat_must_see) {
         if (stat_must_see) PassChangeTime(doc_of(id));
         edit(doc_of(id), "Alpha", "Omega");
       },
       "Omega"},
      {"renamed through a second store",
       [&](const std::string& id, bool) {
         auto other = NewStore(root_.string(), Freshness::kStat).value();
         ASSERT_TRUE(other->UpdateDoc(id, [](Meeting& m) -> base::Status {
           m.title = "Đổi tên";
           return {};
         }));
       },
       "Đổi tên"},
      {"document removed", [&](const std::string& id, bool) { fs::remove(doc_of(id)); }, std::nullopt},
      {"document damaged", [&](const std::string& id, bool) { WriteBytes(doc_of(id), "---\ntitle: [\n---\n"); },
       std::nullopt},
      {"folder removed", [&](const std::string& id, bool) { fs::remove_all(root_ / id); }, std::nullopt},
      {"folder swapped for another by renames",
       [&](const std::string& id, bool) {
         const auto spare = tmp_ / "spare";
         fs::create_directories(spare);
         WriteBytes(spare / "meeting.md", "---\ntitle: Thay thế\nstarted_at: 2024-01-01T00:00:00Z\n---\n");
         fs::rename(root_ / id, tmp_ / "away");
         fs::rename(spare, root_ / id);
         fs::remove_all(tmp_ / "away");
       },
       "Thay thế"},
      {"document made a link to a file elsewhere, which is then edited",
       [&](const std::string& id, bool) {
         const auto target = tmp_ / "linked.md";
         fs::copy_file(doc_of(id), target, fs::copy_options::overwrite_existing);
         fs::remove(doc_of(id));
         fs::create_symlink(target, doc_of(id));
         auto seen = store_->Get(id);
         ASSERT_TRUE(seen.has_value());
         ASSERT_EQ(seen->title, "Alpha");
         ASSERT_EQ(store_->List()->size(), 2u);
         PassChangeTime(target);  // nothing reports a change outside the library
         edit(target, "Alpha", "Sigma");
       },
       "Sigma"},
  };
  for (Mode mode : {Mode::kWatch, Mode::kStat, Mode::kOverflow}) {
    store_ = NewStore(root_.string(), mode == Mode::kStat ? Freshness::kStat : Freshness::kWatch).value();
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", static_cast<int>(mode), c.name));
      const std::string id = StartMeeting("Alpha").id;
      const std::string other = StartMeeting("Beta").id;
      // Twice, so that the second listing uses what the first one learnt.
      ASSERT_TRUE(store_->List().has_value());
      ASSERT_EQ(store_->List()->size(), 2u);
      if (mode == Mode::kOverflow) OverflowReports(root_ / other);
      c.change(id, mode != Mode::kWatch);
      auto listed = store_->List();
      ASSERT_TRUE(listed.has_value());
      auto plain = NewStore(root_.string(), Freshness::kStat).value()->List();
      ASSERT_TRUE(plain.has_value());
      EXPECT_EQ(*listed, *plain);
      std::optional<std::string> title;
      for (const auto& m : *listed) {
        if (m.id == id) title = m.title;
      }
      EXPECT_EQ(title, c.title);
      fs::remove_all(root_ / id);
      fs::remove_all(root_ / other);
    }
  }
}

}  // namespace
}  // namespace parlox::meeting

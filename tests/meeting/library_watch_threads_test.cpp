// Listings that spread their work over threads, beside writers: run under
// ThreadSanitizer too (label "threaded").
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "meeting/store.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace parlox::meeting {
namespace {

// Enough meetings for the first listing to parse on several threads and a
// stat pass to spread too.
constexpr int kMeetings = 1200;

std::string IDOf(int i) { return fmt::format("{:016x}", 0xa000000000000000ull + static_cast<uint64_t>(i)); }

std::string DocText(int i, std::string_view title) {
  return fmt::format("---\nid: {}\ntitle: {}\nstarted_at: {}\n---\n", IDOf(i), title,
                     base::Time::FromUnix(1700000000 + i * 60).FormatRFC3339());
}

// Listings from several threads while another store (as another process
// would) renames meetings: each listing holds every meeting, each title old
// or new, and once the writer is done every store, watching or not, lists
// the same documents.
TEST(StoreThreads, ListingsBesideAWriterSeeWholeDocuments) {
  test::TempDir tmp("store-threads");
  const auto root = tmp.Path() / "meetings";
  for (int i = 0; i < kMeetings; ++i) test::WriteFile(root / IDOf(i) / "meeting.md", DocText(i, "before"));
  auto store = NewStore(root.string()).value();
  auto writer_store = NewStore(root.string(), Freshness::kStat).value();

  std::atomic<bool> done{false};
  std::jthread writer([&] {
    for (int i = 0; i < kMeetings; i += 7) {
      auto st = writer_store->UpdateDoc(IDOf(i), [](Meeting& m) -> base::Status {
        m.title = "after";
        return {};
      });
      EXPECT_TRUE(st.has_value()) << i;
    }
    done = true;
  });
  std::vector<std::jthread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      do {
        auto all = store->ListShared();
        ASSERT_TRUE(all.has_value()) << all.error().Message();
        ASSERT_EQ(all->size(), static_cast<size_t>(kMeetings));
        for (const auto& m : *all) ASSERT_TRUE(m->title == "before" || m->title == "after") << m->title;
      } while (!done);
    });
  }
  writer.join();
  readers.clear();

  auto watched = store->List();
  auto plain = NewStore(root.string(), Freshness::kStat).value()->List();
  ASSERT_TRUE(watched.has_value() && plain.has_value());
  EXPECT_EQ(*watched, *plain);
  size_t renamed = 0;
  for (const auto& m : *watched) renamed += m.title == "after";
  EXPECT_EQ(renamed, static_cast<size_t>((kMeetings + 6) / 7));
}

}  // namespace
}  // namespace parlox::meeting

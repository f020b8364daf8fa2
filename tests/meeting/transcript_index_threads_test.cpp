// Transcript pages read beside an appender: run under ThreadSanitizer too
// (label "threaded").
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "meeting/store.h"
#include "support/temp_dir.h"

namespace parlox::meeting {
namespace {

// The page read after `cursor` must hold seq cursor+1 on, one after the
// other, up to its own cursor (the one asked for while there are none).
void ExpectNumberedFromCursor(const SharedPage& p, int64_t cursor) {
  const int64_t from = std::max<int64_t>(cursor, 0);
  auto lines = base::ParseJSON("[" + std::string(p.json) + p.more + "]");
  ASSERT_TRUE(lines.has_value());
  ASSERT_EQ(lines->size(), p.lines);
  for (size_t i = 0; i < p.lines; ++i) {
    ASSERT_EQ((*lines)[i].value("seq", int64_t{0}), from + 1 + static_cast<int64_t>(i));
  }
  ASSERT_EQ(p.cursor, p.lines ? from + static_cast<int64_t>(p.lines) : cursor);
}

// Whole transcripts and pages by cursor read on several threads while lines
// are appended: every page holds the lines up to its cursor, in order, and
// still does after the kept lines it shares grew or moved on.
TEST(StoreThreads, PagesReadBesideAnAppenderStayWhole) {
  test::TempDir tmp("store-threads");
  auto store = NewStore((tmp.Path() / "meetings").string()).value();
  const Meeting m = store->Start("Live", base::Time::NowUTC(), {}).value();
  constexpr int kLines = 2000;

  auto check = ExpectNumberedFromCursor;
  std::atomic<bool> done{false};
  std::jthread appender([&] {
    for (int i = 0; i < kLines; ++i) {
      ASSERT_TRUE(store->Append(m.id, Utterance{.text = fmt::format("dòng số {} của cuộc họp", i)}).has_value());
    }
    done = true;
  });
  std::vector<std::jthread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      std::vector<std::pair<SharedPage, int64_t>> held;  // a few pages kept while the lines grow
      int64_t cursor = 0;
      do {
        const int64_t asked = r == 0 ? -1 : cursor;
        auto p = store->ReadSinceShared(m.id, asked);
        ASSERT_TRUE(p.has_value()) << p.error().Message();
        check(*p, asked);
        cursor = std::max<int64_t>(p->cursor, 0);
        held.emplace_back(std::move(*p), asked);
        if (held.size() > 4) held.erase(held.begin());
      } while (!done);
      for (const auto& [page, asked] : held) check(page, asked);
    });
  }
  appender.join();
  readers.clear();
  auto last = store->ReadSinceShared(m.id, -1);
  ASSERT_TRUE(last.has_value());
  check(*last, -1);
  EXPECT_EQ(last->lines, static_cast<size_t>(kLines));
}

// Refined pages read on several threads while the refined transcript is
// written again and again, longer each time: every page holds the lines
// above its cursor, numbered in order, and still does after the kept lines
// it shares were replaced.
TEST(StoreThreads, RefinedPagesReadBesideAWriterStayWhole) {
  test::TempDir tmp("store-threads");
  auto store = NewStore((tmp.Path() / "meetings").string()).value();
  const Meeting m = store->Start("Refined", base::Time::NowUTC(), {}).value();
  constexpr int kWrites = 150;

  auto check = [](const BatchPage& p, int64_t cursor) {
    ASSERT_NO_FATAL_FAILURE(ExpectNumberedFromCursor(p, cursor));
    // One whole version of the file: ten lines a write, numbered 1 to n.
    ASSERT_EQ(p.all_lines % 10, 0u);
    if (p.lines) {
      ASSERT_EQ(static_cast<int64_t>(p.all_lines), p.cursor);
    }
  };
  std::atomic<bool> done{false};
  std::jthread writer([&] {
    std::vector<Utterance> lines;
    for (int i = 0; i < kWrites; ++i) {
      for (int j = 0; j < 10; ++j) lines.push_back(Utterance{.text = fmt::format("dòng đã tinh chỉnh {}", i * 10 + j)});
      ASSERT_TRUE(store->WriteBatchTranscript(m.id, lines).has_value());
    }
    done = true;
  });
  std::vector<std::jthread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      std::vector<std::pair<BatchPage, int64_t>> held;  // a few pages kept while the lines are replaced
      do {
        const int64_t asked = r == 0 ? -1 : 5 * r;
        auto p = store->ReadBatchShared(m.id, asked);
        ASSERT_TRUE(p.has_value()) << p.error().Message();
        check(*p, asked);
        held.emplace_back(std::move(*p), asked);
        if (held.size() > 4) held.erase(held.begin());
      } while (!done);
      for (const auto& [page, asked] : held) check(page, asked);
    });
  }
  writer.join();
  readers.clear();
  auto last = store->ReadBatchShared(m.id, -1);
  ASSERT_TRUE(last.has_value());
  check(*last, -1);
  EXPECT_EQ(last->lines, static_cast<size_t>(kWrites * 10));
  EXPECT_EQ(last->all_lines, static_cast<size_t>(kWrites * 10));
}

}  // namespace
}  // namespace parlox::meeting

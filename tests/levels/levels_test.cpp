/*
 * Tests the level recorder, which groups every five ticks of microphone and system levels into one
 * row per 100 ms, appends finished rows to a JSON-lines file, and tells which side was louder over
 * a stretch of time. Recorder tests go through Create, then Observe and Rows, then Close, and read
 * the file back with Read, while Attribute works on row vectors alone. A negative level passed to
 * Observe is recorded as absent.
 */
#include "levels/levels.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fs.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace parlox::levels {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Each test gets its own temporary directory, and Path names a file inside it, levels.jsonl by
// default.
class LevelsTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& n = "levels.jsonl") const { return (dir_ / n).string(); }
  test::TempDir dir_{"levels"};
};

TEST_F(LevelsTest, RowsGatherFiveTicksAndRoundToFiveDecimals) {
  auto rec = Create(Path());
  ASSERT_TRUE(rec.has_value());
  // Ticks 0 to 4 fill row 0, and its system level is -1 on every tick, so the row has no system
  // value.
  for (uint64_t t = 0; t < 5; ++t) (*rec)->Observe(t, {0.1, -1});
  EXPECT_TRUE((*rec)->Rows().empty()) << "the row is still being gathered";
  (*rec)->Observe(5, {0.3, 0.0});
  (*rec)->Observe(6, {0.4, -1});
  // Tick 5 opens row 1, which finishes row 0; row 1 is still open after tick 6.
  ASSERT_EQ((*rec)->Rows().size(), 1u);
  EXPECT_EQ((*rec)->Rows()[0], (Row{0, 0.1, std::nullopt}));
  // Rows 2 and 3 are skipped by the ticks: no rows for them.
  (*rec)->Observe(20, {-1, -1});
  // Close writes out the open row, row 4 from tick 20, and a second Close still succeeds.
  ASSERT_TRUE((*rec)->Close().has_value());
  EXPECT_TRUE((*rec)->Close().has_value());
  // Row 1's mic level is sqrt((0.3² + 0.4²) / 2) = sqrt(0.125), rounded to 0.35355. Its system
  // level 0 comes from tick 5 alone, because tick 6's -1 is absent. Row 4 had only absent levels,
  // so only t is written.
  EXPECT_EQ(test::ReadFile(Path()), "{\"t\":0,\"m\":0.1}\n{\"t\":100,\"m\":0.35355,\"s\":0}\n{\"t\":400}\n");
  auto back = Read(Path());
  EXPECT_FALSE(back.err.has_value());
  // Rows() includes the row that Close flushed, so it matches what Read parses back.
  EXPECT_EQ(back.rows, (*rec)->Rows());
}

TEST_F(LevelsTest, FormatsSmallLevelsWithoutExponents) {
  // Small values are written in fixed notation, and a whole number such as 1.0 loses its decimal
  // point.
  EXPECT_EQ(FormatRow({1200, 0.01234, 0.0005}), "{\"t\":1200,\"m\":0.01234,\"s\":0.0005}");
  EXPECT_EQ(FormatRow({0, 0.00001, 1.0}), "{\"t\":0,\"m\":0.00001,\"s\":1}");
}

TEST_F(LevelsTest, RecorderWithoutTicksWritesNothing) {
  auto rec = Create(Path());
  ASSERT_TRUE(rec.has_value());
  ASSERT_TRUE((*rec)->Close().has_value());
  // With no ticks there is no row to flush, but Create has already made the file, readable and
  // writable by the owner only.
  EXPECT_EQ(test::ReadFile(Path()), "");
  EXPECT_EQ(fs::status(Path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Create fails rather than making a missing parent directory.
  EXPECT_FALSE(Create(Path("missing/levels.jsonl")).has_value());
}

TEST_F(LevelsTest, ObserveAfterCloseKeepsRowsInMemoryOnly) {
  auto rec = Create(Path());
  ASSERT_TRUE(rec.has_value());
  (*rec)->Observe(0, {0.5, 0.5});
  ASSERT_TRUE((*rec)->Close().has_value());
  (*rec)->Observe(5, {0.5, 0.5});
  (*rec)->Observe(10, {0.5, 0.5});
  // Row 0 was flushed by Close and row 1 was finished by tick 10, so two rows are in memory, but
  // nothing observed after Close reaches the file.
  EXPECT_EQ((*rec)->Rows().size(), 2u);
  EXPECT_EQ(test::ReadFile(Path()), "{\"t\":0,\"m\":0.5,\"s\":0.5}\n");
}

// A recording process killed with SIGKILL (no Close, no destructor) leaves
// every row but those of its last second of audio on disk, in order.
TEST_F(LevelsTest, KilledRecorderLosesAtMostTheLastSecondOfRows) {
  struct Case {
    const char* name;
    uint64_t ticks;  // 50 ticks a second
  } cases[] = {
      {"half a second", 25},
      {"just over a second", 55},
      {"several seconds", 373},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(std::string(c.name) + ".jsonl");
    // The child writes a byte on this pipe once all its Observe calls have returned, so the kill
    // always lands after them.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      auto rec = Create(path);
      // _exit ends the child without running atexit handlers or static destructors inherited from
      // the parent.
      if (!rec) ::_exit(1);
      for (uint64_t t = 0; t < c.ticks; ++t) (*rec)->Observe(t, {0.25, 0.5});
      (void)!::write(ready[1], "x", 1);
      for (;;) ::pause();  // killed here, mid-recording
    }
    ::close(ready[1]);
    char b = 0;
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    ::close(ready[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));

    // Row r holds ticks 5r to 5r+4, and the row holding the last tick is unfinished. For example,
    // 55 ticks give 54 / 5 = 10 finished rows, and 373 ticks give 74.
    const int64_t completed = int64_t(c.ticks - 1) / 5;  // the last row is still being gathered
    auto back = Read(path);
    ASSERT_FALSE(back.err.has_value());
    // Ten rows make one second at 50 ticks a second. For 25 ticks the bound 4 - 10 is always met.
    EXPECT_GE(int64_t(back.rows.size()), completed - 10) << "more than a second of rows lost";
    EXPECT_LE(int64_t(back.rows.size()), completed);
    // The rows on disk must be the leading ones, at 0, 100, 200 ms and so on, with their levels
    // unchanged.
    for (size_t i = 0; i < back.rows.size(); ++i) EXPECT_EQ(back.rows[i], (Row{int64_t(i) * 100, 0.25, 0.5}));
  }
}

TEST_F(LevelsTest, ReadSkipsBrokenLinesAndStopsAtOverlongLine) {
  // A missing file reads as no rows and no error.
  EXPECT_TRUE(Read(Path("none.jsonl")).rows.empty());
  EXPECT_FALSE(Read(Path("none.jsonl")).err.has_value());
  {
    std::ofstream out(Path());
    // A line is skipped whole if it is not a JSON object, if its t is not an integer, or if a
    // level is a string. A null level is read as absent, unknown keys are ignored, a CRLF ending
    // is accepted and blank lines are skipped.
    out << "{\"t\":0,\"m\":0.1,\"s\":0.2}\n"
        << "not json\n"
        << "[1,2]\n"
        << "{\"t\":\"x\"}\n"
        << "{\"t\":1.5}\n"
        << "{\"t\":100,\"m\":null,\"s\":0.3}\r\n"
        << "\n"
        << "{\"t\":200,\"m\":\"loud\"}\n"
        << "{\"t\":300,\"extra\":true}\n"
        << std::string(70 * 1024, 'x') << "\n"
        << "{\"t\":400}\n";
  }
  // The 70 KiB line makes Read stop with kErrLineTooLong. Rows before it are kept, and the
  // {"t":400} after it is never read.
  auto r = Read(Path());
  ASSERT_TRUE(r.err.has_value());
  EXPECT_TRUE(base::IsError(*r.err, kErrLineTooLong));
  ASSERT_EQ(r.rows.size(), 3u);
  EXPECT_EQ(r.rows[0], (Row{0, 0.1, 0.2}));
  EXPECT_EQ(r.rows[1], (Row{100, std::nullopt, 0.3}));
  EXPECT_EQ(r.rows[2], (Row{300, std::nullopt, std::nullopt}));
}

// Ten rows 100 ms apart starting at from, covering one second with the same levels.
std::vector<Row> TenRows(double m, double s, int64_t from = 0) {
  std::vector<Row> rows;
  for (int i = 0; i < 10; ++i) rows.push_back({from + i * 100, m, s});
  return rows;
}

// A FIFO in place of the level file is refused at once, never waited on, by
// the reader (refine) and by the recorder; it is left as it was.
TEST_F(LevelsTest, AFifoInPlaceOfTheLevelFileIsRefusedWithoutWaiting) {
  // Opening a named pipe for reading can block until a writer appears, and ReturnsWithoutWaiting
  // checks that it does not.
  test::MakeFifo(Path());
  ReadResult read;
  EXPECT_TRUE(test::ReturnsWithoutWaiting(Path(), [&] { read = Read(Path()); }));
  EXPECT_TRUE(read.rows.empty());
  ASSERT_TRUE(read.err.has_value());
  EXPECT_TRUE(base::IsError(*read.err, base::fs::kErrNotRegular)) << read.err->Message();

  std::optional<base::Error> create_err;
  EXPECT_TRUE(test::ReturnsWithoutWaiting(Path(), [&] {
    auto r = Recorder::Create(Path());
    if (!r) create_err = r.error();
  }));
  EXPECT_TRUE(create_err.has_value()) << "a recorder is not made on a FIFO";
  // The FIFO stays in place and is not replaced by a regular file.
  EXPECT_EQ(fs::status(Path()).type(), fs::file_type::fifo);
}

TEST(Attribute, Table) {
  struct Case {
    const char* name;
    std::vector<Row> rows;
    milliseconds start, end;
    const char* want;
  };
  auto missing_s = TenRows(0.05, 0.02);
  missing_s[4].system.reset();
  // first(n) keeps the first n rows, which cover n * 100 ms of the one-second stretch.
  auto first = [](size_t n) {
    auto rows = TenRows(0.05, 0.02);
    rows.resize(n);
    return rows;
  };
  // 0.05 against 0.02 gives mic, 0.01 against 0.3 gives system, and 0.03 against 0.02 falls short
  // of a twofold gap. The silence case has a twofold gap and still gets no answer. Four rows cover
  // 400 of 1000 ms and give nothing, while five cover exactly half and count. A single absent
  // level, an empty or uncovered stretch, or no rows give an empty answer.
  const std::vector<Case> cases = {
      {"mic twice as loud", TenRows(0.05, 0.02), milliseconds(0), milliseconds(1000), "mic"},
      {"system twice as loud", TenRows(0.01, 0.3), milliseconds(0), milliseconds(1000), "system"},
      {"neither twice the other", TenRows(0.03, 0.02), milliseconds(0), milliseconds(1000), ""},
      {"silence", TenRows(0.001, 0.0005), milliseconds(0), milliseconds(1000), ""},
      {"less than half covered", first(4), milliseconds(0), milliseconds(1000), ""},
      {"exactly half covered", first(5), milliseconds(0), milliseconds(1000), "mic"},
      {"a row lacks the system level", missing_s, milliseconds(0), milliseconds(1000), ""},
      {"empty stretch", TenRows(0.05, 0.02), milliseconds(500), milliseconds(500), ""},
      {"no rows", {}, milliseconds(0), milliseconds(1000), ""},
      {"stretch after the rows", TenRows(0.05, 0.02), milliseconds(2000), milliseconds(3000), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Attribute(c.rows, c.start, c.end), c.want) << c.name;
}

TEST(Attribute, StretchStartingInsideARowIncludesIt) {
  // Row 0 is loud on the microphone, the rest on the system: a stretch that
  // starts at 50 ms inside row 0 and ends at 150 ms counts rows 0 and 1.
  std::vector<Row> rows = {{0, 0.9, 0.01}, {100, 0.01, 0.02}, {200, 0.01, 0.9}};
  EXPECT_EQ(Attribute(rows, milliseconds(50), milliseconds(150)), "mic");
  // An exact twofold gap is enough for an answer, and an end at 200 ms leaves row 2 out.
  EXPECT_EQ(Attribute(rows, milliseconds(100), milliseconds(200)), "system");               // only row 1: 0.01 vs 0.02
  // The stretch from 99 to 101 ms touches rows 0 and 1, and row 0's loud microphone wins.
  EXPECT_EQ(Attribute(rows, std::chrono::microseconds(99'999), milliseconds(101)), "mic");  // truncates to 99 ms
}

TEST_F(LevelsTest, ConcurrentObserveAndSource) {
  auto rec = Create(Path());
  ASSERT_TRUE(rec.has_value());
  // The mixer thread calls Observe while this thread calls Source, so the recorder's rows are
  // shared between the two threads.
  std::thread mixer([&] {
    for (uint64_t t = 0; t < 2000; ++t) (*rec)->Observe(t, {0.2, 0.01});
  });
  int answers = 0;
  // The answers depend on how far the mixer has got, so they are counted but not checked.
  for (int i = 0; i < 200; ++i) answers += (*rec)->Source(milliseconds(0), milliseconds(500)) == "mic";
  mixer.join();
  ASSERT_TRUE((*rec)->Close().has_value());
  EXPECT_EQ((*rec)->Source(milliseconds(0), milliseconds(40'000)), "mic");
  // 2000 ticks at five per row make 400 rows, and Close writes the last one.
  EXPECT_EQ(Read(Path()).rows.size(), 400u);
  (void)answers;
}

}  // namespace
}  // namespace parlox::levels

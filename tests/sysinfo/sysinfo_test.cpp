// The machine check on this machine's own files and on fixtures.
#include "sysinfo/sysinfo.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/number.h"
#include "base/unicode.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace parlox::sysinfo {
namespace {

namespace fs = std::filesystem;

// The first line a shell command prints.
std::string FirstLineOf(const std::string& cmd) {
  // Only one fgets call is made, so at most 255 bytes of the first line are kept; a failed popen
  // or empty output gives an empty string.
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    if (std::fgets(buf, sizeof buf, p)) out = buf;
    ::pclose(p);
  }
  // TrimSpace drops the newline that fgets keeps.
  return std::string(base::TrimSpace(out));
}

// Sets an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied because the pointer from getenv may be invalidated by the next
    // setenv.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was unset before is unset again, rather than left empty.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // name_ is borrowed, so the caller's string must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Sysinfo, RoundsToOneDecimalGiB) {
  struct Case {
    uint64_t bytes;
    double gib;
  } cases[] = {
      {17179869184ull, 16.0},
      {8535000000ull, 7.9},
      {0, 0.0},
      // 0.25 GiB and 0.75 GiB exactly: halves round away from zero.
      {268435456ull, 0.3},
      {805306368ull, 0.8},
      {1073741824ull * 3 / 2, 1.5},
  };
  // RoundGiB divides by 2^30: 17179869184 is exactly 16 GiB, while 8535000000 is about 7.949 GiB
  // and rounds to 7.9.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(RoundGiB(c.bytes), c.gib) << c.bytes;
}

TEST(Sysinfo, Verdicts) {
  struct Case {
    std::string name;
    Info info;
    int64_t cores;
    std::string selfhost;
    std::vector<std::string> reasons;
  } cases[] = {
      {"7.9 GiB, 50 free, 8 cores", {7.9, 50}, 8, "insufficient", {"ram_low", "gpu_unknown"}},
      {"16 GiB, 15 free, 4 cores", {16, 15}, 4, "slow", {"disk_tight", "gpu_unknown"}},
      {"32 GiB, 100 free, 2 cores", {32, 100}, 2, "slow", {"cpu_few", "gpu_unknown"}},
      {"8 GiB is the minimum", {8, 100}, 8, "slow", {"ram_minimum", "gpu_unknown"}},
      {"just under 16 GiB", {15.9, 100}, 8, "slow", {"ram_minimum", "gpu_unknown"}},
      {"16 GiB is enough", {16, 20}, 4, "good", {"gpu_unknown"}},
      {"12 GiB free is tight", {32, 12}, 8, "slow", {"disk_tight", "gpu_unknown"}},
      {"just under 12 GiB free", {32, 11.9}, 8, "insufficient", {"disk_low", "gpu_unknown"}},
      {"just under 20 GiB free", {32, 19.9}, 8, "slow", {"disk_tight", "gpu_unknown"}},
      {"memory unknown, disk unknown", {std::nullopt, std::nullopt}, 8, "slow", {"ram_unknown", "gpu_unknown"}},
      {"everything short", {4, 5}, 1, "insufficient", {"ram_low", "disk_low", "cpu_few", "gpu_unknown"}},
      {"three cores", {64, 500}, 3, "slow", {"cpu_few", "gpu_unknown"}},
  };
  for (const auto& c : cases) {
    // As the table asserts: RAM under 8 is ram_low, from 8 to under 16 is ram_minimum; free disk
    // under 12 is disk_low, from 12 to under 20 is disk_tight; fewer than 4 cores is cpu_few. Any
    // low reason makes the verdict insufficient, any other reason besides gpu_unknown makes it
    // slow, and gpu_unknown alone gives good.
    Verdict v = Judge(c.info, c.cores);
    EXPECT_EQ(v.selfhost, c.selfhost) << c.name;
    // Reasons are compared as a vector, so their order (memory, disk, cores, GPU) is asserted as
    // well.
    EXPECT_EQ(v.reasons, c.reasons) << c.name;
  }
}

TEST(Sysinfo, ReadsMemTotal) {
  test::TempDir dir("sysinfo");
  const auto path = (dir.Path() / "meminfo").string();
  // 16777216 kB times 1024 is 17179869184 bytes; the MemTotal line is found among the other lines,
  // not by its position.
  test::WriteFile(path, "MemFree:         1000 kB\nMemTotal:       16777216 kB\nBuffers: 1 kB\n");
  EXPECT_EQ(ReadMemTotal(path), 17179869184ull);
  test::WriteFile(path, "MemFree: 1 kB\n");
  // A file without a MemTotal line and a missing file both give nullopt rather than zero.
  EXPECT_EQ(ReadMemTotal(path), std::nullopt);
  EXPECT_EQ(ReadMemTotal((dir.Path() / "missing").string()), std::nullopt);
}

// A free-space figure (GiB to one decimal) taken between two measurements in bytes.
void ExpectBetween(double gib, uint64_t a, uint64_t b) {
  // The 0.1 of slack lets the figure taken between the two measurements round one step beyond
  // either bound.
  EXPECT_GE(gib, RoundGiB(std::min(a, b)) - 0.1) << a << " " << b;
  EXPECT_LE(gib, RoundGiB(std::max(a, b)) + 0.1) << a << " " << b;
}

// Where the models will go may not exist yet: the free space is that of its
// nearest existing parent.
TEST(Sysinfo, MissingModelsDirectoryMeasuresItsParent) {
  test::TempDir dir("sysinfo");
  const fs::path missing = dir.Path() / "not" / "yet" / "models";
  ScopedEnv env("OLLAMA_MODELS", missing.string());
  // The variable's value comes back unchanged even though no such directory exists.
  EXPECT_EQ(OllamaModelsDir(), missing.string());
  // "not/yet/models" is climbed up to the temporary directory itself, the nearest part that
  // exists.
  EXPECT_EQ(ExistingAncestor(missing.string()), dir.Path().string());
  EXPECT_EQ(ExistingAncestor(""), "");
  // Other programs write to this disk meanwhile: the figure lies between the
  // free space measured just before and just after.
  auto before = FreeDiskBytes(dir.Path().string());
  // The test expects Read to measure the free space of dir's filesystem, through the OLLAMA_MODELS
  // set above.
  auto info = Read();
  auto after = FreeDiskBytes(dir.Path().string());
  ASSERT_TRUE(before.has_value() && after.has_value());
  ASSERT_TRUE(info.free_disk_gb.has_value());
  ExpectBetween(*info.free_disk_gb, *before, *after);
}

// The endpoint's figures agree with nproc, /proc/meminfo and df.
TEST(Sysinfo, AgreesWithTheSystemTools) {
  test::TempDir dir("sysinfo");
  ScopedEnv env("OLLAMA_MODELS", dir.Path().string());
  // The path is quoted for the shell; -B1 with --output=avail prints the available bytes, and tail
  // drops the header line.
  const std::string df = "df -B1 --output=avail '" + dir.Path().string() + "' | tail -n 1";
  auto before = base::ParseInt64(FirstLineOf(df));
  Machine m = ReadMachine();
  auto after = base::ParseInt64(FirstLineOf(df));
  // nproc counts the processors this process may use, the same rule the last test checks.
  EXPECT_EQ(std::to_string(m.cpu_cores), FirstLineOf("nproc"));
  auto kb = base::ParseInt64(FirstLineOf("awk '/^MemTotal:/ {print $2}' /proc/meminfo"));
  ASSERT_TRUE(kb.has_value());
  ASSERT_TRUE(m.info.total_ram_gb.has_value());
  // The kB figure from awk, multiplied by 1024 and rounded, must equal the reported figure
  // exactly.
  EXPECT_DOUBLE_EQ(*m.info.total_ram_gb, RoundGiB(static_cast<uint64_t>(*kb) * 1024));
  ASSERT_TRUE(before.has_value() && after.has_value());
  ASSERT_TRUE(m.info.free_disk_gb.has_value());
  ExpectBetween(*m.info.free_disk_gb, static_cast<uint64_t>(*before), static_cast<uint64_t>(*after));
  EXPECT_EQ(m.os, "linux");
  EXPECT_FALSE(m.apple_silicon);
#if defined(__x86_64__)
  EXPECT_EQ(m.arch, "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(m.arch, "arm64");
#endif
  base::JSON j = ToJSON(m);
  std::vector<std::string> keys;
  // The comparison asserts both the set of keys and the order in which items() yields them.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"total_ram_gb", "free_disk_gb", "cpu_cores", "os", "arch", "apple_silicon",
                                            "selfhost", "selfhost_reasons"}));
}

// Bound to one processor (as under taskset -c 0), the check counts one core.
TEST(Sysinfo, CountsOnlyTheProcessorsItMayUse) {
  Machine m;
  // The affinity is set on a thread of its own because sched_setaffinity with pid 0 binds only the
  // calling thread, so the test's own thread keeps all its processors; a failed ASSERT there ends
  // only the lambda.
  std::thread([&m] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    m = ReadMachine();
  }).join();
  EXPECT_EQ(m.cpu_cores, 1);
  // With one core, cpu_few must be among the reasons, as the under-four rule of the Verdicts table
  // requires.
  EXPECT_NE(std::find(m.verdict.reasons.begin(), m.verdict.reasons.end(), "cpu_few"), m.verdict.reasons.end());
}

}  // namespace
}  // namespace parlox::sysinfo

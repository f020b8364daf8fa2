#include "base/fs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace parlox::base::fs {
namespace {

namespace stdfs = std::filesystem;

std::string Slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned Mode(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Names in dir other than `keep`.
std::vector<std::string> Others(const stdfs::path& dir, const std::string& keep) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir))
    if (e.path().filename() != keep) out.push_back(e.path().filename().string());
  return out;
}

TEST(WriteFileAtomic, ReplacesTheWholeFileWithTheGivenModeWhateverTheUmask) {
  test::TempDir dir("fs");
  const std::string path = (dir / "state.json").string();
  struct {
    mode_t mode, umask;
  } cases[] = {{0600, 022}, {0644, 022}, {0644, 077}, {0600, 0}};
  for (const auto& c : cases) {
    const mode_t old_umask = ::umask(c.umask);
    const std::string data(c.mode * 3, 'x');
    auto key = WriteFileAtomic(path, data, c.mode);
    ::umask(old_umask);
    ASSERT_TRUE(key.has_value()) << key.error().Message();
    EXPECT_EQ(Slurp(path), data);
    EXPECT_EQ(Mode(path), unsigned(c.mode)) << std::oct << c.mode << " under umask " << c.umask;
    EXPECT_EQ(*key, Stat(path).value()) << "the key is what a later stat sees";
    EXPECT_TRUE(Others(dir.Path(), "state.json").empty()) << "no temporary file stays";
  }
}

TEST(WriteFileAtomic, FailedWriteLeavesTheOldFileWholeAndNoTemporaryFile) {
  test::TempDir dir("fs");
  const std::string path = (dir / "doc.json").string();
  ASSERT_TRUE(WriteFileAtomic(path, "old contents", 0600).has_value());

  // A file size limit makes the write of the new contents fail half-way.
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed = WriteFileAtomic(path, std::string(100000, 'n'), 0600);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &old_action, nullptr);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(ErrnoOf(failed.error()), EFBIG) << failed.error().Message();
  EXPECT_EQ(Slurp(path), "old contents");
  EXPECT_TRUE(Others(dir.Path(), "doc.json").empty());

  // A rename that fails (the target is a directory) removes the temporary file too.
  stdfs::create_directory(dir / "taken");
  auto r = WriteFileAtomic((dir / "taken").string(), "x", 0600);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(ErrnoOf(r.error()), EISDIR) << r.error().Message();
  EXPECT_EQ(Others(dir.Path(), "doc.json"), std::vector<std::string>{"taken"});

  // A missing directory: an error that says so, and nothing created.
  auto missing = WriteFileAtomic((dir / "gone" / "doc.json").string(), "x", 0600);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error())) << missing.error().Message();
  EXPECT_FALSE(stdfs::exists(dir / "gone"));
}

TEST(Errno, NamesTheOperationThePathAndTheReason) {
  EXPECT_EQ(Errno("open", "/x/y", ENOENT).Message(), "open /x/y: No such file or directory");
  EXPECT_EQ(Errno("poll", "", EINTR).Message(), "poll: Interrupted system call");
  EXPECT_EQ(ErrnoOf(Errno("read", "f", EIO)), EIO);
  EXPECT_EQ(ErrnoOf(Errorf("plain")), 0);
  EXPECT_TRUE(IsNotExist(Errno("stat", "f", ENOTDIR)));
  EXPECT_FALSE(IsNotExist(Errno("stat", "f", EACCES)));
}

}  // namespace
}  // namespace parlox::base::fs

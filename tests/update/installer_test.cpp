/*
 * Tests the update installer's download-and-verify path: parsing a checksum file, the texts of its
 * errors, downloading an installer into the temporary directory only when its SHA-256 digest
 * matches, hashing a file before unpacking, and sweeping stale installer files. The `Verify`
 * fixture points TMPDIR at a fresh directory, so each download lands where `Leftovers` can list
 * it. Each failing download is then checked to leave that directory empty. The sweep tests pass a
 * remover callback, so that a failure can be injected and each path the sweep offers can be
 * recorded.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/fs.h"
#include "support/files.h"
#include "support/strict.h"
#include "support/temp_dir.h"
#include "update/feed.h"
#include "update/installer.h"

namespace parlox::update {
namespace {

using fakes::Reply;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Casts through unsigned char because `std::toupper` is undefined for negative char values other
// than EOF. The tests use it to show that hex digests are matched regardless of case.
std::string Upper(std::string s) {
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The cases show that the entry matches only the exact asset name: "app.tar.gz.sig" and "app.tar"
// are skipped, and an optional "*" marker before the name is accepted. CR before LF is ignored.
// When the name appears twice, the earlier line is used. A digest that is not exactly 64 hex
// digits is an error of its own, while a line holding only the name counts as no entry.
TEST(ChecksumFile, FindsTheAssetsEntry) {
  const std::string d(64, 'a');
  const std::string other(64, 'b');
  struct Case {
    std::string name;
    std::string text;
    std::string want;   // digest, when found
    std::string error;  // else the error
  } cases[] = {
      {"plain", d + "  app.tar.gz\n", d, ""},
      {"binary marker", d + " *app.tar.gz\n", d, ""},
      {"upper case", Upper(d) + "  app.tar.gz", d, ""},
      {"CRLF", other + "  x.exe\r\n" + d + "  app.tar.gz\r\n", d, ""},
      {"other assets first", other + "  app.tar.gz.sig\n" + other + "  app.tar\n" + d + "  app.tar.gz\n", d, ""},
      {"first entry wins", d + "  app.tar.gz\n" + other + "  app.tar.gz\n", d, ""},
      {"63 digits", std::string(63, 'a') + "  app.tar.gz\n", "", "digest for \"app.tar.gz\" is 63 hex chars, want 64"},
      {"no entry", other + "  other.tar.gz\n", "", "no entry for \"app.tar.gz\" in checksum file"},
      {"name alone", "app.tar.gz\n", "", "no entry for \"app.tar.gz\" in checksum file"},
      {"empty", "", "", "no entry for \"app.tar.gz\" in checksum file"},
  };
  // Each case expects either a digest or an error, never both; the message names the case so a
  // failing row can be found.
  for (const auto& c : cases) {
    auto got = ParseChecksumFile(c.text, "app.tar.gz");
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
    }
  }
}

TEST(ChecksumMismatch, Texts) {
  // One error type has three forms, chosen by which fields are set: `missing` for a release with
  // no checksum asset, `cause` for a failed fetch or parse, and `want`/`got` for a digest that
  // differs.
  EXPECT_EQ((ChecksumMismatchError{.asset = "a.tar.gz", .missing = true}.Message()),
            "update: release \"a.tar.gz\" has no checksum asset");
  EXPECT_EQ((ChecksumMismatchError{.asset = "a.tar.gz", .cause = base::Error::New("status 404")}.Message()),
            "update: fetch checksum for \"a.tar.gz\": status 404");
  EXPECT_EQ((ChecksumMismatchError{.asset = "a.tar.gz", .want = "aa", .got = "bb"}.Message()),
            "update: checksum mismatch for \"a.tar.gz\": want aa, got bb \u2014 not executing this file");
  // Converting to a plain error keeps the cause's text in the message, yet the result does not
  // match that cause under `Is`.
  const base::Error cause = base::Error::New("status 404");
  EXPECT_FALSE((ChecksumMismatchError{.asset = "a", .cause = cause}.ToError().Is(cause)));
  // The display form uses the file's base name and only the first 12 hex digits of the digest,
  // followed by an ellipsis.
  EXPECT_EQ((VerifiedInstaller{"/tmp/parlox-update-1.tar.gz", std::string(64, 'c')}.String()),
            "parlox-update-1.tar.gz (sha256:cccccccccccc\u2026)");
}

// Runs each download with the temporary directory pointed at a directory of
// its own, so that what a download leaves behind can be listed.
class Verify : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saves whether TMPDIR was set at all, so that `TearDown` can unset it rather than set it to
    // an empty string.
    old_tmpdir_ = std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
    ::setenv("TMPDIR", tmp_.Path().c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_)
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  // Every name in the private temporary directory; an empty result means a download removed its
  // partial file.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp_.Path())) names.push_back(e.path().filename().string());
    return names;
  }
  // The release always has the platform's installer at /dl/app; the ".sha256" asset at /dl/sum is
  // added only on request.
  Release ReleaseWith(bool with_checksum) {
    std::string json = with_checksum
                           ? ReleaseJSON(feed_, "v2.0.0", {{asset_, "/dl/app"}, {asset_ + ".sha256", "/dl/sum"}})
                           : ReleaseJSON(feed_, "v2.0.0", {{asset_, "/dl/app"}});
    return *DecodeRelease(json);
  }

  // Declared before the other members, so the directory exists before `SetUp` points TMPDIR at it.
  test::TempDir tmp_{"update"};
  std::optional<std::string> old_tmpdir_;
  FakeFeed feed_;
  // Dereferenced without a check, so these tests assume the current OS and architecture have an
  // asset name.
  const std::string asset_ = *PlatformAsset(CurrentOS(), CurrentArch());
  // 3u << 20 is 3,145,728 bytes; with "end" the payload is 3,145,731 bytes, large enough to need
  // several reads.
  const std::string payload_ = std::string(3u << 20, 'p') + "end";
};

TEST_F(Verify, AMatchingDownloadIsKeptPrivately) {
  feed_.server.Route("GET", "/dl/app", Reply::Text(payload_));
  // The checksum line is upper case, uses the "*" marker and ends in CRLF, so the happy path also
  // exercises parsing leniency.
  feed_.server.Route("GET", "/dl/sum", Reply::Text(Upper(Sha256Hex(payload_)) + " *" + asset_ + "\r\n"));
  auto got = DownloadAndVerify(base::Background(), feed_.Client(), ReleaseWith(true));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->sha256, Sha256Hex(payload_));
  // The kept file sits in TMPDIR, is named with the "parlox-update-" prefix and the asset's
  // ".tar.gz" suffix, and has mode 0600.
  EXPECT_EQ(fs::path(got->path).parent_path(), tmp_.Path());
  const std::string name = fs::path(got->path).filename().string();
  EXPECT_TRUE(name.starts_with("parlox-update-") && name.ends_with(".tar.gz")) << name;
  EXPECT_EQ(test::ReadFile(got->path), payload_);
  struct stat st {};
  ASSERT_EQ(::stat(got->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::unlink(got->path.c_str());
}

// Every case routes both the installer and the checksum file, so each failure is reached only
// through the step it names.
TEST_F(Verify, EveryFailureLeavesNoFile) {
  const std::string good_sum = Sha256Hex(payload_) + "  " + asset_ + "\n";
  // Each line is delayed 3 s, which is ten times the 300 ms stall timeout given to this case.
  Reply stalls = Reply::Lines({"part", "more"});
  stalls.line_delay = 3s;
  struct Case {
    std::string name;
    Reply app, sum;
    std::string error;         // the whole text, or a prefix ending in ": "
    bool mismatch_with_cause;  // recognised as ChecksumMismatchError with a cause
  } cases[] = {
      {"digest differs", Reply::Text(payload_), Reply::Text(std::string(64, '0') + "  " + asset_),
       "update: checksum mismatch for \"" + asset_ + "\": want " + std::string(64, '0') + ", got " +
           Sha256Hex(payload_) + " \u2014 not executing this file",
       false},
      {"checksum file missing on the server", Reply::Text(payload_), Reply::Text("", 404),
       "update: fetch checksum for \"" + asset_ + "\": download asset: status 404", true},
      {"no entry", Reply::Text(payload_), Reply::Text(std::string(64, '1') + "  other\n"),
       "update: fetch checksum for \"" + asset_ + "\": no entry for \"" + asset_ + "\" in checksum file", true},
      {"entry past 1 MiB", Reply::Text(payload_), Reply::Text(std::string(kMaxChecksumBytes, '\n') + good_sum),
       "update: fetch checksum for \"" + asset_ + "\": no entry for \"" + asset_ + "\" in checksum file", true},
      {"installer missing", Reply::Text("", 404), Reply::Text(good_sum), "download asset: status 404", false},
      {"installer stalls", stalls, Reply::Text(good_sum), "update: download installer: update: download stalled",
       false},
  };
  // Routes are replaced for each case on the one shared server, and a fresh client is built each
  // time so that the stall timeout set for one case does not carry into the next.
  for (auto& c : cases) {
    feed_.server.Route("GET", "/dl/app", c.app);
    feed_.server.Route("GET", "/dl/sum", c.sum);
    ReleaseClient client = feed_.Client();
    // Only the stalling case gets the short timeout; the other cases get 10 s, so slow test
    // machines do not turn them into stalls.
    client.stall_timeout = c.name == "installer stalls" ? 300ms : 10s;
    auto got = DownloadAndVerify(base::Background(), client, ReleaseWith(true));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
    const auto* mismatch = base::AsError<ChecksumMismatchError>(got.error());
    // The cause is checked only when the case expects one; cases marked false are not checked for
    // the absence of a cause.
    if (c.mismatch_with_cause) {
      EXPECT_TRUE(mismatch && mismatch->cause) << c.name;
    }
    // Checked after every case, not just at the end, so that a file left by one case is reported
    // under that case's name.
    EXPECT_TRUE(Leftovers().empty()) << c.name;
  }
}

TEST_F(Verify, NoChecksumAssetDownloadsNothing) {
  feed_.server.Route("GET", "/dl/app", Reply::Text(payload_));
  auto got = DownloadAndVerify(base::Background(), feed_.Client(), ReleaseWith(false));
  ASSERT_FALSE(got.has_value());
  const auto* mismatch = base::AsError<ChecksumMismatchError>(got.error());
  ASSERT_NE(mismatch, nullptr);
  EXPECT_TRUE(mismatch->missing);
  EXPECT_EQ(got.error().Message(), "update: release \"" + asset_ + "\" has no checksum asset");
  // The installer was never requested, so with no checksum asset nothing is downloaded at all.
  EXPECT_EQ(feed_.server.Count("GET", "/dl/app"), 0u);
  EXPECT_TRUE(Leftovers().empty());

  // With no assets, the error names the expected asset. Asking for an OS with no asset name gives
  // a different error that comes before any lookup.
  Release bare = ReleaseWith(false);
  bare.assets.clear();
  auto no_installer = DownloadAndVerify(base::Background(), feed_.Client(), bare);
  ASSERT_FALSE(no_installer.has_value());
  EXPECT_EQ(no_installer.error().Message(), "update: release v2.0.0 has no " + asset_ + " asset");
  auto no_platform = DownloadAndVerifyFor(base::Background(), feed_.Client(), bare, "plan9", "386");
  ASSERT_FALSE(no_platform.has_value());
  EXPECT_EQ(no_platform.error().Message(), "update: no release assets for GOOS plan9");
}

TEST_F(Verify, CancellingMidBodyWrapsCancellationAndLeavesNoFile) {
  // Fifty lines of 1000 bytes at 20 ms each take about one second to send, so cancelling 100 ms in
  // lands mid-body.
  Reply slow = Reply::Lines(std::vector<std::string>(50, std::string(1000, 'x')));
  slow.line_delay = 20ms;
  feed_.server.Route("GET", "/dl/app", slow);
  feed_.server.Route("GET", "/dl/sum", Reply::Text(std::string(64, '0') + "  " + asset_));
  const base::Ctx ctx = base::WithCancel(base::Background());
  // `std::jthread` joins when the test ends, so `ctx` and `feed_` outlive the thread that cancels.
  std::jthread canceller([&] {
    feed_.server.WaitForRequests(1);  // the installer's request has arrived
    std::this_thread::sleep_for(100ms);
    ctx->Cancel();
  });
  auto got = DownloadAndVerify(ctx, feed_.Client(), ReleaseWith(true));
  ASSERT_FALSE(got.has_value());
  // The error must both match `kErrCanceled` and carry the "download cancelled" prefix; the
  // partial file must still be removed.
  EXPECT_TRUE(got.error().Is(base::kErrCanceled)) << got.error().Message();
  EXPECT_TRUE(got.error().Message().starts_with("update: download cancelled: ")) << got.error().Message();
  EXPECT_TRUE(Leftovers().empty());
}

// The check before unpacking hashes the file named, never waits on a FIFO in
// its place (opening one for reading would wait for a writer) and never
// follows a link there.
TEST(FileSHA256, HashesARegularFileAndRefusesAnythingElseAtOnce) {
  test::TempDir dir("sha");
  test::WriteFile(dir / "release.tar.gz", "abc");
  auto digest = FileSHA256((dir / "release.tar.gz").string());
  ASSERT_TRUE(digest.has_value()) << digest.error().Message();
  // This is the expected digest of the three bytes "abc" written above.
  EXPECT_EQ(*digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  test::MakeFifo(dir / "fifo.tar.gz");
  base::Result<std::string> fifo;
  // `ReturnsWithoutWaiting` guards the call, so a hash that blocked on the FIFO fails the test
  // instead of hanging it.
  EXPECT_TRUE(
      test::ReturnsWithoutWaiting(dir / "fifo.tar.gz", [&] { fifo = FileSHA256((dir / "fifo.tar.gz").string()); }));
  ASSERT_FALSE(fifo.has_value());
  EXPECT_TRUE(base::IsError(fifo.error(), base::fs::kErrNotRegular)) << fifo.error().Message();
  EXPECT_TRUE(fifo.error().Message().starts_with("update: open " + (dir / "fifo.tar.gz").string() + ": "))
      << fifo.error().Message();

  fs::create_symlink(dir / "release.tar.gz", dir / "link.tar.gz");
  auto link = FileSHA256((dir / "link.tar.gz").string());
  ASSERT_FALSE(link.has_value());
  // The link points at a readable regular file, yet it is refused with ELOOP instead of being
  // followed.
  EXPECT_EQ(base::fs::ErrnoOf(link.error()), ELOOP) << link.error().Message();

  auto missing = FileSHA256((dir / "missing.tar.gz").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::fs::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Message(),
            "update: open " + (dir / "missing.tar.gz").string() + ": No such file or directory");
}

// Only regular files named "parlox-update-" plus anything (even nothing) plus ".tar.gz" are
// offered to the remover. A directory, a symlink and a FIFO with matching names, an ".exe" and an
// unrelated name are all left untouched.
TEST(StaleInstallers, Sweep) {
  test::TempDir dir("sweep");
  auto touch = [&](const std::string& name) { test::WriteFile(dir / name, "x"); };
  touch("parlox-update-aaaa.tar.gz");
  touch("parlox-update-keep.tar.gz");
  touch("parlox-update-locked.tar.gz");
  touch("parlox-update-.tar.gz");
  touch("parlox-update-bbbb.exe");
  touch("other.tar.gz");
  fs::create_directory(dir / "parlox-update-dir.tar.gz");
  fs::create_symlink(dir / "other.tar.gz", dir / "parlox-update-link.tar.gz");
  ::mkfifo((dir / "parlox-update-fifo.tar.gz").c_str(), 0600);

  std::vector<std::string> asked;
  // The kept path is spelled with "//./", and the keep file is still never offered, so the
  // comparison goes by resolved location rather than by spelling.
  const std::string keep = dir.Path().string() + "//./parlox-update-keep.tar.gz";
  auto st = RemoveStaleInstallersIn(dir.Path().string(), keep, [&](const std::string& path) -> int {
    asked.push_back(fs::path(path).filename().string());
    // Returning an errno from the callback makes the sweep report it: here the file stays and its
    // name appears in the error with the errno text.
    if (path.ends_with("locked.tar.gz")) return EACCES;  // root may delete anything: inject the failure
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("parlox-update-locked.tar.gz: Permission denied"), std::string::npos)
      << st.error().Message();
  // Sorted because the sweep's order follows directory iteration, which is unspecified.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"parlox-update-.tar.gz", "parlox-update-aaaa.tar.gz",
                                             "parlox-update-locked.tar.gz"}));
  for (const char* left :
       {"parlox-update-keep.tar.gz", "parlox-update-locked.tar.gz", "parlox-update-bbbb.exe", "other.tar.gz",
        "parlox-update-dir.tar.gz", "parlox-update-link.tar.gz", "parlox-update-fifo.tar.gz"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir / left))) << left;
  EXPECT_FALSE(fs::exists(dir / "parlox-update-aaaa.tar.gz"));
  EXPECT_FALSE(fs::exists(dir / "parlox-update-.tar.gz"));

  // A file already gone is no failure.
  test::TempDir gone("sweep");
  test::WriteFile(gone / "parlox-update-x.tar.gz", "x");
  // A remover reporting ENOENT counts as success, while a directory that cannot be listed is a
  // failure.
  EXPECT_TRUE(RemoveStaleInstallersIn(gone.Path().string(), "", [](const std::string&) { return ENOENT; }));
  EXPECT_FALSE(RemoveStaleInstallersIn("/nonexistent-dir", "", [](const std::string&) { return 0; }));
}

// The temporary folder is shared by every user of the computer: a sweep
// removes this user's own downloads and leaves the others' alone, whether the
// system would refuse the removal (an ordinary user in a sticky folder) or
// allow it (root).
TEST(StaleInstallers, SweepLeavesOtherUsersDownloads) {
  // Skipped or failed, depending on the environment, when not run as root, since making a file
  // owned by another user needs chown.
  if (::geteuid() != 0) PARLOX_SKIP_OR_FAIL("files of two users need root to make");
  constexpr uid_t kNobody = 65534;
  test::TempDir dir("sweep");
  // All permissions plus the sticky bit give the shared-folder case: anyone may create files, but
  // only a file's owner (or root) may delete it.
  fs::permissions(dir.Path(), fs::perms::all | fs::perms::sticky_bit);
  auto make = [&](const std::string& name, uid_t owner) {
    test::WriteFile(dir / name, "x");
    ASSERT_EQ(::chown((dir / name).c_str(), owner, owner), 0);
  };
  make("parlox-update-root.tar.gz", 0);
  make("parlox-update-nobody.tar.gz", kNobody);
  const auto unlink = [](const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; };

  // As root: the other user's download stays, and that is no failure.
  auto as_root = RemoveStaleInstallersIn(dir.Path().string(), "", unlink);
  EXPECT_TRUE(as_root) << as_root.error().Message();
  EXPECT_FALSE(fs::exists(dir / "parlox-update-root.tar.gz"));
  EXPECT_TRUE(fs::exists(dir / "parlox-update-nobody.tar.gz"));

  // As an ordinary user: its own download goes, root's stays, nothing is reported.
  make("parlox-update-root.tar.gz", 0);
  int status_pipe[2];
  ASSERT_EQ(::pipe(status_pipe), 0);
  // The child drops to the other user; only the child changes identity, so the parent stays root
  // for the checks that follow.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string out;
    // The group is set first because after giving up root the process could no longer change its
    // group.
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) {
      out = "setresuid failed";
    } else {
      auto st = RemoveStaleInstallersIn(dir.Path().string(), "", unlink);
      out = st ? "ok" : st.error().Message();
    }
    // The result goes back through the pipe as text, and `_exit` skips the test framework's exit
    // handlers in the child.
    [[maybe_unused]] auto n = ::write(status_pipe[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(status_pipe[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(status_pipe[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(status_pipe[0]);
  ::waitpid(child, nullptr, 0);
  // "ok" means the ordinary user's sweep hit root's file, which the sticky folder would refuse to
  // remove, and still reported no failure.
  EXPECT_EQ(got, "ok");
  EXPECT_FALSE(fs::exists(dir / "parlox-update-nobody.tar.gz"));
  EXPECT_TRUE(fs::exists(dir / "parlox-update-root.tar.gz"));
}

}  // namespace
}  // namespace parlox::update

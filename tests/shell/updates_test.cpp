/*
 * Drives an update manager end to end against a fake release feed, a fake window and a temporary
 * installed tree. The flow runs from checking for a newer release and emitting the available
 * event, through downloading and verifying the archive against its checksum, to staging it and
 * handing over to a swap program. It also covers the bridge methods a page calls. The fixture
 * points TMPDIR at its own downloads folder and installs a log sink in SetUp, then restores both
 * in TearDown. Publish routes the feed's latest release, archive and checksum, and Options builds
 * settings whose callbacks only record opened addresses and hand-over plans. Tests that change
 * HOME or other variables put them back themselves.
 */
#include "shell/updates.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "shell/fake_window.h"
#include "shell/log.h"
#include "support/build_paths.h"
#include "support/confined.h"
#include "support/files.h"
#include "support/strict.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "update/archive.h"
#include "update/feed.h"

namespace parlox::shell {
namespace {

namespace fs = std::filesystem;
using fakes::Reply;
using testing::FakeWindow;
using update::FakeFeed;
using update::Sha256Hex;
using namespace std::chrono_literals;

// Lists one directory's entry names, not recursively, sorted so tests can compare against a fixed
// vector whatever order the iterator yields; the throwing directory_iterator constructor means a
// missing directory raises filesystem_error.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A manager over a fake feed, a fake window and an installed tree in a
// temporary directory; downloads go to its own TMPDIR.
class Updates : public ::testing::Test {
 protected:
  // Builds the installed tree as an executable program with an empty .parlox-install file beside
  // it, plus one release archive whose bytes are cached for Publish.
  void SetUp() override {
    // Kept as an optional so TearDown can tell an unset TMPDIR, which it unsets again, from one
    // that had a value, which it restores.
    old_tmpdir_ = std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
    // The folder must exist before TMPDIR points at it, since downloads land there and Downloads()
    // lists it.
    fs::create_directories(downloads_);
    ::setenv("TMPDIR", downloads_.c_str(), 1);
    fs::create_directories(install_);
    test::WriteFile((install_ / "parlox").string(), "#!/bin/sh\nexit 0\n");
    fs::permissions(install_ / "parlox", fs::perms(0755));
    test::WriteFile((install_ / ".parlox-install").string(), "");
    // Tests that rewrite archive_ must also reread archive_bytes_, or Publish would hash and serve
    // the old bytes.
    update::WriteArchive(archive_, update::GoodTree());
    archive_bytes_ = test::ReadFile(archive_.string());
    // Events and the quit call go to this fake window; tests that replace window_ must set the
    // context again.
    state_.SetAppContext(window_);
    // The sink can be called from a downloader thread or the background checks, so every access to
    // log_ takes log_mu_.
    SetLogSink([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    });
  }
  void TearDown() override {
    // Cleared first so the sink, which captures this, is not called once the fixture is gone.
    SetLogSink(nullptr);
    if (old_tmpdir_)
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

  // Each call returns fresh options; the callbacks only record into opened_ and plans_ and report
  // success, so no browser opens and no hand-over starts unless a test replaces them.
  UpdateOptions Options() {
    UpdateOptions o;
    o.version = "1.5.0";
    // The manager appends its own paths to this prefix, so the feed is served at
    // /update/releases/latest.
    o.base_url = feed_.URL("/update");
    o.http = feed_.Client().client;
    // No test here is about these limits: none that a busy machine, or a
    // sanitizer's, reaches.
    o.request_timeout = 1min;
    o.stall_timeout = 1min;
    // Apply reports quitting through this state, which the apply tests read back with Quitting().
    o.state = &state_;
    o.exe = (install_ / "parlox").string();
    o.self_install = true;
    // The hand-over plan carries this path unchanged, as the first apply test checks.
    o.lock_path = (tmp_ / "parlox.lock").string();
    o.open_url = [this](const std::string& url) {
      opened_.push_back(url);
      return base::Ok();
    };
    o.start_handover = [this](const update::HandoverPlan& plan) {
      plans_.push_back(plan);
      return base::Ok();
    };
    return o;
  }

  // The feed's latest release `tag` with this platform's archive and checksum.
  void Publish(std::string_view tag, std::string sum_line = "") {
    // The default is the sha256sum text format: the hex digest, two spaces, the asset name and a
    // newline, which matches the cached archive.
    if (sum_line.empty()) sum_line = Sha256Hex(archive_bytes_) + "  " + asset_ + "\n";
    // The release lists the archive and a sibling with a .sha256 suffix; a later Route for the
    // same path is what tests rely on to change a reply mid-test.
    feed_.server.Route(
        "GET", "/update/releases/latest",
        Reply::JSON(update::ReleaseJSON(feed_, tag, {{asset_, "/dl/app"}, {asset_ + ".sha256", "/dl/sum"}})));
    feed_.server.Route("GET", "/dl/app", Reply::Text(archive_bytes_));
    feed_.server.Route("GET", "/dl/sum", Reply::Text(sum_line));
  }

  // Downloads land in downloads_ because SetUp pointed TMPDIR there.
  std::vector<std::string> Downloads() const { return Names(downloads_); }
  // Returns a copy under the lock so callers never read log_ while another thread appends.
  std::vector<std::string> Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }
  // Counts only update:available events on the current window_, so a table case that swaps the
  // window starts again from zero.
  size_t AvailableEvents() const {
    size_t n = 0;
    for (const auto& e : window_->Events()) n += e.name == "update:available";
    return n;
  }

  // Declared first because the paths below are initialised from it, and members are initialised in
  // declaration order.
  test::TempDir tmp_{"updates"};
  const fs::path downloads_ = tmp_ / "tmp";
  const fs::path install_ = tmp_ / "opt" / "parlox";
  const fs::path archive_ = tmp_ / "release.tar.gz";
  std::string archive_bytes_;
  // Dereferenced without a check, so the fixture needs a platform that has an archive name.
  const std::string asset_ = *update::PlatformAsset(update::CurrentOS(), update::CurrentArch());
  std::optional<std::string> old_tmpdir_;
  FakeFeed feed_;
  State state_;
  // Shared with state_, so the test and the manager see the same events and calls.
  std::shared_ptr<FakeWindow> window_ = std::make_shared<FakeWindow>();
  std::vector<std::string> opened_;
  std::vector<update::HandoverPlan> plans_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

// One case per feed answer: only a newer release carrying this platform's archive counts as
// available and emits one event. A missing release (404) is simply "not available", while a 500
// reports an error.
TEST_F(Updates, ChecksReportTheFeedAndEmitOnlyAnUpdate) {
  const std::string newer = update::ReleaseJSON(feed_, "v2.0.0", {{asset_, "/dl/app"}});
  struct Case {
    std::string name;
    Reply feed;
    bool available;
    std::string error;
  } cases[] = {
      {"newer release with this platform's archive", Reply::JSON(newer), true, ""},
      {"the same version", Reply::JSON(update::ReleaseJSON(feed_, "v1.5.0", {{asset_, "/dl/app"}})), false, ""},
      {"an older version", Reply::JSON(update::ReleaseJSON(feed_, "1.4.9", {{asset_, "/dl/app"}})), false, ""},
      {"newer, but no archive for this platform",
       Reply::JSON(update::ReleaseJSON(feed_, "v2.0.0", {{"parlox-desktop-amd64-installer.exe", "/dl/exe"}})), false,
       ""},
      {"no release published", Reply::JSON("{}", 404), false, ""},
      {"feed fails", Reply::Text("down", 500), false, "fetch latest release: status 500"},
  };
  for (auto& c : cases) {
    // A new window and a new manager per case, so AvailableEvents, Events()[0] and LastChecked
    // reflect only this case.
    window_ = std::make_shared<FakeWindow>();
    state_.SetAppContext(window_);
    feed_.server.Route("GET", "/update/releases/latest", c.feed);
    UpdateManager m(Options());
    EXPECT_EQ(m.LastChecked(), "") << c.name;
    // The false flag makes this a check that is not manual; the emitter forwards the status to
    // EmitAvailable, which is what puts the event on the window.
    const base::JSON status =
        m.CheckAndEmitWith(base::Background(), false, [&](const UpdateStatus& s) { m.EmitAvailable(s); }).ToJSON();
    EXPECT_EQ(status["currentVersion"], "1.5.0") << c.name;
    EXPECT_EQ(status["updateAvailable"], c.available) << c.name;
    EXPECT_EQ(status["selfInstall"], true) << c.name;
    EXPECT_EQ(status.value("error", ""), c.error) << c.name;
    EXPECT_TRUE(status.contains("checkedAt")) << c.name;
    EXPECT_NE(m.LastChecked(), "") << c.name << ": a failed check counts as checked";
    EXPECT_EQ(AvailableEvents(), c.available ? 1u : 0u) << c.name;
    if (c.available) {
      EXPECT_EQ(status["latestVersion"], "v2.0.0");
      EXPECT_EQ(status["publishedAt"], "2026-12-01");
      EXPECT_EQ(status["notes"], "Notes");
      EXPECT_EQ(status["notesURL"], "https://example.com/r/v2.0.0");
      EXPECT_EQ(status["downloadURL"], feed_.URL("/dl/app"));
      // The event's payload is the very status JSON the check returned.
      EXPECT_EQ(window_->Events()[0].payload, status);
    } else {
      // With nothing to offer, the release fields are left out entirely, even when the feed named
      // a newer version with no archive for this platform.
      for (const char* key : {"latestVersion", "notes", "notesURL", "publishedAt", "downloadURL"})
        EXPECT_FALSE(status.contains(key)) << c.name << ": " << key;
    }
  }
}

// Deferring still reports the update, but it suppresses the event for a check that is not manual;
// a manual check (true) emits despite the deferral.
TEST_F(Updates, DeferredUpdatesAreShownOnlyWhenAsked) {
  Publish("v2.0.0");
  UpdateManager m(Options());
  m.Defer();
  const auto emit = [&](const UpdateStatus& s) { m.EmitAvailable(s); };
  EXPECT_TRUE(m.CheckAndEmitWith(base::Background(), false, emit).update_available);
  EXPECT_EQ(AvailableEvents(), 0u) << "a background check while deferred";
  EXPECT_TRUE(m.CheckAndEmitWith(base::Background(), true, emit).update_available);
  EXPECT_EQ(AvailableEvents(), 1u) << "a manual check while deferred";
}

// The page words the reason itself: a build without a feed, or checks turned
// off on this computer. It asks for the reason before any check.
TEST_F(Updates, WithoutAFeedNothingIsCheckedOrDownloaded) {
  // Both reasons give the same error text, and only errorCode and GetUpdateFeed tell them apart.
  struct Case {
    bool turned_off;
    std::string code;
  } cases[] = {{false, "not_configured"}, {true, "turned_off"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    UpdateOptions o = Options();
    // An empty base URL is what leaves the feed unconfigured; feed_turned_off then picks the code.
    o.base_url = "";
    o.feed_turned_off = c.turned_off;
    UpdateManager m(o);
    Bridge bridge;
    m.AddMethods(bridge);
    EXPECT_EQ(*bridge.Invoke("GetUpdateFeed", base::JSON::array()), c.code);
    const UpdateStatus s = m.Check(base::Background());
    EXPECT_EQ(s.error, "updates are not configured for this build");
    EXPECT_EQ(s.ToJSON()["errorCode"], c.code);
    EXPECT_EQ(s.current_version, "1.5.0");
    // Unlike a failed request in the first test, a check without a feed does not count as checked.
    EXPECT_EQ(m.LastChecked(), "");
    EXPECT_EQ(m.Download(base::Background()).error().Message(), "updates are not configured for this build");
    EXPECT_EQ(m.OpenDownload().error().Message(), "no update download available \u2014 check for updates first");
  }
  // Across both cases, nothing reached the fake feed at all.
  EXPECT_EQ(feed_.server.Requests().size(), 0u);
}

// Unset or empty, the variable leaves the build's URL; any other value replaces it; "none" gives
// an empty URL and counts as turned off.
TEST(UpdateBaseURL, TheEnvironmentOverridesTheBuildOrTurnsTheFeedOff) {
  const char* before = std::getenv("PARLOX_UPDATE_BASE_URL");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  struct Case {
    std::optional<std::string> env;
    std::string want;
    bool turned_off;
  } cases[] = {{std::nullopt, "https://build.example/update", false},
               {"", "https://build.example/update", false},
               {"http://127.0.0.1:9/update", "http://127.0.0.1:9/update", false},
               {"none", "", true}};
  // EXPECT failures do not return early, so the saved value is always put back after the loop.
  for (const auto& c : cases) {
    if (c.env)
      ::setenv("PARLOX_UPDATE_BASE_URL", c.env->c_str(), 1);
    else
      ::unsetenv("PARLOX_UPDATE_BASE_URL");
    EXPECT_EQ(UpdateBaseURL("https://build.example/update"), c.want) << c.env.value_or("(unset)");
    EXPECT_EQ(UpdateFeedTurnedOff(), c.turned_off) << c.env.value_or("(unset)");
  }
  if (saved)
    ::setenv("PARLOX_UPDATE_BASE_URL", saved->c_str(), 1);
  else
    ::unsetenv("PARLOX_UPDATE_BASE_URL");
}

// Opening needs a checked download address and a running app, and a check can report an update
// whose address OpenDownload still refuses.
TEST_F(Updates, OpenDownloadOpensOnlyACheckedHTTPSAddress) {
  UpdateManager m(Options());
  // Before any check there is nothing to open.
  EXPECT_EQ(m.OpenDownload().error().Message(), "no update download available \u2014 check for updates first");
  Publish("v2.0.0");
  ASSERT_TRUE(m.Check(base::Background()).update_available);
  ASSERT_TRUE(m.OpenDownload());
  EXPECT_THAT(opened_, ::testing::ElementsAre(feed_.URL("/dl/app")));

  // Without an app context the open fails even though an address was checked.
  state_.SetAppContext(nullptr);
  EXPECT_EQ(m.OpenDownload().error().Message(), "app not running");
  // Restored so the next check can emit to the window again.
  state_.SetAppContext(window_);

  // A newer release whose archive address uses the file: scheme: the check still says available,
  // but opening it fails and opened_ keeps only the earlier address.
  feed_.server.Route("GET", "/update/releases/latest",
                     Reply::JSON(R"({"tag_name":"v2.0.0","assets":[{"name":")" + asset_ +
                                 R"(","browser_download_url":"file:///etc/passwd"}]})"));
  ASSERT_TRUE(m.Check(base::Background()).update_available);
  EXPECT_FALSE(m.OpenDownload());
  EXPECT_EQ(opened_.size(), 1u);
}

// Download returns the archive's digest and leaves exactly one verified file. Apply stages the
// tree, hands the plan to start_handover and quits the app.
TEST_F(Updates, ADownloadIsVerifiedThenAppliedThroughTheHandOver) {
  Publish("v2.0.0");
  UpdateManager m(Options());
  auto got = m.Download(base::Background());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->ToJSON(), base::JSON({{"sha256", Sha256Hex(archive_bytes_)}}));
  ASSERT_EQ(Downloads().size(), 1u);
  EXPECT_EQ(m.VerifiedPath(), (downloads_ / Downloads()[0]).string());

  auto applied = m.Apply();
  ASSERT_TRUE(applied) << applied.error().Message();
  ASSERT_EQ(plans_.size(), 1u);
  const update::HandoverPlan& plan = plans_[0];
  EXPECT_EQ(plan.install_dir, install_.string());
  EXPECT_EQ(plan.lock_path, (tmp_ / "parlox.lock").string());
  // The staging sits beside the installed tree's parent, so moving the new tree in place stays on
  // one file system.
  EXPECT_EQ(fs::path(plan.work_dir).parent_path(), install_.parent_path()) << "staged on the same file system";
  EXPECT_EQ(fs::path(plan.staged_dir).parent_path(), plan.work_dir);
  EXPECT_EQ(plan.swap_program, plan.staged_dir + "/parlox") << "the new tree's own program swaps";
  EXPECT_EQ(Names(plan.work_dir), std::vector<std::string>{"parlox"}) << "nothing else staged";
  // Masking with perms::all and comparing to owner_all means mode 0700: only the owner may enter
  // the staging.
  EXPECT_EQ(fs::status(plan.work_dir).permissions() & fs::perms::all, fs::perms::owner_all) << "private staging";
  EXPECT_TRUE(update::CheckReleaseTree(plan.staged_dir));
  EXPECT_TRUE(state_.Quitting());
  EXPECT_THAT(window_->Calls(), ::testing::Contains("quit"));
}

// The digest is checked again at Apply. A file rewritten after download fails with a checksum
// mismatch, defers updates, is deleted, and starts no hand-over.
TEST_F(Updates, TheDownloadedFileIsCheckedAgainBeforeItIsUnpacked) {
  Publish("v2.0.0");
  UpdateManager m(Options());
  ASSERT_TRUE(m.Download(base::Background()));
  const std::string path = m.VerifiedPath();
  test::WriteFile(path, "changed while it waited");
  auto st = m.Apply();
  ASSERT_FALSE(st);
  EXPECT_NE(base::AsError<update::ChecksumMismatchError>(st.error()), nullptr) << st.error().Message();
  EXPECT_TRUE(m.Deferred());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(plans_.empty());
  EXPECT_FALSE(state_.Quitting());
  // Once the bad file is gone, nothing verified is left to apply.
  EXPECT_EQ(m.Apply().error().Message(), "no verified installer downloaded");
}

// Each archive downloads and verifies fine but fails at unpacking. One has a symlink pointing out
// of the tree, the other lacks .parlox-install. Both get no plan, no quit, and no staging left
// beside the install.
TEST_F(Updates, AReleaseThatDoesNotUnpackCleanlyStartsNothing) {
  struct Case {
    std::string name;
    std::vector<update::Entry> entries;
  } cases[] = {
      {"a link out of the tree", {{"parlox/", AE_IFDIR, "", 0755}, {"parlox/parlox", AE_IFLNK, "", 0777, "/bin/sh"}}},
      {"no marker", {{"parlox/", AE_IFDIR, "", 0755}, {"parlox/parlox", AE_IFREG, "#!/bin/sh\n", 0755}}},
  };
  for (const auto& c : cases) {
    // Rewrites the archive and rereads its bytes, so Publish's checksum matches this case's
    // archive.
    update::WriteArchive(archive_, c.entries);
    archive_bytes_ = test::ReadFile(archive_.string());
    Publish("v2.0.0");
    UpdateManager m(Options());
    ASSERT_TRUE(m.Download(base::Background())) << c.name;
    EXPECT_FALSE(m.Apply()) << c.name;
    EXPECT_TRUE(plans_.empty()) << c.name;
    // Only the installed tree remains in its parent, so the staging directory was removed.
    EXPECT_THAT(Names(install_.parent_path()), ::testing::ElementsAre("parlox")) << c.name << ": staging removed";
    EXPECT_FALSE(state_.Quitting()) << c.name;
  }
}

// The feed answers v2.0.0 first and v1.0.0 second. Download asks the feed again rather than
// trusting the earlier check, so it sees the older release and stops before requesting the
// archive.
TEST_F(Updates, AFeedThatWentBackIsNeverDownloaded) {
  feed_.server.RouteSequence(
      "GET", "/update/releases/latest",
      {Reply::JSON(update::ReleaseJSON(feed_, "v2.0.0", {{asset_, "/dl/app"}, {asset_ + ".sha256", "/dl/sum"}})),
       Reply::JSON(update::ReleaseJSON(feed_, "v1.0.0", {{asset_, "/dl/app"}, {asset_ + ".sha256", "/dl/sum"}}))});
  feed_.server.Route("GET", "/dl/app", Reply::Text(archive_bytes_));
  UpdateManager m(Options());
  ASSERT_TRUE(m.Check(base::Background()).update_available);
  auto got = m.Download(base::Background());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "update: latest release v1.0.0 is not newer than 1.5.0");
  EXPECT_EQ(feed_.server.Count("GET", "/dl/app"), 0u);
  EXPECT_TRUE(Downloads().empty());
}

// The checksum file has lines for two asset names, none carrying the archive's digest. The
// download fails with a checksum mismatch, defers updates and leaves no file.
TEST_F(Updates, AChecksumMismatchDefersUpdatesAndKeepsNothing) {
  Publish("v2.0.0", std::string(64, '0') + "  " + "parlox-desktop-linux-amd64.tar.gz\n" + std::string(64, '0') +
                        "  parlox-desktop-linux-arm64.tar.gz\n");
  UpdateManager m(Options());
  auto got = m.Download(base::Background());
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(base::AsError<update::ChecksumMismatchError>(got.error()), nullptr);
  EXPECT_TRUE(m.Deferred());
  EXPECT_TRUE(Downloads().empty());
}

// A second download first deletes the verified file. When the new archive request then gets 404,
// neither file remains and Apply finds nothing to apply.
TEST_F(Updates, ANewDownloadRemovesTheVerifiedOneFirst) {
  Publish("v2.0.0");
  UpdateManager m(Options());
  ASSERT_TRUE(m.Download(base::Background()));
  const std::string first = m.VerifiedPath();
  ASSERT_TRUE(fs::exists(first));
  feed_.server.Route("GET", "/dl/app", Reply::Text("", 404));
  EXPECT_FALSE(m.Download(base::Background()));
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(Downloads().empty());
  EXPECT_EQ(m.Apply().error().Message(), "no verified installer downloaded");
}

TEST_F(Updates, OneDownloadAtATimeAndCancelLeavesNoFile) {
  Publish("v2.0.0");
  // 400 lines of 1000 bytes at 10 ms each keep the archive transfer running for about four
  // seconds, long enough to start a second download and cancel.
  Reply slow = Reply::Lines(std::vector<std::string>(400, std::string(1000, 'x')));
  slow.line_delay = 10ms;
  feed_.server.Route("GET", "/dl/app", slow);
  UpdateManager m(Options());

  // With no download running, the cancel neither blocks nor logs.
  m.CancelDownload();  // none running: returns at once
  EXPECT_TRUE(Log().empty());

  std::optional<base::Result<DownloadResult>> first;
  // first is only written by the thread and only read after join, which orders the write before
  // the read.
  std::jthread downloader([&] { first = m.Download(base::Background()); });
  // Two requests means the feed and the archive have both arrived, so the first download is
  // underway.
  ASSERT_TRUE(feed_.server.WaitForRequests(2));  // the feed, then the archive
  auto second = m.Download(base::Background());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "an update download is already in progress");

  m.CancelDownload();
  downloader.join();
  ASSERT_TRUE(first.has_value() && first->has_value()) << (first && !*first ? (*first).error().Message() : "");
  // A cancel is a success carrying an empty digest and cancelled set. It keeps no file, logs
  // nothing and does not defer updates.
  EXPECT_EQ((**first).ToJSON(), base::JSON({{"sha256", ""}, {"cancelled", true}}));
  EXPECT_TRUE(Downloads().empty());
  EXPECT_TRUE(Log().empty());
  EXPECT_FALSE(m.Deferred());
}

// With self_install off, a check still reports the update but flags that it cannot self-install.
// Download and Apply refuse with the same message, while the browser download still opens.
TEST_F(Updates, WithoutSelfInstallOnlyTheBrowserDownloadIsOffered) {
  Publish("v2.0.0");
  UpdateOptions o = Options();
  o.self_install = false;
  UpdateManager m(o);
  const UpdateStatus s = m.Check(base::Background());
  EXPECT_TRUE(s.update_available);
  EXPECT_FALSE(s.self_install);
  const std::string platform = "update: this platform can't self-install \u2014 use OpenUpdateDownload";
  EXPECT_EQ(m.Download(base::Background()).error().Message(), platform);
  EXPECT_EQ(m.Apply().error().Message(), platform);
  EXPECT_TRUE(m.OpenDownload());
}

// Starting the checks removes the left-over parlox-update- download before returning, leaving
// other files alone. Then the 10 ms first check and 30 ms interval give repeated requests and
// events until Stop.
TEST_F(Updates, BackgroundChecksSweepOldDownloadsThenRepeat) {
  Publish("v2.0.0");
  test::WriteFile((downloads_ / "parlox-update-old.tar.gz").string(), "old");
  test::WriteFile((downloads_ / "keep-me.txt").string(), "other");
  UpdateOptions o = Options();
  o.first_check = 10ms;
  o.check_interval = 30ms;
  UpdateManager m(o);
  m.StartBackgroundChecks(base::Background());
  // Checked right after the start call, so the sweep runs before StartBackgroundChecks returns.
  EXPECT_THAT(Downloads(), ::testing::ElementsAre("keep-me.txt"));
  // Three feed requests are three checks, since each check asks only for the latest release.
  ASSERT_TRUE(feed_.server.WaitForRequests(3));
  EXPECT_TRUE(test::WaitUntil([&] { return AvailableEvents() >= 2; }));
  m.Stop();
  // A check cut short by Stop may have written its request before the
  // server read it: that one may still be recorded, but no check after it
  // (three more would come within 100 ms).
  const size_t after_stop = feed_.server.Requests().size();
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(feed_.server.Requests().size(), after_stop + 1) << "no check after Stop";
}

// Walks each bridge method the page calls. The version and feed reason come back as strings, with
// an empty feed reason meaning a feed exists. The last-check time is in RFC 3339 form, and Defer,
// Cancel and Apply answer null.
TEST_F(Updates, TheBridgeMethodsAnswerThePagesShapes) {
  Publish("v2.0.0");
  Bridge bridge;
  UpdateManager m(Options());
  m.AddMethods(bridge);
  EXPECT_EQ(*bridge.Invoke("GetAppVersion", base::JSON::array()), "1.5.0");
  EXPECT_EQ(*bridge.Invoke("GetUpdateFeed", base::JSON::array()), "") << "a feed to check";
  EXPECT_EQ(*bridge.Invoke("GetLastChecked", base::JSON::array()), "");
  auto status = bridge.Invoke("CheckForUpdate", base::JSON::array());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ((*status)["updateAvailable"], true);
  EXPECT_EQ(AvailableEvents(), 1u);
  const std::string last = *bridge.Invoke("GetLastChecked", base::JSON::array());
  EXPECT_TRUE(base::Time::ParseRFC3339(last).has_value()) << last;
  auto dl = bridge.Invoke("DownloadUpdate", base::JSON::array());
  ASSERT_TRUE(dl.has_value()) << dl.error().Message();
  EXPECT_EQ((*dl)["sha256"], Sha256Hex(archive_bytes_));
  // DeferUpdate answers null and marks the manager deferred.
  EXPECT_EQ(*bridge.Invoke("DeferUpdate", base::JSON::array()), nullptr);
  EXPECT_TRUE(m.Deferred());
  EXPECT_EQ(*bridge.Invoke("CancelDownload", base::JSON::array()), nullptr);
  // ApplyUpdate runs Apply, so the recording start_handover receives one plan.
  EXPECT_EQ(*bridge.Invoke("ApplyUpdate", base::JSON::array()), nullptr);
  EXPECT_EQ(plans_.size(), 1u);
}

// The whole way from the feed to the new program, with the real hand-over
// script: the archive's program records that it was started.
TEST_F(Updates, AnAppliedUpdateReplacesTheTreeAndStartsTheNewProgram) {
  // The archive's program writes PARLOX_HOME into this file, so its contents show that the new
  // program started and with which environment.
  const fs::path started = tmp_ / "started";
  auto tree = update::GoodTree();
  for (auto& e : tree)
    if (e.name == "parlox/parlox") e.data = "#!/bin/sh\necho \"$PARLOX_HOME\" > '" + started.string() + "'\n";
  update::WriteArchive(archive_, tree);
  archive_bytes_ = test::ReadFile(archive_.string());
  Publish("v2.0.0");
  ::setenv("PARLOX_HOME", "/home/someone/.parlox", 1);
  UpdateOptions o = Options();
  // The real hand-over replaces the recording one from Options.
  o.start_handover = update::StartHandover;
  o.swap_program = test::build::kExchangeTrees;  // the archive's program is a script
  UpdateManager m(o);
  ASSERT_TRUE(m.Download(base::Background()));
  auto applied = m.Apply();
  ASSERT_TRUE(applied) << applied.error().Message();
  ASSERT_TRUE(test::WaitUntil([&] { return fs::exists(started) && fs::file_size(started) > 0; }));
  ::unsetenv("PARLOX_HOME");
  EXPECT_EQ(test::ReadFile(started.string()), "/home/someone/.parlox\n");
  // Only the installed name remains beside it, so the old tree and the staging are both gone.
  EXPECT_TRUE(test::WaitUntil([&] { return Names(install_.parent_path()) == std::vector<std::string>{"parlox"}; }))
      << "the old tree is removed";
  EXPECT_TRUE(fs::exists(install_ / "share/icons/parlox.png")) << "the new tree is in place";
}

// An update whose hand-over cannot swap (a run of install.sh was cut short
// in the same home): the program that was installed starts again, the
// staging goes, and the next start says that the update was not installed
// and why, in its status, its log and a toast.
TEST_F(Updates, AnUpdateThatCouldNotSwapStartsTheOldProgramAndTheNextStartSaysWhy) {
  const fs::path started = tmp_ / "started";
  // The old program writes "old" into the file, so its start can be seen when the hand-over falls
  // back to it.
  test::WriteFile((install_ / "parlox").string(), "#!/bin/sh\necho old > '" + started.string() + "'\n");
  fs::permissions(install_ / "parlox", fs::perms(0755));
  // The installation is in the home: install.sh keeps its state there.
  const fs::path home = tmp_.Path();
  fs::create_directories(home / ".parlox-installer");
  // A journal of an interrupted install.sh step under the home is what makes the hand-over refuse
  // to swap.
  test::WriteFile((home / ".parlox-installer/journal").string(), update::JournalOfAStep());
  fs::create_directories(home / ".parlox");
  const char* was_home = std::getenv("HOME");
  const std::string saved_home = was_home ? was_home : "";
  ::setenv("HOME", home.c_str(), 1);
  Publish("v2.0.0");
  UpdateOptions o = Options();
  o.start_handover = update::StartHandover;
  // Makes the manager take install.sh's lock, which is kept under HOME, so HOME must be the test's
  // home here.
  o.installer_lock = true;
  // The hand-over writes why the update was not installed to this file, and the next start reads
  // it.
  o.record_path = (home / ".parlox" / std::string(kNotInstalledRecord)).string();
  // An hour keeps any background check out of the test.
  o.first_check = 1h;
  {
    // Scoped so the manager is destroyed before HOME is put back.
    UpdateManager m(o);
    ASSERT_TRUE(m.Download(base::Background()));
    auto applied = m.Apply();
    ASSERT_TRUE(applied) << applied.error().Message();
  }
  ::setenv("HOME", saved_home.c_str(), 1);
  ASSERT_TRUE(test::WaitUntil([&] { return fs::exists(started) && fs::file_size(started) > 0; }))
      << "the program that was installed starts again";
  EXPECT_TRUE(test::WaitUntil([&] { return Names(install_.parent_path()) == std::vector<std::string>{"parlox"}; }))
      << "the staging goes";
  EXPECT_FALSE(fs::exists(install_ / "share/icons/parlox.png")) << "the old tree stays";
  // The journal stays for install.sh to finish, not for the updater to delete.
  EXPECT_TRUE(fs::exists(home / ".parlox-installer/journal")) << "left to install.sh";

  // The next start.
  Bridge bridge;
  std::vector<Toast> toasts;
  Env env;
  env.home = (home / ".parlox").string();
  env.state = &state_;
  env.bridge = &bridge;
  env.ctx = base::WithCancel(base::Background());
  env.notify = [&toasts](const Toast& t) { toasts.push_back(t); };
  // A fresh part reads the record once and deletes it. Later, the window's start shows the reason
  // as a toast, and a check reports it as notInstalled, logs it, and still offers the update.
  auto part = NewUpdatePart(env, Options());
  ASSERT_TRUE(part.has_value()) << part.error().Message();
  const std::string why = update::NotInstalledReason("installer_cut_short");
  EXPECT_THAT(why, ::testing::HasSubstr("cut short"));
  // Already gone after construction, so a later start would not repeat the message.
  EXPECT_FALSE(fs::exists(o.record_path)) << "read once";
  (*part)->WindowStarted(window_);
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].body, "The update was not installed: " + why + ".");
  auto status = bridge.Invoke("CheckForUpdate", base::JSON::array());
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  EXPECT_EQ((*status)["notInstalled"], why);
  EXPECT_EQ((*status)["updateAvailable"], true) << "offered again";
  EXPECT_THAT(Log(), ::testing::Contains(::testing::HasSubstr("update: the last update was not installed: " + why)));
  (*part)->Stop();
}

// An installed tree on a file system that cannot swap two folders in one
// step (FAT through FUSE): the update is not applied, since the program would
// be missing for a moment, and says why; the program keeps running, and
// nothing of the try is left beside the tree.
TEST_F(Updates, AnUpdateThatCannotSwapInOneStepIsRefusedAndTheProgramKeepsRunning) {
  const fs::path fat = tmp_ / "fat";
  fs::create_directory(fat);
  Publish("v2.0.0");
  // OnFatDisk runs the body on a FAT file system mounted at fat and returns a non-empty reason
  // when it cannot, in which case the test skips or fails.
  const std::string why = test::OnFatDisk(fat, 8 << 20, [&] {
    test::WriteFile((fat / "parlox/parlox").string(), "#!/bin/sh\nexit 0\n");
    test::WriteFile((fat / "parlox/.parlox-install").string(), "");
    UpdateOptions o = Options();
    o.exe = (fat / "parlox/parlox").string();
    UpdateManager m(o);
    ASSERT_TRUE(m.Download(base::Background()));
    const auto st = m.Apply();
    ASSERT_FALSE(st);
    // Apply refuses before any hand-over, since the two folders cannot be swapped in one step, and
    // points the user to install.sh.
    EXPECT_TRUE(st.error().Is(update::kErrCannotExchange)) << st.error().Message();
    EXPECT_THAT(st.error().Message(), ::testing::HasSubstr("install the release with its install.sh"));
    EXPECT_TRUE(plans_.empty());
    EXPECT_FALSE(state_.Quitting());
    // Nothing of the try, neither staging nor download, is left beside the FAT tree.
    EXPECT_EQ(Names(fat), std::vector<std::string>{"parlox"});
  });
  if (!why.empty()) PARLOX_SKIP_OR_FAIL("no FAT disk: " << why);
}

// The next start removes what a hand-over cut short left: its staging
// directory beside the installed tree and install.sh's lock and state
// directory; a staging directory that a hand-over still holds stays.
TEST_F(Updates, TheNextStartRemovesWhatAHandOverCutShortLeft) {
  const fs::path home = tmp_.Path();
  const char* was_home = std::getenv("HOME");
  const std::string saved_home = was_home ? was_home : "";
  ::setenv("HOME", home.c_str(), 1);
  // A staging directory no hand-over holds any more, filled with a real unpacked release.
  const fs::path left = install_.parent_path() / ".parlox-staging-left";
  update::WriteArchive(archive_, update::GoodTree());
  fs::create_directories(left);
  ASSERT_TRUE(update::UnpackRelease(archive_.string(), left.string()));
  // Made through MakeStaging and kept held for the whole test, so the cleanup must leave it.
  auto held = update::MakeStaging(install_.parent_path().string());
  ASSERT_TRUE(held.has_value()) << held.error().Message();
  // install.sh's lock, under the redirected HOME, which the start is expected to remove with its
  // whole directory.
  test::WriteFile((home / ".parlox-installer/lock").string(), "");
  UpdateOptions o = Options();
  o.installer_lock = true;
  // An hour keeps the start to its cleanup, with no check against the feed.
  o.first_check = 1h;
  {
    UpdateManager m(o);
    // Starting the background checks runs the cleanup; Stop right after ends them before any
    // check.
    m.StartBackgroundChecks(base::WithCancel(base::Background()));
    m.Stop();
  }
  ::setenv("HOME", saved_home.c_str(), 1);
  // Sorted names: the held staging and the installed tree remain, and the abandoned staging is
  // gone.
  EXPECT_EQ(Names(install_.parent_path()), (std::vector<std::string>{fs::path(held->path).filename(), "parlox"}));
  EXPECT_FALSE(fs::exists(home / ".parlox-installer"));
}

}  // namespace
}  // namespace parlox::shell

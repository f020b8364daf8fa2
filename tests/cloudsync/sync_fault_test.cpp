// Fault injection over a reference sync pass: at every request the network is
// cut before and after the service commits, and a child running the pass is
// killed; the cut pass fails or leaves the cut download's meeting out, and a
// clean pass afterwards must leave both sides as the uncut run did.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <regex>

#include "base/fs.h"
#include "base/random.h"
#include "cloudsync/bundle.h"
#include "cloudsync/sync.h"
#include "e2ee/codec.h"
#include "e2ee/e2ee.h"
#include "fakes/fake_cloud.h"
#include "meeting/store.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"

extern char** environ;

namespace parlox::cloudsync {
namespace {

namespace fs = std::filesystem;
using fakes::FakeCloud;

constexpr const char* kEmail = "fault@example.com";

// The document is built from fixed times, so every Scenario writes the same bytes and the
// reference run's tree and blobs can be compared with each faulted run's.
std::string Doc(const std::string& id, const std::string& title, int hour) {
  meeting::Meeting m;
  m.schema_version = 1;
  m.id = id;
  m.title = title;
  m.started_at = base::Time::FromCivil(2026, 3, 1, hour, 0, 0, 0, 0);
  m.ended_at = m.started_at.Add(std::chrono::hours(1));
  return meeting::EncodeDoc(m).value();
}

// Writes the two files straight under root/id, without the store's own calls, so the meetings keep
// the ids the test picks.
void WriteMeeting(const fs::path& root, const std::string& id, const std::string& title, int hour,
                  const std::string& lines) {
  test::WriteFile(root / id / "meeting.md", Doc(id, title, hour));
  test::WriteFile(root / id / "utterances.jsonl", lines);
}

SyncOptions Options(const fs::path& home) {
  SyncOptions o;
  o.home = home.string();
  return o;
}

std::shared_ptr<const base::http::Client> Trusting(const FakeCloud& cloud) {
  return std::make_shared<base::http::Client>(base::http::ClientOptions{.extra_ca_file = cloud.CaFile()});
}

// The child process: one pass over the given store, run until it is killed.
TEST(SyncChild, RunsOnePass) {
  // Set only by the parent test below; in an ordinary run of the binary this test skips itself.
  const char* root = std::getenv("PARLOX_SYNC_CHILD_ROOT");
  if (root == nullptr) GTEST_SKIP() << "run by SyncFaults as a child process";
  auto store = meeting::NewStore(root);
  ASSERT_TRUE(store);
  auto http = std::make_shared<base::http::Client>(
      base::http::ClientOptions{.extra_ca_file = std::getenv("PARLOX_SYNC_CHILD_CA")});
  Client client(std::getenv("PARLOX_SYNC_CHILD_URL"), http);
  std::string raw;
  // The key arrives as hex because an environment string ends at a NUL byte and cannot carry raw
  // key bytes; each two hex digits become one byte.
  const std::string hex = std::getenv("PARLOX_SYNC_CHILD_KEY");
  for (size_t i = 0; i < hex.size(); i += 2) raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  auto key = e2ee::SecretBytes::Copy(raw);
  ASSERT_TRUE(key);
  (void)Sync(base::Background(), **store, client, std::getenv("PARLOX_SYNC_CHILD_TOKEN"), *key,
             Options(std::getenv("PARLOX_SYNC_CHILD_HOME")));
}

// Two machines on one account, set up so that this machine's next pass pushes
// a new and a changed meeting, pulls a changed and a new one and adopts a
// meeting changed on both sides.
struct Scenario {
  FakeCloud cloud;
  test::TempDir other_dir{"fault-other"}, mine_dir{"fault-mine"};
  std::shared_ptr<meeting::Store> other, mine;
  e2ee::SecretBytes key;
  std::string token;

  // After setup, a pass on this machine must push m-changed and m-new, pull m-pull and m-remote,
  // and adopt m-conflict, which changed on both sides: the counts the reference run checks.
  Scenario() {
    other = meeting::NewStore((other_dir.Path() / "meetings").string()).value();
    mine = meeting::NewStore((mine_dir.Path() / "meetings").string()).value();
    // One fixed key for every Scenario, so Remote can open the blobs of any run with it.
    key = e2ee::SecretBytes::Copy(std::string(32, '\x42')).value();
    token =
        OtherClient()
            .Signup(base::Background(), SignupRequest{{"d", "D"}, kEmail, "aA==", "", "", "aA==", "{}", "", "", "", ""})
            .value();
    const fs::path o = other->Root(), m = mine->Root();
    WriteMeeting(o, "m-changed", "Changed here", 9, "{\"seq\":1,\"text\":\"c1\"}\n");
    WriteMeeting(o, "m-pull", "Changed there", 10, "{\"seq\":1,\"text\":\"p1\"}\n");
    WriteMeeting(o, "m-conflict", "Changed on both", 11, "{\"seq\":1,\"text\":\"x1\"}\n");
    Check(PassOther());
    // This machine's first pass pulls the three meetings, so both sides share their versions
    // before either side changes them.
    Check(PassMine());
    test::WriteFile(o / "m-pull" / "utterances.jsonl", "{\"seq\":1,\"text\":\"p1\"}\n{\"seq\":2,\"text\":\"p2\"}\n");
    test::WriteFile(o / "m-conflict" / "utterances.jsonl",
                    "{\"seq\":1,\"text\":\"x1\"}\n{\"seq\":2,\"text\":\"there\"}\n");
    WriteMeeting(o, "m-remote", "New there", 12, "");
    Check(PassOther());
    test::WriteFile(m / "m-changed" / "utterances.jsonl", "{\"seq\":1,\"text\":\"c1\"}\n{\"seq\":2,\"text\":\"c2\"}\n");
    test::WriteFile(m / "m-conflict" / "utterances.jsonl",
                    "{\"seq\":1,\"text\":\"x1\"}\n{\"seq\":2,\"text\":\"here\"}\n");
    WriteMeeting(m, "m-new", "New here", 13, "{\"seq\":1,\"text\":\"n1\"}\n");
  }

  static void Check(const base::Result<SyncResult>& r) { ASSERT_TRUE(r) << r.error().Message(); }
  // Both passes use a fresh client to the same service; the two machines differ only by store and
  // home directory.
  Client OtherClient() const { return Client(cloud.BaseURL(), Trusting(cloud)); }
  base::Result<SyncResult> PassOther() {
    return Sync(base::Background(), *other, OtherClient(), token, key, Options(other_dir.Path() / "home"));
  }
  base::Result<SyncResult> PassMine() {
    return Sync(base::Background(), *mine, OtherClient(), token, key, Options(mine_dir.Path() / "home"));
  }

  // This machine's meetings root, conflict-copy stamps replaced by "*".
  std::map<std::string, std::string> MineTree() const {
    // Conflict copies carry a stamp that differs between runs: m-conflict/conflict-<digits>.jsonl
    // becomes m-conflict/conflict-*.jsonl, so trees from separate runs compare equal; directories
    // map to <dir>, so a leftover empty directory also shows.
    static const std::regex kStamp("conflict-[0-9]+");
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(mine->Root())) {
      const std::string rel = fs::relative(e.path(), mine->Root()).string();
      out[std::regex_replace(rel, kStamp, "conflict-*")] = e.is_regular_file() ? test::ReadFile(e.path()) : "<dir>";
    }
    return out;
  }
  // The service's blobs, opened: id → version and files.
  std::map<std::string, std::pair<int64_t, Files>> Remote() const {
    std::map<std::string, std::pair<int64_t, Files>> out;
    const auto account = cloud.FindAccount(kEmail);
    for (const auto& [id, b] : account->blobs) {
      // Blobs are compared as their version and opened files, not as sealed bytes.
      out[id] = {b.version, DecryptMeetingBundle(key, id, b.data).value()};
    }
    return out;
  }
};

struct Outcome {
  std::map<std::string, std::string> tree;
  std::map<std::string, std::pair<int64_t, Files>> remote;
};

// The first clean pass must repair whatever the fault left; the second must find nothing to do,
// which shows the first one settled rather than merely succeeded.
void ExpectSettled(Scenario& s, const Outcome& want, const std::string& what) {
  SCOPED_TRACE(what);
  auto clean = s.PassMine();
  ASSERT_TRUE(clean) << clean.error().Message();
  auto again = s.PassMine();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(SyncResultJSON(*again), (base::JSON{{"pushed", nullptr}, {"pulled", nullptr}, {"conflicted", nullptr}}));
  EXPECT_EQ(s.MineTree(), want.tree);
  EXPECT_EQ(s.Remote(), want.remote);
}

// The uncut reference pass gives both the number of requests to fault and the outcome every
// faulted run must reach.
TEST(SyncFaults, EveryRequestCutAndKilled) {
  Outcome want;
  size_t requests = 0;
  {
    Scenario ref;
    const size_t before = ref.cloud.RequestCount();
    auto r = ref.PassMine();
    ASSERT_TRUE(r) << r.error().Message();
    requests = ref.cloud.RequestCount() - before;
    EXPECT_EQ(r->pushed.size(), 2u);
    EXPECT_EQ(r->pulled.size(), 2u);
    EXPECT_EQ(r->conflicted, std::vector<std::string>{"m-conflict"});
    want = Outcome{ref.MineTree(), ref.Remote()};
  }
  ASSERT_GE(requests, 7u);
  // One set of conflict copies, holding this machine's side.
  EXPECT_EQ(want.tree.at("m-conflict/conflict-*.jsonl"),
            "{\"seq\":1,\"text\":\"x1\"}\n{\"seq\":2,\"text\":\"here\"}\n");

  // For every request of the pass: a cut before and a cut after the service acts, each on a fresh
  // Scenario, then a child killed at that request.
  for (size_t i = 0; i < requests; ++i) {
    for (FakeCloud::Fault f : {FakeCloud::Fault::kDropBefore, FakeCloud::Fault::kDropAfter}) {
      Scenario s;
      // Requests made while the Scenario was set up are counted first, so the fault index is
      // offset by base_n and i counts only the pass's own requests.
      const size_t base_n = s.cloud.RequestCount();
      s.cloud.Configure([&](FakeCloud::Knobs& k) {
        // The inner lambda copies base_n, i and f, so the stored fault keeps this iteration's
        // values.
        k.fault = [=](const fakes::RecordedRequest&, size_t n) {
          return n == base_n + i ? f : FakeCloud::Fault::kNone;
        };
      });
      auto cut = s.PassMine();
      // A cut either fails the whole pass or fails exactly one meeting; nothing else is required
      // of the cut pass itself.
      EXPECT_TRUE(!cut || cut->failed.size() == 1u) << "request " << i;
      s.cloud.Configure([](FakeCloud::Knobs& k) { k.fault = nullptr; });
      ExpectSettled(s, want,
                    fmt::format("request {} dropped {}", i, f == FakeCloud::Fault::kDropBefore ? "before" : "after"));
    }
    // A child killed while it waits for request i.
    Scenario s;
    const size_t base_n = s.cloud.RequestCount();
    s.cloud.Configure([&](FakeCloud::Knobs& k) {
      k.fault = [=](const fakes::RecordedRequest&, size_t n) {
        return n == base_n + i ? FakeCloud::Fault::kStall : FakeCloud::Fault::kNone;
      };
    });
    std::string hex = base::HexEncode(s.key.View());
    // The child gets exactly these six variables; envp points into env_text's strings, which
    // therefore stay alive until posix_spawn returns.
    std::vector<std::string> env_text = {
        "PARLOX_SYNC_CHILD_ROOT=" + s.mine->Root(),   "PARLOX_SYNC_CHILD_HOME=" + (s.mine_dir.Path() / "home").string(),
        "PARLOX_SYNC_CHILD_URL=" + s.cloud.BaseURL(), "PARLOX_SYNC_CHILD_CA=" + s.cloud.CaFile(),
        "PARLOX_SYNC_CHILD_TOKEN=" + s.token,         "PARLOX_SYNC_CHILD_KEY=" + hex,
    };
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The child is this same test binary, filtered down to SyncChild.RunsOnePass.
    std::string self = base::fs::RunningProgramPath().value(), filter = "--gtest_filter=SyncChild.RunsOnePass";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    // Request i stalls at the fake service, so once the count passes base_n + i the child is
    // waiting on it; it is killed there and reaped even when the wait timed out.
    const bool reached = test::WaitUntil([&] { return s.cloud.RequestCount() > base_n + i; });
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Checked only after kill and waitpid, so a failed wait leaves no child running.
    ASSERT_TRUE(reached) << "the child never sent request " << i;
    s.cloud.Configure([](FakeCloud::Knobs& k) { k.fault = nullptr; });
    // Settled by this process with the fault removed, starting from whatever the killed child left
    // in the store and state.
    ExpectSettled(s, want, fmt::format("child killed at request {}", i));
  }
}

}  // namespace
}  // namespace parlox::cloudsync

// The desktop program's memory at rest: the application over a library of a
// few hundred meetings, the window open on the meeting list for 30 s after the
// page said ReadyForEvents, then the proportional set size (PSS) summed over
// this process and every process it started (WebKit's web and network
// processes included), read from /proc/<pid>/smaps_rollup.
//
// With --update the program first finds an update on a release feed on this
// machine (a forked process of its own, left out of the sum), then downloads
// and verifies its 100 MB archive, before the 30 s at rest: the download
// streams to disk and must leave no trace in memory.
//
// Run through bench/desktop/idle_pss.sh (Xvfb, a session bus, a fresh
// application directory). Prints "idle PSS: <MB> MB (<processes> processes)".
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/random.h"
#include "desktop/platform.h"
#include "fakes/fake_server.h"
#include "meeting/store.h"
#include "shell/app.h"
#include "update/installer.h"

namespace parlox {
namespace {

constexpr int kMeetings = 300;
constexpr int kLinesPerMeeting = 40;

base::Status MakeLibrary(const std::string& home) {
  auto store = meeting::NewStore(home + "/meetings");
  if (!store) return base::Fail(store.error());
  for (int i = 0; i < kMeetings; ++i) {
    const auto start = base::Time::FromUnix(1767225600 + i * 86400);
    auto m = (*store)->Start(fmt::format("Weekly planning {}", i), start, {});
    if (!m) return base::Fail(m.error());
    for (int l = 0; l < kLinesPerMeeting; ++l) {
      meeting::Utterance u;
      u.at = base::Time::FromUnix(1767225600 + i * 86400 + l * 15);
      u.speaker = l % 2 ? "Lan" : "Minh";
      u.text = fmt::format("Line {} of meeting {}: we go over the plan, the budget and who does what next week.", l, i);
      auto a = (*store)->Append(m->id, u);
      if (!a) return base::Fail(a.error());
    }
    auto ended = (*store)->UpdateDoc(m->id, [&](meeting::Meeting& doc) -> base::Status {
      doc.ended_at = base::Time::FromUnix(1767225600 + i * 86400 + 3600);
      return base::Ok();
    });
    if (!ended) return base::Fail(ended.error());
  }
  return base::Ok();
}

// Parent of each process, from /proc/<pid>/stat.
std::map<int, int> Parents() {
  std::map<int, int> parents;
  DIR* d = ::opendir("/proc");
  if (!d) return parents;
  while (dirent* e = ::readdir(d)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream f(fmt::format("/proc/{}/stat", pid));
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    int ppid = 0;
    rest >> state >> ppid;
    parents[pid] = ppid;
  }
  ::closedir(d);
  return parents;
}

// PSS in kB of one process (0 when it is gone).
long PssKB(int pid) {
  std::ifstream f(fmt::format("/proc/{}/smaps_rollup", pid));
  std::string key;
  long value = 0;
  std::string unit;
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    if (in >> key >> value >> unit && key == "Pss:") return value;
  }
  return 0;
}

// The sum over `root` and its descendants, leaving out `skip` and its own.
std::pair<long, int> TreePssKB(int root, int skip) {
  const auto parents = Parents();
  std::set<int> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parents) {
      if (pid != skip && tree.contains(ppid) && tree.insert(pid).second) grew = true;
    }
  }
  long total = 0;
  for (int pid : tree) {
    const long kb = PssKB(pid);
    std::ifstream comm(fmt::format("/proc/{}/comm", pid));
    std::string name;
    std::getline(comm, name);
    std::printf("  %-24s %8.1f MB\n", name.c_str(), kb / 1024.0);
    total += kb;
  }
  return {total, static_cast<int>(tree.size())};
}

constexpr size_t kArchiveBytes = 100u << 20;

// The release feed in a process of its own: answers the latest release 9.0.0
// with a 100 MB archive and its checksum. Its pid, and its address once it listens.
struct Feed {
  pid_t pid = -1;
  std::string base_url;
};

Feed ForkFeed() {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string archive = *base::RandomHex(kArchiveBytes / 2);
    const std::string asset = *update::PlatformAsset(update::CurrentOS(), update::CurrentArch());
    const std::string tmp = fmt::format("/tmp/parlox-bench-archive-{}", ::getpid());
    { std::ofstream(tmp, std::ios::binary) << archive; }
    const std::string digest = *update::FileSHA256(tmp);
    ::unlink(tmp.c_str());
    fakes::FakeServer server;
    server.Route(
        "GET", "/update/releases/latest",
        fakes::Reply::JSON(fmt::format(R"({{"tag_name":"v9.0.0","published_at":"2026-12-10T08:00:00Z","assets":[)"
                                       R"({{"name":"{0}","browser_download_url":"{1}/dl/app"}},)"
                                       R"({{"name":"{0}.sha256","browser_download_url":"{1}/dl/sum"}}]}})",
                                       asset, server.BaseURL())));
    server.Route("GET", "/dl/app", fakes::Reply::Text(std::move(archive)));
    server.Route("GET", "/dl/sum", fakes::Reply::Text(digest + "  " + asset + "\n"));
    const std::string url = server.BaseURL() + "/update\n";
    if (::write(fds[1], url.data(), url.size()) < 0) ::_exit(1);
    ::pause();  // until the benchmark ends it
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string url;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') url += c;
  ::close(fds[0]);
  return {pid, url};
}

class Measure : public shell::Part {
 public:
  Measure(shell::Env& env, bool update, int skip) : env_(env), update_(update), skip_(skip) {}
  void Start() override {
    thread_ = std::jthread([this](const std::stop_token& stop) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (!env_.state->frontend_ready && std::chrono::steady_clock::now() < deadline && !stop.stop_requested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (!env_.state->frontend_ready) {
        std::fprintf(stderr, "the page never called ReadyForEvents\n");
        failed_ = true;
      } else if (update_ && !Update()) {
        failed_ = true;
      } else if (!env_.ctx->WaitFor(std::chrono::seconds(30))) {
        const auto [kb, procs] = TreePssKB(::getpid(), skip_);
        std::printf("idle PSS: %.1f MB (%d processes; goal <= 200 MB)\n", kb / 1024.0, procs);
        std::fflush(stdout);
      }
      shell::QuitApp(*env_.state);
    });
  }
  void Stop() override { thread_ = {}; }
  bool Failed() const { return failed_; }

 private:
  // The page's way: a check, then the download of the verified archive.
  bool Update() {
    auto status = env_.bridge->Invoke("CheckForUpdate", base::JSON::array());
    if (!status || (*status)["updateAvailable"] != true) {
      std::fprintf(stderr, "no update found: %s\n", status ? status->dump().c_str() : status.error().Message().c_str());
      return false;
    }
    auto dl = env_.bridge->Invoke("DownloadUpdate", base::JSON::array());
    if (!dl) {
      std::fprintf(stderr, "download: %s\n", dl.error().Message().c_str());
      return false;
    }
    std::printf("downloaded and verified %zu MB (sha256 %s)\n", kArchiveBytes >> 20,
                (*dl)["sha256"].get<std::string>().substr(0, 12).c_str());
    return true;
  }

  shell::Env& env_;
  bool update_;
  int skip_;
  std::jthread thread_;
  bool failed_ = false;
};

}  // namespace
}  // namespace parlox

int main(int argc, char** argv) {
  using namespace parlox;
  const bool update = argc > 1 && std::string(argv[1]) == "--update";
  const char* home = std::getenv("PARLOX_HOME");
  if (!home || !*home) {
    std::fprintf(stderr, "PARLOX_HOME must name a fresh directory\n");
    return 2;
  }
  if (auto st = MakeLibrary(home); !st) {
    std::fprintf(stderr, "library: %s\n", st.error().Message().c_str());
    return 1;
  }
  // Before any thread starts: the feed is a forked copy of this process.
  const Feed feed = update ? ForkFeed() : Feed{};
  if (update && feed.base_url.empty()) {
    std::fprintf(stderr, "the release feed did not start\n");
    return 1;
  }
  // An installed tree the program may replace (it never does here).
  const std::string tree = std::string(home) + "/opt/parlox";
  if (update) {
    std::filesystem::create_directories(tree);
    std::ofstream(tree + "/.parlox-install").flush();
  }
  Measure* measure = nullptr;
  shell::Platform platform = desktop::LinuxPlatform({}, [&](shell::UpdateOptions& u) {
    // Without the update run there is no feed: nothing reaches the cloud service's.
    u.base_url = feed.base_url;
    if (!update) return;
    u.exe = tree + "/parlox";
    u.self_install = true;
  });
  platform.parts.push_back([&](shell::Env& env) -> base::Result<std::unique_ptr<shell::Part>> {
    auto m = std::make_unique<Measure>(env, update, feed.pid);
    measure = m.get();
    return m;
  });
  auto st = shell::Run({.args = {}, .version = update ? "1.0.0" : "bench"}, std::move(platform));
  if (feed.pid > 0) {
    ::kill(feed.pid, SIGTERM);
    ::waitpid(feed.pid, nullptr, 0);
  }
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  return measure && measure->Failed() ? 1 : 0;
}

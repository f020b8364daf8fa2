// The desktop program's memory at rest: the application over a library of a
// few hundred meetings, the window open on the meeting list for 30 s after the
// page said ReadyForEvents, then the proportional set size (PSS) summed over
// this process and every process it started (WebKit's web and network
// processes included), read from /proc/<pid>/smaps_rollup.
//
// Run through bench/desktop/idle_pss.sh (Xvfb, a session bus, a fresh
// application directory). Prints "idle PSS: <MB> MB (<processes> processes)".
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "desktop/platform.h"
#include "meeting/store.h"
#include "shell/app.h"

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

std::pair<long, int> TreePssKB(int root) {
  const auto parents = Parents();
  std::set<int> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parents) {
      if (tree.contains(ppid) && tree.insert(pid).second) grew = true;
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

class Measure : public shell::Part {
 public:
  explicit Measure(shell::Env& env) : env_(env) {}
  void Start() override {
    thread_ = std::jthread([this](const std::stop_token& stop) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (!env_.state->frontend_ready && std::chrono::steady_clock::now() < deadline && !stop.stop_requested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (!env_.state->frontend_ready) {
        std::fprintf(stderr, "the page never called ReadyForEvents\n");
        failed_ = true;
      } else if (!env_.ctx->WaitFor(std::chrono::seconds(30))) {
        const auto [kb, procs] = TreePssKB(::getpid());
        std::printf("idle PSS: %.1f MB (%d processes; goal <= 200 MB)\n", kb / 1024.0, procs);
        std::fflush(stdout);
      }
      shell::QuitApp(*env_.state);
    });
  }
  void Stop() override { thread_ = {}; }
  bool Failed() const { return failed_; }

 private:
  shell::Env& env_;
  std::jthread thread_;
  bool failed_ = false;
};

}  // namespace
}  // namespace parlox

int main() {
  using namespace parlox;
  const char* home = std::getenv("PARLOX_HOME");
  if (!home || !*home) {
    std::fprintf(stderr, "PARLOX_HOME must name a fresh directory\n");
    return 2;
  }
  if (auto st = MakeLibrary(home); !st) {
    std::fprintf(stderr, "library: %s\n", st.error().Message().c_str());
    return 1;
  }
  Measure* measure = nullptr;
  shell::Platform platform = desktop::LinuxPlatform();
  platform.parts.push_back([&measure](shell::Env& env) -> base::Result<std::unique_ptr<shell::Part>> {
    auto m = std::make_unique<Measure>(env);
    measure = m.get();
    return m;
  });
  auto st = shell::Run({.args = {}, .version = "bench"}, std::move(platform));
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  return measure && measure->Failed() ? 1 : 0;
}

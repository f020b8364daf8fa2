// A private PulseAudio daemon for tests: a null sink "testsink" (system
// audio is its monitor) and, optionally, a pipe source "testmic" fed through
// a fifo; a test may add more of each (a second output, a second
// microphone). It runs as a child of the test in its own temp directory, and
// the test process is pointed at it through PULSE_SERVER.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/stopped_process.h"
#include "support/temp_dir.h"

namespace parlox::capture::testing {

// Starts a program with optional stdin/stdout files; gives its pid or -1.
inline pid_t Spawn(const std::vector<std::string>& args, const std::string& in = "", const std::string& out = "") {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a crashed test
  if (!in.empty()) {
    int fd = ::open(in.c_str(), O_RDONLY);
    if (fd >= 0) ::dup2(fd, 0);
  }
  int fd = ::open(out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
  }
  ::execvp(argv[0], argv.data());
  ::_exit(127);
}

inline void Reap(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int st;
  ::waitpid(pid, &st, 0);
  pid = -1;
}

// Raw s16le mono 16 kHz sine.
inline std::string Tone(double freq, double amplitude, double seconds) {
  std::string out;
  const size_t n = size_t(seconds * 16000);
  out.resize(n * 2);
  for (size_t i = 0; i < n; ++i) {
    const auto v = int16_t(std::lround(amplitude * 32767 * std::sin(2 * M_PI * freq * double(i) / 16000)));
    out[2 * i] = char(uint16_t(v) & 0xFF);
    out[2 * i + 1] = char(uint16_t(v) >> 8);
  }
  return out;
}

class PulseDaemon {
 public:
  explicit PulseDaemon(bool with_mic = true) : with_mic_(with_mic) {
    ::signal(SIGPIPE, SIG_IGN);  // the fifo may lose its reader when the daemon dies
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    ::setenv("PULSE_SERVER", ("unix:" + dir_ + "/native").c_str(), 1);
    Launch();
  }
  ~PulseDaemon() {
    StopFeeding();
    for (auto& p : players_) Reap(p);
    Reap(pid_);
  }

  bool Ready() const { return ready_; }
  const std::string& Dir() const { return dir_; }
  std::string Log() const {
    std::ifstream in(dir_ + "/daemon.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Kills the daemon as a crash does: its clients lose their connection at once.
  void Kill() { Reap(pid_); }
  // Stops the daemon (SIGSTOP) as a server that hangs: its clients keep their
  // connection and get no answer until Thaw lets it go on. Both return once
  // every thread of the daemon has stopped, or runs again.
  bool Freeze() { return test::StopProcess(pid_); }
  bool Thaw() { return test::ContinueProcess(pid_); }
  // Starts a killed daemon again on the same socket, with the devices it
  // started with (as a restarted sound server comes back); the microphone is
  // fed again with what it was fed before. False when it does not answer.
  bool Restart() {
    StopFeeding();
    StopPlaying();
    Reap(pid_);
    ::unlink(Fifo(kMic).c_str());  // left behind by the killed daemon
    for (const auto& name : added_sources_) ::unlink(Fifo(name).c_str());
    added_sources_.clear();
    ready_ = false;
    Launch();
    if (ready_ && !fed_.empty()) FeedMic(fed_);
    return ready_;
  }
  // Takes the microphone away (as a USB microphone pulled out) and gives it back.
  bool RemoveMic() {
    StopFeeding(kMic);
    const std::string module = ModuleOf("source_name=" + std::string(kMic));
    return !module.empty() && Pactl({"unload-module", module}) == 0;
  }
  bool AddMic() {
    if (!AddPipeSource(kMic)) return false;
    (void)Pactl({"set-default-source", kMic});
    if (!fed_.empty()) FeedMic(fed_);
    return true;
  }
  // Plugs in another microphone (a pipe source fed with FeedSource) or
  // another output (a null sink played into with Play); neither becomes the
  // default.
  bool AddPipeSource(const std::string& name) {
    if (name != kMic) added_sources_.push_back(name);
    return Pactl({"load-module", "module-pipe-source", "source_name=" + name, "file=" + Fifo(name), "format=s16le",
                  "rate=16000", "channels=1"}) == 0;
  }
  // Takes away a pipe source that AddPipeSource plugged in.
  bool RemovePipeSource(const std::string& name) {
    StopFeeding(name);
    const std::string module = ModuleOf("source_name=" + name);
    return !module.empty() && Pactl({"unload-module", module}) == 0;
  }
  bool AddSink(const std::string& name) { return Pactl({"load-module", "module-null-sink", "sink_name=" + name}) == 0; }
  // Takes an output away (headphones pulled out).
  bool RemoveSink(const std::string& name) {
    const std::string module = ModuleOf("sink_name=" + name);
    return !module.empty() && Pactl({"unload-module", module}) == 0;
  }
  // Makes another output or input the default, as the user does in the sound settings.
  bool SetDefaultSink(const std::string& name) { return Pactl({"set-default-sink", name}) == 0; }
  bool SetDefaultSource(const std::string& name) { return Pactl({"set-default-source", name}) == 0; }

 private:
  void Launch() {
    std::vector<std::string> args = {"pulseaudio",
                                     "-n",
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "--use-pid-file=no",
                                     "--realtime=no",
                                     "--high-priority=no",
                                     "--disable-shm=yes",
                                     "--log-target=stderr",
                                     "-L",
                                     "module-native-protocol-unix auth-anonymous=1 socket=" + dir_ + "/native",
                                     "-L",
                                     "module-null-sink sink_name=testsink"};
    if (with_mic_) {
      args.push_back("-L");
      args.push_back("module-pipe-source source_name=testmic file=" + dir_ +
                     "/mic.fifo format=s16le rate=16000 channels=1");
    }
    pid_ = Spawn(args, "", dir_ + "/daemon.log");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (Pactl({"info"}) == 0) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ready_ && with_mic_) (void)Pactl({"set-default-source", "testmic"});
    if (ready_) (void)Pactl({"set-default-sink", "testsink"});
  }

 public:
  int Pactl(std::vector<std::string> args) {
    args.insert(args.begin(), "pactl");
    pid_t p = Spawn(args);
    int st = 0;
    ::waitpid(p, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  // The recording streams that clients hold open on the daemon now (its
  // source outputs), or -1 when pactl does not answer.
  int RecordingStreams() {
    const std::string out = dir_ + "/source-outputs.txt";
    ::unlink(out.c_str());
    pid_t p = Spawn({"pactl", "list", "short", "source-outputs"}, "", out);
    int st = 0;
    ::waitpid(p, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return -1;
    std::ifstream in(out);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.empty() ? 0 : 1;
    return n;
  }

  // Plays raw samples into a null sink (heard through its monitor).
  void Play(const std::string& pcm, const std::string& sink = "testsink") {
    const std::string f = dir_ + "/play" + std::to_string(players_.size()) + ".raw";
    std::ofstream(f, std::ios::binary) << pcm;
    players_.push_back(Spawn({"pacat", "--playback", "--device=" + sink, "--raw", "--format=s16le", "--rate=16000",
                              "--channels=1", "--latency-msec=500"},
                             f));
  }

  // Stops everything Play started.
  void StopPlaying() {
    for (auto& p : players_) Reap(p);
    players_.clear();
  }

  // Feeds the microphone fifo at real-time pace, looping `pcm`.
  void FeedMic(const std::string& pcm) {
    fed_ = pcm;
    FeedSource(kMic, pcm);
  }
  // Feeds the fifo of the pipe source `name` in the same way.
  void FeedSource(const std::string& name, const std::string& pcm) {
    StopFeeding(name);
    auto feeder = std::make_unique<Feeder>();
    Feeder* f = feeder.get();
    f->thread = std::thread([f, fifo = Fifo(name), pcm] {
      int fd = -1;
      for (int i = 0; i < 200 && fd < 0 && !f->stop; ++i) {
        fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (fd < 0) return;
      size_t off = 0;
      auto next = std::chrono::steady_clock::now();
      while (!f->stop) {
        const size_t n = 640;
        std::string chunk;
        while (chunk.size() < n) {
          const size_t take = std::min(n - chunk.size(), pcm.size() - off);
          chunk.append(pcm, off, take);
          off = (off + take) % pcm.size();
        }
        (void)!::write(fd, chunk.data(), chunk.size());
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
      }
      ::close(fd);
    });
    feeders_[name] = std::move(feeder);
  }
  // Stops feeding every pipe source, or only `name`.
  void StopFeeding() {
    for (auto& [name, f] : feeders_) f->Stop();
    feeders_.clear();
  }
  void StopFeeding(const std::string& name) {
    if (auto it = feeders_.find(name); it != feeders_.end()) {
      it->second->Stop();
      feeders_.erase(it);
    }
  }

 private:
  static constexpr const char* kMic = "testmic";
  struct Feeder {
    std::atomic<bool> stop{false};
    std::thread thread;
    void Stop() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  };
  // The index of the loaded module whose arguments hold `arg`, or "".
  std::string ModuleOf(const std::string& arg) {
    const std::string out = dir_ + "/modules.txt";
    ::unlink(out.c_str());
    pid_t p = Spawn({"pactl", "list", "short", "modules"}, "", out);
    int st = 0;
    ::waitpid(p, &st, 0);
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) {
      // index <tab> name <tab> arguments separated by blanks
      std::istringstream fields(line);
      std::string index, name, args;
      std::getline(fields, index, '\t');
      std::getline(fields, name, '\t');
      std::getline(fields, args, '\t');
      std::istringstream words(args);
      for (std::string w; words >> w;)
        if (w == arg) return index;
    }
    return "";
  }
  std::string Fifo(const std::string& name) const {
    return dir_ + (name == kMic ? std::string("/mic.fifo") : "/" + name + ".fifo");
  }

 private:
  test::TempDir home_{"pulse"};
  std::string dir_ = home_.Path().string();
  const bool with_mic_;
  std::string fed_;  // what the microphone is fed, again after a restart
  pid_t pid_ = -1;
  bool ready_ = false;
  std::vector<pid_t> players_;
  std::map<std::string, std::unique_ptr<Feeder>> feeders_;  // by pipe source
  std::vector<std::string> added_sources_;                  // pipe sources AddPipeSource added
};

}  // namespace parlox::capture::testing

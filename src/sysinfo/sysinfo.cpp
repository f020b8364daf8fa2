/*
 * Probes the Linux host and grades it for running models locally: total RAM comes from
 * /proc/meminfo, free disk from the Ollama models directory or its nearest existing ancestor, and
 * the core count and build architecture are added. Read gathers Info, Judge turns Info and cores
 * into a verdict with reason codes, and ReadMachine combines both. ToJSON leaves out any figure
 * that could not be read.
 */
#include "sysinfo/sysinfo.h"

#include <cmath>
#include <cstdlib>

#include "base/fs.h"
#include "base/number.h"
#include "base/tasks.h"
#include "base/unicode.h"

namespace parlox::sysinfo {

namespace {

// Bytes in one GiB, 1024 to the third power.
constexpr double kGiB = 1073741824.0;

std::string HomeDir() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

// The build's processor architecture, named as release assets name it.
constexpr std::string_view kArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "386";
#elif defined(__arm__)
    "arm";
#else
    "unknown";
#endif

}  // namespace

// Rounds to one decimal, e.g. 1,500,000,000 bytes is 1.397 GiB, which gives 1.4.
double RoundGiB(uint64_t bytes) { return std::round(static_cast<double>(bytes) / kGiB * 10.0) / 10.0; }

// Only the first MemTotal line counts. A missing or non-positive number gives nothing.
std::optional<uint64_t> ReadMemTotal(const std::string& meminfo_path) {
  auto text = base::fs::ReadFile(meminfo_path);
  if (!text) return std::nullopt;
  for (std::string_view rest = *text; !rest.empty();) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with("MemTotal:")) continue;
    // "MemTotal:       16303548 kB"
    auto fields = base::Fields(line.substr(9));
    if (fields.empty()) return std::nullopt;
    auto kb = base::ParseInt64(fields[0]);
    if (!kb || *kb <= 0) return std::nullopt;
    // A "kB" unit in any case means 1024 bytes, and any other unit leaves the value as bytes; e.g.
    // 16303548 kB is 16694833152 bytes, which RoundGiB turns into 15.5.
    const uint64_t unit = fields.size() > 1 && base::ASCIILower(fields[1]) == "kb" ? 1024 : 1;
    return static_cast<uint64_t>(*kb) * unit;
  }
  return std::nullopt;
}

std::optional<uint64_t> FreeDiskBytes(const std::string& dir) {
  if (dir.empty()) return std::nullopt;
  auto free = base::fs::FreeSpace(dir);
  if (!free) return std::nullopt;
  return *free;
}

// A non-empty OLLAMA_MODELS wins, then $HOME/.ollama/models; without HOME the result is empty.
std::string OllamaModelsDir() {
  if (const char* env = std::getenv("OLLAMA_MODELS"); env && *env) return env;
  const std::string home = HomeDir();
  if (home.empty()) return "";
  return base::fs::JoinPath(home, ".ollama/models");
}

// Climbs from the absolute path to the first existing directory, so free space is measured on the
// filesystem where a models directory not yet created would go. It gives empty when no parent
// remains, that is when DirName returns its input.
std::string ExistingAncestor(const std::string& path) {
  if (path.empty()) return "";
  auto abs = base::fs::AbsolutePath(path);
  if (!abs) return "";
  std::string p = *abs;
  while (true) {
    if (base::fs::IsDir(p)) return p;
    std::string parent = base::fs::DirName(p);
    if (parent == p) return "";
    p = std::move(parent);
  }
}

int64_t CPUCores() { return base::CPUCores(); }

// The level is the worst raised: 0 "good", 1 "slow", 2 "insufficient". Unknown RAM counts as slow,
// unknown disk adds nothing, and a core count under 1 is not judged; e.g. 12 GB RAM, 15 GB disk
// and 8 cores give ram_minimum, disk_tight and gpu_unknown, so "slow".
Verdict Judge(const Info& info, int64_t cores) {
  int level = 0;
  Verdict v;
  auto raise = [&](std::string reason, int at_least) {
    v.reasons.push_back(std::move(reason));
    level = std::max(level, at_least);
  };
  if (!info.total_ram_gb) {
    raise("ram_unknown", 1);
  } else if (*info.total_ram_gb < 8) {
    raise("ram_low", 2);
  } else if (*info.total_ram_gb < 16) {
    raise("ram_minimum", 1);
  }
  if (info.free_disk_gb) {
    if (*info.free_disk_gb < 12) {
      raise("disk_low", 2);
    } else if (*info.free_disk_gb < 20) {
      raise("disk_tight", 1);
    }
  }
  if (cores >= 1 && cores <= 3) raise("cpu_few", 1);
  // No graphics probing here: only Apple silicon is known to run the models well.
  v.reasons.push_back("gpu_unknown");
  v.selfhost = level == 0 ? "good" : level == 1 ? "slow" : "insufficient";
  return v;
}

Info Read() {
  Info info;
  if (auto mem = ReadMemTotal("/proc/meminfo")) info.total_ram_gb = RoundGiB(*mem);
  std::string dir = ExistingAncestor(OllamaModelsDir());
  // With no existing ancestor, the home directory's filesystem is measured instead.
  if (dir.empty()) dir = HomeDir();
  if (auto free = FreeDiskBytes(dir)) info.free_disk_gb = RoundGiB(*free);
  return info;
}

Machine ReadMachine() {
  Machine m;
  m.info = Read();
  m.cpu_cores = CPUCores();
  m.os = "linux";
  m.arch = std::string(kArch);
  m.apple_silicon = false;
  m.verdict = Judge(m.info, m.cpu_cores);
  return m;
}

base::JSON ToJSON(const Info& info) {
  base::JSON j = base::JSON::object();
  if (info.total_ram_gb) j["total_ram_gb"] = *info.total_ram_gb;
  if (info.free_disk_gb) j["free_disk_gb"] = *info.free_disk_gb;
  return j;
}

base::JSON ToJSON(const Machine& m) {
  base::JSON j = ToJSON(m.info);
  j["cpu_cores"] = m.cpu_cores;
  j["os"] = m.os;
  j["arch"] = m.arch;
  j["apple_silicon"] = m.apple_silicon;
  j["selfhost"] = m.verdict.selfhost;
  // An empty reason list is written as [], so the field is an array in every case.
  j["selfhost_reasons"] = m.verdict.reasons.empty() ? base::JSON::array() : base::JSON(m.verdict.reasons);
  return j;
}

}  // namespace parlox::sysinfo

// The machine check: total memory, free disk where Ollama keeps its models,
// processor cores, and a verdict on running the self-hosted set (a Whisper
// server and Ollama) on this computer.
//
// The readers take their paths, so tests can give them fixtures; Read and
// ReadMachine use this machine's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace parlox::sysinfo {

// Memory and free disk in GiB, rounded to one decimal place; absent when not known.
struct Info {
  std::optional<double> total_ram_gb;
  std::optional<double> free_disk_gb;
};

struct Verdict {
  std::string selfhost;  // "good", "slow" or "insufficient"
  std::vector<std::string> reasons;
};

struct Machine {
  Info info;
  int64_t cpu_cores = 0;
  std::string os;
  std::string arch;
  bool apple_silicon = false;
  Verdict verdict;
};

// Bytes as GiB rounded to one decimal place (halves away from zero).
double RoundGiB(uint64_t bytes);
// MemTotal of a /proc/meminfo file, in bytes.
std::optional<uint64_t> ReadMemTotal(const std::string& meminfo_path);
// The space available to this user on the volume of `dir`, in bytes.
std::optional<uint64_t> FreeDiskBytes(const std::string& dir);
// $OLLAMA_MODELS when set, else ~/.ollama/models ("" without a home directory).
std::string OllamaModelsDir();
// The nearest existing directory at or above `path` made absolute; "" when none.
std::string ExistingAncestor(const std::string& path);
// The processors this process may run on.
int64_t CPUCores();
// The verdict on memory, disk (both in GiB, absent when not known) and cores.
Verdict Judge(const Info& info, int64_t cores);

// Memory from /proc/meminfo, free disk at OllamaModelsDir's nearest existing
// ancestor (else the home directory).
Info Read();
Machine ReadMachine();

// {"total_ram_gb", "free_disk_gb"}, each only when known.
base::JSON ToJSON(const Info& info);
// The machine check answer.
base::JSON ToJSON(const Machine& m);

}  // namespace parlox::sysinfo

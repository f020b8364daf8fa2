#include "base/trust.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/fs.h"
#include "base/unicode.h"

namespace parlox::base::http {
namespace {

// The system's bundle and directory, as libcurl was built to find them.
struct SystemTrust {
  std::string file;
  std::string dir;
};

const SystemTrust& SystemDefaults() {
  static const SystemTrust kDefaults = [] {
    SystemTrust t;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (CURL* easy = curl_easy_init()) {
      char* file = nullptr;
      char* dir = nullptr;
      if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &file) == CURLE_OK && file) t.file = file;
      if (curl_easy_getinfo(easy, CURLINFO_CAPATH, &dir) == CURLE_OK && dir) t.dir = dir;
      curl_easy_cleanup(easy);
    }
    return t;
  }();
  return kDefaults;
}

// Where the trusted CAs are read from.
struct Sources {
  std::string file;   // a PEM bundle, or empty
  std::string dirs;   // hashed certificate directories separated by ":", or empty
  std::string extra;  // a client's extra PEM file, or empty
  bool operator==(const Sources&) const = default;
};

Sources CurrentSources(const std::string& extra_ca_file) {
  const char* env_file = std::getenv("SSL_CERT_FILE");
  const char* env_dir = std::getenv("SSL_CERT_DIR");
  Sources s;
  s.file = env_file && *env_file ? env_file : SystemDefaults().file;
  s.dirs = env_dir && *env_dir ? env_dir : SystemDefaults().dir;
  s.extra = extra_ca_file;
  return s;
}

// The certificate directories of `s.dirs`, in order, empty names left out.
std::vector<std::string> Dirs(const Sources& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < s.dirs.size()) {
    const size_t end = std::min(s.dirs.find(':', pos), s.dirs.size());
    if (end > pos) out.push_back(s.dirs.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// What stat says of each source now: a change of any of them reads the
// store again. A source that cannot be looked at has the key of none.
std::vector<fs::FileKey> Versions(const Sources& s) {
  std::vector<fs::FileKey> out;
  const auto add = [&out](const std::string& path) {
    auto key = fs::Stat(path);
    out.push_back(key ? *key : fs::FileKey{});
  };
  if (!s.file.empty()) add(s.file);
  if (!s.extra.empty()) add(s.extra);
  for (const std::string& dir : Dirs(s)) add(dir);
  return out;
}

// The reason OpenSSL gives for the last failure, its queue emptied so that
// nothing of it reaches the next TLS call on this thread.
std::string OpenSSLReason() {
  const unsigned long code = ERR_peek_last_error();
  char text[256] = {};
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return code != 0 ? text : "no reason given";
}

// Whether a name in a certificate directory is a certificate's hashed name:
// eight hexadecimal digits, a dot and a number (a revocation list's has "r"
// before the number).
bool IsHashedCertName(std::string_view name) {
  if (name.size() < 10 || name[8] != '.') return false;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return std::all_of(name.begin(), name.begin() + 8, IsHex) && std::all_of(name.begin() + 9, name.end(), digit);
}

Result<std::shared_ptr<X509_STORE>> Load(const Sources& s) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  if (!store) return Fail(Error::New("trusted CAs: out of memory"));
  for (const std::string* file : {&s.file, &s.extra}) {
    if (file->empty()) continue;
    if (X509_STORE_load_file(store.get(), file->c_str()) != 1)
      return Fail(Errorf("trusted CAs: cannot read {}: {}", Quote(*file), OpenSSLReason()));
  }
  // A directory's certificates, named by their hashes ("5ed36f99.0"), are read
  // into the store now, not looked up by OpenSSL during a handshake: every
  // transfer shares the store, and OpenSSL's lookup into a directory adds to
  // it while handshakes on other threads read it. A directory that changes
  // gets a new store (Versions). One that cannot be read adds nothing, as a
  // lookup into it would.
  for (const std::string& dir : Dirs(s)) {
    auto entries = fs::ReadDir(dir);
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (e.is_dir || !IsHashedCertName(e.name)) continue;
      (void)X509_STORE_load_file(store.get(), fs::JoinPath(dir, e.name).c_str());
    }
  }
  ERR_clear_error();
  return store;
}

struct Entry {
  Sources sources;
  std::vector<fs::FileKey> versions;
  std::shared_ptr<X509_STORE> store;
};

// A few stores, the one used last first: a client's extra CA file, and a
// thread with a mount namespace of its own (another bundle at the same
// path), each keep theirs without reading the others' again.
constexpr size_t kKeptStores = 4;

std::mutex& CacheMutex() {
  static std::mutex mu;
  return mu;
}

std::vector<Entry>& Cache() {
  static std::vector<Entry> entries;
  return entries;
}

}  // namespace

Result<std::shared_ptr<X509_STORE>> SharedTrustStore(const std::string& extra_ca_file) {
  Sources sources = CurrentSources(extra_ca_file);
  std::vector<fs::FileKey> versions = Versions(sources);
  // Held while a store is read: a second caller waits for it rather than
  // reading the same files at the same time.
  std::lock_guard l(CacheMutex());
  auto& cache = Cache();
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    if (it->sources != sources || it->versions != versions) continue;
    std::rotate(cache.begin(), it, it + 1);
    return cache.front().store;
  }
  auto store = PARLOX_TRY(Load(sources));
  // A source that changed since it was looked at is read again next time.
  cache.insert(cache.begin(), Entry{std::move(sources), std::move(versions), store});
  if (cache.size() > kKeptStores) cache.pop_back();
  return store;
}

}  // namespace parlox::base::http

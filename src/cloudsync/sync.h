// One sync pass between the meeting store and the cloud account.
//
// The pass first pushes every local meeting whose synchronised files changed
// since this machine last saw its blob, then pulls every blob newer than what
// it saw. When both sides changed, the remote version wins and the local files
// are kept beside it as conflict copies. Nothing is ever deleted.
//
// A meeting's files are read and written only under the store's lock of that
// meeting, each file written whole (temporary file and rename); a new meeting
// is assembled in a staging directory and renamed into place; a meeting being
// recorded is pushed but never overwritten. The state file (which remote
// version this machine last saw of each meeting, what it held, the digests
// of the last blobs this machine pushed or pulled, and an upload whose answer
// was lost) is written atomically once at the end of a pass that changed it,
// whether the pass ended well or not (and every few seconds in a long pass),
// and one pass at a time uses it (an in-process and cross-process lock beside
// the state file).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cloudsync/client.h"
#include "e2ee/secret.h"
#include "meeting/store.h"

namespace parlox::cloudsync {

// A meeting the pass left out while it went on with the others: its bundle
// or its listed blob is larger than a blob may be, its upload or its blob's
// download failed (an error answer, a connection lost, a body cut short, a
// stall), its fetched blob does not open (damaged, or sealed for another
// meeting or account), it is a blob this machine already pushed or pulled
// that the service gives again under another version (a replay), the
// document of its pulled bundle cannot be read, or its files cannot be
// written (a full disk). Nothing of it is written, its state stays as it was,
// and the next pass tries it again. Once two transfers in a row stalled, or
// one never reached the service (its name did not resolve, no connection
// opened, a network's sign-in page answered in its place), the pass tries
// none more: the meetings it would still have pushed, or fetched from the
// blobs listed, are here as "not tried", naming why (no blob is listed when
// that came while pushing). A refused token, a 429 and the end of the
// request end the pass with their error instead.
struct SyncFailure {
  std::string id;
  std::string error;
};

struct SyncResult {
  std::vector<std::string> pushed;      // in the order uploaded
  std::vector<std::string> pulled;      // in the order downloaded
  std::vector<std::string> conflicted;  // remote replaced local changes, in the order handled
  std::vector<SyncFailure> failed;      // in the order met
};

// {"pushed":…,"pulled":…,"conflicted":…}; an empty list is null. A pass that
// left meetings out adds "failed": [{"id":…,"error":…}, …].
base::JSON SyncResultJSON(const SyncResult& r);

struct SyncOptions {
  // The application directory, where the state file lives.
  std::string home;
  // True for a meeting being recorded now (pushed, never overwritten).
  std::function<bool(std::string_view id)> recording;
  // Milliseconds since the epoch for conflict-copy names (default: the system clock).
  std::function<int64_t()> now_ms;
  // Nonces of the sealed bundles (default: the system's source).
  e2ee::Random* random = nullptr;
};

// "<home>/cloud-sync-state-<first 16 hex of SHA-256(base_url)>.json", or
// "<home>/cloud-sync-state.json" for an empty base URL.
std::string StatePath(std::string_view home, std::string_view base_url);

// The name of the staging directory under the meetings root.
inline constexpr std::string_view kStagingPrefix = ".cloud-staging-";

base::Result<SyncResult> Sync(const base::Ctx& ctx, meeting::Store& store, const Client& client, std::string_view token,
                              const e2ee::SecretBytes& master_key, const SyncOptions& opts);

}  // namespace parlox::cloudsync

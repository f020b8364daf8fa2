/*
 * Keeps sealed recovery codes of unconfirmed sign-ups in a JSON array file, read lazily on first
 * use and rewritten whole after each change. Every public method takes mu_, calls LoadLocked,
 * edits records_ in memory, then calls SaveLocked; a failed load still lets the memory edit happen
 * but blocks the save, so a file that could not be read is not overwritten with a partial list.
 * Codes are sealed under a key derived from the master key, so Claim opens only records sealed
 * under that same master key.
 */
#include "cloudsync/unconfirmed.h"

#include <algorithm>

#include "base/fs.h"
#include "base/json.h"
#include "e2ee/codec.h"
#include "e2ee/e2ee.h"

namespace parlox::cloudsync {

namespace files = base::fs;

namespace {

base::Result<e2ee::SecretBytes> SealingKey(const e2ee::SecretBytes& master_key) {
  return e2ee::DeriveSubKey(master_key, e2ee::kLabelUnconfirmedRecoveryCode);
}

}  // namespace

base::Status UnconfirmedSignups::LoadLocked() {
  // loaded_ is set only after a successful read or a missing file, so a failed read is tried again
  // on the next call.
  if (loaded_ || path_.empty()) return {};
  auto text = files::ReadFile(path_);
  if (!text) {
    // A missing file counts as an empty list; any other read error leaves loaded_ false.
    if (!files::IsNotExist(text.error())) return base::Fail(text.error());
    loaded_ = true;
    return {};
  }
  auto j = base::ParseJSON(*text);
  // A file that is not an array is refused whole and nothing of it is appended.
  if (!j || !j->is_array()) return base::Fail(base::Errorf("parse {}: not a JSON array", path_));
  for (const auto& r : *j) {
    // Entries that are not objects, or lack an email or sealed code, are skipped and so vanish at
    // the next save.
    if (!r.is_object()) continue;
    Record rec{base::JSONString(r, "email"), base::JSONString(r, "api_base_url"),
               base::JSONString(r, "sealed_recovery_code")};
    if (!rec.email.empty() && !rec.sealed.empty()) records_.push_back(std::move(rec));
  }
  loaded_ = true;
  return {};
}

base::Status UnconfirmedSignups::SaveLocked() const {
  // Without a completed load, writing would replace records this process never read.
  if (path_.empty() || !loaded_) return {};
  // An emptied list removes the file instead of writing an empty array.
  if (records_.empty()) return files::Remove(path_);
  base::JSON j = base::JSON::array();
  for (const Record& r : records_) {
    j.push_back(base::JSON{{"email", r.email}, {"api_base_url", r.base_url}, {"sealed_recovery_code", r.sealed}});
  }
  PARLOX_TRY(files::MkdirAll(files::DirName(path_)));
  PARLOX_TRY(files::WriteFileAtomic(path_, base::DumpJSON(j, 2) + "\n", 0600));
  return {};
}

base::Result<UnconfirmedSignups::Kept> UnconfirmedSignups::Keep(std::string_view email, std::string_view base_url,
                                                                const e2ee::SecretBytes& master_key,
                                                                std::string_view recovery_code) {
  // The key is derived and the code sealed before locking, so that work is not done while holding
  // mu_.
  const auto key = PARLOX_TRY(SealingKey(master_key));
  const std::string sealed = e2ee::Base64Encode(PARLOX_TRY(e2ee::Wrap(recovery_code, key)));
  std::lock_guard l(mu_);
  // A file that cannot be read is left as it is: the records stay in memory.
  auto loaded = LoadLocked();
  records_.push_back(Record{std::string(email), std::string(base_url), sealed});
  // With 16 records held, the 17th push erases records_.front(), the oldest, leaving 16.
  if (records_.size() > kMaxUnconfirmedSignups) records_.erase(records_.begin());
  Kept kept{sealed, std::nullopt};
  if (!loaded) {
    kept.not_saved = loaded.error();
  } else if (auto saved = SaveLocked(); !saved) {
    kept.not_saved = saved.error();
  }
  return kept;
}

base::Status UnconfirmedSignups::Drop(const std::string& key) {
  std::lock_guard l(mu_);
  auto loaded = LoadLocked();
  // Records are erased before the load result is checked, so the memory copy changes even when the
  // file is unreadable; no match returns success without touching the file.
  if (std::erase_if(records_, [&](const Record& r) { return r.sealed == key; }) == 0) return {};
  PARLOX_TRY(loaded);
  return SaveLocked();
}

base::Status UnconfirmedSignups::DropAccount(std::string_view email, std::string_view base_url) {
  std::lock_guard l(mu_);
  auto loaded = LoadLocked();
  if (std::erase_if(records_, [&](const Record& r) { return r.email == email && r.base_url == base_url; }) == 0) {
    return {};
  }
  PARLOX_TRY(loaded);
  return SaveLocked();
}

base::Result<std::optional<std::string>> UnconfirmedSignups::Claim(std::string_view email, std::string_view base_url,
                                                                   const e2ee::SecretBytes& master_key) {
  const auto key = PARLOX_TRY(SealingKey(master_key));
  std::lock_guard l(mu_);
  auto loaded = LoadLocked();
  std::optional<std::string> code;
  const size_t before = records_.size();
  // Every record of the account is removed, including ones whose Base64 or unsealing fails; only
  // the first that opens gives the code, and later ones are not tried.
  std::erase_if(records_, [&](const Record& r) {
    if (r.email != email || r.base_url != base_url) return false;
    if (!code) {
      if (auto sealed = e2ee::Base64Decode(r.sealed)) {
        if (auto opened = e2ee::Unwrap(*sealed, key)) code = std::move(*opened);
      }
    }
    return true;
  });
  // The code is given even when the file cannot be changed: it shows again at a later sign-in.
  if (records_.size() != before && loaded) (void)SaveLocked();
  return code;
}

}  // namespace parlox::cloudsync

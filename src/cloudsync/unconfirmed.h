// Sign-ups whose outcome is not known yet, so that no account is left whose
// recovery code its owner has not been shown.
//
// The recovery code is made on this computer before the sign-up is sent. When
// the service's answer never comes (a dropped connection, a time-out, a
// server error), the service may have made the account or not. The code is
// then kept, sealed under a key that only the account's master key gives
// (label kLabelUnconfirmedRecoveryCode), in a file of the application
// directory: the file alone reveals nothing, and it survives the program's
// end. The first sign-in to that account on this computer opens it, and the
// code is shown then; a sign-in to an account that the sign-up did not make
// cannot open it, and drops it with the account's other records.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "e2ee/secret.h"

namespace parlox::cloudsync {

// The file's name in the application directory.
inline constexpr std::string_view kUnconfirmedSignupsFile = "cloud-unconfirmed-signups.json";
// The records kept at most; the oldest goes first.
inline constexpr size_t kMaxUnconfirmedSignups = 16;

class UnconfirmedSignups {
 public:
  // Records kept in `path` (read at first use); an empty path keeps them in memory only.
  explicit UnconfirmedSignups(std::string path) : path_(std::move(path)) {}

  // Keeps the code of a sign-up about to be sent to base_url for email; gives
  // the record's key (its sealed code) for Drop. The record is held in
  // memory even when the file cannot be written (that error is given too,
  // after the record was taken).
  struct Kept {
    std::string key;
    std::optional<base::Error> not_saved;
  };
  base::Result<Kept> Keep(std::string_view email, std::string_view base_url, const e2ee::SecretBytes& master_key,
                          std::string_view recovery_code);
  // Drops one record (the service refused that sign-up, or its code was shown).
  base::Status Drop(const std::string& key);
  // Drops every record of the account (a sign-up the service accepted, a recovery).
  base::Status DropAccount(std::string_view email, std::string_view base_url);
  // The code of a record of the account that opens with its master key, if
  // any; every record of the account is dropped (those that do not open
  // belong to sign-ups that did not make it). A file that cannot be changed
  // keeps them there, and the code is still given.
  base::Result<std::optional<std::string>> Claim(std::string_view email, std::string_view base_url,
                                                 const e2ee::SecretBytes& master_key);

 private:
  struct Record {
    std::string email, base_url, sealed;  // sealed: Base64 of the sealed code
  };
  base::Status LoadLocked();
  base::Status SaveLocked() const;

  const std::string path_;
  std::mutex mu_;
  bool loaded_ = false;
  std::vector<Record> records_;  // oldest first
};

}  // namespace parlox::cloudsync

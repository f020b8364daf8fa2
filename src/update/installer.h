// Downloading a release's installer with its SHA-256 checked against the
// checksum file published beside it, and sweeping away old downloads.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "update/release.h"

namespace parlox::update {

struct PlatformAssetNames {
  std::string installer;
  std::string checksum;  // the installer's name followed by ".sha256"
};

// The installer and checksum asset names for an operating system ("windows",
// "darwin", "linux") and processor ("amd64", "arm64"); nullopt where no
// installer is published.
std::optional<PlatformAssetNames> PlatformAssets(std::string_view os, std::string_view arch);
std::optional<std::string> PlatformAsset(std::string_view os, std::string_view arch);
std::string_view CurrentOS();
std::string_view CurrentArch();

// Downloads are created in the temporary directory under this pattern ("*" a
// random part), exclusively and with mode 0600.
inline constexpr std::string_view kInstallerPrefix = "parlox-update-";
inline constexpr std::string_view kInstallerSuffix = ".tar.gz";

struct VerifiedInstaller {
  std::string path;
  std::string sha256;  // 64 lower-case hexadecimal digits

  // "<base name> (sha256:<first 12 digits>…)"
  std::string String() const;
};

// Why an installer was not accepted, recognised by type (base::AsError).
struct ChecksumMismatchError {
  std::string asset;
  std::string want;
  std::string got;
  std::optional<base::Error> cause;  // the checksum file could not be fetched, read or parsed
  bool missing = false;              // the release has no checksum asset

  std::string Message() const;
  base::Error ToError() const;
};

// The expected digest of `asset_name` in a checksum file ("<hex>  <name>"
// lines, the name possibly with a leading "*"), in lower case.
base::Result<std::string> ParseChecksumFile(std::string_view text, std::string_view asset_name);

// A checksum file is read up to this size; an entry beyond it is not found.
inline constexpr size_t kMaxChecksumBytes = 1u << 20;

// Downloads this platform's installer of `release` into a new temporary file
// while hashing it, then checks the digest against the release's checksum
// file. No file is left behind by any failure, and a mismatch never yields a
// path.
base::Result<VerifiedInstaller> DownloadAndVerify(const base::Ctx& ctx, const ReleaseClient& client,
                                                  const Release& release);
// As above for a given platform (tests).
base::Result<VerifiedInstaller> DownloadAndVerifyFor(const base::Ctx& ctx, const ReleaseClient& client,
                                                     const Release& release, std::string_view os,
                                                     std::string_view arch);

// Deletes the installers earlier runs left in the temporary directory (regular
// files named by the pattern and owned by this user: the folder is shared with
// the other users, whose downloads are theirs), except `keep` when given. Every deletion that
// fails, but for a file already gone, is reported in one joined error.
base::Status RemoveStaleInstallers(std::string_view keep);
// As above in `dir`, deleting through `remove` (returns 0 or an errno value).
base::Status RemoveStaleInstallersIn(const std::string& dir, std::string_view keep,
                                     const std::function<int(const std::string&)>& remove);

// The SHA-256 of a file's bytes in lower-case hexadecimal digits.
base::Result<std::string> FileSHA256(const std::string& path);

// The system's temporary directory ($TMPDIR, else /tmp).
std::string TempDir();

}  // namespace parlox::update

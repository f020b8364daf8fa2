/*
 * Downloads a release's installer into a temporary file while hashing it, then fetches the
 * checksum asset, finds the installer's line in it and compares the two digests. The temporary
 * file outlives the attempt only when the digests match: TempInstaller deletes it on every other
 * return. DownloadAndVerifyFor decides how a failure is reported once the caller's context has
 * ended. Also here: the per-platform asset names, a file's SHA-256, and the sweep of earlier
 * downloads, which filters by name pattern, file type and owner.
 */
#include "update/installer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/digest.h"
#include "base/fs.h"
#include "base/unicode.h"

namespace parlox::update {
namespace {

// A SHA-256 digest is 32 bytes, written as 64 hex digits; ParseChecksumFile rejects a matching
// entry of any other length.
constexpr size_t kDigestHexLen = 64;
// 256 KiB per read, both for the download and for FileSHA256.
constexpr size_t kCopyChunk = 256u << 10;

// The installer's temporary file: removed on destruction unless kept.
class TempInstaller {
 public:
  // Closes before removing. Because path_ stays empty until Create succeeds, a failed Create
  // removes nothing. Every early return in DownloadAndVerifyOnce therefore deletes the partial
  // download.
  ~TempInstaller() {
    (void)file_.Close();
    if (!path_.empty() && !keep_) (void)base::fs::Remove(path_);
  }
  base::Status Create() {
    auto file = base::fs::File::CreateTemp(TempDir(), kInstallerPrefix, kInstallerSuffix);
    if (!file) return base::Fail(base::fs::Errno("update: create temp file", file.error()));
    file_ = std::move(*file);
    path_ = file_.Path();
    return base::Ok();
  }
  base::Status Write(std::string_view data) {
    if (auto st = file_.Write(data); !st) return base::Fail(base::fs::Errno("write", st.error()));
    return base::Ok();
  }
  // Syncs so the bytes are on disk before the path is handed out. Both steps always run; if both
  // fail, the sync error is the one reported.
  base::Status Close() {
    auto synced = file_.Sync();
    auto closed = file_.Close();
    if (!synced || !closed)
      return base::Fail(base::fs::Errno("update: close temp installer", !synced ? synced.error() : closed.error()));
    return base::Ok();
  }
  const std::string& Path() const { return path_; }
  void Keep() { keep_ = true; }

 private:
  base::fs::File file_;
  std::string path_;
  bool keep_ = false;
};

// Both asset lookups come before the file is created, so a missing asset leaves no file. The
// digest is computed over the same chunks that are written, so the file is never read back.
base::Result<VerifiedInstaller> DownloadAndVerifyOnce(const base::Ctx& ctx, const ReleaseClient& client,
                                                      const Release& release, std::string_view os,
                                                      std::string_view arch) {
  const auto names = PlatformAssets(os, arch);
  if (!names) return base::Fail(base::Errorf("update: no release assets for GOOS {}", os));
  const Asset* installer = release.FindAsset(names->installer);
  if (!installer)
    return base::Fail(base::Errorf("update: release {} has no {} asset", release.tag_name, names->installer));
  const Asset* checksum = release.FindAsset(names->checksum);
  if (!checksum) return base::Fail(ChecksumMismatchError{.asset = names->installer, .missing = true}.ToError());

  TempInstaller file;
  PARLOX_TRY(file.Create());
  base::SHA256Hasher hash;
  {
    auto body = PARLOX_TRY(client.Download(ctx, installer->browser_download_url));
    for (;;) {
      const auto chunk = PARLOX_TRY_WRAP(body->Read(kCopyChunk), "update: download installer");
      // An empty chunk is the end of the body.
      if (chunk.empty()) break;
      hash.Update(chunk);
      PARLOX_TRY_WRAP(file.Write(chunk), "update: download installer");
    }
  }
  PARLOX_TRY(file.Close());
  const std::string got = hash.HexSum();

  // Every failure to fetch or parse the checksum carries a cause. DownloadAndVerifyFor uses that
  // cause to tell these failures apart from a digest verdict.
  auto mismatch = [&](base::Error cause) {
    return base::Fail(ChecksumMismatchError{.asset = names->installer, .cause = std::move(cause)}.ToError());
  };
  std::string text;
  {
    auto body = client.Download(ctx, checksum->browser_download_url);
    if (!body) return mismatch(body.error());
    // Each Read asks only for what remains below the cap, so text never exceeds kMaxChecksumBytes.
    // A longer file is cut off without an error.
    while (text.size() < kMaxChecksumBytes) {
      auto chunk = (*body)->Read(kMaxChecksumBytes - text.size());
      if (!chunk) return mismatch(chunk.error());
      if (chunk->empty()) break;
      text += *chunk;
    }
  }
  auto want = ParseChecksumFile(text, names->installer);
  if (!want) return mismatch(want.error());
  // The comparison is in lower case, so a checksum file written in upper-case hex still matches
  // the HexSum result.
  if (base::ASCIILower(*want) != got)
    return base::Fail(ChecksumMismatchError{.asset = names->installer, .want = *want, .got = got}.ToError());
  // Reached only after a match: every mismatch returned above, and the destructor deleted the
  // file.
  file.Keep();
  return VerifiedInstaller{file.Path(), got};
}

}  // namespace

base::Result<std::string> FileSHA256(const std::string& path) {
  // O_NOFOLLOW makes a symbolic link at `path` fail to open instead of hashing its target.
  auto file = base::fs::File::Open(path, O_RDONLY | O_NOFOLLOW);
  if (!file) return base::Fail(base::fs::Errno(fmt::format("update: open {}", path), file.error()));
  base::SHA256Hasher hash;
  // Reads at explicit offsets until a read returns nothing.
  for (int64_t off = 0;;) {
    auto chunk = file->ReadAt(off, kCopyChunk);
    if (!chunk) return base::Fail(base::fs::Errno(fmt::format("update: read {}", path), chunk.error()));
    if (chunk->empty()) break;
    hash.Update(*chunk);
    off += int64_t(chunk->size());
  }
  return hash.HexSum();
}

// The arch is ignored for windows and darwin; linux needs amd64 or arm64. For example, ("linux",
// "arm64") gives "parlox-desktop-linux-arm64.tar.gz" and
// "parlox-desktop-linux-arm64.tar.gz.sha256".
std::optional<PlatformAssetNames> PlatformAssets(std::string_view os, std::string_view arch) {
  std::string installer;
  if (os == "windows") {
    installer = "parlox-desktop-amd64-installer.exe";
  } else if (os == "darwin") {
    installer = "parlox-desktop-arm64.dmg";
  } else if (os == "linux" && (arch == "amd64" || arch == "arm64")) {
    installer = fmt::format("parlox-desktop-linux-{}.tar.gz", arch);
  } else {
    return std::nullopt;
  }
  return PlatformAssetNames{installer, installer + ".sha256"};
}

std::optional<std::string> PlatformAsset(std::string_view os, std::string_view arch) {
  auto names = PlatformAssets(os, arch);
  if (!names) return std::nullopt;
  return names->installer;
}

std::string_view CurrentOS() { return "linux"; }

// On any other processor this gives "unknown", for which PlatformAssets returns nullopt.
std::string_view CurrentArch() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__x86_64__)
  return "amd64";
#else
  return "unknown";
#endif
}

std::string VerifiedInstaller::String() const {
  // Shows the base name and the first 12 hex digits followed by an ellipsis.
  return fmt::format("{} (sha256:{}\u2026)", base::fs::BaseName(path), sha256.substr(0, 12));
}

std::string ChecksumMismatchError::Message() const {
  // missing takes precedence, then cause; only when neither is set is this a digest mismatch.
  if (missing) return fmt::format("update: release {} has no checksum asset", base::Quote(asset));
  if (cause) return fmt::format("update: fetch checksum for {}: {}", base::Quote(asset), cause->Message());
  return fmt::format("update: checksum mismatch for {}: want {}, got {} \u2014 not executing this file",
                     base::Quote(asset), want, got);
}

// The error does not unwrap to its cause: its text carries it.
base::Error ChecksumMismatchError::ToError() const { return base::Error::Typed(*this, Message()); }

// Walks the text one line at a time. The first line whose second field, after one leading '*' is
// dropped, equals asset_name decides the result: a digest of the wrong length fails at once, and
// later lines are not searched. Lines with fewer than two fields are skipped. Because the loop
// runs while start <= size, a last line without a newline is still read. For example, "<64 hex>
// *parlox-desktop-linux-amd64.tar.gz" yields the digest in lower case.
base::Result<std::string> ParseChecksumFile(std::string_view text, std::string_view asset_name) {
  size_t start = 0;
  while (start <= text.size()) {
    const size_t nl = text.find('\n', start);
    const std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    const auto fields = base::Fields(line);
    if (fields.size() >= 2) {
      std::string_view name = fields[1];
      if (name.starts_with('*')) name.remove_prefix(1);
      if (name == asset_name) {
        if (fields[0].size() != kDigestHexLen)
          return base::Fail(base::Errorf("digest for {} is {} hex chars, want {}", base::Quote(asset_name),
                                         fields[0].size(), kDigestHexLen));
        return base::ASCIILower(fields[0]);
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return base::Fail(base::Errorf("no entry for {} in checksum file", base::Quote(asset_name)));
}

base::Result<VerifiedInstaller> DownloadAndVerifyFor(const base::Ctx& ctx, const ReleaseClient& client,
                                                     const Release& release, std::string_view os,
                                                     std::string_view arch) {
  auto r = DownloadAndVerifyOnce(ctx, client, release, os, arch);
  // Success, having no context, or a context still running returns the result unchanged.
  if (r || !ctx || !ctx->Done()) return r;
  const auto* mismatch = base::AsError<ChecksumMismatchError>(r.error());
  // With no cause, this is a missing checksum asset or a digest mismatch. That verdict stands even
  // after cancellation, while any other failure is reported as the cancellation.
  if (mismatch && !mismatch->cause) return r;
  return base::Fail(base::Wrap(*ctx->Err(), "update: download cancelled"));
}

base::Result<VerifiedInstaller> DownloadAndVerify(const base::Ctx& ctx, const ReleaseClient& client,
                                                  const Release& release) {
  return DownloadAndVerifyFor(ctx, client, release, CurrentOS(), CurrentArch());
}

std::string TempDir() { return base::fs::TempDir(); }

base::Status RemoveStaleInstallersIn(const std::string& dir, std::string_view keep,
                                     const std::function<int(const std::string&)>& remove) {
  auto entries = base::fs::ReadDir(dir);
  if (!entries) return base::Fail(base::fs::Errno("update: list temp dir", entries.error()));
  const std::string kept = keep.empty() ? std::string() : base::fs::CleanPath(keep);
  std::vector<std::string> failures;
  for (const auto& e : *entries) {
    const std::string_view name = e.name;
    // Besides the prefix and the suffix, the length check keeps the two from overlapping in one
    // name.
    if (!name.starts_with(kInstallerPrefix) || !name.ends_with(kInstallerSuffix) ||
        name.size() < kInstallerPrefix.size() + kInstallerSuffix.size())
      continue;
    const std::string path = dir + "/" + std::string(name);
    auto info = base::fs::Lstat(path);
    // Lstat does not follow links, so only regular files owned by the effective user qualify.
    // Entries that vanished since the listing are skipped.
    if (!info || info->type != base::fs::FileType::kRegular || info->owner != ::geteuid()) continue;
    // Compared as cleaned paths, so "a//b" and "a/b" name the same kept file.
    if (!kept.empty() && base::fs::CleanPath(path) == kept) continue;
    // ENOENT means the file is already gone, for instance removed by another run, and is not a
    // failure.
    if (const int err = remove(path); err != 0 && err != ENOENT)
      failures.push_back(base::fs::Errno("update: remove", path, err).Message());
  }
  if (failures.empty()) return base::Ok();
  std::string joined;
  // Joins the failures one per line.
  for (const auto& f : failures) joined += (joined.empty() ? "" : "\n") + f;
  return base::Fail(base::Error::New(std::move(joined)));
}

base::Status RemoveStaleInstallers(std::string_view keep) {
  // Turns fs::Remove's status into the errno value the sweep expects.
  return RemoveStaleInstallersIn(TempDir(), keep, [](const std::string& path) {
    auto removed = base::fs::Remove(path);
    return removed ? 0 : base::fs::ErrnoOf(removed.error());
  });
}

}  // namespace parlox::update

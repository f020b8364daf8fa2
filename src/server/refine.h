// Choosing the batch engine that re-transcribes a recording (refine and
// import share the rule).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "meeting/meeting.h"

namespace parlox::server {

// An engine choice that cannot be used now (a cloud engine without its key, a
// Whisper server that does not answer); answered 503 with the kind
// "summary_not_ready" and exactly this message.
struct EngineNotUsable {
  std::string message;
};
base::Error EngineNotUsableError(std::string message);

// The batch engine's name ("none", "whisper" or a cloud engine id) for the
// requested word: "" and "auto" take the meeting's own keyed cloud engine, a
// Whisper server that answers the probe, the settings' keyed cloud engine,
// the first keyed cloud engine of this build, else "none". A cloud id needs
// its key, "whisper" a server that answers; any other word is refused.
base::Result<std::string> SelectRefineEngine(
    const base::Ctx& ctx, const config::Config& cfg, const meeting::Meeting& m, std::string_view requested,
    const std::function<base::Status(const base::Ctx&, const std::string&)>& whisper_reachable);

// The extension of an upload's file name (after the last "." of its last path
// element, "/" or "\" separated), lower-cased; "" without one.
std::string UploadExtension(std::string_view filename);
// The upload's file name without its directories and its extension.
std::string UploadTitle(std::string_view filename);

}  // namespace parlox::server

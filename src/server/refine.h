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

struct CloudEngine;

// The engine word of a refine or import, read once from the request: "" or
// "auto", "none", "whisper" or the id of a cloud engine of the table.
struct RefineEngine {
  enum class Kind { kAuto, kNone, kWhisper, kCloud };
  Kind kind = Kind::kAuto;
  const CloudEngine* cloud = nullptr;  // the table's row for kCloud

  // The word's engine; any other word is refused with the text
  // `engine must be "auto", "none", "whisper" or a cloud engine`.
  static base::Result<RefineEngine> Parse(std::string_view word);
  // The name the batch engine is built by and the meeting records as
  // refined_with: "none", "whisper" or the cloud engine's id ("auto" for kAuto).
  std::string_view Name() const;
};

// The batch engine for the requested one, never kAuto: kAuto takes the
// meeting's own keyed cloud engine, a Whisper server that answers the probe,
// the settings' keyed cloud engine, the first keyed cloud engine of this
// build, else kNone. A cloud engine needs its key, Whisper a server that
// answers (EngineNotUsable otherwise).
base::Result<RefineEngine> SelectRefineEngine(
    const base::Ctx& ctx, const config::Config& cfg, const meeting::Meeting& m, const RefineEngine& requested,
    const std::function<base::Status(const base::Ctx&, const std::string&)>& whisper_reachable);

// The extension of an upload's file name (after the last "." of its last path
// element, "/" or "\" separated), lower-cased; "" without one.
std::string UploadExtension(std::string_view filename);
// The upload's file name without its directories and its extension.
std::string UploadTitle(std::string_view filename);

}  // namespace parlox::server

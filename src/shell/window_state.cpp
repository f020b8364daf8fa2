/*
 * Reads, decodes, encodes and saves the window placement file. LoadWindowState reads the file,
 * parses it as JSON and hands it to Decode, which checks the type of each member it knows. Any
 * mismatch makes Decode give nothing, and the load then falls back to the empty state, so a read
 * failure other than a missing file is the only error. EncodeWindowState writes the same keys
 * Decode reads, and SaveWindowState passes that text to WriteStateFile.
 */
#include "shell/window_state.h"

#include <limits>

#include "base/fs.h"
#include "base/json.h"
#include "shell/state_file.h"

namespace parlox::shell {
namespace {

// A coordinate: an integer within int's range (a null leaves it 0).
bool DecodeCoordinate(const base::JSON& rect, const char* key, int& out) {
  const base::JSON* v = base::JSONMember(rect, key);
  // An absent or null member leaves `out` as the caller set it and still counts as valid.
  if (v == nullptr || v->is_null()) return true;
  if (v->is_number_unsigned()) {
    const auto n = v->get<uint64_t>();
    // Unsigned values get their own branch so that large ones are compared without a signed cast.
    // For example, 3000000000 exceeds 2147483647 and rejects the rectangle.
    if (n > static_cast<uint64_t>(std::numeric_limits<int>::max())) return false;
    out = static_cast<int>(n);
    return true;
  }
  if (v->is_number_integer()) {
    const auto n = v->get<int64_t>();
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) return false;
    out = static_cast<int>(n);
    return true;
  }
  // Fractions, strings and any other type reject the rectangle.
  return false;
}

std::optional<WindowState> Decode(const base::JSON& doc) {
  WindowState state;
  if (doc.is_null()) return state;
  if (!doc.is_object()) return std::nullopt;
  const base::JSON* normal = base::JSONMember(doc, "normal");
  if (normal != nullptr && !normal->is_null()) {
    if (!normal->is_object()) return std::nullopt;
    winbounds::Rect r;
    // One bad coordinate discards the whole document, not only the rectangle, because Decode then
    // gives nothing.
    if (!DecodeCoordinate(*normal, "X", r.x) || !DecodeCoordinate(*normal, "Y", r.y) ||
        !DecodeCoordinate(*normal, "W", r.w) || !DecodeCoordinate(*normal, "H", r.h)) {
      return std::nullopt;
    }
    state.normal = r;
  }
  const base::JSON* maximized = base::JSONMember(doc, "maximized");
  if (maximized != nullptr && !maximized->is_null()) {
    if (!maximized->is_boolean()) return std::nullopt;
    state.maximized = maximized->get<bool>();
  }
  return state;
}

}  // namespace

base::Result<WindowState> LoadWindowState(const std::string& path) {
  auto read = base::fs::ReadFile(path);
  // A missing file is the first start: it gives the empty state, not an error.
  if (!read && base::fs::IsNotExist(read.error())) return WindowState{};
  const std::string text = PARLOX_TRY(std::move(read));
  auto doc = base::ParseJSON(text);
  // Text that is not JSON also gives the empty state rather than failing.
  if (!doc) return WindowState{};
  return Decode(*doc).value_or(WindowState{});
}

std::string EncodeWindowState(const WindowState& state) {
  base::JSON doc = base::JSON::object();
  if (state.normal) {
    doc["normal"] = {{"X", state.normal->x}, {"Y", state.normal->y}, {"W", state.normal->w}, {"H", state.normal->h}};
  }
  // "maximized" is always written, even when false, so a saved file decodes back to the same
  // state.
  doc["maximized"] = state.maximized;
  return base::DumpJSON(doc, 2);
}

base::Status SaveWindowState(const std::string& path, const WindowState& state) {
  return WriteStateFile(path, EncodeWindowState(state));
}

}  // namespace parlox::shell

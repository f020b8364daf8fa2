// Internal: the table of embedded files, written by the build (tools/embed.cpp).
#pragma once

#include <span>

#include "webui/webui.h"

namespace parlox::webui::detail {

// Sorted by path.
std::span<const Asset> EmbeddedAssets();

}  // namespace parlox::webui::detail

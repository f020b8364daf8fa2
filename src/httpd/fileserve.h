// File answers: bytes with a media type and range requests.
#pragma once

#include <string>
#include <string_view>

#include "httpd/http.h"

namespace parlox::httpd {

// Answers with `data`: Content-Type `media_type` unless the handler set one,
// Accept-Ranges, and a single byte range ("Range: bytes=a-b") as 206 or 416.
// Several ranges are answered with the whole content.
void ServeContent(ResponseWriter& w, Request& r, std::string_view data, std::string_view media_type);

// Minimal HTML escaping for names in a listing.
std::string HTMLEscape(std::string_view s);

}  // namespace parlox::httpd

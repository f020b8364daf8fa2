// File answers: bytes with a media type, range requests and the front-end tree.
#pragma once

#include <string_view>

#include "server/http.h"

namespace parlox::server {

// Answers with `data`: Content-Type `media_type` unless the handler set one,
// Accept-Ranges, and a single byte range ("Range: bytes=a-b") as 206 or 416.
// Several ranges are answered with the whole content.
void ServeContent(ResponseWriter& w, Request& r, std::string_view data, std::string_view media_type);

// The front-end file handler: serves the embedded front end. A path naming a
// file of the tree gives that file, one naming a directory gives its
// index.html (or a listing), and every other path gives index.html with
// status 200, so routes typed into the address bar open the page.
void WebUIHandler(ResponseWriter& w, Request& r);

// Minimal HTML escaping for names in a listing.
std::string HTMLEscape(std::string_view s);

}  // namespace parlox::server

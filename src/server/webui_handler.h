// The front-end file handler: serves the embedded front end. A path naming a
// file of the tree gives that file, one naming a directory gives its
// index.html (or a listing), and every other path gives index.html with
// status 200, so routes typed into the address bar open the page.
#pragma once

#include "httpd/http.h"

namespace parlox::server {

void WebUIHandler(httpd::ResponseWriter& w, httpd::Request& r);

}  // namespace parlox::server

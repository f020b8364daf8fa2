// The application the test server serves: the store and the settings under
// the application directory and the local API service over them.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "httpd/http.h"

namespace parlox::testserver {

struct App {
  httpd::Handler handler;
  std::shared_ptr<void> state;  // keeps the service and its collaborators alive
  void Close() { state.reset(); }
};

base::Result<std::unique_ptr<App>> OpenApp(const std::string& home);

}  // namespace parlox::testserver

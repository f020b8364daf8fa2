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

// With fake_cloud, the cloud account talks to a fake cloud service in this
// process (plain HTTP on loopback) and the breach check counts 3 for a
// password containing "breached", else 0; fake_cloud_url receives its address.
base::Result<std::unique_ptr<App>> OpenApp(const std::string& home, bool fake_cloud = false,
                                           std::string* fake_cloud_url = nullptr);

}  // namespace parlox::testserver

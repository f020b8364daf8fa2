// A service over a real meeting store in a temporary directory, with
// replaceable collaborators, called in process.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audio/wav.h"
#include "base/json.h"
#include "config/config.h"
#include "httpd/http.h"
#include "httpd/listener.h"
#include "meeting/store.h"
#include "server/server.h"
#include "support/temp_dir.h"
#include "tools/tools.h"

namespace parlox::testing {

struct Answer {
  int status = 0;
  httpd::Headers headers;
  std::string body;
  base::JSON json;  // discarded when the body is not JSON
};

// An address where nothing listens (a port bound and released at once).
inline std::string ClosedURL() {
  auto l = httpd::Listener::Bind({});
  std::string url = (*l)->URL();
  (*l)->Shutdown(std::chrono::milliseconds(0));
  return url;
}

// A request to a service, in process.
inline Answer Call(server::Server& srv, std::string method, std::string target, std::string body = "") {
  httpd::Response r = httpd::Call(srv.AsHandler(), std::move(method), std::move(target), std::move(body));
  Answer a;
  a.status = r.status;
  a.headers = r.headers;
  a.body = r.body;
  if (auto j = base::ParseJSON(r.body)) a.json = *j;
  return a;
}

// A tenth of a second of silence as a WAV, as this program records it.
inline std::string SilentWAV() {
  const auto bytes = audio::EncodeWAV(std::vector<uint8_t>(3200, 0));
  return std::string(bytes.begin(), bytes.end());
}

// An import through the service in process, as the page sends one: the
// fields, then the file.
inline httpd::Response ImportInProcess(server::Server& srv, const std::string& filename, const std::string& bytes,
                                       const std::vector<std::pair<std::string, std::string>>& fields = {}) {
  const std::string boundary = "sweep-boundary";
  std::string body;
  for (const auto& [name, value] : fields) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
          "\"\r\nContent-Type: audio/wav\r\n\r\n" + bytes + "\r\n--" + boundary + "--\r\n";
  httpd::Request req;
  req.method = "POST";
  req.target = "/api/meetings/import";
  req.headers.Set("Content-Type", "multipart/form-data; boundary=" + boundary);
  req.body = std::make_shared<httpd::StringBody>(std::move(body));
  return httpd::Call(srv.AsHandler(), std::move(req));
}

// A service over the meetings and the settings file of one directory.
struct Service {
  std::shared_ptr<meeting::Store> store;
  std::shared_ptr<server::Server> srv;
};

// Where a service in dir keeps its settings unless a test says otherwise.
inline std::string ConfigPathIn(const std::filesystem::path& dir) { return (dir / "config.yaml").string(); }

inline Service NewService(const std::filesystem::path& dir, const config::Config& cfg,
                          server::Server::Options opts = {}) {
  auto s = meeting::NewStore((dir / "meetings").string());
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  if (!s) return {};
  if (!opts.config_path) {
    opts.config_path = [path = ConfigPathIn(dir)]() -> base::Result<std::string> { return path; };
  }
  // The start-up clean-up of stale Soniox jobs, which a Soniox key starts,
  // would reach Soniox itself.
  if (!opts.factories.soniox_cleanup) opts.factories.soniox_cleanup = [](const base::Ctx&) {};
  return Service{*s, server::Server::New(tools::New(*s), cfg, "test", std::move(opts))};
}

class ServerFixture : public ::testing::Test {
 protected:
  test::TempDir dir_{"server"};
  std::shared_ptr<meeting::Store> store_;
  std::shared_ptr<server::Server> srv_;
  config::Config cfg_;

  // Builds the service; call after adjusting cfg or opts.
  void Build(server::Server::Options opts = {}) {
    Service s = NewService(dir_.Path(), cfg_, std::move(opts));
    ASSERT_TRUE(s.srv);
    store_ = s.store;
    srv_ = s.srv;
  }

  // Where the service keeps its settings unless a test says otherwise.
  std::string ConfigPath() const { return ConfigPathIn(dir_.Path()); }

  void TearDown() override {
    if (srv_) srv_->Shutdown();
  }

  Answer Do(std::string method, std::string target, std::string body = "") {
    return Call(*srv_, std::move(method), std::move(target), std::move(body));
  }

  // A meeting created through the API without capture.
  std::string NewMeeting(const std::string& title = "Weekly sync") {
    auto a = Do("POST", "/api/meetings", base::DumpJSON(base::JSON{{"title", title}}));
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json.value("id", "");
  }

  void AppendLine(const std::string& id, const std::string& text, const std::string& source = "mic",
                  const std::string& speaker = "") {
    meeting::Utterance u;
    u.text = text;
    u.source = source;
    u.speaker = speaker;
    auto r = store_->Append(id, u);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
};

}  // namespace parlox::testing

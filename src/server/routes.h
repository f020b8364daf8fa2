// How the service's areas (library, live, export, settings and providers,
// summary, refine and import, cloud, MCP) answer: each is a small class that
// registers its routes, every handler a function from the request to its
// answer or an error, and one adapter writes either.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "httpd/answer.h"
#include "httpd/http.h"
#include "httpd/json_io.h"
#include "httpd/router.h"

namespace parlox::server {

class Server;

using Route = std::function<base::Result<httpd::Answer>(httpd::Request&)>;

// The answer of an error: the refusal it carries; "meeting not found" (also
// wrapped) 404 with code "meeting_not_found"; anything else 500 with its text.
httpd::Answer ErrorAnswer(const base::Error& err);
// Writes the answer, or the answer of its error.
void Respond(httpd::ResponseWriter& w, const base::Result<httpd::Answer>& a);

// The request's JSON object (httpd::ReadJSONObject); a value that does not
// end within the limit is BodyTooLarge, anything else 400 "bad json".
base::Result<base::JSON> JSONBody(httpd::Request& r, size_t limit = httpd::kMaxJSONBody);
// 413 with code "body_too_large", the limit named in the text and given as
// "limit_bytes"; the rest of the body is dropped by the listener.
base::Error BodyTooLarge(size_t limit);
// 400 "bad json" when a member of the body had the wrong type.
base::Status FieldsOk(const httpd::BodyFields& f);

// Any error as 500 with its text, also "meeting not found" (a failure of the
// service itself: a settings save, a key derivation, a file of its own).
base::Error InternalError(const base::Error& err);
// A settings save's failure: 409 with code "config_being_written" and its
// text while another program is writing the settings file (changing the
// setting again once it is done goes through), else as InternalError.
base::Error SettingsSaveError(const base::Error& err);
// Any error as 400 with its text (a value the request gave is refused).
base::Error BadRequest(const base::Error& err);

// "meeting not found" as it is; any other error 400 with its text.
base::Error InputError(const base::Error& err);

// 200 {"status": "ok"}
httpd::Answer OkStatus();

// The routes of one area, added to the service's router through the adapter.
class Routes {
 public:
  explicit Routes(httpd::Router& mux) : mux_(mux) {}
  void Add(std::string_view pattern, Route route);
  // A route answered by a member function of the area.
  template <class Area>
  void Add(std::string_view pattern, Area* area, base::Result<httpd::Answer> (Area::*fn)(httpd::Request&)) {
    Add(pattern, [area, fn](httpd::Request& r) { return (area->*fn)(r); });
  }

 private:
  httpd::Router& mux_;
};

// One area of the API: registers its routes when the service is set up.
class Area {
 public:
  virtual ~Area() = default;
  virtual void Register(Routes& routes) = 0;
};

std::unique_ptr<Area> NewLibraryArea(Server& srv);
std::unique_ptr<Area> NewLiveArea(Server& srv, std::function<void(std::string_view id)> after_end_recorded);
std::unique_ptr<Area> NewExportArea(Server& srv);
std::unique_ptr<Area> NewSettingsArea(Server& srv);
class AnalysisRuns;
// The summary and refine areas share the record of the analyses running.
std::unique_ptr<Area> NewSummaryArea(Server& srv, std::shared_ptr<AnalysisRuns> runs);
std::unique_ptr<Area> NewMCPArea(Server& srv);
// The translation bounds are a line's and the whole transcript's (zero: the defaults).
std::unique_ptr<Area> NewRefineArea(Server& srv, std::shared_ptr<AnalysisRuns> runs,
                                    std::function<base::Status(std::string_view step)> before_import_step,
                                    std::chrono::nanoseconds translate_line, std::chrono::nanoseconds translate_whole);

}  // namespace parlox::server

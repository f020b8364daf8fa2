/*
 * Turns a route's result into an HTTP answer, and gives the errors handlers return their status
 * codes. A route yields an answer or an error. Respond writes the answer, or the error's answer
 * via ErrorAnswer, which maps each error to a refusal. The helpers below pick the status (400,
 * 409, 413, 500) that ErrorAnswer later writes.
 */
#include "server/routes.h"

#include "base/fs.h"
#include "meeting/meeting.h"

namespace parlox::server {

httpd::Answer ErrorAnswer(const base::Error& err) {
  if (const httpd::Refusal* r = httpd::RefusalOf(err)) return httpd::Answer::Of(*r);
  if (base::IsError(err, meeting::kErrNotFound)) {
    // The refusal built here returns through the first branch on the recursive call, so both calls
    // end there.
    return ErrorAnswer(httpd::Refuse(404, err.Message(), "meeting_not_found"));
  }
  return ErrorAnswer(httpd::Refuse(500, err.Message()));
}

void Respond(httpd::ResponseWriter& w, const base::Result<httpd::Answer>& a) {
  if (a) return a->WriteTo(w);
  ErrorAnswer(a.error()).WriteTo(w);
}

namespace {

// "1 MiB", "256 KiB", or the bytes.
std::string LimitText(size_t bytes) {
  // Only exact multiples are abbreviated: 2097152 gives "2 MiB", 2048 "2 KiB", 1536 (not a whole
  // KiB) "1536 bytes".
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

}  // namespace

base::Error BodyTooLarge(size_t limit) {
  return httpd::Refuse(httpd::Refusal{413,
                                      fmt::format("The request body is larger than the {} limit.", LimitText(limit)),
                                      "body_too_large", base::JSON{{"limit_bytes", limit}}});
}

base::Result<base::JSON> JSONBody(httpd::Request& r, size_t limit) {
  return httpd::MapError(httpd::ReadJSONObject(r, limit), [&](const base::Error& err) {
    // Only an oversized body keeps its own answer; every other read failure collapses to the same
    // 400.
    if (base::IsError(err, httpd::kErrBodyTooLarge)) return BodyTooLarge(limit);
    return httpd::Refuse(400, "bad json");
  });
}

base::Status FieldsOk(const httpd::BodyFields& f) {
  if (!f.Ok()) return base::Fail(httpd::Refuse(400, "bad json"));
  return base::Ok();
}

base::Error InternalError(const base::Error& err) { return httpd::Refuse(500, err.Message()); }

base::Error SettingsSaveError(const base::Error& err) {
  if (base::IsError(err, base::fs::kErrBeingWritten)) return httpd::Refuse(409, err.Message(), "config_being_written");
  return InternalError(err);
}

base::Error BadRequest(const base::Error& err) { return httpd::Refuse(400, err.Message()); }

base::Error InputError(const base::Error& err) {
  // Passed through untouched so ErrorAnswer still turns it into 404 "meeting_not_found".
  if (base::IsError(err, meeting::kErrNotFound)) return err;
  return BadRequest(err);
}

httpd::Answer OkStatus() { return httpd::Answer::JSON(200, base::JSON{{"status", "ok"}}); }

void Routes::Add(std::string_view pattern, Route route) {
  mux_.Handle(pattern,
              [route = std::move(route)](httpd::ResponseWriter& w, httpd::Request& r) { Respond(w, route(r)); });
}

}  // namespace parlox::server

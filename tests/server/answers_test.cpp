// The service's answers to a broad run of requests — success and refusal of
// every area, status, header fields and body — kept as one golden record, so
// a change of how handlers are written that changes any byte of an answer
// shows as a diff.
#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>

#include "audio/wav.h"
#include "base/fs.h"
#include "base/json.h"
#include "server_fixture.h"
#include "support/build_paths.h"
#include "support/golden.h"

namespace parlox::server {
namespace {

using testing::ClosedURL;
using testing::ServerFixture;

// The golden record sits in the build's server testdata directory, and the single test compares
// the whole accumulated record against it at its end.
const std::string kGolden = base::fs::JoinPath(test::build::kServerTestdata, "answers.txt");

// Builds a server whose outward URLs all point at ClosedURL and whose device, system-audio,
// whisper and provider checks are fixed stubs. Answers therefore depend only on the request
// sequence, and each Ask appends one scrubbed entry to record_.
class Answers : public ServerFixture {
 protected:
  // Entries are appended in the order requests are made, so reordering requests changes the golden
  // as surely as changing an answer.
  std::string record_;
  // Applied in insertion order by Scrub, before any regex, so a registered id becomes its own
  // placeholder rather than the generic <id>.
  std::vector<std::pair<std::string, std::string>> names_;  // text → placeholder

  // cfg_ and the factories must be filled before Build, which constructs the server from them. The
  // URL names are registered afterwards from the same cfg_ values, so any error text naming a
  // closed URL records as <closed-url>.
  void SetUp() override {
    cfg_ = config::Defaults();
    cfg_.translate.host = ClosedURL();
    cfg_.whisper_url = ClosedURL();
    cfg_.cloud.api_base_url = ClosedURL();
    cfg_.profile.name = "Ana";
    Server::Options opts;
    opts.apply_mcp = false;
    // One fixed device, so the devices answer does not depend on the machine's microphones.
    opts.factories.devices = [](const base::Ctx&) -> base::Result<base::JSON> {
      return base::JSON::array({base::JSON{{"ID", "mic-1"}, {"Name", "Desk mic"}, {"IsDefault", true}}});
    };
    // Always reports system audio as unsupported, with a fixed reason the sources answer can show.
    opts.factories.system_supported = [](const base::Ctx&) {
      return std::make_pair(false, std::string("no monitor source"));
    };
    // Whisper is always unreachable, so answers that probe it show the refusal path.
    opts.factories.whisper_reachable = [](const base::Ctx&, const std::string&) -> base::Status {
      return base::Fail(base::Error::New("connection refused"));
    };
    // Only the key "good" verifies. Every other key, including one the handler reads as absent,
    // gets the same 401 text.
    opts.factories.verify_provider = [](const base::Ctx&, std::string_view, const std::string& key,
                                        const std::function<std::shared_ptr<const config::Config>()>&) -> base::Status {
      if (key == "good") return base::Ok();
      return base::Fail(base::Error::New("401 Unauthorized"));
    };
    Build(std::move(opts));
    names_.emplace_back(cfg_.translate.host, "<closed-url>");
    names_.emplace_back(cfg_.whisper_url, "<closed-url>");
    names_.emplace_back(cfg_.cloud.api_base_url, "<closed-url>");
    // Registered only when the running program's path is known; otherwise it stays as is in
    // answers.
    if (auto exe = base::fs::RunningProgramPath()) names_.emplace_back(*exe, "<exe>");
  }

  // Replaces a text that changes from run to run (an id) by a fixed name.
  void Name(const std::string& text, const std::string& placeholder) { names_.emplace_back(text, placeholder); }

  // Literal names are replaced first, then patterns. The pattern order matters: the longer
  // day-and-time forms run before the bare day and clock forms, and full timestamps run before
  // bare dates. This way each span becomes one placeholder instead of a placeholder plus leftover
  // digits.
  std::string Scrub(std::string s) const {
    for (const auto& [text, placeholder] : names_) {
      // An empty text would match at every position, and the loop would insert placeholders
      // without end.
      if (text.empty()) continue;
      // The search resumes just past the inserted placeholder. With text "abc" and placeholder
      // "<id1>", "xabcy" becomes "x<id1>y" and the next search starts at 1+5=6, so a placeholder
      // containing its own text is never rescanned.
      for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + placeholder.size())) {
        s.replace(at, text.size(), placeholder);
      }
    }
    // A timestamp with a date, a 'T' or space, hours and minutes, and optional seconds, fraction
    // and zone offset.
    static const std::regex kTime(R"(\d{4}-\d\d-\d\d[T ]\d\d:\d\d(:\d\d(\.\d+)?)?(Z|[+-]\d\d:?\d\d)?)");
    static const std::regex kDate(R"(\d{4}-\d\d-\d\d)");
    static const std::regex kHHMM(R"(\b\d\d:\d\d\b)");
    // Catches 16-hex-digit words not registered with Name, such as ids in answers recorded before
    // their Name call.
    static const std::regex kID(R"(\b[0-9a-f]{16}\b)");
    static const std::regex kPort(R"(port \d+)");
    // curl says how long a refused connection took, which a loaded machine stretches.
    static const std::regex kElapsed(R"(after \d+ ms)");
    s = std::regex_replace(s, kID, "<id>");
    s = std::regex_replace(s, kPort, "port <n>");
    s = std::regex_replace(s, kElapsed, "after <n> ms");
    // Abbreviated month name, day, comma, year and a 12-hour clock with AM or PM.
    static const std::regex kDayAndTime(R"([A-Z][a-z]{2} \d{1,2}, \d{4} \d{1,2}:\d\d (AM|PM))");
    static const std::regex kDay(R"(\b\d{1,2}/\d{1,2}/\d{4}\b)");
    // Run before kHHMM, which would otherwise take the two-digit hour and minutes out of the
    // middle of this span.
    s = std::regex_replace(s, kDayAndTime, "<day and time>");
    s = std::regex_replace(s, kDay, "<day>");
    // Before kDate, so a full timestamp becomes one <time> rather than <date> followed by a clock.
    s = std::regex_replace(s, kTime, "<time>");
    s = std::regex_replace(s, kDate, "<date>");
    // Last, to catch clock times that stand alone once the longer forms are gone.
    return std::regex_replace(s, kHHMM, "<hh:mm>");
  }

  // Sends the request and appends its answer to the record.
  testing::Answer Ask(const std::string& method, const std::string& target, const std::string& body = "",
                      httpd::Headers headers = {}) {
    // Calls the handler in-process, so no socket or port is involved in the answer itself.
    httpd::Response r = httpd::Call(srv_->AsHandler(), method, target, body, std::move(headers));
    // Each entry opens with method and target. Scrub later rewrites ids inside the target too.
    std::string entry = fmt::format("=== {} {}\n", method, target);
    // Empty bodies and bodies of 300 bytes or more are not echoed; only the answer to them is
    // recorded.
    if (!body.empty() && body.size() < 300) {
      // Bytes that are not printable text (a recording's header) as \xNN.
      std::string shown;
      for (const char c : body) {
        const auto b = static_cast<unsigned char>(c);
        // Control bytes other than LF and CR, and every byte from 0x7F up (including each byte of
        // a multibyte UTF-8 character), are shown as hex. A zero byte becomes "\x00".
        if ((b < 0x20 && c != '\n' && c != '\r') || b >= 0x7F) {
          shown += fmt::format("\\x{:02X}", b);
        } else {
          shown.push_back(c);
        }
      }
      entry += fmt::format(">>> {}\n", shown);
    }
    // The flush count is recorded alongside the status, so a change in how a handler flushes shows
    // as a diff.
    entry += fmt::format("{} (flushes {})\n", r.status, r.flushes);
    for (const auto& [k, v] : r.headers.All()) {
      // A length that matches the body is recorded as such (times in the body vary in length).
      const bool matches = k == "Content-Length" && v == std::to_string(r.body.size());
      entry += fmt::format("{}: {}\n", k, matches ? "<body size>" : v);
    }
    // The page itself changes with the front end: only that it was answered is kept.
    if (r.headers.Get("Content-Type").starts_with("text/html")) {
      entry += "\n<the front end's index.html>\n";
    } else {
      entry += "\n" + r.body;
      // Marks a body without a final line feed, so it cannot run into the next entry's "===" line
      // and a dropped newline shows as a diff.
      if (!r.body.ends_with('\n')) entry += "\\ no final line feed\n";
    }
    // Runs over the whole entry, headers and body alike. Resuming at the same index is enough
    // because the replacement "\r" text holds no carriage return.
    for (size_t at = entry.find('\r'); at != std::string::npos; at = entry.find('\r', at)) entry.replace(at, 1, "\\r");
    // Scrubbing once per entry keeps the record stable even when a later Name would match earlier
    // text, since earlier entries are already fixed.
    record_ += Scrub(entry);
    testing::Answer a;
    a.status = r.status;
    a.body = r.body;
    // json is filled only when the body parses as JSON; otherwise it stays default, and
    // value("id", ...) falls back to its default.
    if (auto j = base::ParseJSON(r.body)) a.json = *j;
    return a;
  }
};

// A multipart import body; its file, when named, holds `contents` (by
// default a WAV header with no samples).
std::string Multipart(const std::vector<std::pair<std::string, std::string>>& fields, const std::string& filename,
                      std::string contents = audio::Header(0)) {
  // The boundary "b0undary" must match the one the tests put in the Content-Type header. Each
  // field becomes one part in the given order.
  std::string b;
  for (const auto& [name, value] : fields) {
    b += "--b0undary\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }
  // With an empty filename no file part is written, which the import refusals use to send a form
  // with no file.
  if (!filename.empty()) {
    b += "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
         "\"\r\nContent-Type: audio/wav\r\n\r\n" + contents + "\r\n";
  }
  // The closing delimiter ends every body, including one with no parts at all.
  return b + "--b0undary--\r\n";
}

// Requests run in one sequence because later ones depend on earlier state: the created meeting,
// utterances appended straight to the store, the meeting's end, the written recording and each
// config change.
TEST_F(Answers, EveryAreaKeepsItsAnswers) {
  Ask("GET", "/healthz");
  Ask("GET", "/api/meetings");
  Ask("GET", "/api/meetings?q=nothing");

  // Library.
  auto started = Ask("POST", "/api/meetings", R"({"title":"Weekly sync","tags":["ops"],"project":"Apollo"})");
  // Every later meeting request uses this id, so the test stops here if creation gave none.
  const std::string id = started.json.value("id", "");
  ASSERT_FALSE(id.empty()) << started.body;
  // Registered after the creation answer was already recorded, so that answer's id is not replaced
  // by this name.
  Name(id, "<id1>");
  Ask("POST", "/api/meetings", R"({"title":""})");
  Ask("POST", "/api/meetings", R"({"title":"x","two_way":true})");
  Ask("POST", "/api/meetings", R"({"title":"x","source":"radio"})");
  Ask("POST", "/api/meetings", R"({"title":"x","project":"a/b"})");
  Ask("POST", "/api/meetings", "{nope");
  meeting::Utterance u;
  u.text = "Ana will send the notes by Friday.";
  u.source = "mic";
  u.speaker = "S1";
  // Appended through the store rather than over HTTP, so the transcript, search and speaker
  // answers have text to show.
  ASSERT_TRUE(store_->Append(id, u).has_value());
  u.text = "Thanks.";
  u.speaker = "S2";
  ASSERT_TRUE(store_->Append(id, u).has_value());

  Ask("GET", "/api/meetings/" + id);
  Ask("GET", "/api/meetings/no-such-meeting");
  Ask("GET", "/api/meetings");
  Ask("GET", "/api/meetings");
  Ask("GET", "/api/meetings?q=notes");
  Ask("PATCH", "/api/meetings/" + id, R"({"title":"Weekly sync 2","speakers":{"S1":"Ana"}})");
  Ask("PATCH", "/api/meetings/" + id, R"({"guests":[{"name":"Bo","email":"bo@example.com"}],"me":"S1"})");
  Ask("PATCH", "/api/meetings/" + id, R"({})");
  Ask("PATCH", "/api/meetings/" + id, R"({"title":""})");
  Ask("PATCH", "/api/meetings/" + id, R"({"tags":"ops"})");
  Ask("PATCH", "/api/meetings/" + id, R"({"me":"S9"})");
  Ask("PATCH", "/api/meetings/no-such-meeting", R"({"title":"x"})");
  Ask("POST", "/api/meetings/" + id + "/notes", R"({"note":"Bring the budget."})");
  Ask("POST", "/api/meetings/" + id + "/notes", R"({"note":""})");
  Ask("POST", "/api/meetings/no-such-meeting/notes", R"({"note":"x"})");
  Ask("GET", "/api/meetings/" + id + "/speakers");
  Ask("GET", "/api/meetings/" + id + "/speakers?source=live");
  Ask("GET", "/api/meetings/" + id + "/speakers?source=v2");
  Ask("GET", "/api/meetings/no-such-meeting/speakers");
  Ask("POST", "/api/guests/parse", R"({"text":"Bo <bo@example.com>, cy@example.com"})");
  Ask("POST", "/api/guests/parse", R"({"text":1})");
  Ask("PATCH", "/api/meetings/" + id + "/action-items/0", R"({"status":"done"})");
  Ask("PATCH", "/api/meetings/" + id + "/action-items/x", R"({"status":"done"})");
  Ask("PATCH", "/api/meetings/" + id + "/action-items/0", R"({"status":""})");
  Ask("GET", "/api/action-items");
  Ask("GET", "/api/projects");
  Ask("POST", "/api/projects/rename", R"({"from":"Apollo","to":"Gemini"})");
  Ask("POST", "/api/projects/rename", R"({"from":"Gemini","to":""})");
  Ask("POST", "/api/projects/rename", R"({"from":1})");

  // Live.
  Ask("GET", "/api/devices");
  Ask("GET", "/api/audio/sources");
  Ask("POST", "/api/meetings/" + id + "/source", R"({"source":"mic"})");
  Ask("GET", "/api/meetings/" + id + "/levels");
  Ask("GET", "/api/meetings/" + id + "/transcript");
  Ask("GET", "/api/meetings/" + id + "/transcript?cursor=1");
  Ask("GET", "/api/meetings/" + id + "/transcript?source=v2");
  Ask("GET", "/api/meetings/" + id + "/transcript?source=best");
  Ask("GET", "/api/meetings/" + id + "/transcript?source=radio");
  Ask("GET", "/api/meetings/no-such-meeting/transcript");
  Ask("DELETE", "/api/meetings/" + id);

  // Summary and export before the meeting ends.
  Ask("GET", "/api/meetings/" + id + "/analysis");
  Ask("POST", "/api/meetings/" + id + "/flows");
  Ask("GET", "/api/meetings/no-such-meeting/analysis");
  Ask("POST", "/api/meetings/" + id + "/refine", R"({"engine":"none"})");
  Ask("GET", "/api/meetings/" + id + "/export?format=txt");
  Ask("GET", "/api/meetings/" + id + "/export?format=md&lang=vi");
  Ask("GET", "/api/meetings/" + id + "/export?format=pdf");
  Ask("GET", "/api/meetings/no-such-meeting/export?format=txt");

  Ask("POST", "/api/meetings/" + id + "/end");
  Ask("POST", "/api/meetings/no-such-meeting/end");

  // Refine, with a recording in place.
  {
    // Writes 3200 zero bytes as audio.wav in the meeting's directory, so the refine requests that
    // follow find a recording.
    auto wav = audio::NewWriter(base::fs::JoinPath(store_->Dir(id), "audio.wav"));
    ASSERT_TRUE(wav.has_value());
    const std::vector<uint8_t> silence(3200);
    ASSERT_TRUE((*wav)->Write(silence).has_value());
    ASSERT_TRUE((*wav)->Close().has_value());
  }
  Ask("POST", "/api/meetings/" + id + "/refine", R"({"engine":"radio"})");
  Ask("POST", "/api/meetings/" + id + "/refine", R"({"summarize":"never"})");
  Ask("POST", "/api/meetings/" + id + "/refine", R"({"engine":"none"})");
  Ask("POST", "/api/meetings/" + id + "/refine", R"({"engine":"none","summarize":"if_ready"})");
  Ask("POST", "/api/meetings/" + id + "/refine", R"({"engine":"deepgram","summarize":"if_ready"})");
  Ask("POST", "/api/meetings/no-such-meeting/refine", R"({})");

  // Import refusals.
  httpd::Headers mp;
  mp.Set("Content-Type", "multipart/form-data; boundary=b0undary");
  // No multipart Content-Type header is sent with this body.
  Ask("POST", "/api/meetings/import", "plain");
  Ask("POST", "/api/meetings/import", Multipart({{"title", "x"}}, ""), mp);
  Ask("POST", "/api/meetings/import", Multipart({}, "talk.exe"), mp);
  Ask("POST", "/api/meetings/import", Multipart({{"engine", "whisper"}}, "talk.mp3"), mp);
  Ask("POST", "/api/meetings/import", Multipart({{"engine", "deepgram"}}, "talk.wav"), mp);
  Ask("POST", "/api/meetings/import", Multipart({{"engine", "radio"}}, "talk.wav"), mp);
  Ask("POST", "/api/meetings/import", Multipart({{"engine", "whisper"}}, "talk.wav"), mp);
  Ask("POST", "/api/meetings/import", Multipart({{"two_way", "true"}}, "talk.wav"), mp);
  Ask("POST", "/api/meetings/import", Multipart({{"project", "a/b"}}, "talk.wav"), mp);
  {
    // Drops the 14-byte closing delimiter, appends a second file part and closes again, giving one
    // body with two files.
    std::string two = Multipart({}, "a.wav");
    two.resize(two.size() - std::string("--b0undary--\r\n").size());
    two +=
        "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.wav\"\r\n\r\nRIFF\r\n--b0undary--\r\n";
    Ask("POST", "/api/meetings/import", two, mp);
  }
  // The file holds only this short text instead of the default header.
  Ask("POST", "/api/meetings/import", Multipart({{"engine", "none"}}, "talk.wav", "RIFF....WAVE"), mp);
  auto imported =
      Ask("POST", "/api/meetings/import", Multipart({{"engine", "none"}, {"title", "Upload"}}, "talk.wav"), mp);
  Name(imported.json.value("id", "<none>"), "<id2>");

  // Settings and providers.
  Ask("GET", "/api/config");
  Ask("PUT", "/api/config", R"({"engine":"radio"})");
  Ask("PUT", "/api/config", R"({"setup":"x"})");
  Ask("PUT", "/api/config", R"({"summary":{"provider":"x"}})");
  Ask("PUT", "/api/config", R"({"translate":{"provider":"x"}})");
  Ask("PUT", "/api/config", R"({"llm":{"preset":"x"}})");
  Ask("PUT", "/api/config", R"({"llm":{"preset":"custom","base_url":"ftp://x"}})");
  Ask("PUT", "/api/config", R"({"ui_language":"fr"})");
  Ask("PUT", "/api/config", R"({"profile":{"emails":["not an address"]}})");
  Ask("PUT", "/api/config", R"({"profile":7})");
  Ask("PUT", "/api/config", R"({"lang":"vi","profile":{"name":"  Ana   B ","aliases":["AB","ab"]}})");
  Ask("GET", "/api/translate/status");
  Ask("PUT", "/api/config", R"({"translate":{"provider":"google"}})");
  Ask("GET", "/api/translate/status");
  Ask("PUT", "/api/config", R"({"translate":{"provider":"none"}})");
  Ask("GET", "/api/translate/status");
  Ask("PUT", "/api/config", R"({"translate":{"provider":"llm"}})");
  Ask("GET", "/api/translate/status");
  Ask("POST", "/api/translate/test", R"({"text":"hello","target_lang":"vi"})");
  Ask("POST", "/api/translate/test", R"({"text":"hello"})");
  Ask("POST", "/api/translate/test", R"({"text":"hello","target_lang":"vi","target":"summary"})");
  Ask("PUT", "/api/config", R"({"translate":{"provider":"ollama"}})");
  Ask("POST", "/api/translate/test", R"({"text":"hello","target_lang":"vi"})");
  Ask("POST", "/api/translate/pull", R"({"target":"x"})");
  Ask("POST", "/api/translate/pull", R"({"target":"live"})");
  Ask("GET", "/api/stt/status");
  Ask("POST", "/api/providers/deepgram/verify", R"({"api_key":"good"})");
  Ask("POST", "/api/providers/deepgram/verify", R"({"api_key":"bad"})");
  Ask("POST", "/api/providers/deepgram/verify");
  Ask("POST", "/api/providers/soniox/verify", R"({"api_key":"good"})");
  Ask("POST", "/api/providers/llm/verify", R"({"api_key":"good"})");
  Ask("POST", "/api/providers/google/verify", R"({"api_key":1})");

  // Summary flows need a provider other than the cloud's.
  Ask("PUT", "/api/config", R"({"summary":{"provider":"parlox-cloud"}})");
  Ask("POST", "/api/meetings/" + id + "/flows");
  Ask("POST", "/api/meetings/" + id + "/refine", R"({"engine":"none"})");

  // MCP settings (the token and the program's path change from run to run).
  auto mcp = Ask("GET", "/api/mcp");
  Ask("PUT", "/api/mcp", R"({"port":80})");
  Ask("PUT", "/api/mcp", R"({"port":"x"})");

  // Cloud account without a session.
  Ask("GET", "/api/cloud/status");
  Ask("POST", "/api/cloud/sync");
  Ask("GET", "/api/cloud/sessions");
  Ask("POST", "/api/cloud/sessions/revoke-others");
  Ask("DELETE", "/api/cloud/sessions/s1");
  Ask("POST", "/api/cloud/totp/setup");
  Ask("POST", "/api/cloud/totp/enable", R"({"code":""})");
  Ask("POST", "/api/cloud/totp/disable", R"({"code":"123 456"})");
  Ask("POST", "/api/cloud/signup", R"({"email":"a@example.com"})");
  Ask("POST", "/api/cloud/signup", R"({"email":1})");
  Ask("POST", "/api/cloud/login", R"({"email":"a@example.com"})");
  Ask("POST", "/api/cloud/recover", R"({"email":"a@example.com"})");
  Ask("POST", "/api/cloud/change-password", R"({"current_password":"a"})");
  Ask("POST", "/api/cloud/change-password", R"({"current_password":"a","new_password":"b"})");
  Ask("PUT", "/api/cloud/server", R"({"api_base_url":"ftp://x"})");
  Ask("PUT", "/api/cloud/server", R"({"api_base_url":"http://example.com"})");
  Ask("PUT", "/api/cloud/server", R"({"api_base_url":"https://cloud.example.com/"})");
  Ask("GET", "/api/cloud/status");
  Ask("POST", "/api/cloud/logout");

  // Paths.
  Ask("GET", "/api/meetings/%zz");
  Ask("GET", "/api/meetings/./x");
  Ask("GET", "/api/a//b");
  Ask("PUT", "/api/devices");

  // End and delete.
  Ask("DELETE", "/api/meetings/" + id);
  Ask("DELETE", "/api/meetings/" + id);

  // Compares the full record against the golden file; a difference fails the test without stopping
  // it.
  EXPECT_TRUE(test::MatchesGolden(kGolden, record_));
}

}  // namespace
}  // namespace parlox::server

/*
 * Runs a recording through the Soniox asynchronous REST API. The file is uploaded, a transcription
 * job is created on it, and the job is polled under a JobPoll with growing pauses. Its tokens are
 * then fetched and grouped into transcript lines. Every request passes through Exchange, which
 * adds the base URL and bearer key and names transport failures, and most through Answer, which
 * turns status codes and bodies into errors or a JSON object. TranscribeFile's guard deletes
 * whichever of job and upload exist on every way out. CleanupStale pages through the job and file
 * listings and deletes only items that carry this program's reference prefix and are older than
 * one hour.
 */
#include "stt/soniox_async.h"

#include <map>
#include <set>

#include "base/fs.h"
#include "base/json.h"
#include "base/unicode.h"

namespace parlox::stt {

namespace {
// Largest answer body read from any request: 256 << 20 bytes, that is 256 MiB.
constexpr size_t kMaxAnswer = 256u << 20;
// Each deletion gets this limit on a context of its own, so one DELETE that hangs cannot hold up
// the return.
constexpr auto kDeleteLimit = std::chrono::seconds(15);
// Age past which CleanupStale deletes a prefixed job or upload, compared against the item's
// created_at.
constexpr auto kStaleAge = std::chrono::hours(1);
// Begins the client reference id of every job and file this program makes.
constexpr std::string_view kReferencePrefix = "parlox-";
}  // namespace

base::Status SleepContext(const base::Ctx& ctx, Duration d) {
  // A null ctx falls back to the background context, so the wait then runs its full length; when
  // Sleep stops early, the context's error is returned, or kErrCanceled if it reports none.
  const base::Ctx c = ctx ? ctx : base::Background();
  if (c->Sleep(d)) return base::Ok();
  return base::Fail(c->Err().value_or(base::kErrCanceled));
}

std::shared_ptr<SonioxAsyncEngine> NewSonioxAsyncEngine(std::string api_key, std::string base_url,
                                                        std::vector<SonioxAsyncOption> adjust) {
  auto e = std::make_shared<SonioxAsyncEngine>();
  e->base_url = std::move(base_url);
  e->api_key = std::move(api_key);
  // Options run after the key and URL are set, so they may override either; an empty URL, given or
  // left by an option, becomes the default only afterwards.
  for (auto& fn : adjust) fn(*e);
  if (e->base_url.empty()) e->base_url = kSonioxAsyncDefaultBase;
  return e;
}

namespace {

constexpr std::string_view kService = "Soniox";

// A Soniox answer: the fixed error of a refused key, "soniox: unexpected
// status" outside 2xx, a web page in its place named, else the body as a
// JSON object when `decode` is set.
base::Result<base::JSON> Answer(const base::http::Response& resp, bool decode) {
  // 401 is checked before the 2xx range, so a refused key gives the fixed, actionable error
  // instead of the generic status text.
  if (resp.status == 401) return base::Fail(kErrSonioxKeyRejected);
  if (resp.status < 200 || resp.status > 299)
    return base::Fail(base::Errorf("soniox: unexpected status {}", resp.status));
  // A web page in place of the answer is reported as such before any decode is tried.
  PARLOX_TRY_WRAP(base::http::NotAPage(resp, kService), "soniox");
  // Deletions pass decode=false: only the status is judged, and an empty JSON value is returned.
  if (!decode) return base::JSON();
  auto j = PARLOX_TRY_WRAP(base::ParseJSON(resp.body), "soniox: decode response");
  // Arrays and scalars are refused, so callers may read members without checking the type again.
  if (!j.is_object()) return base::Fail(base::Errorf("soniox: decode response: not a JSON object"));
  return j;
}

// The caller's end, which the waits of a poll give bare, is named as every
// other failure is: "soniox: context canceled".
base::Error Named(const JobPoll& poll, const base::Error& err) {
  // Only the caller's own cancellation or deadline gains the "soniox" prefix; the poll's other
  // errors pass unchanged.
  return poll.CallersEnd(err) ? base::Wrap(err, "soniox") : err;
}

}  // namespace

base::Result<base::JSON> SonioxAsyncEngine::Do(const base::Ctx& ctx, const std::string& method, const std::string& path,
                                               const std::string& content_type, const std::string& body, bool decode,
                                               std::string_view what) const {
  base::http::Request req{method, path};
  if (!content_type.empty()) req.headers.emplace_back("Content-Type", content_type);
  req.body = body;
  // Transport failures arrive already named from Exchange; Answer judges only status and body.
  return Answer(PARLOX_TRY(Exchange(ctx, std::move(req), what)), decode);
}

base::Result<base::http::Response> SonioxAsyncEngine::Exchange(const base::Ctx& ctx, base::http::Request req,
                                                               std::string_view what) const {
  // Until here req.url holds only the path; every request of the engine, multipart uploads
  // included, gets the base URL here.
  req.url = base_url + req.url;
  // The bearer header is placed first, ahead of any header the caller added.
  req.headers.emplace(req.headers.begin(), "Authorization", "Bearer " + api_key);
  // The same options also go to RequestFailure below, for a stalled request's error.
  const base::http::ClientOptions opts = StallGuarded(client, stall_limit);
  auto resp = base::http::Client(opts).Do(ctx, req, kMaxAnswer);
  if (!resp) {
    // Once the caller's context has ended, its error wins over whatever transport error the
    // cancellation caused, giving for example "soniox: context canceled".
    if (ctx && ctx->Err()) return base::Fail(base::Wrapf(*ctx->Err(), "soniox: {}", ctx->Err()->Message()));
    if (base::IsError(resp.error(), base::http::kErrInsecureURL))
      return base::Fail(base::Wrapf(resp.error(), "soniox: build request: {}", resp.error().Message()));
    if (base::IsError(resp.error(), base::http::kErrStalled))
      return base::Fail(RequestFailure(resp.error(), "soniox", what, opts));
    return base::Fail(base::Wrapf(resp.error(), "soniox: request failed: {}", resp.error().Message()));
  }
  return resp;
}

base::Result<std::string> SonioxAsyncEngine::UploadFile(const base::Ctx& ctx, const std::string& path,
                                                        const std::string& ref) const {
  // Checked before any request, so a missing or unreadable recording fails locally and nothing is
  // uploaded.
  if (!base::fs::IsRegularFile(path) || !base::fs::Readable(path)) {
    return base::Fail(base::Errorf("open audio: open {}: no such readable file", path));
  }
  base::http::Request req{"POST", "/v1/files"};
  // The recording is streamed from disk, never held in memory whole.
  req.form.push_back(base::http::FormPart::File("file", base::fs::BaseName(path), path));
  // The reference marks the upload as this program's, which is the only thing CleanupStale deletes
  // by.
  req.form.push_back(base::http::FormPart::Field("client_reference_id", ref));
  const auto j = PARLOX_TRY(Answer(PARLOX_TRY(Exchange(ctx, std::move(req), "upload")), true));
  return base::JSONString(j, "id");
}

base::Result<std::string> SonioxAsyncEngine::CreateTranscription(const base::Ctx& ctx, const std::string& file_id,
                                                                 const std::string& ref, const Options& opts) const {
  base::JSON body = base::JSON::object();
  body["model"] = "stt-async-v5";
  body["file_id"] = file_id;
  base::JSON hints = base::JSON::array();
  // Both languages of a two-way session become hints; with neither set, no hints are sent.
  if (!opts.lang.empty()) hints.push_back(opts.lang);
  if (!opts.language_b.empty()) hints.push_back(opts.language_b);
  if (!hints.empty()) body["language_hints"] = hints;
  // Both are always requested: GroupTokens splits lines by speaker and picks each line's language
  // by count.
  body["enable_speaker_diarization"] = true;
  body["enable_language_identification"] = true;
  if (auto t = SonioxTranslation(opts); !t.is_null()) body["translation"] = t;
  base::JSON context = base::JSON::object();
  // The title becomes one general pair with the key "topic"; context is sent only when a title or
  // terms exist.
  if (!opts.title.empty()) context["general"] = base::JSON::array({{{"key", "topic"}, {"value", opts.title}}});
  if (!opts.context_terms.empty()) context["terms"] = opts.context_terms;
  if (!context.empty()) body["context"] = context;
  // The same reference as the upload's, so stale clean-up can find both the job and the file.
  body["client_reference_id"] = ref;
  auto j = PARLOX_TRY(
      Do(ctx, "POST", "/v1/transcriptions", "application/json", base::DumpJSON(body), true, "job's creation"));
  return base::JSONString(j, "id");
}

base::Status SonioxAsyncEngine::PollTranscription(JobPoll& poll, const std::string& id) const {
  // The id is escaped so that it stays a single path segment.
  const std::string path = "/v1/transcriptions/" + base::http::QueryEscape(id);
  // The pause grows by half each round up to poll_max. With 1 s and 5 s the pauses are 1, 1.5,
  // 2.25, 3.375, then 5 (5.0625 capped).
  Duration next = poll_start;
  for (;;) {
    auto sent = poll.Get([&](const base::Ctx& c) { return Exchange(c, {"GET", path}, "status poll"); }, next);
    if (!sent) return base::Fail(Named(poll, sent.error()));
    const base::http::Response& resp = *sent;
    // Status is judged here, not by Answer, because a 2xx body that cannot be read must be counted
    // by the poll instead of failing at once.
    if (resp.status == 401) return base::Fail(kErrSonioxKeyRejected);
    if (resp.status < 200 || resp.status > 299)
      return base::Fail(base::Errorf("soniox: unexpected status {}", resp.status));
    auto j = base::ParseJSON(resp.body);
    const bool object = j && j->is_object();
    const std::string status = object ? base::JSONString(*j, "status") : "";
    // Only "completed" ends the poll with success, and only "error" ends it with failure.
    if (status == "completed") return base::Ok();
    if (status == "error") {
      // The failure's detail falls back from error_message to error_type to a fixed text.
      std::string detail = base::JSONString(*j, "error_message");
      if (detail.empty()) detail = base::JSONString(*j, "error_type");
      if (detail.empty()) detail = "transcription failed";
      return base::Fail(base::Errorf("soniox: transcription failed: {}", detail));
    }
    // Any other status is a step of a running job; an answer without one is counted.
    if (auto page = base::http::NotAPage(resp, kService); !page) {
      // An error from Unreadable ends the polling with that error.
      PARLOX_TRY(poll.Unreadable(page.error().Message()));
    } else if (!j) {
      PARLOX_TRY(poll.Unreadable(j.error().Message()));
    } else if (!object) {
      PARLOX_TRY(poll.Unreadable("not a JSON object"));
    } else if (status.empty()) {
      PARLOX_TRY(poll.Unreadable("the answer has no status"));
    } else {
      // Any non-empty status other than the two above counts as a readable step of a running job.
      poll.Readable();
    }
    // The wait may end on the caller's context or on the poll's own limit.
    if (auto waited = poll.Wait(next); !waited) return base::Fail(Named(poll, waited.error()));
    // Integer arithmetic on the tick count: 1.5 times the last pause, never more than poll_max.
    next = std::min<Duration>(Duration(next.count() * 3 / 2), poll_max);
  }
}

base::Result<std::vector<SonioxToken>> SonioxAsyncEngine::FetchTranscript(JobPoll& poll, const std::string& id) const {
  const std::string path = "/v1/transcriptions/" + base::http::QueryEscape(id) + "/transcript";
  // The fetch goes through the same poll, so it counts against the job's limit.
  auto sent = poll.Get([&](const base::Ctx& c) { return Exchange(c, {"GET", path}, "transcript fetch"); }, poll_start);
  if (!sent) return base::Fail(Named(poll, sent.error()));
  const auto j = PARLOX_TRY(Answer(*sent, true));
  // Silence is an empty list of tokens; a transcript without the list is none.
  const base::JSON* toks = base::JSONMember(j, "tokens");
  // An empty array yields no tokens and later no lines; a missing or non-array list is a
  // NoTranscript error instead.
  if (!toks || !toks->is_array()) return base::Fail(NoTranscript("soniox: the transcript has no tokens"));
  std::vector<SonioxToken> tokens;
  for (const auto& t : *toks)
    if (t.is_object()) tokens.push_back(SonioxToken::FromJSON(t));
  return tokens;
}

void SonioxAsyncEngine::Cleanup(const std::string& transcription_id, const std::string& file_id) const {
  // A limit of its own, so that the clean-up also runs after a cancellation.
  auto ctx = base::WithTimeout(base::Background(), kDeleteLimit);
  // An empty id means that step was never reached. The job is deleted before the file, and both
  // results are ignored.
  if (!transcription_id.empty())
    (void)Do(ctx, "DELETE", "/v1/transcriptions/" + base::http::QueryEscape(transcription_id), "", "", false,
             "job's deletion");
  if (!file_id.empty())
    (void)Do(ctx, "DELETE", "/v1/files/" + base::http::QueryEscape(file_id), "", "", false, "upload's deletion");
}

base::Result<std::vector<meeting::Utterance>> SonioxAsyncEngine::TranscribeFile(const base::Ctx& ctx,
                                                                                const std::string& path,
                                                                                const Options& opts) {
  // The prefix plus the recording's directory name: "/rec/meeting-42/audio.wav" gives
  // "parlox-meeting-42".
  const std::string ref = std::string(kReferencePrefix) + base::fs::BaseName(base::fs::DirName(path));
  auto file_id = PARLOX_TRY(UploadFile(ctx, path, ref));
  std::string job_id;
  // Declared only after the upload succeeded. The guard holds references, so it sees job_id once
  // assigned; if creation fails, the empty id skips that deletion and only the upload is removed.
  struct Guard {
    const SonioxAsyncEngine* e;
    const std::string& job;
    const std::string& file;
    ~Guard() { e->Cleanup(job, file); }
  } guard{this, job_id, file_id};
  job_id = PARLOX_TRY(CreateTranscription(ctx, file_id, ref, opts));
  // RecordingLength of the file and job_limits go to the poll; sleep_with_context makes its waits
  // and can be replaced.
  JobPoll poll(ctx, job_limits, RecordingLength(path), "soniox", sleep_with_context);
  PARLOX_TRY(PollTranscription(poll, job_id));
  auto tokens = PARLOX_TRY(FetchTranscript(poll, job_id));
  return GroupTokens(tokens);
}

// Translation tokens go to the open line's translated text and "<end>" markers are skipped. Other
// tokens start a new line when there is none yet, on a different non-empty speaker, after a gap of
// more than 1200 ms, or after text ending in '.', '?' or '!'.
std::vector<meeting::Utterance> GroupTokens(const std::vector<SonioxToken>& tokens) {
  struct Builder {
    std::string speaker_raw, speaker, text, translated;
    int64_t start_ms = 0, last_end_ms = 0;
    std::map<std::string, int> langs;
    int64_t seq = 0;
  };
  std::vector<meeting::Utterance> lines;
  std::optional<Builder> cur;
  auto label = [](const std::string& spk) -> std::string {
    if (spk.empty()) return "";
    // "spk_2" gives "Speaker 2", "A" gives "Speaker A", and an empty speaker an empty label.
    return "Speaker " + (spk.rfind("spk_", 0) == 0 ? spk.substr(4) : spk);
  };
  auto finish = [&] {
    if (!cur) return;
    meeting::Utterance u;
    u.seq = cur->seq;
    u.at = base::Time().Add(std::chrono::milliseconds(cur->start_ms));
    u.speaker = cur->speaker;
    u.text = std::string(base::TrimSpace(cur->text));
    u.translated = std::string(base::TrimSpace(cur->translated));
    int best = 0;
    // The most frequent language wins; on a tie the strict > keeps the one first in map order, so
    // "de" beats "en" at two each.
    for (const auto& [lang, n] : cur->langs) {
      if (n > best) {
        best = n;
        u.lang = lang;
      }
    }
    // An end time is set only when the last token ends after the line's start; otherwise it is
    // left unset.
    if (cur->start_ms < cur->last_end_ms) u.end = base::Time().Add(std::chrono::milliseconds(cur->last_end_ms));
    lines.push_back(std::move(u));
    cur.reset();
  };
  for (const auto& t : tokens) {
    if (t.text == "<end>") continue;
    if (t.translation_status == "translation") {
      // A translation token arriving before any original token has no line and is dropped.
      if (cur) cur->translated += t.text;
      continue;
    }
    bool start_new = !cur;
    // A token with an empty speaker continues the current line's speaker.
    if (!start_new && !t.speaker.empty() && t.speaker != cur->speaker_raw) start_new = true;
    // With the last end at 5000 ms, a token starting at 6300 ms (a gap of 1300) opens a new line;
    // one starting at 6100 ms does not.
    if (!start_new && t.start_ms - cur->last_end_ms > 1200) start_new = true;
    if (!start_new && !cur->text.empty()) {
      const char last = cur->text.back();
      if (last == '.' || last == '?' || last == '!') start_new = true;
    }
    if (start_new) {
      finish();
      cur.emplace();
      cur->speaker_raw = t.speaker;
      cur->speaker = label(t.speaker);
      cur->start_ms = t.start_ms;
      cur->last_end_ms = t.end_ms;
      // Lines are pushed in order, so seq is the 1-based position the line will take.
      cur->seq = int64_t(lines.size()) + 1;
      cur->text = t.text;
      if (!t.language.empty()) cur->langs[t.language]++;
      continue;
    }
    cur->text += t.text;
    if (!t.speaker.empty()) {
      cur->speaker_raw = t.speaker;
      cur->speaker = label(t.speaker);
    }
    if (!t.language.empty()) cur->langs[t.language]++;
    // last_end_ms only grows, so an out-of-order token cannot shorten the line.
    if (t.end_ms > cur->last_end_ms) cur->last_end_ms = t.end_ms;
  }
  finish();
  return lines;
}

base::Status SonioxAsyncEngine::CleanupStale(const base::Ctx& ctx) {
  const base::Time cutoff = now().Add(-std::chrono::duration_cast<Duration>(kStaleAge));
  auto stale = [&](const base::JSON& item) {
    // An item whose created_at is missing or does not parse is never stale, so it is kept.
    auto t = base::Time::ParseRFC3339(base::JSONString(item, "created_at"));
    return t && t->Before(cutoff);
  };
  auto list = [&](const std::string& first, const char* key,
                  const std::function<void(const base::JSON&)>& each) -> base::Status {
    std::string cursor;
    // A cursor the service gave before would list the same pages again: the listing ends there.
    std::set<std::string> seen;
    for (;;) {
      std::string path = first;
      // The cursor comes from the service: escape it so that it cannot add query keys.
      if (!cursor.empty()) path += "&cursor=" + base::http::QueryEscape(cursor);
      // A failed page ends the whole clean-up with its error; items of earlier pages have already
      // been handled.
      auto page = PARLOX_TRY(Do(ctx, "GET", path, "", "", true, "listing"));
      if (const base::JSON* items = base::JSONMember(page, key); items && items->is_array()) {
        for (const auto& item : *items)
          if (item.is_object()) each(item);
      }
      cursor = base::JSONString(page, "next_page_cursor");
      // The listing ends on an empty cursor or on one already seen.
      if (cursor.empty() || !seen.insert(cursor).second) return base::Ok();
    }
  };
  auto del = [&](const std::string& path) {
    // Derived from the caller's context with its own limit; a failed deletion is ignored, so the
    // remaining items are still tried.
    auto dctx = base::WithTimeout(ctx, kDeleteLimit);
    (void)Do(dctx, "DELETE", path, "", "", false, "deletion");
  };
  // Only what this program made, known by the reference it gave, is ever deleted: another
  // program's file keeps its place whatever its name.
  auto ours = [](const base::JSON& item) {
    return base::JSONString(item, "client_reference_id").starts_with(kReferencePrefix);
  };
  // Jobs are handled before files; an error listing jobs returns before any file is listed.
  PARLOX_TRY(list("/v1/transcriptions?limit=1000", "transcriptions", [&](const base::JSON& t) {
    if (ours(t) && stale(t)) del("/v1/transcriptions/" + base::http::QueryEscape(base::JSONString(t, "id")));
  }));
  return list("/v1/files?limit=1000", "files", [&](const base::JSON& f) {
    if (ours(f) && stale(f)) del("/v1/files/" + base::http::QueryEscape(base::JSONString(f, "id")));
  });
}

}  // namespace parlox::stt

/*
 * Sends meeting transcripts to the Parlox Cloud summarize service and turns its answers into an
 * Analysis. Summarize cuts the transcript into parts by UTF-16 length and checks the daily quota
 * when more than one part is needed. It then posts each part through Post, which goes through Do
 * and RunExchange and maps HTTP statuses to summary errors. Each reply passes through
 * ParseExtraction, Normalize and LiftExtraction, and the results of several parts are merged. A
 * 413 answer that names a smaller size makes Summarize re-split the refused part at the front of
 * its queue.
 */
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/json.h"
#include "base/unicode.h"
#include "summarize/errors.h"
#include "summarize/exchange.h"
#include "summarize/keys.h"
#include "summarize/merge.h"
#include "summarize/providers.h"

namespace parlox::summarize {

using base::JSON;

namespace {

// Shared by the 413 answer and the request cap in Summarize, so both reach the user as the same
// sentence.
constexpr std::string_view kTooLong = "This transcript is too long for Parlox Cloud.";
// Largest cloud answer read (bytes).
constexpr size_t kMaxCloudAnswer = 16u << 20;

// Counts UTF-16 code units: a character at or above U+10000 counts 2 and any other counts 1.
int64_t UTF16Len(std::string_view s) { return CostOf(s, RuneUTF16); }

// A name is sent only if it is non-empty, contains no '@' and is at most 80 UTF-16 units long; for
// example "a@b" is dropped.
bool CloudName(const std::string& n) { return !n.empty() && n.find('@') == std::string::npos && UTF16Len(n) <= 80; }

// Any body that is not a JSON object, unparsable text included, gives an empty object, so the
// lookups in Post find nothing and take their defaults.
JSON ObjectOrEmpty(std::string_view body) {
  auto j = base::ParseJSON(body);
  if (j && j->is_object()) return std::move(*j);
  return JSON::object();
}

// Members matched by exact key, else ignoring case (as the typed readers do).
const JSON* Member(const JSON& o, std::string_view key) {
  // The exact key is tried first, so it wins when both spellings are present; otherwise the first
  // case-insensitive match in iteration order is returned.
  if (const JSON* m = base::JSONMember(o, key)) return m;
  for (auto it = o.begin(); it != o.end(); ++it) {
    if (base::EqualFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

}  // namespace

// One client is shared by every Cloud that has no http of its own; it is built on first use with a
// 180 s timeout and secure_only set.
const base::http::Client& CloudClient() {
  static const base::http::Client kClient(
      base::http::ClientOptions{.timeout = std::chrono::seconds(180), .secure_only = true});
  return kClient;
}

JSON ToJSON(const Quota& q) {
  return JSON{{"remaining_today", q.remaining_today}, {"limit", q.limit}, {"reset_at", q.reset_at}};
}

// Keeps valid names in input order and stops once 200 have been kept; invalid names do not count
// toward the 200.
std::vector<std::string> CloudGuests(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (out.size() >= 200) break;
    if (CloudName(n)) out.push_back(n);
  }
  return out;
}

// At most 10 valid aliases are kept. The name is checked only for length, and a name over 80
// UTF-16 units becomes empty. The result is null when neither a name nor an alias remains, and
// CloudRequest then leaves out "me".
JSON CloudMeOf(const Input& in) {
  std::vector<std::string> aliases;
  for (const auto& a : in.me_aliases) {
    if (CloudName(a)) aliases.push_back(a);
    if (aliases.size() == 10) break;
  }
  const std::string name = UTF16Len(in.me) <= 80 ? in.me : "";
  if (name.empty() && aliases.empty()) return nullptr;
  JSON me = JSON::object();
  if (!name.empty()) me["name"] = name;
  if (!aliases.empty()) me["aliases"] = aliases;
  return me;
}

// Title and transcript are always sent; language, guests and me are left out when empty rather
// than sent empty.
JSON CloudRequest(const Input& in, std::string_view part) {
  JSON r = JSON::object();
  r["title"] = in.title;
  r["transcript"] = std::string(part);
  if (!in.language.empty()) r["language"] = in.language;
  if (auto g = CloudGuests(in.guests); !g.empty()) r["guests"] = g;
  if (auto me = CloudMeOf(in); !me.is_null()) r["me"] = std::move(me);
  return r;
}

// A body, when given, is sent as JSON, and the bearer token is attached to every request. Each
// transport failure becomes a NotReady or Failed error with a sentence for the user. An answer
// over the cap, or a 2xx web page answering in the service's place, also fails. Otherwise the
// status, body and content type go back for the caller to judge.
base::Result<Cloud::Answer> Cloud::Do(const base::Ctx& ctx, std::string_view method, std::string_view path,
                                      const std::string* body) const {
  base::http::Request req;
  req.method = std::string(method);
  req.url = JoinURL(base_url, path);
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *body;
  }
  req.headers.emplace_back("Authorization", "Bearer " + token);
  // The injected http client replaces the shared one when it is set.
  const auto x = RunExchange(ctx, http ? *http : CloudClient(), req, kMaxCloudAnswer);
  switch (x.failure) {
    case Exchange::Failure::kNone: break;
    case Exchange::Failure::kBadAddress:
      return base::Fail(NotReady("The Parlox Cloud address isn't valid. Check it in Settings → Cloud sync.", x.error));
    case Exchange::Failure::kCancelled: return base::Fail(Failed("The summary was cancelled.", x.error));
    case Exchange::Failure::kTransport:
      return base::Fail(Failed("Can't reach Parlox Cloud. Check your internet connection and try again.", x.error));
    case Exchange::Failure::kRead: return base::Fail(Failed("Lost the connection to Parlox Cloud.", x.error));
  }
  if (x.truncated) {
    return base::Fail(
        Failed("Lost the connection to Parlox Cloud.", base::Errorf("answer longer than {} bytes", kMaxCloudAnswer)));
  }
  // A successful status that carries a web page instead of JSON fails, worded by PageSentence.
  if (auto page = PageSentence(x, "Parlox Cloud")) return base::Fail(Failed(std::move(*page)));
  return Answer{x.status, x.body, x.content_type};
}

// Only status 200 gives back the body. Every other status gets a sentence for the user, with a
// cause that holds the status and up to 500 bytes of the body.
base::Result<std::string> Cloud::Post(const base::Ctx& ctx, const JSON& request) const {
  const std::string body = base::DumpJSON(request);
  auto a = PARLOX_TRY(Do(ctx, "POST", "/v1/summarize", &body));
  if (a.status == 200) return std::move(a.body);
  auto cause = base::Errorf("parlox-api: status {}: {}", a.status, BodyText(a.content_type, a.body, 500));
  const JSON o = ObjectOrEmpty(a.body);
  switch (a.status) {
    case 401:
      return base::Fail(
          NotReady("Your Parlox Cloud session has expired. Log in again in Settings → Cloud sync.", cause));
    case 413: {
      // A missing max_chars gives 0, which Summarize treats as unusable (below 4) and does not
      // re-split on.
      const int64_t max_chars = base::JSONInt(o, "max_chars", 0);
      // The TooLarge payload wraps the Failed error as its cause, so Summarize can read max_chars
      // and still return the plain Failed error through Cause().
      base::Error carried = Failed(std::string(kTooLong), cause);
      std::string text = carried.Message();
      return base::Fail(base::Error::Typed(TooLarge{max_chars}, std::move(text), std::move(carried)));
    }
    case 429:
      // Only the quota_exceeded code gives the quota kind, which carries the service's reset_at;
      // any other 429 is treated as a rate limit.
      if (base::JSONString(o, "error") == "quota_exceeded") {
        return base::Fail(MakeError(ErrorKind::kQuotaExceeded, "You've used today's free cloud summaries.", cause,
                                    base::JSONString(o, "reset_at")));
      }
      return base::Fail(Failed("Too many summaries at once. Wait a minute and try again.", cause));
    case 503: return base::Fail(Failed("Parlox Cloud's summarizer is busy right now. Try again later.", cause));
    default: return base::Fail(Failed("Parlox Cloud couldn't write the summary.", cause));
  }
}

// Members are matched the way the typed readers match them. A missing or null member leaves the
// Quota default, while a member of the wrong type is an error.
base::Result<Quota> Cloud::Quota(const base::Ctx& ctx) const {
  auto a = PARLOX_TRY(Do(ctx, "GET", "/v1/summarize/quota", nullptr));
  if (a.status != 200) {
    return base::Fail(base::Errorf("parlox-api quota: status {}: {}", a.status, BodyText(a.content_type, a.body, 200)));
  }
  auto j = PARLOX_TRY_WRAP(base::ParseJSON(a.body), "parlox-api quota");
  if (!j.is_object()) return base::Fail(base::Errorf("parlox-api quota: not a JSON object"));
  summarize::Quota q;
  auto num = [&](std::string_view key, int64_t& out) -> base::Status {
    const JSON* m = Member(j, key);
    if (!m || m->is_null()) return base::Ok();
    if (!m->is_number_integer()) return base::Fail(base::Errorf("parlox-api quota: {} is not an integer", key));
    out = m->get<int64_t>();
    return base::Ok();
  };
  PARLOX_TRY(num("remaining_today", q.remaining_today));
  PARLOX_TRY(num("limit", q.limit));
  if (const JSON* m = Member(j, "reset_at"); m && !m->is_null()) {
    if (!m->is_string()) return base::Fail(base::Errorf("parlox-api quota: reset_at is not a string"));
    q.reset_at = m->get<std::string>();
  }
  return q;
}

// If the quota lookup fails, the summary goes ahead; only a known shortfall stops it. For example,
// n=3 with remaining_today=1 gives "need 3 ... only 1 are left", and a negative remaining count
// shows as 0.
base::Status Cloud::CheckQuotaFor(const base::Ctx& ctx, int64_t n) const {
  auto q = Quota(ctx);
  if (!q || q->remaining_today >= n) return base::Ok();
  return base::Fail(MakeError(ErrorKind::kQuotaExceeded,
                              fmt::format("This meeting is long enough to need {} cloud summaries, but only {} are "
                                          "left today.",
                                          n, std::max<int64_t>(0, q->remaining_today)),
                              std::nullopt, q->reset_at));
}

// A null list entry becomes an empty participant, or a decision or action decoded from an empty
// object; an entry of the wrong type fails with "parse model JSON: ...".
base::Result<Extraction> ParseExtraction(std::string_view reply) {
  auto obj = PARLOX_TRY(JSONObject(reply));
  auto j = PARLOX_TRY_WRAP(base::ParseJSON(obj), "parse model JSON");
  auto bad = [](std::string what) { return base::Fail(base::Errorf("parse model JSON: {}", what)); };
  if (!j.is_object()) return bad("not a JSON object");
  Extraction e;
  if (const JSON* m = Member(j, "summary"); m && !m->is_null()) {
    if (!m->is_string()) return bad("summary is not a string");
    e.summary = m->get<std::string>();
  }
  auto list = [&](std::string_view key, auto&& each) -> base::Status {
    const JSON* m = Member(j, key);
    if (!m || m->is_null()) return base::Ok();
    if (!m->is_array()) return base::Fail(base::Errorf("parse model JSON: {} is not a list", key));
    for (const auto& v : *m) {
      PARLOX_TRY_WRAP(each(v), "parse model JSON");
    }
    return base::Ok();
  };
  PARLOX_TRY(list("participants", [&](const JSON& v) -> base::Status {
    if (v.is_null()) {
      e.participants.emplace_back();
      return base::Ok();
    }
    if (!v.is_string()) return base::Fail(base::Errorf("participant is not a string"));
    e.participants.push_back(v.get<std::string>());
    return base::Ok();
  }));
  PARLOX_TRY(list("decisions", [&](const JSON& v) -> base::Status {
    e.decisions.push_back(PARLOX_TRY(meeting::DecisionFromJSON(v.is_null() ? JSON::object() : v)));
    return base::Ok();
  }));
  PARLOX_TRY(list("action_items", [&](const JSON& v) -> base::Status {
    e.action_items.push_back(PARLOX_TRY(meeting::ActionItemFromJSON(v.is_null() ? JSON::object() : v)));
    return base::Ok();
  }));
  return e;
}

// Trims every text and drops empty participants and duplicates by DedupeKey, keeping the first
// spelling. Decisions and action items with empty text are dropped, and every action status is
// cleared.
Extraction Normalize(Extraction e) {
  Extraction out;
  out.summary = std::string(base::TrimSpace(e.summary));
  std::unordered_set<std::string> seen;
  for (const auto& p : e.participants) {
    std::string n(base::TrimSpace(p));
    if (n.empty() || !seen.insert(DedupeKey(n)).second) continue;
    out.participants.push_back(std::move(n));
  }
  for (auto& d : e.decisions) {
    d.text = std::string(base::TrimSpace(d.text));
    d.scope = std::string(base::TrimSpace(d.scope));
    if (!d.text.empty()) out.decisions.push_back(std::move(d));
  }
  for (auto& a : e.action_items) {
    a.text = std::string(base::TrimSpace(a.text));
    a.owner = std::string(base::TrimSpace(a.owner));
    a.due = std::string(base::TrimSpace(a.due));
    a.status.clear();
    if (!a.text.empty()) out.action_items.push_back(std::move(a));
  }
  return out;
}

// Builds a version-1 Analysis. Each participant with a non-empty Slug becomes person
// "person:<slug>", and the first one wins when several share a slug. Decisions get ids d1, d2… and
// actions a1, a2…, in input order.
Analysis LiftExtraction(const Extraction& e) {
  Analysis a;
  a.version = 1;
  a.summary = e.summary;
  std::unordered_map<std::string, std::string> by_name;  // name key -> person key
  std::unordered_set<std::string> keys;
  for (const auto& name : e.participants) {
    const std::string s = Slug(name);
    if (s.empty()) continue;
    std::string key = "person:" + s;
    if (!keys.insert(key).second) continue;
    Person p;
    p.key = key;
    p.name = name;
    p.aliases = std::nullopt;
    Present(a.people).push_back(std::move(p));
    by_name[NameKey(name)] = key;
  }
  int i = 0;
  for (const auto& d : e.decisions) {
    AnalysisDecision x;
    x.id = "d" + std::to_string(++i);
    x.text = d.text;
    x.scope = d.scope;
    Present(a.decisions).push_back(std::move(x));
  }
  i = 0;
  for (const auto& ai : e.action_items) {
    AnalysisAction x;
    x.id = "a" + std::to_string(++i);
    x.text = ai.text;
    x.owner = ai.owner;
    // An owner that matches a listed participant by NameKey is replaced with that person's key;
    // otherwise the owner text stays as given.
    if (auto it = by_name.find(NameKey(ai.owner)); !ai.owner.empty() && it != by_name.end()) x.owner = it->second;
    x.due = ai.due;
    // A due value that fails ValidDate moves to due_text, so due holds only valid dates or
    // nothing.
    if (!x.due.empty() && !ValidDate(x.due)) {
      x.due_text = std::move(x.due);
      x.due.clear();
    }
    Present(a.actions).push_back(std::move(x));
  }
  return a;
}

// The trimmed summary must not be empty; empty lists are allowed.
base::Result<Analysis> ParseCloudReply(std::string_view reply) {
  auto e = PARLOX_TRY(ParseExtraction(reply));
  Extraction n = Normalize(std::move(e));
  if (n.summary.empty()) return base::Fail(base::Errorf("model reply has an empty summary"));
  return LiftExtraction(n);
}

// Consent is checked before the token, so a user who has not given consent is asked for it even
// when logged out.
base::Result<Analysis> Cloud::Summarize(const base::Ctx& ctx, const Input& in) {
  if (!consent) return base::Fail(ConsentRequired());
  if (token.empty())
    return base::Fail(NotReady("Log in to Parlox Cloud in Settings → Cloud sync to use cloud summaries."));
  auto first = SplitTranscript(in.transcript, kCloudPartLimit, RuneUTF16);
  // A single part makes no quota request; with several parts, a known shortfall stops the summary
  // before any part is posted.
  if (first.size() > 1) {
    PARLOX_TRY(CheckQuotaFor(ctx, static_cast<int64_t>(first.size())));
  }
  // The queue lets a refused part be replaced at the front by its pieces, which keeps the parts in
  // transcript order.
  std::deque<std::string> queue(std::make_move_iterator(first.begin()), std::make_move_iterator(first.end()));
  std::vector<Analysis> results;
  // Counts every attempt across all parts and retries; the count is checked against
  // kMaxCloudRequests.
  int requests = 0;
  while (!queue.empty()) {
    const JSON request = CloudRequest(in, queue.front());
    auto a = WithRetry<Analysis>(
        [&]() -> base::Result<std::string> {
          // A service that keeps refusing ever smaller parts must not make
          // one summary send requests without end.
          if (++requests > kMaxCloudRequests) return base::Fail(Failed(std::string(kTooLong)));
          return Post(ctx, request);
        },
        ParseCloudReply, kUnusableSummary);
    if (!a) {
      // Only a TooLarge error can lead to a re-split; any other error ends the summary.
      const TooLarge* big = base::AsError<TooLarge>(a.error());
      if (!big) return base::Fail(a.error());
      // The user gets the Failed error that TooLarge wraps, when there is one.
      const base::Error carried = a.error().Cause() ? *a.error().Cause() : a.error();
      const int64_t len = UTF16Len(queue.front());
      // Re-split only when the service names a usable size that really cuts
      // this part into smaller pieces.
      if (big->max_chars < 4 || len <= big->max_chars) return base::Fail(carried);
      auto pieces = SplitTranscript(queue.front(), big->max_chars, RuneUTF16);
      if (pieces.size() < 2) return base::Fail(carried);
      queue.pop_front();
      // Pushing the pieces in reverse leaves the first piece at the front, so the pieces are sent
      // next and in order.
      for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) queue.push_front(std::move(*it));
      continue;
    }
    results.push_back(std::move(*a));
    queue.pop_front();
  }
  // A single result needs no merge and is returned as lifted.
  if (results.size() == 1) return std::move(results.front());
  return MergeAnalyses(results);
}

}  // namespace parlox::summarize

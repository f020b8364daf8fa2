// Settings, translation and provider endpoints.
//
// No stored key or token ever leaves here: the settings answer is built key by
// key and shows only whether each API key is set.
#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <set>

#include "base/unicode.h"
#include "base/url.h"
#include "config/json.h"
#include "httpd/json_io.h"
#include "server/engines.h"
#include "server/providers.h"
#include "server/routes.h"
#include "server/server.h"
#include "translate/translate.h"

namespace parlox::server {

namespace {

// Limit counted in runes (RuneCount), not bytes; CheckConfigUpdate applies it to the profile name
// and CleanProfileAliases to each alias, so a name of 81 characters is refused even when it is
// pure ASCII.
constexpr size_t kMaxProfileName = 80;
// Cap on the emails and on the aliases. It is checked only after empty entries and duplicates are
// dropped, so a list of 12 entries with 3 duplicates still passes with 9.
constexpr size_t kMaxProfileEntries = 10;
// Bounds only the Ollama model listing in TranslateStatus; the other translation providers are
// answered without any network call.
constexpr auto kTranslateStatusLimit = std::chrono::seconds(5);
// Short bound for the Whisper probe in STTStatus, so a server that never answers delays the status
// page by at most this long.
constexpr auto kWhisperProbeLimit = std::chrono::milliseconds(1500);
// Bounds the upstream call in VerifyProvider. The context is derived from the request's, so a
// client that leaves ends the check sooner.
constexpr auto kKeyCheckLimit = std::chrono::seconds(15);

// One model entry of the translate status answer: its configured name and whether ModelInstalled
// found it in the Ollama listing.
base::JSON ModelJSON(const std::string& name, bool installed) {
  return base::JSON{{"name", name}, {"installed", installed}};
}

// The model chosen by a pull or trial target, or nullopt for another target.
std::optional<std::string> ModelForTarget(const config::Config& c, std::string_view target) {
  // Each target reads its model from the settings snapshot passed in. An unknown target such as
  // "x" yields nullopt, which both callers turn into a 400.
  if (target == "live") return c.translate.live_model;
  if (target == "batch") return c.translate.batch_model;
  if (target == "summary") return c.summary.ollama_model;
  return std::nullopt;
}

// The update body, decoded with the types of each key; a member of the wrong
// type makes the whole body "bad json". Plain texts are kept only when not
// empty (an empty one keeps the stored value).
struct ConfigUpdate {
  // The API keys are write-only: the settings answer shows only whether each is set. That is why
  // DropUnchanged never compares them, and a non-empty key is always applied.
  std::optional<std::string> setup, engine, lang, ui_language, whisper_url, soniox_url;
  std::optional<std::string> soniox_key, deepgram_key, elevenlabs_key, speechmatics_key, gladia_key;
  std::optional<std::string> translate_provider, google_key, translate_host, live_model, batch_model;
  std::optional<std::string> summary_provider, ollama_model;
  std::optional<bool> cloud_consent;
  // Unlike the plain texts, base_url, account_id and the two model names are kept even when empty,
  // so sending "" clears them; ApplyLLMUpdate decides what happens to the stored key.
  LLMUpdate llm;
  std::optional<std::string> profile_name;
  std::optional<std::vector<std::string>> profile_emails, profile_aliases;
};

// A nested object of the body: nullptr when absent or null; marks the body bad
// when it is not an object.
const base::JSON* Block(httpd::BodyFields& f, std::string_view key) {
  // Only a present, non-null value that is not an object fails. Because Fail is recorded on the
  // top-level fields, the final f.Ok() check in DecodeConfigUpdate sees it.
  const base::JSON* b = f.Raw(key);
  if (b && !b->is_object()) {
    f.Fail();
    return nullptr;
  }
  return b;
}

// Turns "" into absent, e.g. {"lang": ""} leaves the stored lang untouched instead of blanking it.
std::optional<std::string> NonEmpty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

std::optional<ConfigUpdate> DecodeConfigUpdate(const base::JSON& body) {
  ConfigUpdate u;
  httpd::BodyFields f(body);
  u.setup = NonEmpty(f.Str("setup"));
  u.engine = NonEmpty(f.Str("engine"));
  u.lang = NonEmpty(f.Str("lang"));
  u.ui_language = NonEmpty(f.Str("ui_language"));
  u.whisper_url = NonEmpty(f.Str("whisper_url"));
  u.soniox_key = NonEmpty(f.Str("soniox_api_key"));
  u.deepgram_key = NonEmpty(f.Str("deepgram_api_key"));
  u.elevenlabs_key = NonEmpty(f.Str("elevenlabs_api_key"));
  u.speechmatics_key = NonEmpty(f.Str("speechmatics_api_key"));
  u.gladia_key = NonEmpty(f.Str("gladia_api_key"));
  // Captures the top-level text checks before the nested blocks. Each block gets its own
  // BodyFields, whose result is folded into ok.
  bool ok = f.Ok();
  if (const base::JSON* b = Block(f, "soniox")) {
    httpd::BodyFields s(*b);
    u.soniox_url = NonEmpty(s.Str("url"));
    ok = ok && s.Ok();
  }
  if (const base::JSON* b = Block(f, "translate")) {
    httpd::BodyFields t(*b);
    u.translate_provider = NonEmpty(t.Str("provider"));
    u.google_key = NonEmpty(t.Str("google_api_key"));
    u.translate_host = NonEmpty(t.Str("host"));
    u.live_model = NonEmpty(t.Str("live_model"));
    u.batch_model = NonEmpty(t.Str("batch_model"));
    ok = ok && t.Ok();
  }
  if (const base::JSON* b = Block(f, "llm")) {
    httpd::BodyFields l(*b);
    // Empty, as the settings answer gives it when no preset was chosen: the stored one is kept.
    u.llm.preset = NonEmpty(l.Str("preset"));
    // Not passed through NonEmpty, so an empty base_url reaches CheckConfigUpdate, which skips
    // validation for "", and then clears the stored address.
    u.llm.base_url = l.Str("base_url");
    u.llm.account_id = l.Str("account_id");
    u.llm.fast_model = l.Str("fast_model");
    u.llm.strong_model = l.Str("strong_model");
    u.llm.api_key = NonEmpty(l.Str("api_key"));
    ok = ok && l.Ok();
  }
  if (const base::JSON* b = Block(f, "profile")) {
    httpd::BodyFields p(*b);
    // The name and both lists are not filtered for emptiness, so "" or [] clears them. The
    // cleaning happens later, in CheckConfigUpdate.
    u.profile_name = p.Str("name");
    u.profile_emails = p.StrList("emails");
    u.profile_aliases = p.StrList("aliases");
    ok = ok && p.Ok();
  }
  if (const base::JSON* b = Block(f, "summary")) {
    httpd::BodyFields s(*b);
    u.summary_provider = NonEmpty(s.Str("provider"));
    u.ollama_model = NonEmpty(s.Str("ollama_model"));
    // Bool keeps nullopt when the key is missing, so consent changes only when the page sends it.
    u.cloud_consent = s.Bool("cloud_consent");
    ok = ok && s.Ok();
  }
  // Both checks are needed: ok carries the top-level and nested field results, and f.Ok() also
  // carries a Block call that found a non-object.
  if (!ok || !f.Ok()) return std::nullopt;
  return u;
}

// An absent value counts as allowed, matching IsKnown, so only fields actually being changed are
// checked.
bool IsOneOf(const std::optional<std::string>& v, std::initializer_list<std::string_view> allowed) {
  if (!v) return true;
  for (auto a : allowed) {
    if (*v == a) return true;
  }
  return false;
}

// True when v is absent or names a value of E.
template <class E>
bool IsKnown(const std::optional<std::string>& v) {
  // Validity is whether config::ParseWireName accepts the text for enum E; absent always passes.
  return !v || config::ParseWireName<E>(*v).has_value();
}

// The first refusal of the update, or nullopt. Cleans the profile values and
// the base URL in place.
std::optional<std::string> CheckConfigUpdate(ConfigUpdate& u) {
  // The checks run in a fixed order and the first failure is returned, so a body with both a bad
  // engine and a bad setup reports only the engine.
  if (!IsKnown<config::Engine>(u.engine)) return "engine: unknown engine " + base::Quote(*u.engine);
  if (!IsKnown<config::SummaryProvider>(u.summary_provider))
    return R"(summary.provider must be "ollama", "parlox-cloud" or "openai")";
  if (!IsKnown<config::Setup>(u.setup)) return R"(setup must be "cloud", "selfhost" or "custom")";
  if (!IsKnown<config::TranslateProvider>(u.translate_provider))
    return R"(translate.provider must be "ollama", "google", "llm" or "none")";
  if (!IsKnown<config::LLMPreset>(u.llm.preset)) return "llm.preset: unknown preset " + base::Quote(*u.llm.preset);
  // An empty base_url is allowed through unvalidated, since it clears the address; any other value
  // is replaced by the trimmed form ValidateSummaryBaseURL returns.
  if (u.llm.base_url && !u.llm.base_url->empty()) {
    auto url = ValidateSummaryBaseURL(*u.llm.base_url);
    if (!url) return "llm.base_url: " + url.error().Message();
    u.llm.base_url = *url;
  }
  // Plain allow-list; unlike the enum fields there is no wire-name parser for the UI language.
  if (!IsOneOf(u.ui_language, {"system", "en", "vi"})) return R"(ui_language must be "system", "en" or "vi")";
  // Spaces are collapsed before counting, so padding or runs of spaces never push a name over the
  // limit, and the cleaned form is what gets stored.
  if (u.profile_name) {
    *u.profile_name = base::CollapseSpaces(*u.profile_name);
    if (base::RuneCount(*u.profile_name) > kMaxProfileName)
      return fmt::format("profile.name: at most {} characters", kMaxProfileName);
  }
  // The emails are replaced by their cleaned form (trimmed, lower-cased, deduplicated), so the
  // stored list can be shorter than the one sent.
  if (u.profile_emails) {
    auto clean = CleanProfileEmails(*u.profile_emails);
    if (!clean) return "profile.emails: " + clean.error().Message();
    u.profile_emails = std::move(*clean);
  }
  if (u.profile_aliases) {
    auto clean = CleanProfileAliases(*u.profile_aliases);
    if (!clean) return "profile.aliases: " + clean.error().Message();
    u.profile_aliases = std::move(*clean);
  }
  return std::nullopt;
}

// Drops from the update every value the settings answer shows for the held
// settings: a value given back unchanged (GET's answer put back) stays as it
// is stored, neither checked nor cleaned again, so that a value set by hand
// in the settings file, which the page could not have chosen, round-trips.
void DropUnchanged(ConfigUpdate& u, const config::Config& c) {
  // The helper is generic so one lambda serves strings, the bool consent and the string lists; a
  // given value that equals the stored one becomes absent.
  const auto drop = [](auto& given, const auto& stored) {
    if (given && *given == stored) given.reset();
  };
  // Enum-backed fields are compared through Text(), the same wire name SanitizedConfig puts in the
  // answer, so a GET answer sent back unchanged drops them all.
  drop(u.setup, c.setup.Text());
  drop(u.engine, c.engine.Text());
  drop(u.lang, c.lang);
  drop(u.ui_language, c.ui_language);
  drop(u.whisper_url, c.whisper_url);
  drop(u.soniox_url, c.soniox.url);
  drop(u.translate_provider, c.translate.provider.Text());
  drop(u.translate_host, c.translate.host);
  drop(u.live_model, c.translate.live_model);
  drop(u.batch_model, c.translate.batch_model);
  // Compared with the derived provider SummaryProviderOf(c), which is what GET shows, not with the
  // raw c.summary.provider field.
  drop(u.summary_provider, config::SummaryProviderOf(c).Text());
  drop(u.ollama_model, c.summary.ollama_model);
  drop(u.cloud_consent, c.summary.cloud_consent);
  drop(u.llm.preset, c.llm.preset.Text());
  // Runs after KeepShownPasswords, so an address the page echoed with the shown password has
  // already been restored to the stored one and is dropped here.
  drop(u.llm.base_url, c.llm.base_url);
  drop(u.llm.account_id, c.llm.account_id);
  drop(u.llm.fast_model, c.llm.fast_model);
  drop(u.llm.strong_model, c.llm.strong_model);
  drop(u.profile_name, c.profile.name);
  drop(u.profile_emails, c.profile.emails);
  drop(u.profile_aliases, c.profile.aliases);
}

// Field may be any type that accepts assignment from a std::string, as the enum-backed settings
// fields do here; an absent value leaves the field as it is.
template <class Field>
void Set(Field& field, const std::optional<std::string>& v) {
  if (v) field = *v;
}

// Run on a copy of the held settings.
void ApplyConfigUpdate(config::Config& c, const ConfigUpdate& u) {
  Set(c.setup, u.setup);
  Set(c.engine, u.engine);
  Set(c.lang, u.lang);
  Set(c.ui_language, u.ui_language);
  Set(c.whisper_url, u.whisper_url);
  Set(c.soniox.url, u.soniox_url);
  Set(c.soniox.api_key, u.soniox_key);
  Set(c.deepgram.api_key, u.deepgram_key);
  Set(c.elevenlabs.api_key, u.elevenlabs_key);
  Set(c.speechmatics.api_key, u.speechmatics_key);
  Set(c.gladia.api_key, u.gladia_key);
  Set(c.translate.provider, u.translate_provider);
  Set(c.translate.google.api_key, u.google_key);
  Set(c.translate.host, u.translate_host);
  Set(c.translate.live_model, u.live_model);
  Set(c.translate.batch_model, u.batch_model);
  // The summary provider text goes to c.summary.provider; what the answer later shows is
  // SummaryProviderOf of the whole config after Normalize.
  Set(c.summary.provider, u.summary_provider);
  Set(c.summary.ollama_model, u.ollama_model);
  // Done after the translate fields but before the profile fields. Its own rules decide whether
  // the stored API key is kept, replaced or cleared.
  ApplyLLMUpdate(c.llm, u.llm);
  Set(c.profile.name, u.profile_name);
  // Lists are assigned whole; CheckConfigUpdate has already cleaned them.
  if (u.profile_emails) c.profile.emails = *u.profile_emails;
  if (u.profile_aliases) c.profile.aliases = *u.profile_aliases;
  // Normalize runs once all values are set. Consent is written after it, so the consent value sent
  // is what ends up stored whatever Normalize does.
  c.Normalize();
  if (u.cloud_consent) c.summary.cloud_consent = *u.cloud_consent;
}

// Builds a JSON array of strings; an empty vector gives [], never null.
base::JSON StringArray(const std::vector<std::string>& items) {
  base::JSON a = base::JSON::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

// The reason key is left out entirely when empty, which happens for ready engines and a reachable
// Whisper server.
base::JSON STTStatusJSON(bool ready, std::string reason) {
  base::JSON j{{"ready", ready}};
  if (!reason.empty()) j["reason"] = std::move(reason);
  return j;
}

}  // namespace

// An empty model never counts as installed. Besides an exact match, "llama3" matches a listed
// "llama3:latest" (6 + 7 = 13 characters), but not "llama3:8b".
bool ModelInstalled(const std::vector<std::string>& listed, std::string_view model) {
  if (model.empty()) return false;
  for (const auto& name : listed) {
    if (name == model) return true;
    if (name.size() == model.size() + 7 && name.starts_with(model) && name.ends_with(":latest")) return true;
  }
  return false;
}

// The resolved LLM settings as the page sees them: an address without its password.
base::JSON ResolvedJSON(const config::LLMResolved& r) {
  base::JSON j = config::ToJSON(r);
  j["base_url"] = base::URLForDisplay(r.base_url);
  return j;
}

// The api_key is deliberately absent; SanitizedConfig reports only llm_api_key_set beside this
// block.
base::JSON LLMJSON(const config::LLMConfig& l) {
  return base::JSON{{"preset", std::string(l.preset.Text())},
                    {"base_url", base::URLForDisplay(l.base_url)},
                    {"account_id", l.account_id},
                    {"fast_model", l.fast_model},
                    {"strong_model", l.strong_model},
                    {"resolved", ResolvedJSON(l.Resolved())}};
}

// Every address goes through URLForDisplay and every key is reduced to a *_set flag. This same
// shape is what DropUnchanged compares against when the page sends it back.
base::JSON SanitizedConfig(const config::Config& c) {
  base::JSON j = base::JSON::object();
  j["setup"] = std::string(c.setup.Text());
  j["engine"] = std::string(c.engine.Text());
  j["lang"] = c.lang;
  j["ui_language"] = c.ui_language;
  j["whisper_url"] = base::URLForDisplay(c.whisper_url);
  j["soniox"] = base::JSON{{"url", base::URLForDisplay(c.soniox.url)}};
  j["soniox_api_key_set"] = !c.soniox.api_key.empty();
  j["deepgram_api_key_set"] = !c.deepgram.api_key.empty();
  j["elevenlabs_api_key_set"] = !c.elevenlabs.api_key.empty();
  j["speechmatics_api_key_set"] = !c.speechmatics.api_key.empty();
  j["gladia_api_key_set"] = !c.gladia.api_key.empty();
  j["translate"] = base::JSON{{"provider", std::string(c.translate.provider.Text())},
                              {"google_api_key_set", !c.translate.google.api_key.empty()},
                              {"host", base::URLForDisplay(c.translate.host)},
                              {"live_model", c.translate.live_model},
                              {"batch_model", c.translate.batch_model}};
  j["llm"] = LLMJSON(c.llm);
  j["llm_api_key_set"] = !c.llm.api_key.empty();
  base::JSON profile = base::JSON::object();
  profile["name"] = c.profile.name;
  profile["emails"] = StringArray(c.profile.emails);
  profile["aliases"] = StringArray(c.profile.aliases);
  j["profile"] = std::move(profile);
  j["summary"] = base::JSON{{"provider", std::string(config::SummaryProviderOf(c).Text())},
                            {"ollama_model", c.summary.ollama_model},
                            {"cloud_consent", c.summary.cloud_consent}};
  return j;
}

void ApplyLLMUpdate(config::LLMConfig& l, const LLMUpdate& u) {
  // The resolved address is captured before any change, so the key rule below can tell whether the
  // update points the key at a different server.
  const std::string before = l.Resolved().base_url;
  if (u.preset) l.preset = *u.preset;
  if (u.base_url) l.base_url = *u.base_url;
  if (u.account_id) l.account_id = std::string(base::TrimSpace(*u.account_id));
  if (u.fast_model) l.fast_model = std::string(base::TrimSpace(*u.fast_model));
  if (u.strong_model) l.strong_model = std::string(base::TrimSpace(*u.strong_model));
  // A non-empty key always wins. Otherwise, if the resolved base URL changed (for example a new
  // preset resolving to another host), the old key is cleared; if the server stays the same, the
  // key is kept.
  if (u.api_key && !u.api_key->empty()) {
    l.api_key = *u.api_key;
  } else if (l.Resolved().base_url != before) {
    // A key belongs to the server it was made for.
    l.api_key.clear();
  }
}

base::Result<std::string> ValidateSummaryBaseURL(std::string_view raw) {
  std::string s(base::TrimSpace(raw));
  while (!s.empty() && s.back() == '/') s.pop_back();
  auto url = base::ParseURL(s);
  if (!url) return base::Fail(base::Error::New("invalid URL"));
  // Relative or scheme-less input ends here, since the host must be non-empty and the scheme
  // exactly http or https.
  if ((url->scheme != "http" && url->scheme != "https") || url->host.empty())
    return base::Fail(base::Error::New("must be an absolute http or https URL"));
  if (!base::ReachableHost(url->host)) return base::Fail(base::Error::New("invalid URL"));
  // Credentials embedded in the address are refused; a key travels separately in llm.api_key.
  if (url->has_userinfo) return base::Fail(base::Error::New("userinfo not allowed"));
  if (url->has_query || url->has_fragment) return base::Fail(base::Error::New("query and fragment not allowed"));
  return s;
}

namespace {

// A dot-atom of RFC 5322: atoms of atext joined by single dots. Bytes beyond
// ASCII count as atext (internationalised addresses, RFC 6532).
bool DotAtom(std::string_view s) {
  // These specials plus ASCII letters, digits and '.' make up what this check accepts as atext.
  constexpr std::string_view kSpecials = "!#$%&'*+-/=?^_`{|}~";
  // A dot-atom cannot start or end with a dot or hold two dots in a row, so "a..b" and ".a" fail
  // before any byte is checked.
  if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos) return false;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    // Any byte of 0x80 or more passes, so a UTF-8 local part or domain is accepted;
    // IsMailboxAddress has already checked that the bytes are valid UTF-8.
    if (b >= 0x80 || std::isalnum(b) || c == '.' || kSpecials.find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

// A domain literal: "[" then dtext (printable ASCII but "[", "]" and "\\") then "]".
bool DomainLiteral(std::string_view s) {
  // Needs at least the two brackets; "[]" passes with empty dtext.
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return false;
  for (char c : s.substr(1, s.size() - 2)) {
    // Allows the printable range '!' through '~' except the brackets and the backslash, so a space
    // inside the literal fails.
    if (c < '!' || c > '~' || c == '[' || c == ']' || c == '\\') return false;
  }
  return true;
}

// Whether the entry is one mailbox address exactly as RFC 5322's mailbox
// syntax gives its address back: local part "@" domain, with no display
// name, angle brackets or comments around it. A quoted local part comes back
// without its quotes, so it never equals the entry. The domain is a dot-atom
// ("localhost" included: no dot is needed) or a domain literal.
bool IsMailboxAddress(std::string_view entry) {
  if (!base::ValidUTF8(entry)) return false;
  // Splits at the last '@', so "a@b@c" puts "a@b" in the local part, which then fails DotAtom
  // because '@' is not atext.
  const auto at = entry.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string_view domain = entry.substr(at + 1);
  return DotAtom(entry.substr(0, at)) && (DotAtom(domain) || DomainLiteral(domain));
}

}  // namespace

base::Result<std::vector<std::string>> CleanProfileEmails(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& raw : in) {
    // Lower-casing happens before the address check, so the stored form and the duplicate key are
    // the same string.
    std::string e = base::ToLower(base::TrimSpace(raw));
    if (e.empty() || seen.contains(e)) continue;
    if (!IsMailboxAddress(e)) return base::Fail(base::Errorf("{} isn't an email address", base::Quote(e)));
    seen.insert(e);
    out.push_back(std::move(e));
  }
  if (out.size() > kMaxProfileEntries) return base::Fail(base::Errorf("at most {}", kMaxProfileEntries));
  return out;
}

// Aliases keep their original case; duplicates are found case-insensitively and the first spelling
// wins, so "Ann" then "ann" keeps only "Ann".
base::Result<std::vector<std::string>> CleanProfileAliases(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& raw : in) {
    std::string a = base::CollapseSpaces(raw);
    // A duplicate or empty alias is skipped before the length check, so only the first copy of an
    // overlong alias triggers the refusal.
    if (a.empty() || !seen.insert(base::ToLower(a)).second) continue;
    if (base::RuneCount(a) > kMaxProfileName)
      return base::Fail(base::Errorf("a name has at most {} characters", kMaxProfileName));
    out.push_back(std::move(a));
  }
  // As with the emails, the count is checked after deduplication, on the cleaned list.
  if (out.size() > kMaxProfileEntries) return base::Fail(base::Errorf("at most {}", kMaxProfileEntries));
  return out;
}

namespace {

// The provider a key check names: a cloud engine with a key check of its own,
// or the translation provider Google or the language-model server ("llm").
struct KeyCheckTarget {
  // Null means the target is a translation provider, and then provider says which one.
  const CloudEngine* engine = nullptr;  // set for a cloud engine
  config::TranslateProvider provider = config::TranslateProvider::kGoogle;
};

std::optional<KeyCheckTarget> ParseKeyCheckTarget(std::string_view name) {
  // A cloud engine only counts when it has a verify function; an engine without one falls through
  // to the provider names and is usually rejected.
  if (const CloudEngine* row = FindCloudEngine(name); row && row->verify) return KeyCheckTarget{row};
  using config::TranslateProvider;
  const auto provider = config::ParseWireName<TranslateProvider>(name);
  // Of the translation providers only Google and the language-model server have a key check;
  // "ollama" and "none" give nullopt.
  if (provider == TranslateProvider::kGoogle || provider == TranslateProvider::kLLM) {
    return KeyCheckTarget{nullptr, *provider};
  }
  return std::nullopt;
}

}  // namespace

// current is called only on the language-model path, so the resolved server and fast model are
// read when the check runs.
base::Status VerifyProviderKey(const base::Ctx& ctx, std::string_view provider, const std::string& key,
                               const std::function<std::shared_ptr<const config::Config>()>& current) {
  // Any name but a cloud engine's or Google's checks the language-model server.
  const auto target = ParseKeyCheckTarget(provider);
  if (target && target->engine) return target->engine->verify(ctx, key);
  if (target && target->provider == config::TranslateProvider::kGoogle) {
    return translate::VerifyGoogle(ctx, nullptr, "", key);
  }
  // An unrecognised name also lands here; VerifyProvider refuses such names before calling this.
  const config::LLMResolved r = current()->llm.Resolved();
  return translate::VerifyChat(ctx, nullptr, r.base_url, key, r.fast_model);
}

namespace {

class SettingsArea : public Area {
 public:
  explicit SettingsArea(Server& srv) : srv_(srv) {}

  void Register(Routes& routes) override {
    // Read and write use the same JSON shape, so the page can PUT back what it got from GET.
    routes.Add("GET /api/config", this, &SettingsArea::GetConfig);
    routes.Add("PUT /api/config", this, &SettingsArea::PutConfig);
    routes.Add("GET /api/translate/status", this, &SettingsArea::TranslateStatus);
    routes.Add("POST /api/translate/pull", this, &SettingsArea::TranslatePull);
    routes.Add("POST /api/translate/test", this, &SettingsArea::TranslateTest);
    routes.Add("GET /api/stt/status", this, &SettingsArea::STTStatus);
    routes.Add("POST /api/providers/{name}/verify", this, &SettingsArea::VerifyProvider);
  }

 private:
  base::Result<httpd::Answer> GetConfig(httpd::Request&) {
    return httpd::Answer::JSON(200, SanitizedConfig(*srv_.Config()));
  }
  base::Result<httpd::Answer> PutConfig(httpd::Request& r);
  base::Result<httpd::Answer> TranslateStatus(httpd::Request& r);
  base::Result<httpd::Answer> TranslatePull(httpd::Request& r);
  base::Result<httpd::Answer> TranslateTest(httpd::Request& r);
  base::Result<httpd::Answer> STTStatus(httpd::Request& r);
  base::Result<httpd::Answer> VerifyProvider(httpd::Request& r);

  Server& srv_;
};

// The single 400 used for any body that fails decoding, including a body that cannot be read in
// VerifyProvider.
base::Error BadJSON() { return httpd::Refuse(400, "bad json"); }

// The page shows addresses without their passwords (URLForDisplay) and sends
// them back as shown when it saves: an address whose password is "***" keeps
// the stored password where it still names the server and user it was given
// for (base::WithStoredPassword). Anywhere else the "***" is refused, asking
// for the password, so it is never stored.
base::Status KeepShownPasswords(ConfigUpdate& u, const config::Config& c) {
  // Each row holds references, so assigning a.given below rewrites the field inside the
  // ConfigUpdate itself.
  const struct {
    std::string_view field;
    std::optional<std::string>& given;
    const std::string& stored;
  } addresses[] = {
      {"whisper_url", u.whisper_url, c.whisper_url},
      {"soniox.url", u.soniox_url, c.soniox.url},
      {"translate.host", u.translate_host, c.translate.host},
      {"llm.base_url", u.llm.base_url, c.llm.base_url},
  };
  for (const auto& a : addresses) {
    if (!a.given) continue;
    // An address without the shown password is expected to come back as it was; otherwise the
    // stored password is put back where the server and user still match.
    auto kept = base::WithStoredPassword(*a.given, a.stored);
    if (!kept) {
      return base::Fail(httpd::Refuse(
          httpd::Refusal{400,
                         fmt::format("{}: type the password of {} in place of {}: a saved password is sent only to the "
                                     "server and user it was saved for",
                                     a.field, base::Quote(*a.given), base::Quote(base::kShownPassword)),
                         "address_password_needed", base::JSON{{"field", a.field}}}));
    }
    // The field now carries the real stored password, so DropUnchanged can recognise an unchanged
    // address and the shown text is never saved.
    a.given = std::move(*kept);
  }
  return base::Ok();
}

}  // namespace

std::unique_ptr<Area> NewSettingsArea(Server& srv) { return std::make_unique<SettingsArea>(srv); }

// Order matters: shown passwords are restored first, then unchanged values are dropped, and only
// what is left is checked. Checks use one snapshot, while the change itself is applied to whatever
// settings UpdateConfig holds at that moment.
base::Result<httpd::Answer> SettingsArea::PutConfig(httpd::Request& r) {
  auto body = PARLOX_TRY(JSONBody(r));
  auto update = DecodeConfigUpdate(body);
  if (!update) return base::Fail(BadJSON());
  PARLOX_TRY(KeepShownPasswords(*update, *srv_.Config()));
  DropUnchanged(*update, *srv_.Config());
  if (auto refused = CheckConfigUpdate(*update)) return base::Fail(httpd::Refuse(400, *refused));
  // The change runs on the settings held when this writer's turn comes, so an
  // update running at the same time (MCP's included) is never lost.
  auto saved = PARLOX_TRY(httpd::MapError(srv_.UpdateConfig([&](config::Config& c) -> base::Status {
    ApplyConfigUpdate(c, *update);
    return base::Ok();
  }),
                                          SettingsSaveError));
  // The answer is built from the saved result, so it reflects Normalize and any update that ran in
  // between.
  return httpd::Answer::JSON(200, SanitizedConfig(*saved));
}

// Only the Ollama path touches the network; the llm, none and google answers come straight from
// the settings snapshot.
base::Result<httpd::Answer> SettingsArea::TranslateStatus(httpd::Request& r) {
  auto ctx = base::WithTimeout(r.Context(), kTranslateStatusLimit);
  auto c = srv_.Config();
  using config::TranslateProvider;
  const auto& provider = c->translate.provider;
  if (provider == TranslateProvider::kLLM) {
    base::JSON j{{"provider", "llm"}, {"ready", c->llm.Ready()}};
    if (!c->llm.Ready()) j["reason"] = "Set up your AI provider (API key and model).";
    return httpd::Answer::JSON(200, j);
  }
  if (provider == TranslateProvider::kNone) {
    return httpd::Answer::JSON(
        200, base::JSON{{"provider", "none"},
                        {"ready", false},
                        {"reason", "Only the transcription engine's own translation (Soniox) is used."}});
  }
  if (provider == TranslateProvider::kGoogle) {
    const bool ready = !c->translate.google.api_key.empty();
    base::JSON j{{"provider", "google"}, {"ready", ready}};
    if (!ready) j["reason"] = "Add your Google Cloud Translation API key.";
    return httpd::Answer::JSON(200, j);
  }
  auto listed = translate::ListModels(ctx, c->translate.host);
  // Cancelled as soon as the listing returns, which ends the timeout context early instead of
  // leaving it until it expires.
  ctx->Cancel();
  // An unreachable Ollama gives an empty list, so both models report not installed and
  // ollama_reachable tells the page why.
  const std::vector<std::string> names = listed ? *listed : std::vector<std::string>{};
  // Readiness depends only on the live model; a missing batch model is reported but does not make
  // the provider not ready.
  const bool live = ModelInstalled(names, c->translate.live_model);
  const bool batch = ModelInstalled(names, c->translate.batch_model);
  return httpd::Answer::JSON(200, base::JSON{{"provider", "ollama"},
                                             {"ready", live},
                                             {"ollama_reachable", listed.has_value()},
                                             {"live_model", ModelJSON(c->translate.live_model, live)},
                                             {"batch_model", ModelJSON(c->translate.batch_model, batch)}});
}

base::Result<httpd::Answer> SettingsArea::TranslatePull(httpd::Request& r) {
  auto body = PARLOX_TRY(JSONBody(r));
  httpd::BodyFields f(body);
  const std::string target = f.Str("target").value_or("");
  PARLOX_TRY(FieldsOk(f));
  auto c = srv_.Config();
  // Unlike TranslateTest, this also accepts "summary", which pulls the summary's Ollama model into
  // the translate host.
  auto model = ModelForTarget(*c, target);
  if (!model) return base::Fail(httpd::Refuse(400, R"(target must be "live", "batch" or "summary")"));

  // The progress goes out line by line as Ollama reports it.
  return httpd::Answer::Stream(200,
                               [&r, c, model = *model](httpd::ResponseWriter& w) {
                                 // A client that has gone away ends the download at once.
                                 auto ctx = base::WithCancel(r.Context());
                                 // A failed write or flush means the client is gone, and
                                 // cancelling the context stops the pull on the next progress
                                 // line.
                                 auto line = [&](const base::JSON& v) {
                                   std::string out = base::DumpJSON(v);
                                   out.push_back('\n');
                                   if (!w.Write(out) || !w.Flush()) ctx->Cancel();
                                 };
                                 auto pulled =
                                     translate::Pull(ctx, c->translate.host, model, [&](const std::string& status) {
                                       line(base::JSON{{"status", status}});
                                     });
                                 // An error line is written only when the context is not done, so
                                 // a client that left or a failed write produces no further
                                 // output.
                                 if (!pulled && !ctx->Done()) line(base::JSON{{"error", pulled.error().Message()}});
                                 // Cancel releases the context once the stream ends, whether the
                                 // pull succeeded or not.
                                 ctx->Cancel();
                               })
      .Set("Content-Type", "application/x-ndjson");
}

base::Result<httpd::Answer> SettingsArea::TranslateTest(httpd::Request& r) {
  auto body = PARLOX_TRY(JSONBody(r));
  httpd::BodyFields f(body);
  const std::string text = f.Str("text").value_or("");
  const std::string lang = f.Str("target_lang").value_or("");
  std::string target = f.Str("target").value_or("");
  PARLOX_TRY(FieldsOk(f));
  if (text.empty() || lang.empty()) return base::Fail(httpd::Refuse(400, "text and target_lang are required"));
  // Defaults to the live model when the body names no target.
  if (target.empty()) target = "live";
  auto c = srv_.Config();
  auto model = ModelForTarget(*c, target);
  if (!model) return base::Fail(httpd::Refuse(400, R"(target must be "live" or "batch")"));
  // Failures to build the translator or to translate are the upstream's fault, so they come back
  // as 502 with the upstream message.
  auto upstream = [](const base::Error& err) { return httpd::Refuse(502, err.Message()); };
  auto translator = PARLOX_TRY(httpd::MapError(srv_.Collaborators().new_translator(*c, *model), upstream));
  auto out = PARLOX_TRY(httpd::MapError(translator->Translate(r.Context(), text, lang), upstream));
  return httpd::Answer::JSON(200, base::JSON{{"translated", out}});
}

base::Result<httpd::Answer> SettingsArea::STTStatus(httpd::Request& r) {
  auto c = srv_.Config();
  base::JSON j = base::JSON::object();
  const CloudEngine* chosen = FindCloudEngine(c->engine.Text());
  // Any engine that is not a cloud engine is reported as "whisper".
  j["default_engine"] = chosen ? chosen->id : "whisper";
  // The probe result fills only the whisper entry; cloud engines are judged by whether their key
  // is set, without any network call.
  auto ctx = base::WithTimeout(r.Context(), kWhisperProbeLimit);
  auto probe = srv_.Collaborators().whisper_reachable(ctx, c->whisper_url);
  ctx->Cancel();
  j["whisper"] = STTStatusJSON(
      probe.has_value(),
      probe ? ""
            : fmt::format("The Whisper server at {} isn't responding. Start it, or switch to the cloud engine.",
                          base::URLForDisplay(c->whisper_url)));
  for (const auto& row : CloudEngines()) {
    if (row.key(*c).empty()) {
      // "an ElevenLabs", "a Gladia": the article goes by the name's first sound.
      const bool vowel =
          !row.label.empty() && std::string_view("AEIOU").find(row.label.front()) != std::string_view::npos;
      j[row.id] = STTStatusJSON(
          false, fmt::format("Add {} {} API key in Settings → Transcription.", vowel ? "an" : "a", row.label));
    } else {
      j[row.id] = STTStatusJSON(true, "");
    }
  }
  return httpd::Answer::JSON(200, j);
}

base::Result<httpd::Answer> SettingsArea::VerifyProvider(httpd::Request& r) {
  const std::string name = r.PathValue("name");
  std::string key;
  // A request without a body checks the stored key.
  auto raw = PARLOX_TRY(
      httpd::MapError(httpd::ReadAll(r.Body(), httpd::kMaxJSONBody), [](const base::Error&) { return BadJSON(); }));
  if (!raw.empty()) {
    // Reading consumed the original stream, so the bytes are put back as a StringBody for JSONBody
    // to decode.
    r.body = std::make_shared<httpd::StringBody>(std::move(raw));
    auto body = PARLOX_TRY(JSONBody(r));
    httpd::BodyFields f(body);
    key = f.Str("api_key").value_or("");
    PARLOX_TRY(FieldsOk(f));
  }
  // The name is validated here, before any key lookup, so unknown names get a 400 rather than
  // reaching VerifyProviderKey's language-model fallback.
  const auto target = ParseKeyCheckTarget(name);
  if (!target) {
    return base::Fail(
        httpd::Refuse(400, R"(provider must be "google", "llm" or a transcription engine with a key check)"));
  }
  auto c = srv_.Config();
  if (target->engine) {
    if (key.empty()) key = target->engine->key(*c);
  } else if (target->provider == config::TranslateProvider::kLLM) {
    const config::LLMResolved res = c->llm.Resolved();
    // The language-model check needs both a resolved server and a fast model, since
    // VerifyProviderKey sends a chat request to that model.
    if (res.base_url.empty() || res.fast_model.empty()) {
      return base::Fail(httpd::Refuse(400, "choose a provider (and model) first"));
    }
    if (key.empty()) key = c->llm.api_key;
  } else {
    if (key.empty()) key = c->translate.google.api_key;
  }
  // Reached when neither the body nor the settings hold a key for the target.
  if (key.empty()) return base::Fail(httpd::Refuse(400, "no API key to check"));
  auto ctx = base::WithTimeout(r.Context(), kKeyCheckLimit);
  // A lambda is passed, so the language-model path reads the current settings when the check runs.
  auto checked = srv_.Collaborators().verify_provider(ctx, name, key, [this] { return srv_.Config(); });
  ctx->Cancel();
  // A failed check is still a 200: the request worked, and ok tells the page whether the key was
  // accepted, with the upstream message in error.
  if (!checked) return httpd::Answer::JSON(200, base::JSON{{"ok", false}, {"error", checked.error().Message()}});
  return httpd::Answer::JSON(200, base::JSON{{"ok", true}});
}

}  // namespace parlox::server

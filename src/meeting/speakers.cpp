/*
 * Turns transcript lines into speaker keys, counts lines per key, guesses which numbered speaker
 * is the user and builds display labels; the Store methods at the end write names and the user's
 * key through UpdateDoc. SpeakerKey feeds SpeakerStats, whose records feed AutoMeKey, which
 * WithTranscript runs only when the meeting has no chosen key. Label then prefers a stored name,
 * then the user, then the wording.
 */
#include "meeting/speakers.h"

#include <re2/re2.h>

#include "base/json.h"
#include "base/unicode.h"
#include "meeting/store.h"

namespace parlox::meeting {

const base::Error kErrSpeakerNameTooLong =
    base::Error::Fixed(fmt::format("a speaker name has at most {} characters", kMaxNameLength));

namespace {

// A numbered speaker label: "Speaker 1", "speaker_2", "SPK 3", "s4" or a bare
// number of at most three digits.
const RE2& SpeakerLabelPattern() {
  // Built once and never destroyed, so it stays usable during static destruction. The prefix is
  // optional and case-insensitive, so "S07", "speaker_2" and "12" match, while "1234" (four
  // digits) does not and stays a label as given.
  static const RE2* re = new RE2(R"(^(?i:speaker[ _]?|spk[_ ]?|s)?(\d{1,3})$)");
  return *re;
}

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Only the first "%s" is replaced; a format without one gets the key appended, so "Speaker " with
// key "3" gives "Speaker 3".
std::string FillSpeaker(std::string_view format, std::string_view key) {
  std::string out(format);
  if (auto p = out.find("%s"); p != std::string::npos) {
    out.replace(p, 2, key);
  } else {
    out.append(key);
  }
  return out;
}

}  // namespace

const SpeakerWording& DefaultSpeakerWording() {
  static const SpeakerWording* w = new SpeakerWording{};
  return *w;
}

std::string SpeakerKey(const Utterance& line) {
  std::string label(base::TrimSpace(line.speaker));
  // Without an engine label the source decides; any other source gives an empty key, which
  // SpeakerStats skips.
  if (label.empty()) {
    if (line.source == "mic") return "me";
    if (line.source == "system") return "others";
    return {};
  }
  std::string digits;
  if (RE2::FullMatch(label, SpeakerLabelPattern(), &digits)) {
    // Leading zeros are dropped so "Speaker 07" and "s7" share the key "7"; an all-zero number
    // such as "000" becomes "0".
    size_t nz = digits.find_first_not_of('0');
    return nz == std::string::npos ? "0" : digits.substr(nz);
  }
  return label;
}

std::vector<SpeakerStat> SpeakerStats(const std::vector<Utterance>& lines) {
  std::vector<SpeakerStat> stats;
  std::map<std::string, size_t> index;
  for (const auto& line : lines) {
    auto key = SpeakerKey(line);
    // A line without a key or with only blank text is not counted, so a speaker whose lines are
    // all empty gets no record.
    if (key.empty() || Blank(line.text)) continue;
    // try_emplace keeps the first index for a key, so records stay in order of first appearance
    // and first_seq is set once.
    auto [it, fresh] = index.try_emplace(key, stats.size());
    if (fresh) stats.push_back(SpeakerStat{.key = key, .first_seq = line.seq});
    auto& s = stats[it->second];
    ++s.lines;
    if (line.source == "mic") ++s.mic;
    if (line.source == "system") ++s.system;
  }
  return stats;
}

std::string AutoMeKey(const std::vector<SpeakerStat>& stats, const std::map<std::string, std::string>& names) {
  const SpeakerStat* candidate = nullptr;
  for (const auto& s : stats) {
    if (s.key == "me" || s.key == "others") continue;
    // At least three lines and a microphone share of 80 percent: 4 lines with 3 at the mic fail (3
    // < 3.2), 5 lines with 4 pass (4 >= 4.0).
    if (s.lines < 3 || static_cast<double>(s.mic) < 0.8 * static_cast<double>(s.lines)) continue;
    if (candidate) return {};  // two candidates: no guess
    candidate = &s;
  }
  if (!candidate) return {};
  // A candidate the user already named is not taken for the user.
  if (auto it = names.find(candidate->key); it != names.end() && !Blank(it->second)) return {};
  return candidate->key;
}

SpeakerNamer SpeakerNamer::WithTranscript(const std::vector<Utterance>& lines) const {
  SpeakerNamer copy = *this;
  // With a chosen me_key, auto_me stays as it was in the copy.
  if (me_key.empty()) copy.auto_me = AutoMeKey(SpeakerStats(lines), names);
  return copy;
}

bool SpeakerNamer::IsMe(std::string_view key) const {
  // Checked first so an empty key never equals an empty me_key or auto_me.
  if (key.empty()) return false;
  return key == "me" || key == me_key || key == auto_me;
}

std::string SpeakerNamer::Label(std::string_view key) const {
  if (key.empty()) return {};
  // A non-blank stored name wins over every other rule, including the user's own key, and is
  // returned trimmed.
  if (auto it = names.find(std::string(key)); it != names.end() && !Blank(it->second)) {
    return std::string(base::TrimSpace(it->second));
  }
  if (IsMe(key)) return me.empty() ? wording.me : me;
  if (key == "others") return wording.others;
  // Only all-digit keys go through the wording; engine labels come back unchanged.
  if (AllDigits(key)) return FillSpeaker(wording.speaker, key);
  return std::string(key);
}

std::string SpeakerNamer::Name(const Utterance& line) const { return Label(SpeakerKey(line)); }

SpeakerNamer Meeting::Namer(std::string_view user_name) const {
  SpeakerNamer n;
  // Wording stays the default and auto_me empty until WithTranscript is called on the result.
  n.names = speakers;
  n.me_key = me;
  n.me = std::string(user_name);
  return n;
}

base::Result<std::map<std::string, std::string>> CleanSpeakerNames(const std::map<std::string, std::string>& names) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : names) {
    // Two keys that trim alike collapse to one entry; the later in map order wins.
    std::string key(base::TrimSpace(k));
    std::string name = base::CollapseSpaces(v);
    if (key.empty() || name.empty()) continue;
    // One name over kMaxNameLength code points fails the whole call, so no partly cleaned map is
    // given.
    if (base::RuneCount(name) > kMaxNameLength) return base::Fail(kErrSpeakerNameTooLong);
    out[key] = std::move(name);
  }
  return out;
}

base::JSON ToJSON(const SpeakerStat& s) {
  base::JSON j = base::JSON::object();
  j["key"] = s.key;
  j["lines"] = s.lines;
  if (s.mic != 0) j["mic"] = s.mic;
  if (s.system != 0) j["system"] = s.system;
  j["first_seq"] = s.first_seq;
  return j;
}

SpeakerNamer Store::Namer(const Meeting& m) const { return m.Namer(Self().name); }

base::Status Store::SetSpeakerNames(std::string_view id, const std::map<std::string, std::string>& names) {
  return UpdateDoc(id, [&](Meeting& m) -> base::Status {
    auto merged = m.speakers;
    // New names override stored ones under their trimmed keys; a blank value is then dropped by
    // CleanSpeakerNames, which is how a name is removed. A failure there ends the change, so
    // UpdateDoc writes nothing.
    for (const auto& [k, v] : names) merged[std::string(base::TrimSpace(k))] = v;
    m.speakers = PARLOX_TRY(CleanSpeakerNames(merged));
    return base::Ok();
  });
}

base::Status Store::SetMeSpeaker(std::string_view id, std::string_view key) {
  std::string k(base::TrimSpace(key));
  return UpdateDoc(id, [&](Meeting& m) -> base::Status {
    m.me = k;
    // The key's stored name is erased because Label prefers stored names over the user's name; an
    // empty key only clears the choice.
    if (!k.empty()) m.speakers.erase(k);
    return base::Ok();
  });
}

}  // namespace parlox::meeting

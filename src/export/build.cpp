/*
 * Turns one meeting, the analysis's people and the transcript into the render-independent
 * Document, and makes the download file names. Build fills the meta lines and lists from the
 * meeting, then walks the transcript once, giving each speaker key one label and grouping
 * neighbouring lines under it. Filename slugs the composed title twice, once keeping letters and
 * digits of any script and once keeping only ASCII after diacritics are folded, and fits each slug
 * with the date tail into 255 bytes.
 */
#include "export/build.h"

#include <map>

#include <fmt/format.h>

#include "base/unicode.h"
#include "meeting/project.h"
#include "summarize/keys.h"

namespace parlox::exporter {

namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

bool IsASCIILetter(char32_t c) { return c >= 'a' && c <= 'z'; }
bool IsASCIIDigit(char32_t c) { return c >= '0' && c <= '9'; }

// The most bytes a file system takes in one file name.
constexpr size_t kMaxNameBytes = 255;

// The stem and the tail as one file name of at most kMaxNameBytes bytes: a
// stem too long loses its last characters (whole, never part of a letter's
// bytes) and the "-" the cut leaves at its end; the tail stays whole.
std::string FitName(std::string_view stem, std::string_view tail) {
  // A tail of 255 bytes or more leaves no room, so the stem is dropped whole; a 16-byte tail
  // leaves 239 bytes.
  const size_t room = kMaxNameBytes > tail.size() ? kMaxNameBytes - tail.size() : 0;
  if (stem.size() > room) {
    size_t end = 0;
    // Steps whole UTF-8 characters and stops before the first one that would pass room; with room
    // 239 and a stem of three-byte letters it keeps 79 letters, 237 bytes.
    while (end < stem.size()) {
      const auto len = static_cast<size_t>(base::DecodeRune(stem, end).len);
      if (end + len > room) break;
      end += len;
    }
    stem = stem.substr(0, end);
    while (stem.ends_with('-')) stem.remove_suffix(1);
  }
  return std::string(stem) + std::string(tail);
}

}  // namespace

std::string DocumentLang(std::string_view lang) { return lang == "vi" ? "vi" : "en"; }

meeting::SpeakerWording SpeakerWordingFor(std::string_view lang) {
  if (lang == "vi") return {"Tôi", "Người khác", "Người nói %s"};
  return {"Me", "Others", "Speaker %s"};
}

std::string FormatDateTime(const base::Time& t, std::string_view lang) {
  const base::Civil c = t.ToCivil();
  if (lang == "vi") {
    return fmt::format("{:02d}/{:02d}/{:04d} {:02d}:{:02d}", c.day, c.month, c.year, c.hour, c.minute);
  }
  // Hour 0 shows as 12 AM, 12 as 12 PM and 13 as 1 PM.
  int h12 = c.hour % 12;
  if (h12 == 0) h12 = 12;
  return fmt::format("{} {}, {:04d} {}:{:02d} {}", kMonths[(c.month - 1) % 12], c.day, c.year, h12, c.minute,
                     c.hour < 12 ? "AM" : "PM");
}

std::string OffsetString(base::Nanos d) {
  if (d.count() < 0) d = base::Nanos(0);
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // 187 s gives "03:07"; 3787 s gives h 1, m 3, s 7 and so "1:03:07".
  const int64_t h = secs / 3600, m = (secs % 3600) / 60, s = secs % 60;
  if (h > 0) return fmt::format("{}:{:02d}:{:02d}", h, m, s);
  return fmt::format("{:02d}:{:02d}", m, s);
}

std::string DurationString(base::Nanos d) {
  // An end before the start (the clock was set back during the meeting)
  // counts as no time.
  if (d.count() < 0) d = base::Nanos(0);
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // Seconds show only for meetings under a minute: 5430 s gives "1h 30m", 720 s "12m", 45 s "45s".
  const int64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
  if (h > 0) return fmt::format("{}h {}m", h, m);
  if (m > 0) return fmt::format("{}m", m);
  return fmt::format("{}s", s);
}

std::string Slug(std::string_view text, bool (*keep_letter)(char32_t), bool (*keep_digit)(char32_t)) {
  const std::string lower = base::ToLower(text);
  std::string out;
  out.reserve(lower.size());
  bool in_run = false;
  for (size_t i = 0; i < lower.size();) {
    const base::DecodedRune r = base::DecodeRune(lower, i);
    // DecodeRune reports an invalid byte as U+FFFD of length 1; a real U+FFFD in the text has
    // length 3 and is judged by the keep functions instead.
    const bool invalid = r.cp == base::kReplacementChar && r.len == 1;
    i += static_cast<size_t>(r.len);
    // Each kept character ends a run, and the first dropped character after it writes the only
    // "-": "Q&A: plan" gives "q-a-plan".
    if (!invalid && (keep_letter(r.cp) || keep_digit(r.cp))) {
      base::AppendRune(out, r.cp);
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  // Leading and trailing dashes are cut; a slug made only of dashes, or an empty one, becomes
  // "meeting".
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return "meeting";
  size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

FileNames Filename(const meeting::Meeting& m, std::string_view ext) {
  const base::Civil c = m.started_at.ToCivil();
  const std::string tail = fmt::format("-{:04d}-{:02d}-{:02d}.{}", c.year, c.month, c.day, ext);
  // A title typed or pasted in decomposed form names its file as the same title composed does.
  const std::string title = base::ToNFC(m.title);
  FileNames f;
  f.filename = FitName(Slug(title, base::IsLetter, base::IsDigit), tail);
  // Folding runs on the composed title before the ASCII-only slug, so "Đà Nẵng" can keep its
  // letters instead of turning into dashes.
  f.ascii_filename = FitName(Slug(summarize::FoldDiacritics(title), IsASCIILetter, IsASCIIDigit), tail);
  return f;
}

Document Build(const meeting::Meeting& m, const std::vector<summarize::Person>& people,
               const std::vector<meeting::Utterance>& lines, std::string_view lang,
               const meeting::SpeakerNamer& given_namer) {
  Document d;
  d.lang = DocumentLang(lang);
  d.labels = LabelsFor(d.lang);

  // The namer learns the transcript's speakers first; only its wording is then swapped for the
  // export language's.
  meeting::SpeakerNamer namer = given_namer.WithTranscript(lines);
  namer.wording = SpeakerWordingFor(d.lang);

  // Meta lines.
  std::string when = FormatDateTime(m.started_at, d.lang);
  if (m.ended_at) {
    when += " – ";
    when += FormatDateTime(*m.ended_at, d.lang);
  }
  d.meta.push_back({"", std::move(when)});
  // The duration line exists only when the end time is known, like the second half of the time
  // span above.
  if (m.ended_at) d.meta.push_back({d.labels[kLabelDuration], DurationString(m.ended_at->Sub(m.started_at))});
  if (std::string project = meeting::ProjectOf(m.tags); !project.empty()) {
    d.meta.push_back({d.labels[kLabelProject], std::move(project)});
  }
  if (auto tags = meeting::WithProject(m.tags, ""); !tags.empty()) {
    d.meta.push_back({d.labels[kLabelTags], Join(tags, ", ")});
  }
  // Participants recorded on the meeting win; otherwise the analysis's named people stand in, and
  // nameless ones are skipped.
  if (!m.participants.empty()) {
    d.meta.push_back({d.labels[kLabelParticipants], Join(m.participants, ", ")});
  } else {
    std::vector<std::string> names;
    for (const summarize::Person& p : people) {
      if (!p.name.empty()) names.push_back(p.name);
    }
    if (!names.empty()) d.meta.push_back({d.labels[kLabelParticipants], Join(names, ", ")});
  }

  for (const meeting::Decision& dec : m.decisions) d.decisions.push_back({dec.text, dec.scope});
  // Only a status of exactly "done" marks an action done.
  for (const meeting::ActionItem& a : m.action_items) d.actions.push_back({a.text, a.owner, a.due, a.status == "done"});
  for (const std::string& n : m.notes) {
    std::string_view t = base::TrimSpace(n);
    if (!t.empty()) d.notes.emplace_back(t);
  }

  // Speaker names the analysis found. A person matched to a blank label names
  // no speaker (its key would be that of lines without any speaker).
  std::map<std::string, std::string, std::less<>> analysis_names;
  for (const summarize::Person& p : people) {
    if (p.name.empty() || p.speaker.empty()) continue;
    // The person's speaker goes through SpeakerKey as a transcript line would, so its key matches
    // the keys computed for the lines below.
    meeting::Utterance probe;
    probe.speaker = p.speaker;
    std::string key = meeting::SpeakerKey(probe);
    if (key.empty()) continue;
    analysis_names[std::move(key)] = p.name;
  }

  bool have_origin = false;
  base::Time origin;
  std::map<std::string, std::string, std::less<>> label_cache;
  // Blank lines are skipped before the origin is set, so the first kept line is at offset "00:00"
  // and the others count from it.
  for (const meeting::Utterance& u : lines) {
    std::string_view text = base::TrimSpace(u.text);
    if (text.empty()) continue;
    if (!have_origin) {
      origin = u.at;
      have_origin = true;
    }
    std::string key = meeting::SpeakerKey(u);
    auto cached = label_cache.find(key);
    // Each key's label is chosen once and cached: a non-empty name the meeting itself gives the
    // speaker goes through the namer, then a name found by the analysis, then the namer's default
    // label.
    if (cached == label_cache.end()) {
      std::string label;
      auto own = m.speakers.find(key);
      if (own != m.speakers.end() && !own->second.empty()) {
        label = namer.Label(key);
      } else if (auto found = analysis_names.find(key); found != analysis_names.end()) {
        label = found->second;
      } else {
        label = namer.Label(key);
      }
      cached = label_cache.emplace(std::move(key), std::move(label)).first;
    }
    const std::string& label = cached->second;
    // A new group starts only when the label changes, so a speaker's consecutive lines share one
    // heading, a speaker who comes back after another opens a new group, and distinct keys with
    // equal labels merge.
    if (d.groups.empty() || d.groups.back().speaker != label) d.groups.push_back({label, {}});
    d.groups.back().lines.push_back(
        {OffsetString(u.at.Sub(origin)), std::string(text), std::string(base::TrimSpace(u.translated))});
  }

  d.summary = std::string(base::TrimSpace(m.summary));
  d.title = m.title;
  return d;
}

}  // namespace parlox::exporter

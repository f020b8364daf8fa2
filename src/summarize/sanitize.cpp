/*
 * SanitizeReply repairs a model's analysis object in place with one Sanitizer. First the top-level
 * members are renamed through the top-level aliases, and each member that is not a collection is
 * coerced according to its name. Then each known collection becomes a list of item objects, whose
 * fields are renamed through that collection's table and coerced recursively. The Sanitizer
 * gathers one note per rename and a running count of coercions, which becomes one closing note.
 * ScalarString and FormatDecimal give the text form used wherever a non-text value has to become
 * text.
 */
#include "summarize/sanitize.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/number.h"
#include "base/unicode.h"

namespace parlox::summarize {

using base::JSON;

namespace {

// Deepest object nesting kept (the reply itself is level 0; flows[i] is 1,
// their steps 2, the steps' next edges 3). Deeper objects are dropped.
constexpr int kMaxDepth = 16;
// Nesting written by the text form of a list or object before "...".
constexpr int kMaxTextDepth = 8;

using AliasTable = std::vector<std::pair<std::string_view, std::string_view>>;  // sorted by alias

const AliasTable& TopLevelAliases() {
  static const AliasTable kAliases = [] {
    AliasTable a = {
        {"action_items", "actions"}, {"actionitems", "actions"}, {"tasks", "actions"},
        {"todos", "actions"},        {"participants", "people"}, {"attendees", "people"},
        {"speakers", "people"},      {"persons", "people"},      {"themes", "topics"},
    };
    std::sort(a.begin(), a.end());
    return a;
  }();
  return kAliases;
}

// The field that receives a bare value standing in for an item: a string "Ship it" inside actions
// becomes {"text":"Ship it"}.
const std::map<std::string_view, std::string_view>& CollectionPrimary() {
  static const std::map<std::string_view, std::string_view> kPrimary = {
      {"actions", "text"}, {"decisions", "text"}, {"entities", "name"},
      {"flows", "name"},   {"people", "name"},    {"topics", "title"},
  };
  return kPrimary;
}

// Keyed by collection or nested list name; "steps" and "next" match the member names Value passes
// to Items, so flow steps and their edges get their own renames.
const std::map<std::string_view, AliasTable>& FieldAliases() {
  static const std::map<std::string_view, AliasTable> kAliases = [] {
    std::map<std::string_view, AliasTable> t = {
        {"topics", {{"name", "title"}, {"topic", "title"}, {"slug", "key"}}},
        {"decisions",
         {{"decision", "text"},
          {"description", "text"},
          {"title", "text"},
          {"topic_id", "topic"},
          {"context", "scope"}}},
        {"actions",
         {{"task", "text"},
          {"action", "text"},
          {"description", "text"},
          {"title", "text"},
          {"assignee", "owner"},
          {"owner_key", "owner"},
          {"deadline", "due"},
          {"due_date", "due"},
          {"deadline_text", "due_text"},
          {"topic_id", "topic"}}},
        {"people", {{"display_name", "name"}, {"alias", "aliases"}, {"speaker_label", "speaker"}}},
        {"entities", {{"title", "name"}, {"type", "kind"}, {"category", "kind"}}},
        {"flows", {{"title", "name"}, {"process", "name"}, {"owner", "actor"}, {"stages", "steps"}}},
        {"steps",
         {{"description", "text"},
          {"step", "text"},
          {"title", "text"},
          {"name", "text"},
          {"action", "text"},
          {"owner", "actor"},
          {"who", "actor"},
          {"next_steps", "next"}}},
        {"next", {{"target", "to"}, {"step", "to"}, {"id", "to"}, {"if", "condition"}, {"when", "condition"}}},
    };
    for (auto& [k, v] : t) std::sort(v.begin(), v.end());
    return t;
  }();
  return kAliases;
}

// Nullptr for a name with no table; Object then renames nothing.
const AliasTable* AliasesOf(std::string_view name) {
  const auto& m = FieldAliases();
  auto it = m.find(name);
  return it == m.end() ? nullptr : &it->second;
}

// The whole part of a number toward zero, when it is a signed 64-bit integer.
std::optional<int64_t> WholePart(const JSON& v, bool* exact) {
  *exact = true;
  if (v.is_number_unsigned()) {  // (also counts as an integer: test it first)
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  double d = v.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  // trunc cuts toward zero: 2.7 and -2.7 give 2 and -2 with exact false, while 1e19 lies outside
  // the range and gives nothing.
  double t = std::trunc(d);
  // 2^63 is exactly representable; everything in [-2^63, 2^63) converts.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
  *exact = t == d;
  return static_cast<int64_t>(t);
}

// One Sanitizer serves one reply. Object, Items and Value call each other recursively, with depth
// counting object nesting, and all of them add to the shared notes and coerced count.
class Sanitizer {
 public:
  std::vector<std::string> notes;
  int coerced = 0;

  // Renames aliased members, then coerces each member in sorted-name order, dropping nulls and any
  // member Value rejects. At the top level (empty prefix, depth 0), collection members are left
  // untouched here because SanitizeReply passes them to Items afterwards.
  void Object(const std::string& prefix, JSON& obj, const AliasTable* aliases, int depth) {
    if (aliases) {
      for (const auto& [alias, key] : *aliases) {
        auto it = obj.find(alias);
        if (it == obj.end()) continue;
        JSON v = std::move(*it);
        obj.erase(it);
        // The canonical name already present wins; the alias's value is discarded without a note.
        if (obj.contains(key)) continue;
        obj[std::string(key)] = std::move(v);
        notes.push_back(
            fmt::format("auto-corrected: {}field {} renamed {}", prefix, base::Quote(alias), base::Quote(key)));
      }
    }
    // Members in ascending name order, so that notes do not depend on layout;
    // the object keeps its own member order. The members are rebuilt in one
    // pass (lookups in an ordered object are linear).
    auto& m = obj.get_ref<JSON::object_t&>();
    std::vector<std::pair<std::string, JSON>> members;
    members.reserve(m.size());
    // Members are moved out and then rebuilt from the members keep marks, so dropped members leave
    // no gap and the survivors keep their original order.
    for (auto& kv : m) members.emplace_back(kv.first, std::move(kv.second));
    std::vector<size_t> order(members.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return members[a].first < members[b].first; });
    std::vector<char> keep(members.size(), 1);
    const auto& collections = CollectionPrimary();
    for (size_t idx : order) {
      auto& [name, v] = members[idx];
      if (v.is_null()) {
        keep[idx] = 0;
        continue;
      }
      if (prefix.empty() && depth == 0 && collections.contains(name)) continue;
      std::optional<JSON> nv = Value(name, std::move(v), depth);
      if (nv) {
        v = std::move(*nv);
      } else {
        keep[idx] = 0;
      }
    }
    JSON::object_t fresh;
    // The ordered object is filled through its underlying vector of name-value pairs, which
    // appends the kept members in order without a lookup per insert.
    auto& vec = static_cast<std::vector<std::pair<const std::string, JSON>>&>(fresh);
    vec.reserve(members.size());
    for (size_t i = 0; i < members.size(); ++i) {
      if (keep[i]) vec.emplace_back(std::move(members[i].first), std::move(members[i].second));
    }
    m = std::move(fresh);
  }

  // A value where a list belongs: a single value becomes a one-element list (counted as coerced).
  JSON AsList(JSON v) {
    if (v.is_array()) return v;
    // A bare value counts once: "Anna" under aliases becomes ["Anna"].
    ++coerced;
    JSON elems = JSON::array();
    elems.push_back(std::move(v));
    return elems;
  }

  // Turns a collection value into a list of objects. Nulls are dropped; objects nested past
  // kMaxDepth are dropped; other scalars become {primary: text form}; each of these counts as one
  // coercion. The prefix, such as "actions[2] ", names the item in rename notes, and i counts
  // input positions, dropped entries included.
  JSON Items(std::string_view name, JSON v, std::string_view primary, int depth) {
    JSON elems = AsList(std::move(v));
    JSON out = JSON::array();
    const AliasTable* aliases = AliasesOf(name);
    size_t i = 0;
    for (auto& e : elems) {
      if (e.is_null()) {
        ++coerced;
      } else if (e.is_object()) {
        // Top-level collection items sit at depth 1, flows[i].steps[j] at 2 and their next edges
        // at 3, well within the cap.
        if (depth + 1 > kMaxDepth) {
          ++coerced;
        } else {
          Object(fmt::format("{}[{}] ", name, i), e, aliases, depth + 1);
          out.push_back(std::move(e));
        }
      } else {
        ++coerced;
        JSON o = JSON::object();
        o[std::string(primary)] = ScalarString(e);
        out.push_back(std::move(o));
      }
      ++i;
    }
    return out;
  }

  // The coerced value of a non-null member, or nothing when it is dropped.
  std::optional<JSON> Value(const std::string& name, JSON v, int depth) {
    if (name == "evidence") return SeqList(std::move(v));
    // A fractional number keeps its whole part without being counted, while one outside the int64
    // range becomes 0. Anything else is counted, turned into text, trimmed and parsed: " 7 " gives
    // 7, and true gives "true", which fails and becomes 0.
    if (name == "order" || name == "version") {
      if (v.is_number()) {
        bool exact;
        if (auto n = WholePart(v, &exact)) return JSON(*n);
        ++coerced;
        return JSON(int64_t{0});
      }
      ++coerced;
      auto n = base::ParseInt64(base::TrimSpace(ScalarString(v)));
      return JSON(n.value_or(0));
    }
    // Lists of texts: non-text elements are counted and replaced by their text form (3 becomes
    // "3", an object becomes "map[...]"), and nulls are dropped.
    if (name == "aliases" || name == "issues") {
      JSON elems = AsList(std::move(v));
      JSON out = JSON::array();
      for (auto& e : elems) {
        if (e.is_string()) {
          out.push_back(std::move(e));
        } else if (e.is_null()) {
          ++coerced;
        } else {
          ++coerced;
          out.push_back(ScalarString(e));
        }
      }
      return out;
    }
    if (name == "steps") return Items(name, std::move(v), "text", depth);
    if (name == "next") return Items(name, std::move(v), "to", depth);
    // A plain nested object gets no renames; its notes carry the prefix "name.", and past
    // kMaxDepth the whole member is dropped.
    if (v.is_object()) {
      if (depth + 1 > kMaxDepth) {
        ++coerced;
        return std::nullopt;
      }
      Object(name + ".", v, nullptr, depth + 1);
      return v;
    }
    // Every other member is expected to be text: 3.0 becomes "3", true becomes "true" and
    // ["a","b"] becomes "[a b]".
    if (v.is_string()) return v;
    ++coerced;
    return JSON(ScalarString(v));
  }

  // Collects line numbers. A number keeps its whole part, and is counted only when a fraction was
  // dropped. A string is counted once and contributes every run of ASCII digits, so "12-14" gives
  // [12, 14] and "-3" gives [3], because the minus sign is skipped. Any other type is counted and
  // dropped.
  JSON SeqList(JSON v) {
    JSON elems = AsList(std::move(v));
    JSON out = JSON::array();
    for (const auto& e : elems) {
      if (e.is_number()) {
        bool exact;
        auto n = WholePart(e, &exact);
        if (!n) {
          ++coerced;  // beyond any line number: dropped
          continue;
        }
        if (!exact) ++coerced;
        out.push_back(*n);
      } else if (e.is_string()) {
        ++coerced;
        const auto& s = e.get_ref<const std::string&>();
        for (size_t i = 0; i < s.size();) {
          if (s[i] < '0' || s[i] > '9') {
            ++i;
            continue;
          }
          size_t j = i;
          while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
          if (auto n = base::ParseInt64(std::string_view(s).substr(i, j - i))) out.push_back(*n);
          i = j;
        }
      } else {
        ++coerced;
      }
    }
    return out;
  }
};

// Null is empty at the top level but written as <nil> inside a list or object. Lists are written
// as [a b] and objects as map[k:v] with names sorted. At kMaxTextDepth levels, a nested list or
// object is cut to [...] or map[...].
void AppendText(std::string& out, const JSON& v, int depth) {
  switch (v.type()) {
    case JSON::value_t::null: out.append(depth == 0 ? "" : "<nil>"); return;
    case JSON::value_t::boolean: out.append(v.get<bool>() ? "true" : "false"); return;
    case JSON::value_t::number_integer: out.append(fmt::format("{}", v.get<int64_t>())); return;
    case JSON::value_t::number_unsigned: out.append(fmt::format("{}", v.get<uint64_t>())); return;
    case JSON::value_t::number_float: out.append(FormatDecimal(v.get<double>())); return;
    case JSON::value_t::string: out.append(v.get_ref<const std::string&>()); return;
    case JSON::value_t::array: {
      if (depth >= kMaxTextDepth) {
        out.append("[...]");
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(' ');
        first = false;
        AppendText(out, e, depth + 1);
      }
      out.push_back(']');
      return;
    }
    case JSON::value_t::object: {
      if (depth >= kMaxTextDepth) {
        out.append("map[...]");
        return;
      }
      std::vector<std::pair<std::string_view, const JSON*>> members;
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out.append("map[");
      bool first = true;
      for (const auto& [k, m] : members) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(k);
        out.push_back(':');
        AppendText(out, *m, depth + 1);
      }
      out.push_back(']');
      return;
    }
    default: return;
  }
}

}  // namespace

// Starts from fmt's shortest round-trip digits and expands any exponent. For example, "1e-05"
// gives mant "1" and exp -5, so point is 1-5 = -4, which gives "0." plus four zeros plus "1", or
// "0.00001".
std::string FormatDecimal(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  std::string s = fmt::format("{}", d);  // shortest round-trip digits
  auto e = s.find('e');
  if (e == std::string::npos) {
    // fmt may write a trailing ".0"-free form already; strip a lone ".0" if any.
    if (auto dot = s.find('.'); dot != std::string::npos) {
      while (s.back() == '0') s.pop_back();
      if (s.back() == '.') s.pop_back();
    }
    return s;
  }
  std::string mant = s.substr(0, e);
  int exp = std::stoi(s.substr(e + 1));
  bool neg = false;
  if (!mant.empty() && mant[0] == '-') {
    neg = true;
    mant.erase(0, 1);
  }
  std::string digits;
  int point;  // digits before the decimal point
  if (auto dot = mant.find('.'); dot != std::string::npos) {
    digits = mant.substr(0, dot) + mant.substr(dot + 1);
    point = static_cast<int>(dot) + exp;
  } else {
    digits = mant;
    point = static_cast<int>(mant.size()) + exp;
  }
  std::string out = neg ? "-" : "";
  // The point falls before all digits (leading zeros), after all digits (trailing zeros, as
  // "1.5e+20" gives 15 followed by 19 zeros) or between them.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, point);
    out += '.';
    out += digits.substr(point);
  }
  return out;
}

// The same text form as AppendText at depth 0, so a top-level null gives "".
std::string ScalarString(const JSON& v) {
  std::string out;
  AppendText(out, v, 0);
  return out;
}

// The top-level Object pass leaves collections alone, so each collection is coerced once here, by
// Items at depth 0, in CollectionPrimary's name order. A collection set to null was already
// dropped by Object and is skipped.
std::vector<std::string> SanitizeReply(JSON& reply) {
  if (!reply.is_object()) return {};
  Sanitizer s;
  s.Object("", reply, &TopLevelAliases(), 0);
  for (const auto& [name, primary] : CollectionPrimary()) {
    auto it = reply.find(name);
    if (it == reply.end()) continue;
    JSON list = s.Items(name, std::move(*it), primary, 0);
    reply[std::string(name)] = std::move(list);
  }
  // The count note comes last and only when something was coerced; renames alone give only their
  // own notes.
  if (s.coerced > 0)
    s.notes.push_back(fmt::format("auto-corrected: {} value(s) coerced to their expected types", s.coerced));
  return std::move(s.notes);
}

}  // namespace parlox::summarize

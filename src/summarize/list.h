// A list that may be absent.
//
// Model replies and stored documents tell an absent list (null or missing)
// from an empty one ([]); some writers keep the difference. An absent list is
// nullopt and is written as null; a present one, empty or not, is written as
// an array. Adding items to an absent list makes it present.
#pragma once

#include <optional>
#include <span>
#include <vector>

namespace parlox::summarize {

template <class T>
using List = std::optional<std::vector<T>>;

// The items of l: none when it is absent.
template <class T>
const std::vector<T>& Items(const List<T>& l) {
  static const std::vector<T> kNone;
  return l ? *l : kNone;
}

// The items of l, to change in place (none when it is absent).
template <class T>
std::span<T> MutableItems(List<T>& l) {
  return l ? std::span<T>(*l) : std::span<T>();
}

// The items of l to change; an absent list becomes present (and empty) first.
template <class T>
std::vector<T>& Present(List<T>& l) {
  return l ? *l : l.emplace();
}

// Adds items at the end of l; an absent list stays absent when none are given.
template <class T, class Range>
void Append(List<T>& l, const Range& items) {
  if (items.empty()) return;
  auto& v = Present(l);
  v.insert(v.end(), items.begin(), items.end());
}

}  // namespace parlox::summarize

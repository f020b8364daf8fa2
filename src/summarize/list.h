// A list that remembers whether it was absent.
//
// Model replies and stored documents tell an absent list (null or missing)
// from an empty one ([]); some writers keep the difference. A List is a plain
// vector plus that flag: it is written as null only while it is empty and
// marked absent. A default List is present and empty.
#pragma once

#include <vector>

namespace parlox::summarize {

template <class T>
class List : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  List() = default;
  List(const std::vector<T>& v) : std::vector<T>(v) {}
  List(std::vector<T>&& v) : std::vector<T>(std::move(v)) {}

  static List Absent() {
    List l;
    l.absent_ = true;
    return l;
  }
  // True when the list is written as null.
  bool IsNull() const { return absent_ && this->empty(); }
  void SetAbsent(bool absent) { absent_ = absent; }

 private:
  bool absent_ = false;
};

}  // namespace parlox::summarize

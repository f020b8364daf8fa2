/*
 * Keeps a table of named bridge methods behind a mutex and decodes their positional JSON
 * arguments. Invoke copies the method out under the lock and calls it after releasing the lock, so
 * a method may itself call Add or Invoke.
 */
#include "shell/bridge.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>

namespace parlox::shell {

void Bridge::Add(std::string name, Method method) {
  std::lock_guard lock(mu_);
  // Adding a name that is already present replaces the earlier method.
  methods_[std::move(name)] = std::move(method);
}

bool Bridge::Has(std::string_view name) const {
  std::lock_guard lock(mu_);
  return methods_.find(name) != methods_.end();
}

std::vector<std::string> Bridge::Names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  names.reserve(methods_.size());
  for (const auto& [name, method] : methods_) names.push_back(name);
  return names;
}

base::Result<base::JSON> Bridge::Invoke(std::string_view name, const base::JSON& args) const {
  Method method;
  {
    std::lock_guard lock(mu_);
    auto it = methods_.find(name);
    if (it == methods_.end()) return base::Fail(base::Wrapf(kErrUnknownMethod, "unknown bridge method {}", name));
    method = it->second;
  }
  static const base::JSON kNoArgs = base::JSON::array();
  // Methods always receive an array. Any non-array args becomes an empty one, so every ArgX call
  // on it reports a missing argument.
  return method(args.is_array() ? args : kNoArgs);
}

namespace {

// Messages number arguments from 1, so index 0 is reported as "argument 1".
base::Result<const base::JSON*> Arg(const base::JSON& args, size_t i, std::string_view want) {
  if (!args.is_array() || i >= args.size())
    return base::Fail(base::Errorf("argument {}: missing, want {}", i + 1, want));
  return &args[i];
}

base::Error WrongType(size_t i, std::string_view want) { return base::Errorf("argument {}: want {}", i + 1, want); }

}  // namespace

base::Result<bool> ArgBool(const base::JSON& args, size_t i) {
  const base::JSON* v = PARLOX_TRY(Arg(args, i, "a boolean"));
  if (!v->is_boolean()) return base::Fail(WrongType(i, "a boolean"));
  return v->get<bool>();
}

base::Result<int64_t> ArgInt(const base::JSON& args, size_t i) {
  const base::JSON* v = PARLOX_TRY(Arg(args, i, "an integer"));
  const base::JSON& j = *v;
  // Unsigned values above INT64_MAX are refused here, before the signed read below.
  if (j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return base::Fail(WrongType(i, "an integer"));
  }
  if (j.is_number_integer()) return j.get<int64_t>();
  // A page's numbers are doubles; a whole one in range is an integer.
  if (j.is_number_float()) {
    const double d = j.get<double>();
    // The 9.0e15 bound stays below 2^53, where every whole double is exact. So 3.0 gives 3, while
    // 2.5, 1e16, NaN and infinity are refused.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15) return static_cast<int64_t>(d);
  }
  return base::Fail(WrongType(i, "an integer"));
}

base::Result<std::string> ArgString(const base::JSON& args, size_t i) {
  const base::JSON* v = PARLOX_TRY(Arg(args, i, "a text"));
  if (!v->is_string()) return base::Fail(WrongType(i, "a text"));
  return v->get<std::string>();
}

base::Result<base::JSON> ArgObject(const base::JSON& args, size_t i) {
  const base::JSON* v = PARLOX_TRY(Arg(args, i, "an object"));
  if (!v->is_object()) return base::Fail(WrongType(i, "an object"));
  return *v;
}

}  // namespace parlox::shell

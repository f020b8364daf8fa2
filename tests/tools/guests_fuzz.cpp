// Fuzz target for the guest-list parser: whatever is pasted, the parser
// returns, gives at most 200 guests, names of at most 80 code points, valid
// UTF-8, and addresses that are valid and lower-case.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/unicode.h"
#include "meeting/guests.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto guests = parlox::meeting::ParseGuests(text);
  if (guests.size() > parlox::meeting::kMaxGuests) std::abort();
  for (const auto& g : guests) {
    if (parlox::base::RuneCount(g.name) > parlox::meeting::kMaxNameLength) std::abort();
    if (!parlox::base::ValidUTF8(g.name) || !parlox::base::ValidUTF8(g.email)) std::abort();
    if (g.name.empty() && g.email.empty()) std::abort();
    if (!g.email.empty() && (!parlox::meeting::ValidEmail(g.email) || parlox::base::ToLower(g.email) != g.email)) {
      std::abort();
    }
  }
  // A second pass over the result's own text must not fail either.
  std::string again;
  for (const auto& g : guests) again += g.name + " <" + g.email + ">\n";
  if (parlox::meeting::ParseGuests(again).size() > parlox::meeting::kMaxGuests) std::abort();
  return 0;
}

// Translators of transcript lines and the two-language detection.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace parlox::translate {

class Translator {
 public:
  virtual ~Translator() = default;
  // The text translated into the language `target` (a code such as "vi").
  virtual base::Result<std::string> Translate(const base::Ctx& ctx, std::string_view text,
                                              std::string_view target) = 0;
};

// Which of a two-way meeting's languages `text` is written in: always one of
// the two codes, trimmed and lower-cased.
std::string DetectLanguage(std::string_view text, std::string_view a, std::string_view b);

}  // namespace parlox::translate

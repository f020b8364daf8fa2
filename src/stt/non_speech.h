#pragma once

#include <string>
#include <string_view>

namespace parlox::stt {

// A transcription without the non-speech markers Whisper servers write where
// they hear no words ("[BLANK_AUDIO]", "[ Silence ]", "(upbeat music)",
// "*sigh*", "♪ ♪"): a line made only of such tags is left out, so a
// text of nothing else becomes empty. A tag beside words stays, whatever it
// holds: it may be what was said. The result is trimmed.
std::string StripNonSpeech(std::string_view text);

}  // namespace parlox::stt

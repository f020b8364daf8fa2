// UTF-8 and Unicode helpers shared by every component.
//
// White space is the Unicode White_Space property plus U+0085 and U+00A0
// (tab, line feed, vertical tab, form feed, carriage return, blank, NEL, NBSP
// and the Z-category spaces). Lengths count code points. Lower-casing is the
// simple one-to-one mapping of each code point.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace parlox::base {

constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t cp;  // kReplacementChar for an invalid sequence
  int len;      // bytes consumed, at least 1 (0 only at end of input)
};

// Decodes the code point starting at s[pos]; invalid or truncated sequences
// decode as U+FFFD with length 1.
DecodedRune DecodeRune(std::string_view s, size_t pos);
void AppendRune(std::string& out, char32_t cp);

bool ValidUTF8(std::string_view s);
// Replaces each run of invalid bytes with one `replacement`.
std::string ToValidUTF8(std::string_view s, std::string_view replacement = "\xEF\xBF\xBD");

size_t RuneCount(std::string_view s);
bool IsSpace(char32_t cp);
bool IsLetter(char32_t cp);
bool IsDigit(char32_t cp);  // Unicode decimal digits (Nd)
bool IsMark(char32_t cp);   // Mn, Mc, Me
char32_t ToLowerRune(char32_t cp);
char32_t ToUpperRune(char32_t cp);

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Trims Unicode white space at both ends.
std::string_view TrimSpace(std::string_view s);
// TrimSpace, as a string of its own.
std::string Trimmed(std::string_view s);
// Splits around runs of white space; no empty fields.
std::vector<std::string_view> Fields(std::string_view s);
// Fields joined with single blanks.
std::string CollapseSpaces(std::string_view s);
// First `n` code points of s.
std::string_view TruncateRunes(std::string_view s, size_t n);
// At most max_bytes of s, cut on a UTF-8 character boundary.
std::string_view CutUTF8(std::string_view s, size_t max_bytes);
// Case-insensitive equality by simple case folding.
bool EqualFold(std::string_view a, std::string_view b);
// The text in Unicode Normalization Form C (a letter and its combining marks
// as one precomposed character where one exists, as most input methods type
// it; a Mac file name or some Vietnamese input methods give the decomposed
// form). Bytes that are not valid UTF-8 become U+FFFD.
std::string ToNFC(std::string_view s);

// A text quoted for a message or a note, so that whatever it holds stays
// readable and cannot pass for the message's own words: double quotes around
// it; a backslash before a double quote or a backslash; \a \b \f \n \r \t \v
// for those controls; \xNN for other ASCII controls and for each byte that is
// not valid UTF-8; \uNNNN or \UNNNNNNNN for any other character that is not
// a letter, mark, number, punctuation or symbol (spaces other than the ASCII
// blank, format and private-use characters); everything else as it is.
std::string Quote(std::string_view s);

// ASCII helpers.
std::string_view TrimASCII(std::string_view s, std::string_view cutset = " \t\r\n");
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::string ASCIILower(std::string_view s);
// Equality with A-Z and a-z taken as the same; other bytes must match.
bool ASCIIEqualFold(std::string_view a, std::string_view b);
// Whether c is a hexadecimal digit (0-9, a-f, A-F); its value, or -1.
bool IsHex(char c);
int HexValue(char c);

}  // namespace parlox::base

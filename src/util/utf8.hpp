#pragma once
// The one UTF-8 reader: what a well-formed character is and how the bytes that are not one read.
// The rules, and which caller takes which, stand at the top of utf8.cpp.
#include <cstddef>
#include <string>
#include <string_view>

namespace corvel {

// How bytes that do not form a well-formed character are read.
enum class Utf8Rule {
  // Each byte that does not begin a well-formed character is one bad unit (JSON and display text).
  strict,
  // The longest start of a broken character that could still have been well-formed is one bad
  // unit, so a character cut at the end of a document prefix shows one U+FFFD (document text).
  preview,
  // Characters by their bit pattern alone: overlong forms and surrogates read as their code
  // point (names and white space of typed text, which the JSON reader has already checked).
  loose,
};

inline constexpr char32_t kReplacementCp = 0xFFFD;
inline constexpr std::string_view kReplacementText = "\xEF\xBF\xBD";

// One character read: a bad unit reads as U+FFFD with `valid` false. `len` is at least 1.
struct Utf8Char {
  char32_t cp;
  size_t len;
  bool valid;
};

// The character that begins at s[i], for i < s.size().
Utf8Char read_utf8(std::string_view s, size_t i, Utf8Rule rule = Utf8Rule::strict);

// The text with every bad unit replaced by U+FFFD.
std::string replace_bad_utf8(std::string_view s, Utf8Rule rule = Utf8Rule::strict);

// The text of a file name's bytes, one to one: each byte that strict reading finds bad, and each
// byte of a character of the escape block U+EF80-U+EFFF, becomes the character U+EF00 + byte.
// A well-formed name without such characters is its own text.
std::string name_text(std::string_view bytes);
// The bytes a name's text stands for: name_bytes(name_text(b)) == b for every b.
std::string name_bytes(std::string_view text);

// Appends the encoding of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

}  // namespace corvel

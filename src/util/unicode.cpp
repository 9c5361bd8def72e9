/*
 * Lowers text through ICU and trims or splits it at Unicode white space. Trimming and splitting
 * walk the text with decode_at and test each code point with is_unicode_space. They return views
 * into the caller's text, which must outlive them.
 */
#include "util/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace corvel {

namespace {

// White space is read by bit pattern; an invalid byte counts as one non-space unit.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  const Utf8Char c = read_utf8(s, i, Utf8Rule::loose);
  len = c.len;
  return c.cp;
}

bool is_ascii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  // ASCII text gives the same result without the conversion to UTF-16 and back.
  if (is_ascii(text)) return ascii_lower(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the user's language: "I" becomes "i" even
  // under a Turkish locale.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
  // begin at text.size() means no non-space seen yet. For " ab " begin stops at 1 and end reaches
  // 3; text of white space alone leaves end at 0 and gives an empty view.
  size_t begin = text.size();
  size_t end = 0;
  for (size_t i = 0, len = 0; i < text.size(); i += len) {
    if (!is_unicode_space(decode_at(text, i, len))) {
      if (begin == text.size()) begin = i;
      end = i + len;
    }
  }
  if (begin >= end) return {};
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_space(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  bool in_piece = false;
  for (size_t i = 0, len = 0; i < text.size(); i += len) {
    const bool space = is_unicode_space(decode_at(text, i, len));
    // in_piece still describes the previous character here, so a piece is closed at the first
    // space after it and later spaces of the run add nothing.
    if (space && in_piece) out.push_back(text.substr(start, i - start));
    if (!space && !in_piece) start = i;
    in_piece = !space;
  }
  // A piece that runs to the end of the text has no space to close it.
  if (in_piece) out.push_back(text.substr(start));
  return out;
}

}  // namespace corvel

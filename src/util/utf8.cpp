// UTF-8 reading rules.
//
// A well-formed character is one of the byte sequences of the Unicode standard's table of
// well-formed UTF-8 (its chapter 3): 00-7F; C2-DF then 80-BF; E0 A0-BF, E1-EC 80-BF, ED 80-9F
// or EE-EF 80-BF, then 80-BF; F0 90-BF, F1-F3 80-BF or F4 80-8F, then two of 80-BF. So C0, C1
// and F5-FF never begin one, and overlong forms, surrogates (U+D800-DFFF) and code points past
// U+10FFFF are not characters.
//
// Everything else is read as bad units, each of which stands for one U+FFFD:
// - strict: a bad unit is one byte; the next byte is read afresh. "E2 82" is two units, "C0 AF"
//   two. JSON text written by the back end and every name or path shown to the page read so.
// - preview: a bad unit is the longest start of a sequence that the table still allows, or one
//   byte when no sequence starts there. "E2 82" is one unit, "E0 80" two (80 may not follow E0),
//   the same count a web browser's decoder gives. Document text read for the preview reads so.
// - loose: a lead C2-DF, E0-EF or F0-F4 followed by its one, two or three bytes 80-BF reads as
//   the code point its bits spell, overlong or surrogate or not; any other byte is a one-byte
//   bad unit. Typed names and the white space around typed text read so: their text comes through
//   the JSON reader, which has refused ill-formed input already, so only the bit pattern matters.
//
// File names are bytes, and two names may differ only in bytes that are bad by every rule. The
// catalogue keeps a name as text that maps back to its bytes: name_text reads strictly and turns
// each bad byte b (always 80-FF) into the private-use character U+EF00 + b. A real name that holds
// one of those characters, U+EF80-U+EFFF, has each of that character's three bytes turned so too,
// so no two names share a text. Well-formed names without them, nearly all, are their own text.
//
// No rule ever reads past the end of the text or swallows a byte that begins a well-formed
// character after a broken one.
#include "util/utf8.hpp"

namespace corvel {

namespace {

bool is_continuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// The lead byte's sequence length and the allowed range of the byte after it; 0 when the byte
// begins no well-formed character.
struct Lead {
  size_t len;
  unsigned char lo;
  unsigned char hi;
};

Lead well_formed_lead(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

char32_t lead_bits(unsigned char b, size_t len) {
  return len == 2 ? (b & 0x1Fu) : len == 3 ? (b & 0x0Fu) : (b & 0x07u);
}

Utf8Char read_well_formed(std::string_view s, size_t i, Utf8Rule rule) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const Lead lead = well_formed_lead(b0);
  if (lead.len == 0) return {kReplacementCp, 1, false};
  char32_t cp = lead_bits(b0, lead.len);
  unsigned char lo = lead.lo;
  unsigned char hi = lead.hi;
  for (size_t k = 1; k < lead.len; ++k) {
    const bool ok =
        i + k < s.size() && static_cast<unsigned char>(s[i + k]) >= lo && static_cast<unsigned char>(s[i + k]) <= hi;
    if (!ok) return {kReplacementCp, rule == Utf8Rule::preview ? k : 1, false};
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    lo = 0x80;
    hi = 0xBF;
  }
  return {cp, lead.len, true};
}

Utf8Char read_loose(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const size_t len = (b0 >= 0xC2 && b0 <= 0xDF)   ? 2
                     : (b0 >= 0xE0 && b0 <= 0xEF) ? 3
                     : (b0 >= 0xF0 && b0 <= 0xF4) ? 4
                                                  : 0;
  if (len == 0 || i + len > s.size()) return {kReplacementCp, 1, false};
  char32_t cp = lead_bits(b0, len);
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (!is_continuation(b)) return {kReplacementCp, 1, false};
    cp = (cp << 6) | (b & 0x3Fu);
  }
  return {cp, len, true};
}

}  // namespace

Utf8Char read_utf8(std::string_view s, size_t i, Utf8Rule rule) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  return rule == Utf8Rule::loose ? read_loose(s, i) : read_well_formed(s, i, rule);
}

std::string replace_bad_utf8(std::string_view s, Utf8Rule rule) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII and of well-formed characters are copied in one go.
    size_t j = i;
    Utf8Char c{0, 0, true};
    while (j < s.size() && (c = read_utf8(s, j, rule)).valid) j += c.len;
    out.append(s.data() + i, j - i);
    if (j >= s.size()) break;
    out.append(kReplacementText);
    i = j + c.len;
  }
  return out;
}

namespace {

constexpr char32_t kEscapeBase = 0xEF00;

bool is_escape(char32_t cp) {
  return cp >= kEscapeBase + 0x80 && cp <= kEscapeBase + 0xFF;
}

}  // namespace

std::string name_text(std::string_view bytes) {
  std::string out;
  size_t copied = 0;  // bytes[copied, i) are their own text, copied in one go
  for (size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char c = read_utf8(bytes, i);
    if (c.valid && !is_escape(c.cp)) {
      i += c.len;
      continue;
    }
    if (out.empty()) out.reserve(bytes.size() + 8);
    out.append(bytes.data() + copied, i - copied);
    for (size_t k = 0; k < c.len; ++k) append_utf8(out, kEscapeBase + static_cast<unsigned char>(bytes[i + k]));
    i += c.len;
    copied = i;
  }
  out.append(bytes.data() + copied, bytes.size() - copied);
  return out;
}

std::string name_bytes(std::string_view text) {
  // Every escape character begins with the byte EE.
  if (text.find('\xEE') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const Utf8Char c = read_utf8(text, i);
    if (c.valid && is_escape(c.cp)) {
      out.push_back(static_cast<char>(c.cp - kEscapeBase));
    } else {
      out.append(text.data() + i, c.len);
    }
    i += c.len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace corvel

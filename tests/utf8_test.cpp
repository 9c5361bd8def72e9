/*
 * Pins down how the UTF-8 reader splits damaged input under its strict, preview and loose rules,
 * and what the functions built on it return. A table runs each input through all three rules as
 * readable text; later tests check replacement, encoding, JSON output, decoding, validation and
 * trimming. The inputs are mostly cut, overlong or out-of-range sequences, where the rules differ.
 */
#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "preview.hpp"
#include "tags.hpp"
#include "util/json.hpp"
#include "util/unicode.hpp"

namespace corvel {
namespace {

// The units a rule reads, as hexadecimal code points with "?" for a bad unit.
std::string units(std::string_view s, Utf8Rule rule) {
  std::string out;
  // The reader's own length drives the loop, so it must be at least 1 even for a bad unit, or the
  // loop would not end.
  for (size_t i = 0; i < s.size();) {
    const Utf8Char c = read_utf8(s, i, rule);
    if (!out.empty()) out += ' ';
    if (c.valid) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%X", static_cast<unsigned>(c.cp));
      out += buf;
    } else {
      // A bad unit must carry the replacement code point, yet prints as "?", so a well-formed
      // U+FFFD would still show up differently, as "FFFD".
      EXPECT_EQ(c.cp, kReplacementCp);
      out += '?';
    }
    i += c.len;
  }
  return out;
}

struct RuleCase {
  const char* label;
  std::string input;
  const char* strict;
  const char* preview;
  const char* loose;
};

TEST(Utf8Reader, EachRuleReadsBadBytesAsItsCallersDo) {
  // Strict and loose report a cut sequence byte by byte, while preview takes the cut prefix as one
  // unit: E2 82 gives "? ?" against "?". Loose also accepts three- and four-byte patterns by their
  // bits alone, so E0 80 AF becomes 2F and F4 90 80 80 becomes 110000. Literals are split before
  // "A" because a hex escape would swallow it as another digit.
  const RuleCase cases[] = {
      {"ascii and well-formed", "A\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "41 E9 4E2D 1F600", "41 E9 4E2D 1F600",
       "41 E9 4E2D 1F600"},
      {"highest code point", "\xF4\x8F\xBF\xBF", "10FFFF", "10FFFF", "10FFFF"},
      {"lone continuation",
       "\x80"
       "A",
       "? 41", "? 41", "? 41"},
      {"cut two-byte", "\xC3", "?", "?", "?"},
      {"cut three-byte", "\xE2\x82", "? ?", "?", "? ?"},
      {"cut three-byte before ascii",
       "\xE2\x82"
       "A",
       "? ? 41", "? 41", "? ? 41"},
      {"cut four-byte", "\xF0\x9F\x98", "? ? ?", "?", "? ? ?"},
      {"overlong two-byte", "\xC0\xAF", "? ?", "? ?", "? ?"},
      {"overlong three-byte", "\xE0\x80\xAF", "? ? ?", "? ? ?", "2F"},
      {"overlong four-byte space", "\xF0\x80\x80\xA0", "? ? ? ?", "? ? ? ?", "20"},
      {"surrogate", "\xED\xA0\x80", "? ? ?", "? ? ?", "D800"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "? ? ? ?", "? ? ? ?", "110000"},
      {"lead F5", "\xF5\x80\x80", "? ? ?", "? ? ?", "? ? ?"},
      {"lead FF", "\xFF", "?", "?", "?"},
      {"broken start keeps the next character", "\xE2\xC3\xA9", "? E9", "? E9", "? E9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(units(c.input, Utf8Rule::strict), c.strict) << c.label;
    EXPECT_EQ(units(c.input, Utf8Rule::preview), c.preview) << c.label;
    EXPECT_EQ(units(c.input, Utf8Rule::loose), c.loose) << c.label;
  }
}

TEST(Utf8Reader, ReplacementAndEncoding) {
  const std::string r(kReplacementText);
  EXPECT_EQ(replace_bad_utf8("a\xE2\x82z"), "a" + r + r + "z");
  EXPECT_EQ(replace_bad_utf8("a\xE2\x82z", Utf8Rule::preview), "a" + r + "z");
  EXPECT_EQ(replace_bad_utf8("\xC3\xA9\xFF"), "\xC3\xA9" + r);
  EXPECT_EQ(replace_bad_utf8(""), "");
  const struct {
    char32_t cp;
    const char* bytes;
  } encodings[] = {{0x41, "A"},
                   {0xE9, "\xC3\xA9"},
                   {0x7FF, "\xDF\xBF"},
                   {0x800, "\xE0\xA0\x80"},
                   {0xFFFD, "\xEF\xBF\xBD"},
                   {0x10000, "\xF0\x90\x80\x80"},
                   {0x10FFFF, "\xF4\x8F\xBF\xBF"}};
  // The values sit on the length boundaries: 7FF is the last two-byte code point, 800 the first of
  // three bytes, 10000 the first of four.
  for (const auto& e : encodings) {
    std::string out;
    append_utf8(out, e.cp);
    EXPECT_EQ(out, e.bytes) << static_cast<unsigned>(e.cp);
  }
}

// What each caller answers for the same broken input; the rule it reads by decides.
TEST(Utf8Reader, CallersKeepTheirAnswers) {
  const std::string r(kReplacementText);
  EXPECT_EQ(sanitize_utf8("\xE2\x82"
                          "A"),
            r + r + "A");
  // The JSON library's own dump replaces a broken character whole, as the preview rule does.
  EXPECT_EQ(dump_compact(json("\xE2\x82"
                              "A")),
            "\"" + r + "A\"");
  std::string literal;
  append_json_string(literal,
                     "\xE2\x82"
                     "A");
  EXPECT_EQ(literal, "\"" + r + r + "A\"");
  // The lossy decoder gives one replacement for the cut pair, where sanitize_utf8 gives two.
  EXPECT_EQ(decode_utf8_lossy("\xE2\x82"
                              "A"),
            r + "A");
  EXPECT_FALSE(is_valid_utf8("\xE0\x80\xAF"));
  EXPECT_TRUE(is_valid_utf8("\xF4\x8F\xBF\xBF"));
  // White space by bit pattern: an overlong space is still space, a broken byte is not.
  EXPECT_EQ(trim_unicode_space("\xE0\x80\xA0x\xE2\x80\xA8"), "x");
  EXPECT_EQ(trim_white_space("\xE0\x80\xA0x\xE3\x80\x80"), "x");
  // The broken bytes at both ends stop the trim, so the spaces inside them stay.
  EXPECT_EQ(trim_unicode_space("\xC3 x \x80"), "\xC3 x \x80");
}

}  // namespace
}  // namespace corvel

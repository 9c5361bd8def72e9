/*
 * Checks the text, Unicode and JSON helpers against tables of inputs and expected outputs,
 * compared byte for byte. Each table test loops over its rows and streams the input into the
 * failure message, so a failing row names itself. The tests share nothing but one constant and can
 * run in any order. Non-ASCII bytes are written as hex escapes, and a literal is split after an
 * escape when a hex digit follows, because "\xFFB" would be read as one escape.
 */
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/unicode.hpp"

namespace corvel {
namespace {

// UTF-8 for U+FFFD, the mark expected in place of bytes that are not well-formed.
const std::string kFffd = "\xEF\xBF\xBD";

TEST(TextHelpers, ReplaceAllJoinAndAsciiLower) {
  const struct {
    std::string text, from, to, expected;
  } replacements[] = {
      {"a-b-c", "-", "+", "a+b+c"},
      {"aaaa", "aa", "b", "bb"},       // left to right, no overlap
      {"aaa", "aa", "aaaa", "aaaaa"},  // the inserted text is not searched again
      {"none here", "x", "y", "none here"},
      {"<w:p></w:p>", "</w:p>", "\n", "<w:p>\n"},
      {"", "a", "b", ""},
  };
  for (const auto& c : replacements) {
    // replace_all edits its argument, so it works on a copy and c.text stays intact for the
    // message.
    std::string s = c.text;
    replace_all(s, c.from, c.to);
    EXPECT_EQ(s, c.expected) << c.text << " / " << c.from;
  }
  // The separator stands between items: no items give an empty text, while an empty item keeps the
  // separators on both sides.
  EXPECT_EQ(join_texts({}, ", "), "");
  EXPECT_EQ(join_texts({"a"}, ", "), "a");
  EXPECT_EQ(join_texts({"a", "", "c"}, ", "), "a, , c");
  EXPECT_EQ(ascii_lower("AbZ-\xC3\x89\xFF"), "abz-\xC3\x89\xFF");  // only A-Z move
}

// Lower-casing can change the length: İ takes two bytes and its result three, so byte offsets into
// the input do not carry over to the output.
TEST(UnicodeHelpers, LowerCasing) {
  const struct {
    std::string text, expected;
  } cases[] = {
      {"PHOTO.JPG", "photo.jpg"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},                // ÉTÉ -> été
      {"\xD0\x9C\xD0\x98\xD0\xA0", "\xD0\xBC\xD0\xB8\xD1\x80"},  // МИР -> мир
      {"\xC4\xB0", "i\xCC\x87"},                                 // İ -> i + combining dot (full mapping)
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},  // no case
      {"A\xFF"
       "B",
       "a" + kFffd + "b"},  // invalid byte
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.text), c.expected) << c.text;
}

TEST(UnicodeHelpers, WhiteSpaceSetTrimAndSplit) {
  for (const char32_t cp : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029,
                            0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(is_unicode_space(cp)) << static_cast<unsigned>(cp);
  }
  // Near misses: 0x08 and 0x0E sit just outside the run 0x09 to 0x0D, and 0x1F just below the
  // space.
  for (const char32_t cp : {0x08, 0x0E, 0x1F, 0x41, 0x200B, 0x180E, 0xFEFF, 0xFFFD}) {
    EXPECT_FALSE(is_unicode_space(cp)) << static_cast<unsigned>(cp);
  }
  const struct {
    std::string text, trimmed;
    std::vector<std::string> pieces;
  } cases[] = {
      {"  a b  ", "a b", {"a", "b"}},
      {"\xE3\x80\x80"
       "\xE5\x9B\xBE\xE7\x89\x87"
       "\xC2\xA0",
       "\xE5\x9B\xBE\xE7\x89\x87",
       {"\xE5\x9B\xBE\xE7\x89\x87"}},
      {"\t\n\r\v\f", "", {}},
      {"a\xE2\x80\xA8"
       "b\xC2\x85"
       "c",
       "a\xE2\x80\xA8"
       "b\xC2\x85"
       "c",
       {"a", "b", "c"}},
      {"\xE2\x80\x8B"
       "a",
       "\xE2\x80\x8B"
       "a",
       {"\xE2\x80\x8B"
        "a"}},                       // zero-width space is not white space
      {" \xFF ", "\xFF", {"\xFF"}},  // an invalid byte is kept
      {"", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode_space(c.text), c.trimmed) << c.text;
    // The pieces are copied into strings so that the list compares directly with the row's vector.
    std::vector<std::string> pieces;
    for (auto p : split_unicode_space(c.text)) pieces.emplace_back(p);
    EXPECT_EQ(pieces, c.pieces) << c.text;
  }
}

// One mark replaces each bad byte, not each bad sequence: the encoded surrogate ED A0 80 gives
// three marks and the cut-off E5 9B gives two.
TEST(JsonHelpers, SanitisingAndStringLiterals) {
  const struct {
    std::string text;
    bool valid;
    std::string sanitized;
  } texts[] = {
      {"plain", true, "plain"},
      {"\xE5\x9B\xBE", true, "\xE5\x9B\xBE"},
      {"a\xFF"
       "b",
       false, "a" + kFffd + "b"},
      {"\xED\xA0\x80", false, kFffd + kFffd + kFffd},
      {"\xC3", false, kFffd},
      {"", true, ""},
      // Long ASCII runs, with a character across an eight-byte boundary or a bad byte after them.
      {"abcdefg\xC3\xA9"
       "abcdefgh",
       true,
       "abcdefg\xC3\xA9"
       "abcdefgh"},
      {"abcdefghijklmnop\xFF", false, "abcdefghijklmnop" + kFffd},
      {"abcdefgh\xE5\x9B", false, "abcdefgh" + kFffd + kFffd},
  };
  for (const auto& c : texts) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
    EXPECT_EQ(sanitize_utf8(c.text), c.sanitized) << c.text;
  }
  // The fast writer agrees with the JSON library on every well-formed text.
  for (const std::string& s :
       std::vector<std::string>{"a\"b\\c", "\b\f\n\r\t", std::string("\x01\x1f\x7f", 3), std::string("nul\0x", 5),
                                std::string("\xE5\x9B\xBE/\xF0\x9F\x98\x80")}) {
    std::string out;
    append_json_string(out, s);
    EXPECT_EQ(out, dump_compact(json(s))) << s;
  }
  // Fixes the exact escape as well, so the check does not rest on agreement with the library
  // alone.
  std::string out;
  append_json_string(out, "\x01");
  EXPECT_EQ(out, "\"\\u0001\"");
}

// Repeats are judged per object and at nested levels too. A refusal is an empty optional, not an
// exception.
TEST(JsonHelpers, ParsingRefusesRepeatedKeysAndTrailingText) {
  const struct {
    const char* text;
    bool parses;
  } cases[] = {
      {R"({"a":1,"b":2})", true},
      {R"({"a":1,"a":2})", false},
      {R"({"a":{"x":1,"x":2}})", false},
      {R"([{"x":1},{"x":2}])", true},  // the same key in two objects
      {R"({"a":{"x":1},"x":2})", true},
      {" [1] \n", true},
      {"[1] x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_json_no_duplicates(c.text).has_value(), c.parses) << c.text;
  // Keys come out sorted, whatever their order in the input.
  EXPECT_EQ(dump_compact(json::parse(R"({"b":1,"a":[true,null]})")), R"({"a":[true,null],"b":1})");
  EXPECT_EQ(dump_pretty(json::parse(R"({"a":[1]})")), "{\n  \"a\": [\n    1\n  ]\n}");
}

}  // namespace
}  // namespace corvel

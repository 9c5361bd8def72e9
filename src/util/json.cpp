/*
 * Writes JSON text and reads it back under stricter rules than the JSON library applies by itself.
 * The four dump functions differ only in indent and value type, and all choose the replace
 * handler, so bad UTF-8 does not make them throw. append_json_string skips the json value
 * altogether and writes one literal into the caller's buffer. It and is_valid_utf8 step through
 * non-ASCII text with read_utf8, moving on by the length it reports.
 */
#include "util/json.hpp"

#include <cstring>
#include <set>
#include <vector>

#include "util/utf8.hpp"

namespace corvel {

// Indent -1 puts the whole value on one line, which append_client_error needs for one record per
// line; the `false` leaves non-ASCII characters unescaped.
std::string dump_compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}
std::string dump_compact(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}
std::string dump_pretty(const json& value) {
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}
std::string dump_pretty(const ordered_json& value) {
  return value.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::optional<json> parse_json_no_duplicates(std::string_view text) {
  // One key set per object still open; the callback sees every key before its value.
  std::vector<std::set<std::string>> open;
  // The library keeps one value for a repeated key and reports nothing, so the repeat is noted
  // here and the result refused after the parse.
  bool repeated = false;
  const json::parser_callback_t track = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      open.emplace_back();
    } else if (event == json::parse_event_t::key) {
      // The insert fails only for a key already in the innermost open object: {"a":1,"a":2} is
      // refused, while {"a":{"a":1}} passes because the inner object has its own set.
      if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second) repeated = true;
    } else if (event == json::parse_event_t::object_end && !open.empty()) {
      open.pop_back();
    }
    return true;
  };
  // The last argument turns exceptions off; text that does not parse comes back as a discarded
  // value instead.
  json value = json::parse(text.begin(), text.end(), track, false);
  if (value.is_discarded() || repeated) return std::nullopt;
  return value;
}

bool is_valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    // Plain ASCII, the bulk of catalogue text and answers, is passed over eight bytes at a time.
    uint64_t word;
    // The mask picks the top bit of each byte, so zero means eight ASCII bytes. The size test
    // comes first to keep the load inside the text, and memcpy allows any alignment. A block with
    // a non-ASCII byte, or a tail under eight bytes, goes through read_utf8 one character at a
    // time.
    if (i + 8 <= text.size() && (std::memcpy(&word, text.data() + i, 8), (word & 0x8080808080808080ULL) == 0)) {
      i += 8;
      continue;
    }
    const Utf8Char c = read_utf8(text, i);
    if (!c.valid) return false;
    i += c.len;
  }
  return true;
}

std::string sanitize_utf8(std::string_view text) {
  return replace_bad_utf8(text);
}

void append_json_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      // Copy a run of plain ASCII in one go.
      size_t j = i + 1;
      while (j < s.size()) {
        const auto d = static_cast<unsigned char>(s[j]);
        if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
        ++j;
      }
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          out.append("\\u00");
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
      }
      ++i;
      continue;
    }
    const Utf8Char ch = read_utf8(s, i);
    if (ch.valid) {
      out.append(s.data() + i, ch.len);
    } else {
      out.append(kReplacementText);
    }
    i += ch.len;
  }
  out.push_back('"');
}

}  // namespace corvel

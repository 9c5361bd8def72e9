#pragma once
// JSON helpers: dumping never throws on invalid UTF-8, and a fast string writer for large lists.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace corvel {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Compact JSON text; invalid UTF-8 becomes U+FFFD.
std::string dump_compact(const json& value);
std::string dump_compact(const ordered_json& value);
// Two-space indented JSON text.
std::string dump_pretty(const json& value);
std::string dump_pretty(const ordered_json& value);

// Appends `text` as a JSON string literal (quotes included), escaping as nlohmann does
// and replacing invalid UTF-8 with U+FFFD.
void append_json_string(std::string& out, std::string_view text);

// Parses one JSON value followed only by whitespace; none when the text does not parse or any
// object gives a key twice.
std::optional<json> parse_json_no_duplicates(std::string_view text);

// Replaces each byte that is not part of well-formed UTF-8 with U+FFFD (the strict rule of
// util/utf8.hpp, as the dumps above apply it).
std::string sanitize_utf8(std::string_view text);
bool is_valid_utf8(std::string_view text);

}  // namespace corvel

/*
 * Small byte-wise text helpers that use no locale: replacing, joining, lowering ASCII letters and
 * reading decimal numbers.
 */
#include "util/text.hpp"

namespace corvel {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // With no hit the string is left untouched and nothing is allocated.
  if (s.find(from) == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (true) {
    const size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    // The search goes on behind the hit in the old text, so inserted text is not searched again:
    // "aa" to "a" turns "aaaa" into "aa".
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

std::string join_texts(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(list[i]);
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<uint64_t> parse_plus_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, as the product could wrap. After 1844674407370955161 a digit 5
    // still fits and gives the largest value, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace corvel

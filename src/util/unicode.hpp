#pragma once
// Unicode text rules: full lower-case mapping and the White_Space set.
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

// Lower case by the full Unicode mapping (no language tailoring); invalid UTF-8 becomes U+FFFD.
std::string unicode_lower(std::string_view text);

// True for a code point of the Unicode White_Space property.
bool is_unicode_space(char32_t cp);
// Without leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view text);
// The pieces between runs of Unicode white space, empty pieces dropped.
std::vector<std::string_view> split_unicode_space(std::string_view text);

}  // namespace corvel

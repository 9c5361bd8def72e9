#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

// Replaces every occurrence of a non-empty `from`, left to right and without overlap; one pass,
// so a long text with many hits is not shifted once per hit.
void replace_all(std::string& s, std::string_view from, std::string_view to);

// The texts in order with `sep` between them.
std::string join_texts(const std::vector<std::string>& list, std::string_view sep);

// ASCII digits with one optional leading "+", fitting 64 bits; none for anything else.
std::optional<uint64_t> parse_plus_decimal(std::string_view text);

// The text with A-Z lowered and every other byte kept.
std::string ascii_lower(std::string_view text);

}  // namespace corvel

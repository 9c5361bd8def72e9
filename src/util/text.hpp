#pragma once
#include <string>
#include <string_view>

namespace corvel {

// Replaces every occurrence of a non-empty `from`, left to right and without overlap; one pass,
// so a long text with many hits is not shifted once per hit.
void replace_all(std::string& s, std::string_view from, std::string_view to);

}  // namespace corvel

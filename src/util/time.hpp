#pragma once
#include <cstdint>
#include <string>

namespace corvel {

// Wall-clock milliseconds since 1970-01-01 UTC; 0 for a clock set earlier.
int64_t now_ms();

std::string decimal_text(int64_t value);

}  // namespace corvel

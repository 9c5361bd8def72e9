/*
 * Reads the wall clock as whole milliseconds, giving 0 if the read fails, and writes integers as
 * decimal text.
 */
#include "util/time.hpp"

#include <ctime>

namespace corvel {

int64_t now_ms() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string decimal_text(int64_t value) {
  return std::to_string(value);
}

}  // namespace corvel

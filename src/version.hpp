#pragma once
// The program's version, as the build names it.

namespace corvel {

inline constexpr const char* kCurrentVersion = CORVEL_VERSION;

}  // namespace corvel

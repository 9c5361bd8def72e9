#pragma once
#include <optional>
#include <string>

namespace corvel {

// A random version-4 UUID, lowercase and hyphenated; none when the random source fails, so each
// caller reports that in its own words.
std::optional<std::string> try_random_uuid_v4();

}  // namespace corvel

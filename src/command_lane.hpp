#pragma once
// Where a command runs: the lane its table row names, which the shell maps to one queue of workers.
#include <cstddef>

namespace corvel {

// catalogue: in order on one worker, holding the catalogue lock for the body.
// quick: in order on a second worker; never touches the catalogue, so a cancel or a trace line
//   never waits behind a scan.
// network: slow calls (the update check, the install) on a worker of their own, so a stalled
//   connection holds up no other command; never touches the catalogue.
// pictures: several workers; the lookup takes the catalogue lock, decoding runs outside it.
enum class Lane : unsigned char { catalogue, quick, network, pictures };
inline constexpr std::size_t kLaneCount = 4;

}  // namespace corvel

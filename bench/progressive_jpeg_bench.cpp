// The thumbnails of every image of a library made through the window's picture queue: the same
// command dispatcher and the same number of picture workers as the window, every request posted at
// once as the page does when a grid of cards comes into view. Prints the peak resident memory.
// Run through bench/progressive_jpeg_bench.sh, which makes the library and scans it first.
//
//   CORVEL_DATA_DIR=DIR bench_progressive_jpeg_bench LIBRARY_ID
#include <sys/resource.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "commands.hpp"
#include "shell/command_queue.hpp"
#include "util/json.hpp"

using namespace corvel;

namespace {

double peak_mb() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_progressive_jpeg_bench LIBRARY_ID\n");
    return 2;
  }
  const std::string library = argv[1];
  const auto state = open_app_state();
  const InvokeResult listed = invoke(*state, "query_assets", R"({"libraryId":)" + library + R"(,"rules":null})");
  if (!listed.ok) {
    std::fprintf(stderr, "query_assets: %s\n", listed.body.c_str());
    return 1;
  }
  std::vector<std::string> ids;
  for (const auto& a : json::parse(listed.body)) ids.push_back(a.at("id").get<std::string>());
  const double before = peak_mb();

  shell::CommandQueue pictures;
  pictures.start(shell::picture_worker_count());
  std::mutex mu;
  std::condition_variable done;
  size_t left = ids.size(), made = 0;
  for (const auto& id : ids) {
    pictures.post([&, id] {
      const InvokeResult r = invoke(*state, "ensure_thumbnail", json{{"assetId", id}}.dump());
      std::lock_guard lock(mu);
      if (r.ok && r.body != "null") ++made;
      --left;
      done.notify_all();
    });
  }
  {
    std::unique_lock lock(mu);
    done.wait(lock, [&] { return left == 0; });
  }
  pictures.stop();
  std::printf("thumbnails through the picture queue (%u workers): %zu of %zu made, peak %.0f MB (%.0f MB before)\n",
              shell::picture_worker_count(), made, ids.size(), peak_mb(), before);
  return made == ids.size() ? 0 : 1;
}

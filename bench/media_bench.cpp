// What reading video and audio facts costs: the first scan of 2,000 short mp4 clips and 2,000 small
// audio files beside the first scan of the same 4,000 files under a name no scan probes, and the
// poster of a 1080p H.264 and an HEVC clip. Run through bench/media_bench.sh, which makes the
// clips with the ffmpeg tool.
//
//   bench_media_bench --templates DIR --tree DIR [--runs N]
//
// DIR of templates holds clip*.mp4, tone*.{mp3,m4a,flac,ogg,wav}, poster-h264.mp4 and
// poster-hevc.mp4. The tree is built from them (copies, each with its own modification time).
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "db.hpp"
#include "platform/parallel.hpp"
#include "preview.hpp"
#include "registry.hpp"
#include "scan.hpp"

using namespace corvel;
namespace fs = std::filesystem;

namespace {

// Places the same bytes in two trees, one with media extensions and one named .bin, scans each as
// its own library and charges the difference in time to reading media facts. main makes that
// comparison with worker limit 0 and again with 1, then times the making of two posters. All
// figures use one catalogue in a temporary folder, so CORVEL_DATA_DIR must be set before open_db.
// The catalogue is removed at the end, while the tree stays for later runs.
constexpr int kClips = 2000, kTones = 2000, kPerFolder = 100;

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Sorts its own copy. An even count gives the upper of the two middle values: four times answer
// index 2. The vector must not be empty, which main ensures by keeping runs at 1 or more.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Matches names that begin with the stem. Sorting is needed because directory order is unspecified
// and build_tree picks templates by index; throwing on no match also keeps its modulo from
// dividing by zero.
std::vector<fs::path> templates_matching(const fs::path& dir, const std::string& stem) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(stem, 0) == 0) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  if (out.empty()) throw std::runtime_error("no template " + stem + "* in " + dir.string());
  return out;
}

// media/ holds the clips and tones under their own names; plain/ the same bytes named .bin.
void build_tree(const fs::path& templates, const fs::path& tree) {
  // When both folders exist the tree is reused as it stands, so new templates or counts take
  // effect only once it has been removed.
  if (fs::exists(tree / "media") && fs::exists(tree / "plain")) return;
  fs::remove_all(tree);
  const auto clips = templates_matching(templates, "clip");
  const auto tones = templates_matching(templates, "tone");
  int64_t second = 1'600'000'000;
  // Writes one template under both roots. For n = 2150 and an mp3 tone that is
  // media/set21/tone2150.mp3 and plain/set21/tone2150.bin.
  const auto place = [&](const fs::path& from, int n, const char* stem) {
    const std::string folder = "set" + std::to_string(n / kPerFolder);
    const std::string name = stem + std::to_string(n);
    for (const auto& [root, ext] : {std::pair{tree / "media", from.extension().string()}, {tree / "plain", ".bin"}}) {
      const fs::path to = root / folder / (name + ext);
      fs::create_directories(to.parent_path());
      fs::copy_file(from, to);
      const timespec times[2] = {{second, 0}, {second, 0}};
      ::utimensat(AT_FDCWD, to.c_str(), times, 0);
    }
    // Advances only after both copies, so a media file and its plain twin share a time while
    // different n never do.
    ++second;
  };
  // The modulo cycles through the templates: with three clips, i = 4 copies the second. Tones are
  // numbered from 2000, which keeps them in folders of their own.
  for (int i = 0; i < kClips; ++i) place(clips[static_cast<size_t>(i) % clips.size()], i, "clip");
  for (int i = 0; i < kTones; ++i) place(tones[static_cast<size_t>(i) % tones.size()], kClips + i, "tone");
}

// The median of first scans: each run forgets the library's rows before it scans.
double first_scan_ms(Db& db, int64_t library_id, int runs) {
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    // Runs before the clock starts, so the cost of the delete is not part of the scan time.
    db.exec("DELETE FROM asset WHERE library_id = " + std::to_string(library_id));
    const auto t0 = std::chrono::steady_clock::now();
    scan_library_folder(db, library_id, [](uint64_t) {});
    times.push_back(ms_since(t0));
  }
  return median(times);
}

// Keeps the rows between runs, so the library must already have been scanned; scan_figures calls
// this after first_scan_ms for that reason.
double rescan_ms(Db& db, int64_t library_id, int runs) {
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    scan_library_folder(db, library_id, [](uint64_t) {});
    times.push_back(ms_since(t0));
  }
  return median(times);
}

void scan_figures(Db& db, const fs::path& tree, int runs, unsigned threads) {
  platform::set_worker_limit(threads);
  const int64_t media = add_library_folder(db, (tree / "media").string()).id;
  const int64_t plain = add_library_folder(db, (tree / "plain").string()).id;
  const double with = first_scan_ms(db, media, runs);
  const double without = first_scan_ms(db, plain, runs);
  // Shows how many media rows received a duration. A count well below the number of files means
  // the extra time covers fewer files than it is divided by.
  const int64_t measured =
      db.query_int("SELECT COUNT(*) FROM asset WHERE library_id = ?1 AND duration_ms IS NOT NULL", media);
  // Elapsed time per file, not processor time: 6000 ms against 2000 ms over 4000 files gives 1.0
  // ms, however many workers shared the work.
  const double extra = (with - without) / (kClips + kTones);
  std::printf(
      "%2u thread(s): first scan of %d media files %8.1f ms, same files unprobed %8.1f ms, "
      "%lld measured\n",
      platform::worker_limit(), kClips + kTones, with, without, static_cast<long long>(measured));
  std::printf("              extra per media file %.3f ms (target <= 3 ms): %s\n", extra, extra <= 3.0 ? "ok" : "OVER");
  // Both rescans run inside the argument list, where their order is unspecified. That does no
  // harm, as each touches only its own library.
  std::printf("              rescan, nothing changed: media %.1f ms, unprobed %.1f ms\n", rescan_ms(db, media, runs),
              rescan_ms(db, plain, runs));
  // The limit outlasts this call, so it is put back to 0; otherwise the posters would be made
  // under the single worker of the second comparison.
  platform::set_worker_limit(0);
}

void poster_figures(Db& db, const fs::path& templates, const fs::path& tree, int runs) {
  // Lies beside media/ and plain/, so the posters belong to neither scanned library and
  // build_tree's check ignores them.
  const fs::path folder = tree / "posters";
  fs::create_directories(folder);
  for (const char* name : {"poster-h264.mp4", "poster-hevc.mp4"}) {
    fs::copy_file(templates / name, folder / name, fs::copy_options::overwrite_existing);
  }
  const int64_t lib = add_library_folder(db, folder.string()).id;
  // The scan creates the asset rows that thumbnail_job looks up by id below.
  scan_library_folder(db, lib, [](uint64_t) {});
  for (const char* name : {"poster-h264.mp4", "poster-hevc.mp4"}) {
    const std::string id = asset_id_for(lib, name);
    std::vector<double> times;
    bool made = true;
    for (int r = 0; r < runs; ++r) {
      const auto job = thumbnail_job(db, id);
      if (!job) throw std::runtime_error(std::string("no asset ") + name);
      // Removes the thumbnail of the previous run so that there is work to time again. Finding the
      // job and deleting the file both stay outside the clock.
      fs::remove(job->thumb);
      const auto t0 = std::chrono::steady_clock::now();
      // One failure keeps made false for the remaining runs, and the verdict then reads NOT MADE
      // whatever the median says.
      made = made && finish_thumbnail(*job).has_value();
      times.push_back(ms_since(t0));
    }
    const double ms = median(times);
    std::printf("poster of 1920x1080 %-16s %7.1f ms median of %d (target <= 150 ms): %s\n", name, ms, runs,
                !made         ? "NOT MADE"
                : ms <= 150.0 ? "ok"
                              : "OVER");
  }
}

}  // namespace

int main(int argc, char** argv) {
  fs::path templates, tree;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--templates" && i + 1 < argc)
      templates = argv[++i];
    else if (a == "--tree" && i + 1 < argc)
      tree = argv[++i];
    else if (a == "--runs" && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: %s --templates DIR --tree DIR [--runs N]\n", argv[0]);
      return 2;
    }
  }
  if (templates.empty() || tree.empty()) {
    std::fprintf(stderr, "--templates and --tree are required\n");
    return 2;
  }
  // The process id keeps the catalogues of simultaneous runs apart.
  const fs::path data = fs::temp_directory_path() / ("corvel-media-bench-" + std::to_string(::getpid()));
  try {
    tree = fs::absolute(tree);
    build_tree(fs::absolute(templates), tree);
    // A folder left under a reused process id would bring old rows along, so it goes before
    // open_db.
    fs::remove_all(data);
    ::setenv("CORVEL_DATA_DIR", data.c_str(), 1);
    auto db = open_db();
    std::printf("%d mp4 clips and %d audio files, medians of %d runs, warm page cache\n", kClips, kTones, runs);
    scan_figures(*db, tree, runs, 0);
    scan_figures(*db, tree, runs, 1);
    poster_figures(*db, fs::absolute(templates), tree, std::max(runs, 9));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "media bench failed: %s\n", e.what());
    fs::remove_all(data);
    return 1;
  }
  // The connection was local to the try block, so it is already closed when its folder is deleted,
  // here and after an exception.
  fs::remove_all(data);
  return 0;
}

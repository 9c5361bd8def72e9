// The library scan on a generated tree of 100,000 files in 2,000 folders: 98,000 small files of
// every non-image kind under files/, and 2,000 camera-size images (4032 x 3024, half JPEG, half
// PNG) under images/. Run through bench/scan_bench.sh.
//
//   bench_scan_bench --tree DIR --generate     build the tree (about 3 GB)
//   bench_scan_bench --tree DIR [--runs N] [--find-ms MS]
//                                              print the figures, the rescan also against MS
//   bench_scan_bench --million DIR             the first scan of 1,000,000 empty files in 10,000
//                                              folders (made there unless present), with its peak
//
// Figures, all on a warm page cache, side by side with a bare lstat walk of the same folders:
// the first scan of files/ (no images), the first scan of the whole tree (images decoded on every
// core), a rescan with nothing changed, a rescan after renaming 1,000 files, image decoding on
// one core and on all, and the peak resident memory of each scan.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../tests/image_fixtures.hpp"
#include "colors.hpp"
#include "commands.hpp"
#include "db.hpp"
#include "formats.hpp"
#include "platform/parallel.hpp"
#include "registry.hpp"
#include "scan.hpp"

using namespace corvel;
namespace fs = std::filesystem;

namespace {

// Builds file trees and measures the library scan against a bare lstat walk of the same folders,
// printing each scan as milliseconds and as a multiple of that walk. Every timed scan runs in a
// forked child that opens the catalogue itself and sends its figures back through a pipe, and the
// parent closes its own connection before the first fork. Rows stay in the catalogue from one
// child to the next, so a first scan has to precede the rescans that compare against it. The
// catalogue is temporary, while generated trees are kept for later runs.
constexpr int kFileFolders = 1960;
constexpr int kImageFolders = 40;
// Sets the totals: 1960 x 50 gives 98,000 small files and 40 x 50 gives 2,000 images.
constexpr int kPerFolder = 50;
constexpr int kRenamed = 1000;
constexpr uint32_t kImageWidth = 4032, kImageHeight = 3024;
constexpr int kTemplates = 6;  // distinct images per format; the rest are copies
const char* const kOtherExts[] = {"txt", "md", "json", "pdf", "mp4", "mp3", "zip", "cpp", "psd", "ttf", "cr2", "dat"};

// Sets access and modification time to the same whole second.
void set_mtime(const fs::path& p, int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

// Pads the number to six digits, so ("note", 12, "txt") gives note_000012.txt.
std::string numbered(const char* stem, int n, const char* ext) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s_%06d.%s", stem, n, ext);
  return buf;
}

// A smooth picture that compresses like a photograph of the sky rather than like noise.
test::PixelFn photo(int seed) {
  return [seed](uint32_t x, uint32_t y) {
    // The mask wraps each channel at 256, and the seed shifts the three channels by different
    // amounts so that templates differ in colour. For seed 1 and x = 4000, 252 + 40 = 292 becomes
    // 36.
    const auto r = static_cast<uint8_t>((x * 255 / kImageWidth + seed * 40) & 255);
    const auto g = static_cast<uint8_t>((y * 255 / kImageHeight + seed * 70) & 255);
    const auto b = static_cast<uint8_t>(((x + y) / 32 + seed * 20) & 255);
    return test::Rgba{r, g, b, 255};
  };
}

void generate(const fs::path& tree) {
  fs::remove_all(tree);
  const int64_t base = 1'600'000'000;  // every file gets its own modification second
  int n = 0;
  std::string content(4096, 'x');
  for (int d = 0; d < kFileFolders; ++d) {
    const fs::path folder = tree / "files" / ("y" + std::to_string(2000 + d % 20)) / ("set" + std::to_string(d));
    fs::create_directories(folder);
    for (int i = 0; i < kPerFolder; ++i, ++n) {
      const fs::path p = folder / numbered("note", n, kOtherExts[n % std::size(kOtherExts)]);
      // Sizes run from 64 to 4063 bytes, which stays within the 4096 bytes of content; n = 100
      // writes 64 + 3700 = 3764.
      std::ofstream(p, std::ios::binary).write(content.data(), 64 + (n * 37) % 4000);
      // The stream above is a temporary and closes at the end of its statement. Setting the time
      // earlier would let the final flush replace it.
      set_mtime(p, base + n);
    }
  }
  // Beside the tree and not inside it, so the templates are not counted as library files.
  const fs::path templates = tree.parent_path() / (tree.filename().string() + "-templates");
  fs::create_directories(templates);
  // Even tasks write JPEG and odd ones PNG, with two tasks to a seed: task 5 writes t2.png. Each
  // has a file of its own, so the workers share nothing.
  platform::parallel_for(2 * kTemplates, [&](size_t t) {
    const int seed = static_cast<int>(t / 2);
    if (t % 2 == 0) {
      test::write_jpeg(templates / ("t" + std::to_string(seed) + ".jpg"), kImageWidth, kImageHeight, photo(seed));
    } else {
      test::write_png(templates / ("t" + std::to_string(seed) + ".png"), kImageWidth, kImageHeight, photo(seed), 3);
    }
  });
  for (int d = 0; d < kImageFolders; ++d) {
    const fs::path folder = tree / "images" / ("camera" + std::to_string(d));
    fs::create_directories(folder);
    for (int i = 0; i < kPerFolder; ++i, ++n) {
      // n carries on from 98,000, and neighbouring numbers take the same seed in both formats:
      // 98,000 copies t4.jpg and 98,001 copies t4.png.
      const char* ext = n % 2 == 0 ? "jpg" : "png";
      const fs::path p = folder / numbered("IMG", n, ext);
      fs::copy_file(templates / ("t" + std::to_string(n / 2 % kTemplates) + "." + ext), p);
      set_mtime(p, base + n);
    }
  }
  fs::remove_all(templates);
  std::printf("generated %d files in %d folders under %s\n", n, kFileFolders + kImageFolders, tree.c_str());
}

// The floor: every entry listed and lstat'ed, nothing else.
uint64_t bare_walk(const std::string& folder) {
  uint64_t files = 0;
  DIR* dir = ::opendir(folder.c_str());
  // A folder that cannot be opened counts as empty, and the walk goes on.
  if (dir == nullptr) return 0;
  while (const dirent* e = ::readdir(dir)) {
    // Skips only "." and "..", which would make the recursion endless. Other names with a leading
    // dot are still counted.
    if (e->d_name[0] == '.' && (e->d_name[1] == '\0' || (e->d_name[1] == '.' && e->d_name[2] == '\0'))) continue;
    const std::string path = folder + "/" + e->d_name;
    struct stat st;
    // lstat does not follow symbolic links, so a link is neither counted nor entered and cannot
    // lead the walk in a circle.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      files += bare_walk(path);
    else if (S_ISREG(st.st_mode))
      ++files;
  }
  ::closedir(dir);
  return files;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Takes the upper middle value for an even count and needs at least one value.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Crosses the pipe as raw bytes, so it must stay trivially copyable: a string or vector member
// would carry a pointer that means nothing in the parent.
struct Timed {
  double ms = 0;
  double peak_mib = 0;  // the scanning process's peak resident memory
  uint64_t total = 0, added = 0, unchanged = 0, moved = 0;
};

// Runs one scan in a fresh child process with its own catalogue connection, so that its peak
// resident memory is the scan's own and not what earlier runs left in this process's heap.
Timed scan_in_child(int64_t library_id, const std::string& before_sql = {}) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    Timed t;
    try {
      // A SQLite connection must not be carried across a fork, so the child opens its own.
      auto db = open_db();
      // Runs before the clock starts, so preparing the catalogue is not counted as scan time.
      if (!before_sql.empty()) db->exec(before_sql);
      const auto t0 = std::chrono::steady_clock::now();
      const ScanSummary s = scan_library_folder(*db, library_id, [](uint64_t) {});
      // The peak is left at 0 here; the parent fills it in after the child has ended.
      t = {ms_since(t0), 0, s.total, s.added, s.unchanged, s.moved};
    } catch (const std::exception& e) {
      std::fprintf(stderr, "scan failed: %s\n", e.what());
      ::_exit(1);
    }
    // The connection closed with the try block, before the figures are sent. The child leaves
    // through _exit, which does not flush stdio, so text the parent had buffered at the fork is
    // not printed twice.
    const bool sent = ::write(fds[1], &t, sizeof t) == static_cast<ssize_t>(sizeof t);
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  Timed t;
  // The struct is far smaller than a pipe's atomic write size, so one read receives it whole. The
  // parent has closed its write end, so a child that dies without writing gives a read of 0 bytes
  // instead of a wait without end.
  const bool got = ::read(fds[0], &t, sizeof t) == static_cast<ssize_t>(sizeof t);
  ::close(fds[0]);
  int status = 0;
  // wait4 reports the usage of this one child, whereas RUSAGE_CHILDREN would answer the largest of
  // all children so far. Linux gives ru_maxrss in KiB, hence the division below.
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("scan child failed");
  t.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return t;
}

// The floor must be above zero: 250 ms over a walk of 100 ms prints 2.50x.
void row(const char* what, double ms, double floor_ms, const std::string& extra) {
  std::printf("%-34s %10.1f ms %7.2fx walk   %s\n", what, ms, ms / floor_ms, extra.c_str());
}

std::string summary_text(const Timed& t) {
  char buf[200];
  std::snprintf(buf, sizeof buf, "peak %6.1f MiB  total %llu added %llu unchanged %llu moved %llu", t.peak_mib,
                static_cast<unsigned long long>(t.total), static_cast<unsigned long long>(t.added),
                static_cast<unsigned long long>(t.unchanged), static_cast<unsigned long long>(t.moved));
  return buf;
}

// Runs `scan` `runs` times; answers the median time with the figures of the last run.
Timed median_of(int runs, const std::function<Timed(int run)>& scan) {
  std::vector<double> times;
  Timed last;
  for (int r = 0; r < runs; ++r) {
    // The run number is passed on so that a scan can alternate its preparation, as the rename
    // figure does.
    last = scan(r);
    times.push_back(last.ms);
  }
  // Only the time becomes the median; peak and counts remain those of the last run.
  last.ms = median(times);
  return last;
}

// Collects up to 1,000 paths before anything is renamed. The original names are kept because
// rename_all derives both directions from them.
std::vector<fs::path> renamable(const fs::path& files_root) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(files_root)) {
    if (e.is_regular_file() && out.size() < kRenamed) out.push_back(e.path());
  }
  return out;
}

// Forward turns note_000012.txt into note_000012-renamed.txt and backward undoes it. Each
// direction relies on the other having run last, since a missing source makes fs::rename throw.
void rename_all(const std::vector<fs::path>& paths, bool forward) {
  for (const fs::path& p : paths) {
    fs::path renamed = p;
    renamed.replace_filename(p.stem().string() + "-renamed" + p.extension().string());
    if (forward)
      fs::rename(p, renamed);
    else
      fs::rename(renamed, p);
  }
}

double images_per_second(const std::vector<fs::path>& images, unsigned threads) {
  platform::set_worker_limit(threads);
  // One int per image lets workers write their results side by side; vector<bool> packs several
  // into one byte, and parallel writes to it would race.
  std::vector<int> ok(images.size());
  const auto t0 = std::chrono::steady_clock::now();
  platform::parallel_for(images.size(), [&](size_t i) {
    std::string ext = images[i].extension().string().substr(1);
    // The colour is looked for only when the dimensions were found.
    ok[i] = picture_dimensions(images[i], ext).has_value() && dominant_color(images[i]).has_value();
  });
  const double s = ms_since(t0) / 1000.0;
  // Puts the limit back to 0, as it would otherwise stay in force for later work in this process.
  platform::set_worker_limit(0);
  return static_cast<double>(images.size()) / s;
}

void run(const fs::path& tree, int runs, double find_ms) {
  const fs::path data = fs::temp_directory_path() / ("corvel-scan-bench-" + std::to_string(::getpid()));
  fs::remove_all(data);
  ::setenv("CORVEL_DATA_DIR", data.c_str(), 1);
  int64_t files_lib = 0, all_lib = 0;
  {
    auto db = open_db();  // closed before any child opens its own
    files_lib = add_library_folder(*db, (tree / "files").string()).id;
    // A second library over the whole tree, which contains files/ again. Rows are kept per
    // library, so forgetting those of files_lib does not disturb this one.
    all_lib = add_library_folder(*db, tree.string()).id;
  }

  bare_walk(tree.string());  // warm the page cache
  std::vector<double> walk_all, walk_files;
  uint64_t counted = 0;
  for (int r = 0; r < runs; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    counted = bare_walk(tree.string());
    walk_all.push_back(ms_since(t0));
    t0 = std::chrono::steady_clock::now();
    bare_walk((tree / "files").string());
    walk_files.push_back(ms_since(t0));
  }
  // Each scan is compared with the walk of the folders it covers, hence two floors.
  const double floor_all = median(walk_all), floor_files = median(walk_files);
  std::printf("tree %s: %llu files, %u threads, medians of %d runs, warm page cache\n\n", tree.c_str(),
              static_cast<unsigned long long>(counted), platform::worker_limit(), runs);
  row("bare lstat walk, whole tree", floor_all, floor_all, "");
  row("bare lstat walk, files/", floor_files, floor_files, "");

  // Passed to every child, so each repeat finds no rows of this library and is a first scan again.
  const std::string forget_files = "DELETE FROM asset WHERE library_id = " + std::to_string(files_lib);
  const Timed first_files = median_of(runs, [&](int) { return scan_in_child(files_lib, forget_files); });
  row("first scan, files/ (no images)", first_files.ms, floor_files, summary_text(first_files));

  // Runs once, without a median, and leaves behind the rows that the rescans below compare with.
  const Timed first_all = scan_in_child(all_lib);
  row("first scan, whole tree", first_all.ms, floor_all, summary_text(first_all));

  const Timed unchanged = median_of(runs, [&](int) { return scan_in_child(all_lib); });
  row("rescan, nothing changed", unchanged.ms, floor_all, summary_text(unchanged));
  if (find_ms > 0) {
    std::printf("%-34s %10.2fx the find walk (%.1f ms; target <= 0.80)\n", "rescan, nothing changed",
                unchanged.ms / find_ms, find_ms);
  }

  const std::vector<fs::path> victims = renamable(tree / "files");
  const Timed after_rename = median_of(runs, [&](int r) {
    // Happens in the parent before the child starts its clock, so the renames themselves are not
    // timed.
    rename_all(victims, r % 2 == 0);  // there and back: every run sees 1,000 renames
    return scan_in_child(all_lib);
  });
  // An odd number of runs ends on a forward rename: with 5, runs 0, 2 and 4 go forward and 1 and 3
  // go back. This restores the tree for its next use.
  if (runs % 2 == 1) rename_all(victims, false);
  row("rescan after renaming 1,000 files", after_rename.ms, floor_all, summary_text(after_rename));

  std::vector<fs::path> jpegs, pngs;
  for (const auto& e : fs::recursive_directory_iterator(tree / "images")) {
    if (e.is_regular_file()) (e.path().extension() == ".jpg" ? jpegs : pngs).push_back(e.path());
  }
  const unsigned all = platform::worker_limit();
  std::printf("\nimage size and colour of %ux%u images, images per second:\n", kImageWidth, kImageHeight);
  std::printf("  %-26s %10s %10s\n", "", "one core", (std::to_string(all) + " threads").c_str());
  const std::pair<const char*, const std::vector<fs::path>*> formats[] = {{"JPEG (reduced DCT scale)", &jpegs},
                                                                          {"PNG", &pngs}};
  for (const auto& [label, list] : formats) {
    // The one-core figure decodes at most 50 images, while the figure for all threads uses the
    // full list. Both are rates, so they remain comparable.
    const std::vector<fs::path> sample(list->begin(), list->begin() + std::min<size_t>(list->size(), 50));
    const double one = images_per_second(sample, 1);
    std::printf("  %-26s %10.1f %10.1f   (%zu and %zu images)\n", label, one, images_per_second(*list, all),
                sample.size(), list->size());
  }
  fs::remove_all(data);
}

// 1,000,000 empty files, 100 in each of 10,000 folders under files/, unless they are there.
void generate_million(const fs::path& tree) {
  if (fs::exists(tree / "done")) return;  // beside the library's folder, not in it
  fs::remove_all(tree);
  const char* const exts[] = {"jpg", "png", "mp4", "pdf", "txt", "psd", "mp3", "zip"};
  // Each task owns a folder and a fixed range of numbers, so no counter is shared. Task 1234 fills
  // set012/batch01234 with 123400 to 123499, the first being item_0123400.jpg.
  platform::parallel_for(10000, [&](size_t d) {
    char folder[64];
    std::snprintf(folder, sizeof folder, "set%03zu/batch%05zu", d / 100, d);
    fs::create_directories(tree / "files" / folder);
    for (size_t i = 0; i < 100; ++i) {
      const size_t n = d * 100 + i;
      char name[64];
      std::snprintf(name, sizeof name, "item_%07zu.%s", n, exts[n % std::size(exts)]);
      // The temporary stream creates the file and closes it at once, leaving it empty.
      std::ofstream(tree / "files" / folder / name);
    }
  });
  // Written last, so a build that stopped partway has no marker and starts afresh next time.
  std::ofstream(tree / "done");
}

void run_million(const fs::path& tree) {
  generate_million(tree);
  const fs::path data = fs::temp_directory_path() / ("corvel-scan-bench-" + std::to_string(::getpid()));
  fs::remove_all(data);
  ::setenv("CORVEL_DATA_DIR", data.c_str(), 1);
  int64_t lib = 0;
  {
    // The connection ends with this block, before scan_in_child forks.
    auto db = open_db();
    lib = add_library_folder(*db, (tree / "files").string()).id;
  }
  bare_walk((tree / "files").string());  // warm the page cache
  const auto t0 = std::chrono::steady_clock::now();
  // The floor here is a single walk after the warming one, not a median.
  const uint64_t counted = bare_walk((tree / "files").string());
  const double floor_ms = ms_since(t0);
  std::printf("tree %s: %llu files, %u threads, warm page cache\n\n", tree.c_str(),
              static_cast<unsigned long long>(counted), platform::worker_limit());
  row("bare lstat walk", floor_ms, floor_ms, "");
  const Timed first = scan_in_child(lib);
  row("first scan, 1,000,000 empty files", first.ms, floor_ms, summary_text(first));
  // Depends on the rows the first scan stored, since the catalogue outlives the child that wrote
  // it.
  const Timed again = scan_in_child(lib);
  row("rescan, nothing changed", again.ms, floor_ms, summary_text(again));
  fs::remove_all(data);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path tree;
  fs::path million;
  // Zero leaves out the row that compares the rescan with the find walk.
  double find_ms = 0;
  bool gen = false;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--tree" && i + 1 < argc)
      tree = argv[++i];
    else if (a == "--find-ms" && i + 1 < argc)
      find_ms = std::atof(argv[++i]);
    else if (a == "--million" && i + 1 < argc)
      million = argv[++i];
    else if (a == "--generate")
      gen = true;
    else if (a == "--runs" && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: %s --tree DIR [--generate] [--runs N] | --million DIR\n", argv[0]);
      return 2;
    }
  }
  // Takes precedence over --tree, which is then ignored.
  if (!million.empty()) {
    try {
      run_million(fs::absolute(million));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "scan bench failed: %s\n", e.what());
      return 1;
    }
    return 0;
  }
  if (tree.empty()) {
    std::fprintf(stderr, "--tree or --million is required\n");
    return 2;
  }
  try {
    // --generate only builds the tree, so measuring takes a second call without it.
    if (gen)
      generate(fs::absolute(tree));
    else
      run(fs::absolute(tree), runs, find_ms);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scan bench failed: %s\n", e.what());
    return 1;
  }
  return 0;
}

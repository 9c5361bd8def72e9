// The library scan on a generated tree of 100,000 files in 2,000 folders: 98,000 small files of
// every non-image kind under files/, and 2,000 camera-size images (4032 x 3024, half JPEG, half
// PNG) under images/. Run through bench/scan_bench.sh.
//
//   bench_scan_bench --tree DIR --generate     build the tree (about 3 GB)
//   bench_scan_bench --tree DIR [--runs N]     print the figures
//
// Figures, all on a warm page cache, side by side with a bare lstat walk of the same folders:
// the first scan of files/ (no images), the first scan of the whole tree (images decoded on every
// core), a rescan with nothing changed, a rescan after renaming 1,000 files, image decoding on
// one core and on all, and the peak resident memory of each scan.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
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
#include "image.hpp"
#include "scan.hpp"
#include "util/parallel.hpp"

using namespace corvel;
namespace fs = std::filesystem;

namespace {

constexpr int kFileFolders = 1960;
constexpr int kImageFolders = 40;
constexpr int kPerFolder = 50;
constexpr int kRenamed = 1000;
constexpr uint32_t kImageWidth = 4032, kImageHeight = 3024;
constexpr int kTemplates = 6;  // distinct images per format; the rest are copies
const char* const kOtherExts[] = {"txt", "md", "json", "pdf", "mp4", "mp3", "zip", "cpp", "psd", "ttf", "cr2", "dat"};

void set_mtime(const fs::path& p, int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

std::string numbered(const char* stem, int n, const char* ext) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s_%06d.%s", stem, n, ext);
  return buf;
}

// A smooth picture that compresses like a photograph of the sky rather than like noise.
test::PixelFn photo(int seed) {
  return [seed](uint32_t x, uint32_t y) {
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
      std::ofstream(p, std::ios::binary).write(content.data(), 64 + (n * 37) % 4000);
      set_mtime(p, base + n);
    }
  }
  const fs::path templates = tree.parent_path() / (tree.filename().string() + "-templates");
  fs::create_directories(templates);
  parallel_for(2 * kTemplates, [&](size_t t) {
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
  if (dir == nullptr) return 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.' && (e->d_name[1] == '\0' || (e->d_name[1] == '.' && e->d_name[2] == '\0'))) continue;
    const std::string path = folder + "/" + e->d_name;
    struct stat st;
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Peak resident memory since the last reset, in MiB.
void reset_peak_memory() {
  std::ofstream("/proc/self/clear_refs") << "5";
}
double peak_memory_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

struct Timed {
  double ms;
  double peak_mib;
  ScanSummary summary;
};

Timed timed_scan(Db& db, int64_t library_id) {
  reset_peak_memory();
  const auto t0 = std::chrono::steady_clock::now();
  ScanSummary s = scan_library_folder(db, library_id, [](uint64_t) {});
  return {ms_since(t0), peak_memory_mib(), std::move(s)};
}

void row(const char* what, double ms, double floor_ms, const std::string& extra) {
  std::printf("%-34s %10.1f ms %7.2fx walk   %s\n", what, ms, ms / floor_ms, extra.c_str());
}

std::string summary_text(const Timed& t) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "peak %6.1f MiB  total %llu added %llu unchanged %llu moved %llu", t.peak_mib,
                static_cast<unsigned long long>(t.summary.total), static_cast<unsigned long long>(t.summary.added),
                static_cast<unsigned long long>(t.summary.unchanged), static_cast<unsigned long long>(t.summary.moved));
  return buf;
}

std::vector<fs::path> renamable(const fs::path& files_root) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(files_root)) {
    if (e.is_regular_file() && out.size() < kRenamed) out.push_back(e.path());
  }
  return out;
}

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
  set_worker_limit(threads);
  std::vector<int> ok(images.size());
  const auto t0 = std::chrono::steady_clock::now();
  parallel_for(images.size(), [&](size_t i) {
    std::string ext = images[i].extension().string().substr(1);
    ok[i] = image_dimensions(images[i], ext).has_value() && dominant_color(images[i]).has_value();
  });
  const double s = ms_since(t0) / 1000.0;
  set_worker_limit(0);
  return static_cast<double>(images.size()) / s;
}

void run(const fs::path& tree, int runs) {
  const fs::path data = fs::temp_directory_path() / ("corvel-scan-bench-" + std::to_string(::getpid()));
  fs::remove_all(data);
  ::setenv("CORVEL_DATA_DIR", data.c_str(), 1);
  auto db = open_db();
  const int64_t files_lib = add_library_folder(*db, (tree / "files").string()).id;
  const int64_t all_lib = add_library_folder(*db, tree.string()).id;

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
  const double floor_all = median(walk_all), floor_files = median(walk_files);
  std::printf("tree %s: %llu files, %u threads for decoding, medians of %d runs\n\n", tree.c_str(),
              static_cast<unsigned long long>(counted), worker_limit(), runs);
  row("bare lstat walk, whole tree", floor_all, floor_all, "");
  row("bare lstat walk, files/", floor_files, floor_files, "");

  std::vector<double> first;
  Timed first_files{};
  for (int r = 0; r < runs; ++r) {
    db->exec("DELETE FROM asset WHERE library_id = " + std::to_string(files_lib));
    first_files = timed_scan(*db, files_lib);
    first.push_back(first_files.ms);
  }
  row("first scan, files/ (no images)", median(first), floor_files, summary_text(first_files));
  db->exec("DELETE FROM asset WHERE library_id = " + std::to_string(files_lib));

  const Timed first_all = timed_scan(*db, all_lib);
  row("first scan, whole tree", first_all.ms, floor_all, summary_text(first_all));

  std::vector<double> again;
  Timed unchanged{};
  for (int r = 0; r < runs; ++r) {
    unchanged = timed_scan(*db, all_lib);
    again.push_back(unchanged.ms);
  }
  row("rescan, nothing changed", median(again), floor_all, summary_text(unchanged));

  const std::vector<fs::path> victims = renamable(tree / "files");
  std::vector<double> moved;
  Timed after_rename{};
  for (int r = 0; r < runs; ++r) {
    rename_all(victims, r % 2 == 0);
    after_rename = timed_scan(*db, all_lib);
    moved.push_back(after_rename.ms);
  }
  if (runs % 2 == 1) rename_all(victims, false);
  row("rescan after renaming 1,000 files", median(moved), floor_all, summary_text(after_rename));

  std::vector<fs::path> images;
  for (const auto& e : fs::recursive_directory_iterator(tree / "images")) {
    if (e.is_regular_file()) images.push_back(e.path());
  }
  std::sort(images.begin(), images.end());
  const std::vector<fs::path> sample(images.begin(), images.begin() + std::min<size_t>(images.size(), 100));
  const unsigned all = worker_limit();
  std::printf("\nimage size and colour, %ux%u JPEG (reduced DCT scale) and PNG:\n", kImageWidth, kImageHeight);
  std::printf("  one core:   %8.1f images/s (%zu images)\n", images_per_second(sample, 1), sample.size());
  std::printf("  %2u threads: %8.1f images/s (%zu images)\n", all, images_per_second(images, all), images.size());
  fs::remove_all(data);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path tree;
  bool gen = false;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--tree" && i + 1 < argc)
      tree = argv[++i];
    else if (a == "--generate")
      gen = true;
    else if (a == "--runs" && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: %s --tree DIR [--generate] [--runs N]\n", argv[0]);
      return 2;
    }
  }
  if (tree.empty()) {
    std::fprintf(stderr, "--tree is required\n");
    return 2;
  }
  try {
    if (gen)
      generate(fs::absolute(tree));
    else
      run(fs::absolute(tree), runs);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scan bench failed: %s\n", e.what());
    return 1;
  }
  return 0;
}

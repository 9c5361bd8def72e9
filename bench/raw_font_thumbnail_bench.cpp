// Thumbnails of a 24-megapixel camera raw file and of fonts through the ensure_thumbnail core,
// one row per file, beside vipsthumbnail on the same files.
//
//   bench/thumbnail_bench.sh [--data=DIR] [--iterations=N]
// (runs this after the JPEG and PNG benchmark)
//
// Two DNGs of 6000 x 4000 are written once into DIR (default: the temporary folder's
// corvel-thumbnail-bench): one with a 1620 x 1080 JPEG preview, as cameras embed, and one with
// only a 160 x 120 preview, whose thumbnail needs the sensor data developed. The fonts are the
// generated sample font and two of the system's (fonts-liberation, fonts-dejavu).
//
// vipsthumbnail reads a DNG as a plain TIFF (the colour-filter mosaic in grey, nothing developed)
// and other raw formats not at all; it draws a font through ImageMagick. Each tool makes every
// thumbnail `copies` times (vipsthumbnail in one run over the repeated file, so its start-up is
// shared), and the best of the iterations is reported per thumbnail.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "db.hpp"
#include "preview.hpp"
#include "raw_font_samples.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCopies = 5;

struct BenchFile {
  std::string label;
  std::string name;
  std::string kind;
  fs::path source;  // copied in when set, else generated
};

std::vector<BenchFile> bench_files() {
  return {
      {"24 MP DNG, 1620x1080 preview", "camera-preview.dng", "raw", {}},
      {"24 MP DNG, developed", "camera-developed.dng", "raw", {}},
      {"sample font (generated ttf)", "sample.ttf", "font", {}},
      {"Liberation Sans ttf", "liberation.ttf", "font",
       "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf"},
      {"DejaVu Sans ttf", "dejavu.ttf", "font", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
  };
}

// Smooth shading with grain, so the sensor data is not flat.
corvel::test::Rgba scene(uint32_t x, uint32_t y) {
  const uint32_t grain = (x * 2654435761u ^ y * 40503u) >> 28;
  return {static_cast<uint8_t>(x * 200 / 6000 + grain), static_cast<uint8_t>(y * 200 / 4000 + grain),
          static_cast<uint8_t>(120 + grain), 255};
}

void ensure_files(const fs::path& dir) {
  const fs::path done = dir / ".complete";
  if (fs::exists(done)) return;
  fs::create_directories(dir);
  std::fprintf(stderr, "generating the raw and font files in %s ...\n", dir.c_str());
  const auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
  };
  write("camera-preview.dng", corvel::test::samples::dng_bytes(6000, 4000, scene, 1620, 1080));
  write("camera-developed.dng", corvel::test::samples::dng_bytes(6000, 4000, scene, 160, 120));
  write("sample.ttf", corvel::test::samples::ttf_font_bytes());
  for (const auto& f : bench_files()) {
    if (!f.source.empty()) fs::copy_file(f.source, dir / f.name, fs::copy_options::overwrite_existing);
  }
  std::ofstream(done) << "ok\n";
}

int run_vips(const fs::path& file, const fs::path& out_dir) {
  std::vector<std::string> args = {"vipsthumbnail", "-s", "512", "-o", (out_dir / "%s.jpg[Q=75]").string()};
  for (int i = 0; i < kCopies; ++i) args.push_back(file.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawnp(&pid, "vipsthumbnail", &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path data = fs::temp_directory_path() / "corvel-thumbnail-bench";
  int iterations = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--data=", 7) == 0) data = argv[i] + 7;
    if (std::strncmp(argv[i], "--iterations=", 13) == 0) iterations = std::max(1, std::atoi(argv[i] + 13));
  }
  const fs::path files = data / "raw-and-fonts";
  const fs::path work = data / "raw-font-work";
  ensure_files(files);
  fs::remove_all(work);
  fs::create_directories(work / "data");
  setenv("CORVEL_DATA_DIR", (work / "data").c_str(), 1);
  auto db = corvel::open_db();
  {
    corvel::Stmt lib = db->prepare("INSERT INTO library(path, name, added_at) VALUES(?1, 'bench', 1)");
    lib.bind(1, files.string());
    lib.run();
  }
  const int64_t library_id = db->last_insert_rowid();

  std::printf("\nthumbnail of one file, best of %d runs of %d thumbnails each, ms per thumbnail\n", iterations,
              kCopies);
  std::printf("%-32s %10s %14s %8s\n", "file", "corvel", "vipsthumbnail", "ratio");
  for (const auto& f : bench_files()) {
    if (!fs::exists(files / f.name)) continue;
    const std::string id = "bench-" + f.name;
    corvel::Stmt s = db->prepare(
        "INSERT INTO asset(id, library_id, rel_path, name, ext, kind, size, mtime, ctime, created_at) "
        "VALUES(?1, ?2, ?3, ?3, ?4, ?5, 1, 1, 1, 1)");
    s.bind(1, id).bind(2, library_id).bind(3, f.name).bind(4, fs::path(f.name).extension().string().substr(1));
    s.bind(5, f.kind);
    s.run();
    double ours = 1e9, vips = 1e9;
    bool made = true, vips_ok = true;
    for (int it = 0; it < iterations; ++it) {
      const auto t0 = Clock::now();
      for (int c = 0; c < kCopies; ++c) {
        fs::remove_all(work / "data" / "thumbnails");
        made = made && corvel::thumbnail_path(*db, id).has_value();
      }
      ours = std::min(ours, std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / kCopies);
      fs::remove_all(work / "vips");
      fs::create_directories(work / "vips");
      const auto t1 = Clock::now();
      vips_ok = vips_ok && run_vips(files / f.name, work / "vips") == 0;
      vips = std::min(vips, std::chrono::duration<double, std::milli>(Clock::now() - t1).count() / kCopies);
    }
    char ours_text[32] = "failed", vips_text[32] = "cannot read", ratio_text[32] = "-";
    if (made) std::snprintf(ours_text, sizeof ours_text, "%.1f", ours);
    if (vips_ok) {
      std::snprintf(vips_text, sizeof vips_text, "%.1f", vips);
      std::snprintf(ratio_text, sizeof ratio_text, "%.2f", ours / vips);
    }
    std::printf("%-32s %10s %14s %8s\n", f.label.c_str(), ours_text, vips_text, ratio_text);
  }
  std::printf("(target: ratio at most 1.20; vipsthumbnail shows a DNG as its grey sensor mosaic, undeveloped)\n");
  return 0;
}

// Thumbnails of 200 camera-size JPEGs and 50 PNGs through the ensure_thumbnail core, side by side
// with vipsthumbnail making 512-pixel thumbnails of the same files.
//
//   bench/thumbnail_bench.sh [--data=DIR] [--iterations=N] [google benchmark flags]
// (installs vipsthumbnail when it is missing, builds, runs build/bench_thumbnail_bench)
//
// The pictures are generated once into DIR (default: the temporary folder's
// corvel-thumbnail-bench) and reused by later runs.
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "db.hpp"
#include "platform/parallel.hpp"
#include "preview.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kJpegCount = 200;
constexpr int kPngCount = 50;
constexpr uint32_t kJpegW = 4000, kJpegH = 3000;  // 12 megapixels
constexpr uint32_t kPngW = 2400, kPngH = 1600;

// Smooth shading with fine grain, so the files compress like photographs rather than flat fills.
void picture_row(uint32_t seed, uint32_t y, uint32_t w, uint32_t h, int channels, std::vector<uint8_t>& row) {
  row.resize(size_t{w} * channels);
  uint32_t state = seed * 2654435761u + y * 40503u + 1;
  for (uint32_t x = 0; x < w; ++x) {
    state = state * 1664525u + 1013904223u;
    const int grain = static_cast<int>(state >> 28) - 8;
    const int base[3] = {static_cast<int>(x * 255 / w), static_cast<int>(y * 255 / h),
                         static_cast<int>(((x + y + seed * 37) / 7) % 256)};
    for (int c = 0; c < std::min(channels, 3); ++c) {
      row[size_t{x} * channels + c] = static_cast<uint8_t>(std::clamp(base[c] + grain, 0, 255));
    }
    if (channels == 4) row[size_t{x} * 4 + 3] = static_cast<uint8_t>(200 + (x % 56));
  }
}

void write_bench_jpeg(const fs::path& path, uint32_t seed) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + path.string());
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, f);
  cinfo.image_width = kJpegW;
  cinfo.image_height = kJpegH;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 92, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row;
  while (cinfo.next_scanline < kJpegH) {
    picture_row(seed, cinfo.next_scanline, kJpegW, kJpegH, 3, row);
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::fclose(f);
}

void write_bench_png(const fs::path& path, uint32_t seed) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + path.string());
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) throw std::runtime_error("png write failed");
  png_init_io(png, f);
  const int channels = seed % 2 ? 4 : 3;
  png_set_IHDR(png, info, kPngW, kPngH, 8, channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<uint8_t> row;
  for (uint32_t y = 0; y < kPngH; ++y) {
    picture_row(seed, y, kPngW, kPngH, channels, row);
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

struct BenchFile {
  std::string name;
  std::string ext;
};

std::vector<BenchFile> bench_files() {
  std::vector<BenchFile> files;
  for (int i = 0; i < kJpegCount; ++i) files.push_back({"photo" + std::to_string(i) + ".jpg", "jpg"});
  for (int i = 0; i < kPngCount; ++i) files.push_back({"design" + std::to_string(i) + ".png", "png"});
  return files;
}

void ensure_pictures(const fs::path& dir) {
  const fs::path done = dir / ".complete";
  if (fs::exists(done)) return;
  fs::create_directories(dir);
  const auto files = bench_files();
  std::fprintf(stderr, "generating %zu pictures in %s ...\n", files.size(), dir.c_str());
  corvel::platform::parallel_for(files.size(), [&](size_t i) {
    const fs::path p = dir / files[i].name;
    if (files[i].ext == "jpg")
      write_bench_jpeg(p, static_cast<uint32_t>(i));
    else
      write_bench_png(p, static_cast<uint32_t>(i));
  });
  std::ofstream(done) << "ok\n";
}

// ---------------------------------------------------------------- the two sides

struct Setup {
  fs::path pictures;
  fs::path work;  // data folder for ours, output folder for vipsthumbnail
  std::unique_ptr<corvel::Db> db;
  std::vector<std::string> ids;
};

Setup g;
std::vector<double> g_ours_s, g_vips_s;

void open_catalogue() {
  fs::remove_all(g.work);
  fs::create_directories(g.work / "data");
  setenv("CORVEL_DATA_DIR", (g.work / "data").c_str(), 1);
  g.db = corvel::open_db();
  corvel::Stmt lib = g.db->prepare("INSERT INTO library(path, name, added_at) VALUES(?1, 'bench', 1)");
  lib.bind(1, g.pictures.string());
  lib.run();
  const int64_t library_id = g.db->last_insert_rowid();
  int n = 0;
  for (const auto& f : bench_files()) {
    const std::string id = "bench-" + std::to_string(n++);
    corvel::Stmt s = g.db->prepare(
        "INSERT INTO asset(id, library_id, rel_path, name, ext, kind, size, mtime, ctime, created_at) "
        "VALUES(?1, ?2, ?3, ?3, ?4, 'image', 1, 1, 1, 1)");
    s.bind(1, id).bind(2, library_id).bind(3, f.name).bind(4, f.ext);
    s.run();
    g.ids.push_back(id);
  }
}

void BM_Corvel(benchmark::State& state) {
  for (auto _ : state) {
    fs::remove_all(g.work / "data" / "thumbnails");
    const auto t0 = Clock::now();
    size_t made = 0;
    for (const auto& id : g.ids) made += corvel::thumbnail_path(*g.db, id).has_value();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (made != g.ids.size()) state.SkipWithError("a thumbnail was not made");
    state.SetIterationTime(s);
    g_ours_s.push_back(s);
  }
  state.counters["files"] = static_cast<double>(g.ids.size());
}

int run_vips(const fs::path& out_dir) {
  std::vector<std::string> args = {"vipsthumbnail", "-s", "512", "-o", (out_dir / "%s.jpg[Q=75]").string()};
  for (const auto& f : bench_files()) args.push_back((g.pictures / f.name).string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "vipsthumbnail", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_Vipsthumbnail(benchmark::State& state) {
  const fs::path out = g.work / "vips";
  for (auto _ : state) {
    fs::remove_all(out);
    fs::create_directories(out);
    const auto t0 = Clock::now();
    const int rc = run_vips(out);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (rc != 0) {
      state.SkipWithError("vipsthumbnail failed or is not installed (Debian package libvips-tools)");
      break;
    }
    state.SetIterationTime(s);
    g_vips_s.push_back(s);
  }
}

bool have_vips() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
    if (fs::exists(fs::path(dir) / "vipsthumbnail")) return true;
  }
  return false;
}

double best(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

}  // namespace

int main(int argc, char** argv) {
  fs::path data = fs::temp_directory_path() / "corvel-thumbnail-bench";
  int iterations = 3;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--data=", 7) == 0)
      data = argv[i] + 7;
    else if (std::strncmp(argv[i], "--iterations=", 13) == 0)
      iterations = std::max(1, std::atoi(argv[i] + 13));
    else
      rest.push_back(argv[i]);
  }
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());

  g.pictures = data / "pictures";
  g.work = data / "work";
  ensure_pictures(g.pictures);
  open_catalogue();

  benchmark::RegisterBenchmark("thumbnails_250/corvel", BM_Corvel)
      ->Iterations(iterations)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  if (have_vips()) {
    benchmark::RegisterBenchmark("thumbnails_250/vipsthumbnail", BM_Vipsthumbnail)
        ->Iterations(iterations)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\n%d JPEGs of %ux%u and %d PNGs of %ux%u, best of %d runs\n", kJpegCount, kJpegW, kJpegH, kPngCount,
              kPngW, kPngH, iterations);
  std::printf("corvel:        %.3f s\n", best(g_ours_s));
  if (g_vips_s.empty()) {
    std::printf("vipsthumbnail: not run (install the Debian package libvips-tools)\n");
  } else {
    std::printf("vipsthumbnail: %.3f s\n", best(g_vips_s));
    std::printf("ratio:         %.2f (target at most 1.20)\n", best(g_ours_s) / best(g_vips_s));
  }
  return 0;
}

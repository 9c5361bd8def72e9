// Thumbnails of 200 camera-size JPEGs and 50 PNGs through the ensure_thumbnail core, side by side
// with vipsthumbnail making 512-pixel thumbnails of the same files; then, format by format, a
// camera-size HEIC, a 20-page PDF, a layered PSD and an SVG icon the same way, printed as a table.
//
//   bench/thumbnail_bench.sh [--data=DIR] [--iterations=N] [google benchmark flags]
// (installs vipsthumbnail when it is missing, builds, runs build/bench_thumbnail_bench)
//
// The pictures are generated once into DIR (default: the temporary folder's
// corvel-thumbnail-bench) and reused by later runs.
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <libheif/heif.h>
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
#include "sample_files.hpp"

// Handed to posix_spawnp in run_vips, so the child gets this process's environment, including the
// CORVEL_DATA_DIR that open_catalogue sets.
extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The two counts add up to the 250 written out in the benchmark names in main. The picture
// folder's marker file doesn't record counts or sizes, so a change here takes effect only in a
// fresh data folder.
constexpr int kJpegCount = 200;
constexpr int kPngCount = 50;
constexpr uint32_t kJpegW = 4000, kJpegH = 3000;  // 12 megapixels
constexpr uint32_t kPngW = 2400, kPngH = 1600;

// Smooth shading with fine grain, so the files compress like photographs rather than flat fills.
void picture_row(uint32_t seed, uint32_t y, uint32_t w, uint32_t h, int channels, std::vector<uint8_t>& row) {
  // The caller's buffer is reused from row to row, so it is allocated once. The size_t cast keeps
  // the product from being computed in 32 bits.
  row.resize(size_t{w} * channels);
  // The generator starts afresh from seed and row number, so a row comes out the same whichever
  // thread writes it and in whatever order. Unsigned overflow wraps, which the mixing relies on.
  uint32_t state = seed * 2654435761u + y * 40503u + 1;
  for (uint32_t x = 0; x < w; ++x) {
    state = state * 1664525u + 1013904223u;
    // The top four bits give 0 to 15, so the grain runs from -8 to 7.
    const int grain = static_cast<int>(state >> 28) - 8;
    // Red rises left to right and green top to bottom, both from 0 to at most 254; blue makes
    // diagonal bands that shift with the seed. At x = 2000 and w = 4000, red is 510000 / 4000 =
    // 127.
    const int base[3] = {static_cast<int>(x * 255 / w), static_cast<int>(y * 255 / h),
                         static_cast<int>(((x + y + seed * 37) / 7) % 256)};
    // With one channel only the horizontal ramp is written, which is how the HEIC planes use it.
    for (int c = 0; c < std::min(channels, 3); ++c) {
      // Without the clamp a base of 0 with grain -8 would wrap round to 248 and leave bright
      // specks in the dark areas.
      row[size_t{x} * channels + c] = static_cast<uint8_t>(std::clamp(base[c] + grain, 0, 255));
    }
    // Alpha cycles through 200 to 255, so it fits a byte without clamping and the picture is never
    // more than slightly transparent.
    if (channels == 4) row[size_t{x} * 4 + 3] = static_cast<uint8_t>(200 + (x % 56));
  }
}

void write_bench_jpeg(const fs::path& path, uint32_t seed) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + path.string());
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  // The error handler has to be in place before jpeg_create_compress, which may already report
  // through it. The standard handler prints its message and exits the process, so a libjpeg
  // failure doesn't arrive here as an exception.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, f);
  cinfo.image_width = kJpegW;
  cinfo.image_height = kJpegH;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so that is set first; the quality call then replaces
  // the default tables and has to follow.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 92, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row;
  // jpeg_write_scanlines advances next_scanline, so the library's own counter drives the loop and
  // also serves as the row number for picture_row.
  while (cinfo.next_scanline < kJpegH) {
    picture_row(seed, cinfo.next_scanline, kJpegW, kJpegH, 3, row);
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  // Writes out what the compressor still buffers, so it must come before the file is closed.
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
  // Odd seeds give RGBA and even ones RGB. The seed is the index in bench_files(), where PNGs
  // start at 200, so design0 is RGB, design1 has alpha, and half of the 50 go each way.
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

// The name is relative to the pictures folder and doubles as rel_path in the catalogue; the
// extension has no dot.
struct BenchFile {
  std::string name;
  std::string ext;
};

// The generator, the catalogue and the vipsthumbnail run each call this, so they agree on names
// and order. The position in the list is also the picture's seed, so reordering changes the
// contents of the files.
std::vector<BenchFile> bench_files() {
  std::vector<BenchFile> files;
  for (int i = 0; i < kJpegCount; ++i) files.push_back({"photo" + std::to_string(i) + ".jpg", "jpg"});
  for (int i = 0; i < kPngCount; ++i) files.push_back({"design" + std::to_string(i) + ".png", "png"});
  return files;
}

void ensure_pictures(const fs::path& dir) {
  // The marker stands for the whole set: with it present nothing is checked or rewritten, and
  // without it every picture is generated again.
  const fs::path done = dir / ".complete";
  if (fs::exists(done)) return;
  fs::create_directories(dir);
  const auto files = bench_files();
  std::fprintf(stderr, "generating %zu pictures in %s ...\n", files.size(), dir.c_str());
  // Each index writes its own file and only reads the shared list, so the workers need no lock.
  corvel::platform::parallel_for(files.size(), [&](size_t i) {
    const fs::path p = dir / files[i].name;
    if (files[i].ext == "jpg")
      write_bench_jpeg(p, static_cast<uint32_t>(i));
    else
      write_bench_png(p, static_cast<uint32_t>(i));
  });
  // Written last, so a run killed midway leaves no marker and the next one starts the set over.
  std::ofstream(done) << "ok\n";
}

// ---------------------------------------------------------------- other formats

using corvel::test::samples::be;

// A 12-megapixel HEIC photograph, as phones write them.
void write_bench_heic(const fs::path& path) {
  constexpr uint32_t w = 4032, h = 3024;
  heif_context* ctx = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  // libheif can be built without an HEVC encoder, so the lookup is checked before the encoder is
  // used.
  if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code != heif_error_Ok) {
    throw std::runtime_error("no HEVC encoder");
  }
  heif_encoder_set_lossy_quality(encoder, 50);  // about 3 MB, as phones write them
  heif_encoder_set_parameter(encoder, "preset", "ultrafast");
  heif_image* img = nullptr;
  heif_image_create(w, h, heif_colorspace_YCbCr, heif_chroma_420, &img);
  std::vector<uint8_t> row;
  // In 4:2:0 the two chroma planes have half the width and height: 2016 x 1512 beside a luma plane
  // of 4032 x 3024. Both sizes are even, so the halving loses nothing.
  for (heif_channel channel : {heif_channel_Y, heif_channel_Cb, heif_channel_Cr}) {
    const bool chroma = channel != heif_channel_Y;
    const uint32_t pw = chroma ? w / 2 : w, ph = chroma ? h / 2 : h;
    heif_image_add_plane(img, channel, static_cast<int>(pw), static_cast<int>(ph), 8);
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(img, channel, &stride);
    for (uint32_t y = 0; y < ph; ++y) {
      // The channel's enum value serves as the seed. With a single channel it changes only the
      // grain; all three planes carry the same left-to-right ramp.
      picture_row(channel, y, pw, ph, 1, row);
      // Rows are copied one at a time because the library may pad them, making the stride larger
      // than the plane's width.
      std::memcpy(plane + size_t{y} * stride, row.data(), pw);
    }
  }
  heif_context_encode_image(ctx, img, encoder, nullptr, nullptr);
  if (heif_context_write_to_file(ctx, path.c_str()).code != heif_error_Ok) throw std::runtime_error("HEIC write");
  heif_image_release(img);
  heif_encoder_release(encoder);
  heif_context_free(ctx);
}

// Twenty A4 pages of text and drawing; only the first is ever drawn.
void write_bench_pdf(const fs::path& path) {
  constexpr int kPages = 20;
  // An object's number is its index plus one: 1 is the catalog, 2 the page tree, 3 the font. The
  // page tree stays empty until the page numbers are known, but its slot must exist now because
  // the catalog and the pages refer to it as 2 0 R.
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string kids;
  for (int p = 0; p < kPages; ++p) {
    std::string content;
    // 300 filled rectangles in 20 columns and 15 rows, all inside the page. For i = 25 the column
    // is 5 and the row 1, so x = 30 + 5 * 26 = 160 and y = 40 + 50 = 90.
    for (int i = 0; i < 300; ++i) {
      content += std::to_string(i % 10 / 10.0) + " " + std::to_string(i % 7 / 7.0) + " 0.6 rg " +
                 std::to_string(30 + i % 20 * 26) + " " + std::to_string(40 + i / 20 * 50) + " 22 40 re f\n";
    }
    // Forty lines of text going down from y = 800 in steps of 18, the last at 98.
    for (int line = 0; line < 40; ++line) {
      content += "BT /F1 11 Tf 40 " + std::to_string(800 - line * 18) + " Td (Page " + std::to_string(p + 1) +
                 ", line " + std::to_string(line) + ": the quick brown fox jumps over the lazy dog) Tj ET\n";
    }
    // Taken before the two pushes, so it is the number the page is about to get, and its content
    // stream gets the next one. The first page is object 4 with content 5, the last is 42 with
    // content 43.
    const size_t page_obj = objects.size() + 1;
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents " + std::to_string(page_obj + 1) +
                      " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
    // Length counts the content with its final newline, but not the stream and endstream keywords
    // around it.
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
    kids += std::to_string(page_obj) + " 0 R ";
  }
  // Fills the slot kept free above, now that kids holds all twenty page references.
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(kPages) + " >>";
  corvel::test::samples::write_bytes(path, corvel::test::samples::pdf_document(objects));
}

// PackBits of one row: runs where bytes repeat, literals elsewhere.
std::string pack_bits(const uint8_t* row, size_t n) {
  // For example 5 5 5 5 9 8 becomes FD 05 for the run of four, then 01 09 08 for two literals. An
  // empty row gives an empty string.
  std::string out;
  size_t i = 0;
  while (i < n) {
    size_t run = 1;
    while (i + run < n && run < 128 && row[i + run] == row[i]) ++run;
    // A pair isn't worth a run of its own, since it would take two bytes anyway and break up the
    // literals around it.
    if (run >= 3) {
      // A run is stored as 1 minus its length: 3 gives -2 and the maximum of 128 gives -127. The
      // cap keeps -128 out, which PackBits doesn't use as a run length.
      out += static_cast<char>(1 - static_cast<int>(run));
      out += static_cast<char>(row[i]);
      i += run;
      continue;
    }
    // Literals stop at 128 bytes or just before three equal bytes, which the next round takes as a
    // run. Reaching this point means no such triple starts at i, so at least one byte is taken:
    // the loop always advances and lit - 1 stays within 0 to 127.
    size_t lit = 0;
    while (i + lit < n && lit < 128 &&
           !(i + lit + 2 < n && row[i + lit] == row[i + lit + 1] && row[i + lit] == row[i + lit + 2])) {
      ++lit;
    }
    out += static_cast<char>(lit - 1);
    out.append(reinterpret_cast<const char*>(row + i), lit);
    i += lit;
  }
  return out;
}

// A 3000 x 2000 RGB Photoshop file of three full-size layers and their merged picture, every
// channel PackBits-compressed, as Photoshop saves with its compatibility option on.
void write_bench_psd(const fs::path& path) {
  constexpr uint32_t w = 3000, h = 2000;
  constexpr int kLayers = 3;
  std::vector<uint8_t> row;
  // Channel c of picture `seed` packed row by row: the counts and the data.
  const auto channel = [&](uint32_t seed, int c, std::string& counts, std::string& data) {
    // Holds one row of one channel, since PSD stores channels apart while picture_row interleaves
    // them.
    std::vector<uint8_t> plane(w);
    for (uint32_t y = 0; y < h; ++y) {
      picture_row(seed, y, w, h, 4, row);
      for (uint32_t x = 0; x < w; ++x) plane[x] = row[size_t{x} * 4 + static_cast<size_t>(c)];
      const std::string packed = pack_bits(plane.data(), w);
      // Each row's packed size goes into two bytes, which is enough because a 3000-byte row grows
      // by only about one byte in 128 at worst. Counts and data are collected apart because the
      // format wants all counts ahead of the data. Both strings are appended to, not reset.
      counts += be(packed.size(), 2);
      data += packed;
    }
  };
  std::string records, channel_data;
  for (int l = 0; l < kLayers; ++l) {
    std::string lengths;
    std::string layer_channels;
    // Alpha goes first, then red, green and blue. The lengths in the layer record and the channel
    // data must follow the same order, so both are built in this loop.
    for (int c : {3, 0, 1, 2}) {
      std::string counts, data;
      channel(static_cast<uint32_t>(l + 7), c, counts, data);
      // Each layer channel opens with its own compression code, 1 for PackBits, followed by its
      // row counts and data.
      layer_channels += be(1, 2) + counts + data;
      // Alpha has channel id -1, stored as FFFF. The length includes the two bytes of the
      // compression code and the 4000 bytes of row counts.
      lengths += be(static_cast<uint16_t>(c == 3 ? -1 : c), 2) + be(2 + counts.size() + data.size(), 4);
    }
    // A length byte of 6, "layer" with its digit, and one zero make 8 bytes. The hex escape ends
    // at the letter l; a name starting with a to f would be read as part of it.
    const std::string name = std::string("\x06layer") + static_cast<char>('0' + l) + '\0';  // padded to 4
    // In order: the rectangle as top, left, bottom, right; the channel count and lengths; normal
    // blending at full opacity; three zero bytes; then the extra data. Its length of 8 + 8 = 16
    // covers two empty four-byte sections and the name. The zeros come from a counted string
    // because a literal would end at the first one.
    records += be(0, 4) + be(0, 4) + be(h, 4) + be(w, 4) + be(4, 2) + lengths + "8BIMnorm" + "\xff" +
               std::string(3, '\0') + be(8 + name.size(), 4) + be(0, 4) + be(0, 4) + name;
    // The format puts the records of all layers before the pixel data of any, so the two are
    // gathered in separate strings in the same layer order.
    channel_data += layer_channels;
  }
  std::string layer_info = be(kLayers, 2) + records + channel_data;
  // The layer info must have an even length, and the padding comes before its size is taken. The
  // enclosing section then counts 8 bytes more: four for the layer info's length field and four
  // for the empty mask's.
  if (layer_info.size() % 2) layer_info += '\0';
  // The layer info, then an empty global layer mask.
  const std::string layers = be(layer_info.size() + 8, 4) + be(layer_info.size(), 4) + layer_info + be(0, 4);
  // The file header: version 1, six reserved zeros, three channels, height before width, 8 bits
  // per channel, RGB mode.
  std::string out = "8BPS" + be(1, 2) + std::string(6, '\0') + be(3, 2) + be(h, 4) + be(w, 4) + be(8, 2) + be(3, 2);
  // Empty colour data and image resources, then the layers, then the compression code shared by
  // the whole merged picture.
  out += be(0, 4) + be(0, 4) + layers + be(1, 2);
  std::string counts, data;
  // Here the three channels append to the same two strings, so all 6000 row counts precede all the
  // data. The layers differ: there each channel carries its own counts.
  for (int c = 0; c < 3; ++c) channel(3, c, counts, data);
  corvel::test::samples::write_bytes(path, out + counts + data);
}

// A 48-pixel application icon: gradients, paths and strokes, as icon themes draw them.
void write_bench_svg(const fs::path& path) {
  std::string svg =
      "<svg xmlns='http://www.w3.org/2000/svg' width='48' height='48' viewBox='0 0 48 48'><defs>"
      "<linearGradient id='g' x1='0' y1='0' x2='0' y2='1'><stop offset='0' stop-color='#62a0ea'/>"
      "<stop offset='1' stop-color='#1a5fb4'/></linearGradient>"
      "<radialGradient id='r' cx='.5' cy='.3' r='.6'><stop offset='0' stop-color='#fff' stop-opacity='.6'/>"
      "<stop offset='1' stop-color='#fff' stop-opacity='0'/></radialGradient></defs>"
      "<rect x='4' y='6' width='40' height='36' rx='6' fill='url(#g)' stroke='#0b3b7a' stroke-width='1.5'/>"
      "<path d='M10 30 L18 20 L26 28 L32 22 L40 32 L40 38 L8 38 Z' fill='#f6d32d' opacity='.9'/>"
      "<circle cx='34' cy='14' r='4' fill='#fff'/><ellipse cx='24' cy='14' rx='18' ry='8' fill='url(#r)'/>";
  // Twelve small arcs along the bottom, starting at x = 8 to 41 and each 4 wide, so the last ends
  // at 45 inside the 48-pixel box.
  for (int i = 0; i < 12; ++i) {
    svg +=
        "<path d='M" + std::to_string(8 + i * 3) + " 40 q 2 -6 4 0' fill='none' stroke='#0b3b7a' stroke-width='.6'/>";
  }
  corvel::test::samples::write_bytes(path, svg + "</svg>\n");
}

// The extension names the files, the asset ids and the benchmarks; kind goes into the asset row as
// it stands; copies is also the divisor for the per-file times.
struct FormatSet {
  const char* label;
  const char* ext;
  const char* kind;
  int copies;
  void (*make)(const fs::path&);
};

// The position in this table is the key shared by g_format_times, the benchmarks' argument and the
// final table.
const FormatSet kFormatSets[] = {
    {"HEIC 4032x3024", "heic", "image", 6, write_bench_heic},
    {"PDF 20 pages", "pdf", "pdf", 10, write_bench_pdf},
    {"PSD 3000x2000, 3 layers", "psd", "psd", 4, write_bench_psd},
    {"SVG icon", "svg", "image", 60, write_bench_svg},
};

// Gives names such as heic-0.heic. Generator, catalogue and vipsthumbnail run all rely on it for
// the same file.
std::string format_file(const FormatSet& set, int i) {
  return std::string(set.ext) + "-" + std::to_string(i) + "." + set.ext;
}

void ensure_format_files(const fs::path& dir) {
  const fs::path done = dir / ".complete";
  if (fs::exists(done)) return;
  fs::create_directories(dir);
  std::fprintf(stderr, "generating HEIC, PDF, PSD and SVG files in %s ...\n", dir.c_str());
  // One task per format. Only the first file is encoded; the others are byte-for-byte copies,
  // which still count as separate assets because each has its own id and path.
  corvel::platform::parallel_for(std::size(kFormatSets), [&](size_t k) {
    const FormatSet& set = kFormatSets[k];
    const fs::path first = dir / format_file(set, 0);
    set.make(first);
    for (int i = 1; i < set.copies; ++i) fs::copy_file(first, dir / format_file(set, i));
  });
  std::ofstream(done) << "ok\n";
}

// ---------------------------------------------------------------- the two sides

struct Setup {
  // Also the library's root in the catalogue, with the format files in its "formats" subfolder. It
  // survives between runs, unlike the work folder.
  fs::path pictures;
  fs::path work;  // data folder for ours, output folder for vipsthumbnail
  std::unique_ptr<corvel::Db> db;
  // Only the 250 pictures; the ids of the format files are kept in g_format_times.
  std::vector<std::string> ids;
};

Setup g;
// One entry per iteration, in seconds for the whole batch. Repeated runs of a benchmark add to the
// same list.
std::vector<double> g_ours_s, g_vips_s;

struct FormatTimes {
  std::vector<std::string> ids;
  std::vector<double> ours_s, vips_s;
};
FormatTimes g_format_times[std::size(kFormatSets)];

void open_catalogue() {
  // Every start gets an empty catalogue and no thumbnails from earlier runs; the pictures lie
  // outside this folder and stay.
  fs::remove_all(g.work);
  fs::create_directories(g.work / "data");
  // Set before open_db. The benchmarks later clear the thumbnails folder under this same path.
  setenv("CORVEL_DATA_DIR", (g.work / "data").c_str(), 1);
  g.db = corvel::open_db();
  corvel::Stmt lib = g.db->prepare("INSERT INTO library(path, name, added_at) VALUES(?1, 'bench', 1)");
  lib.bind(1, g.pictures.string());
  lib.run();
  // Read before any asset is inserted, since each insert replaces the last row id.
  const int64_t library_id = g.db->last_insert_rowid();
  int n = 0;
  for (const auto& f : bench_files()) {
    const std::string id = "bench-" + std::to_string(n++);
    // One value fills both rel_path and name. Size and times are the constant 1, not those of the
    // real file.
    corvel::Stmt s = g.db->prepare(
        "INSERT INTO asset(id, library_id, rel_path, name, ext, kind, size, mtime, ctime, created_at) "
        "VALUES(?1, ?2, ?3, ?3, ?4, 'image', 1, 1, 1, 1)");
    s.bind(1, id).bind(2, library_id).bind(3, f.name).bind(4, f.ext);
    s.run();
    g.ids.push_back(id);
  }
  for (size_t k = 0; k < std::size(kFormatSets); ++k) {
    const FormatSet& set = kFormatSets[k];
    for (int i = 0; i < set.copies; ++i) {
      const std::string id = "format-" + std::string(set.ext) + "-" + std::to_string(i);
      corvel::Stmt s = g.db->prepare(
          "INSERT INTO asset(id, library_id, rel_path, name, ext, kind, size, mtime, ctime, created_at) "
          "VALUES(?1, ?2, ?3, ?3, ?4, ?5, 1, 1, 1, 1)");
      // Relative to the library root, hence the subfolder in front.
      const std::string rel = "formats/" + format_file(set, i);
      s.bind(1, id).bind(2, library_id).bind(3, rel).bind(4, set.ext).bind(5, set.kind);
      s.run();
      g_format_times[k].ids.push_back(id);
    }
  }
}

void BM_Corvel(benchmark::State& state) {
  for (auto _ : state) {
    // Done before the clock starts, so each iteration makes its thumbnails anew and the deletion
    // isn't counted.
    fs::remove_all(g.work / "data" / "thumbnails");
    const auto t0 = Clock::now();
    size_t made = 0;
    // The ids are asked for one after another, and each result that holds a path adds one, so a
    // single failure shows as a smaller total.
    for (const auto& id : g.ids) made += corvel::thumbnail_path(*g.db, id).has_value();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (made != g.ids.size()) state.SkipWithError("a thumbnail was not made");
    // The benchmarks are registered with UseManualTime, so the reported time is the one handed
    // over here.
    state.SetIterationTime(s);
    g_ours_s.push_back(s);
  }
  state.counters["files"] = static_cast<double>(g.ids.size());
}

// Runs one process for the whole list and waits for it. Returns its exit code, or -1 if it could
// not be started or awaited or was ended by a signal, so only 0 means success.
int run_vips(const fs::path& out_dir, const std::vector<fs::path>& files) {
  // vipsthumbnail itself replaces %s with each input's base name; the bracketed part sets the JPEG
  // quality.
  std::vector<std::string> args = {"vipsthumbnail", "-s", "512", "-o", (out_dir / "%s.jpg[Q=75]").string()};
  for (const auto& f : files) args.push_back(f.string());
  // These pointers lead into the strings of args, so args must be complete before this loop and
  // stay unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Searches PATH. A missing program shows either as an error here or as exit code 127 from the
  // child; both reach the caller as nonzero.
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
    // The measured time covers building the path list, starting the process and waiting for its
    // end.
    const auto t0 = Clock::now();
    std::vector<fs::path> files;
    for (const auto& f : bench_files()) files.push_back(g.pictures / f.name);
    const int rc = run_vips(out, files);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    // A failed run stores no time. If none succeeds, g_vips_s stays empty and main prints "not
    // run" instead of a ratio.
    if (rc != 0) {
      state.SkipWithError("vipsthumbnail failed or is not installed (Debian package libvips-tools)");
      break;
    }
    state.SetIterationTime(s);
    g_vips_s.push_back(s);
  }
}

// One format's files, one after another, as the page asks for them.
void BM_FormatCorvel(benchmark::State& state) {
  // The argument is the format's index in kFormatSets; the reference lets the times land where
  // main reads them.
  FormatTimes& t = g_format_times[static_cast<size_t>(state.range(0))];
  for (auto _ : state) {
    fs::remove_all(g.work / "data" / "thumbnails");
    const auto t0 = Clock::now();
    size_t made = 0;
    for (const auto& id : t.ids) made += corvel::thumbnail_path(*g.db, id).has_value();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (made != t.ids.size()) state.SkipWithError("a thumbnail was not made");
    state.SetIterationTime(s);
    t.ours_s.push_back(s);
  }
}

void BM_FormatVips(benchmark::State& state) {
  const auto k = static_cast<size_t>(state.range(0));
  const FormatSet& set = kFormatSets[k];
  const fs::path out = g.work / "vips-formats";
  // Built once ahead of the loop, so only the process itself is timed.
  std::vector<fs::path> files;
  for (int i = 0; i < set.copies; ++i) files.push_back(g.pictures / "formats" / format_file(set, i));
  for (auto _ : state) {
    fs::remove_all(out);
    fs::create_directories(out);
    const auto t0 = Clock::now();
    const int rc = run_vips(out, files);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    // As the list of times stays empty for a format that fails here, the final table shows "cannot
    // read" for it.
    if (rc != 0) {
      state.SkipWithError("vipsthumbnail cannot read these files");
      break;
    }
    state.SetIterationTime(s);
    g_format_times[k].vips_s.push_back(s);
  }
}

// Decides whether main registers the vipsthumbnail benchmarks at all; without them the results
// below show only the corvel side.
bool have_vips() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
    if (fs::exists(fs::path(dir) / "vipsthumbnail")) return true;
  }
  return false;
}

// The minimum is the run least disturbed by other load. An empty list gives 0, so callers check
// the vipsthumbnail lists before dividing by the result.
double best(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

}  // namespace

int main(int argc, char** argv) {
  fs::path data = fs::temp_directory_path() / "corvel-thumbnail-bench";
  int iterations = 3;
  // Collects the program name and every argument not handled here, for the benchmark library to
  // parse. An iteration count that isn't a number reads as 0 and is raised to 1.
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
  // Files come first, then the catalogue that lists them, and both before any benchmark runs.
  ensure_pictures(g.pictures);
  ensure_format_files(g.pictures / "formats");
  open_catalogue();

  // The fixed iteration count keeps the library from choosing its own, so "best of" in the output
  // matches the number asked for.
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
  for (size_t k = 0; k < std::size(kFormatSets); ++k) {
    const std::string name = std::string("format/") + kFormatSets[k].ext;
    benchmark::RegisterBenchmark((name + "/corvel").c_str(), BM_FormatCorvel)
        ->Arg(static_cast<int64_t>(k))
        ->Iterations(iterations)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    if (have_vips()) {
      benchmark::RegisterBenchmark((name + "/vipsthumbnail").c_str(), BM_FormatVips)
          ->Arg(static_cast<int64_t>(k))
          ->Iterations(iterations)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  // Fills the lists of times that everything printed below is read from.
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

  std::printf("\nper file, best of %d runs (vipsthumbnail's time includes starting it once per batch)\n", iterations);
  std::printf("%-26s %6s %14s %18s %7s\n", "format", "files", "corvel ms", "vipsthumbnail ms", "ratio");
  for (size_t k = 0; k < std::size(kFormatSets); ++k) {
    const FormatSet& set = kFormatSets[k];
    const FormatTimes& t = g_format_times[k];
    // Seconds for the batch to milliseconds per file: 60 icons in 0.3 s come to 5.0 ms.
    const double ours = best(t.ours_s) * 1000 / set.copies;
    if (t.vips_s.empty()) {
      std::printf("%-26s %6d %14.1f %18s %7s\n", set.label, set.copies, ours, "cannot read", "-");
    } else {
      const double vips = best(t.vips_s) * 1000 / set.copies;
      std::printf("%-26s %6d %14.1f %18.1f %7.2f\n", set.label, set.copies, ours, vips, ours / vips);
    }
  }
  std::printf("target: each ratio at most 1.20\n");
  return 0;
}

#pragma once
// Sample files made on this machine, never downloaded: office documents and archives (libzip,
// libarchive), a minimal PDF, short video and audio containers (playable ones made by the ffmpeg
// tool), and one sample library holding a file of every format the self-test looks at.
#include <archive.h>
#include <archive_entry.h>
#include <libheif/heif.h>
#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "image_fixtures.hpp"
#include "platform/os.hpp"
#include "platform/run_command.hpp"
#include "raw_font_samples.hpp"

namespace corvel::test::samples {

namespace fs = std::filesystem;

inline void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

// ---------------------------------------------------------------- archives and office documents

struct Member {
  std::string name;  // a trailing "/" makes a folder
  std::string data;
};

inline void write_zip(const fs::path& path, const std::vector<Member>& members) {
  fs::create_directories(path.parent_path());
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) throw std::runtime_error("zip_open failed");
  for (const auto& m : members) {
    if (m.name.back() == '/') {
      zip_dir_add(za, m.name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    zip_source_t* src = zip_source_buffer(za, m.data.data(), m.data.size(), 0);
    if (zip_file_add(za, m.name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) throw std::runtime_error(zip_strerror(za));
  }
  if (zip_close(za) != 0) throw std::runtime_error("zip_close failed");
}

// libarchive writer: "ustar" or "7zip".
inline void write_archive(const fs::path& path, const char* format, const std::vector<Member>& members) {
  fs::create_directories(path.parent_path());
  // libarchive writes a 7z's names from the locale's charset.
  const corvel::platform::Utf8ThreadLocale utf8;
  archive* a = archive_write_new();
  archive_write_set_format_by_name(a, format);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
  for (const auto& m : members) {
    const bool dir = m.name.back() == '/';
    archive_entry* e = archive_entry_new();
    archive_entry_copy_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, dir ? 0755 : 0644);
    archive_entry_set_size(e, dir ? 0 : static_cast<la_int64_t>(m.data.size()));
    archive_write_header(a, e);
    if (!dir && !m.data.empty()) archive_write_data(a, m.data.data(), m.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

inline void write_gzip(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  gzFile f = gzopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("gzopen failed");
  gzwrite(f, data.data(), static_cast<unsigned>(data.size()));
  gzclose(f);
}

// A RAR 4 archive of stored members: each block carries the low half of its CRC-32.
inline void write_rar4(const fs::path& path, const std::vector<Member>& members) {
  const auto block = [](uint8_t type, uint16_t flags, const std::string& body) {
    std::string rest(1, static_cast<char>(type));
    rest += le(flags, 2) + le(7 + body.size(), 2) + body;
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(rest.data()), static_cast<uInt>(rest.size()));
    return le(crc & 0xFFFF, 2) + rest;
  };
  std::string out("Rar!\x1a\x07\x00", 7);
  out += block(0x73, 0, std::string(6, '\0'));
  for (const auto& m : members) {
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size()));
    std::string body = le(m.data.size(), 4) + le(m.data.size(), 4) + std::string(1, '\3') + le(crc, 4) +
                       le(0x5A210000, 4) + std::string(1, '\x1d') + std::string(1, '\x30') + le(m.name.size(), 2) +
                       le(0100644, 4) + m.name;
    out += block(0x74, 0x8000, body) + m.data;
  }
  out += block(0x7B, 0x4000, "");
  write_bytes(path, out);
}

inline std::string docx_document(const std::string& text) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document><w:body><w:p><w:r><w:t>" + text +
         "</w:t></w:r></w:p></w:body></w:document>";
}

inline void write_docx(const fs::path& path, const std::string& text) {
  write_zip(path, {{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", docx_document(text)}});
}

inline void write_xlsx(const fs::path& path, const std::vector<std::string>& cells) {
  std::string strings = "<sst>", row = "<row r=\"1\">";
  for (size_t i = 0; i < cells.size(); ++i) {
    strings += "<si><t>" + cells[i] + "</t></si>";
    row += "<c t=\"s\"><v>" + std::to_string(i) + "</v></c>";
  }
  write_zip(path, {{"[Content_Types].xml", "<Types/>"},
                   {"xl/sharedStrings.xml", strings + "</sst>"},
                   {"xl/worksheets/sheet1.xml", "<worksheet><sheetData>" + row + "</row></sheetData></worksheet>"}});
}

inline void write_pptx(const fs::path& path, const std::string& text) {
  write_zip(path, {{"[Content_Types].xml", "<Types/>"},
                   {"ppt/presentation.xml", "<p:presentation/>"},
                   {"ppt/slides/slide1.xml", "<p:sld><a:p><a:t>" + text + "</a:t></a:p></p:sld>"}});
}

inline void write_odt(const fs::path& path, const std::string& text) {
  write_zip(path,
            {{"mimetype", "application/vnd.oasis.opendocument.text"},
             {"content.xml", "<office:document-content><text:p>" + text + "</text:p></office:document-content>"}});
}

// The compound-file signature that legacy Office files begin with, and an empty sector.
inline std::string legacy_office_bytes() {
  return std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(504, '\0');
}

// A PDF of the given objects, numbered from 1 (the first is the catalogue), with a correct
// cross-reference table. `header_comment` is an extra comment line (drawing programs mark their
// files so).
inline std::string pdf_document(const std::vector<std::string>& objects, const std::string& header_comment = "") {
  std::string out = "%PDF-1.4\n" + (header_comment.empty() ? "" : header_comment + "\n");
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    const std::string n = std::to_string(off);
    out += std::string(10 - n.size(), '0') + n + " 00000 n \n";
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// A one-page PDF showing `text`.
inline std::string pdf_bytes(const std::string& text, const std::string& header_comment = "") {
  const std::string stream = "BT /F1 18 Tf 40 100 Td (" + text + ") Tj ET";
  return pdf_document(
      {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
       "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
       "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"},
      header_comment);
}

// ---------------------------------------------------------------- media containers

// Runs the ffmpeg tool, quiet and without a terminal; throws with what it printed when it fails.
// One failed encode is tried again: beside a full parallel suite an encoder can be refused a thread
// or memory for a moment, and a fixture must not fail a test it has nothing to do with.
inline void run_ffmpeg(const std::vector<std::string>& args) {
  // Through sh only to fold the tool's errors into the captured output; "$@" passes every argument
  // as it stands.
  std::vector<std::string> all = {
      "-c", "exec ffmpeg \"$@\" 2>&1", "ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  corvel::platform::CommandOutput run;
  for (int attempt = 0; attempt < 2; ++attempt) {
    run = corvel::platform::run_command("sh", all, std::chrono::seconds(120));
    if (run.started && run.exit_status == 0) return;
  }
  throw std::runtime_error("ffmpeg failed for " + args.back() + " (status " + std::to_string(run.exit_status) +
                           (run.timed_out ? ", timed out" : "") + "): " + run.out.substr(0, 2000));
}

// A clip of ffmpeg's test picture with a tone, in the container of the path's extension, the
// video coded "h264" or "hevc". `size` is the picture's size, such as "160x120".
inline void write_clip(const fs::path& path, const std::string& codec, int seconds, const std::string& size,
                       const std::vector<std::string>& extra = {}) {
  fs::create_directories(path.parent_path());
  const std::string t = std::to_string(seconds);
  std::vector<std::string> args = {"-f",       "lavfi",   "-i",   "testsrc2=size=" + size + ":rate=25:duration=" + t,
                                   "-f",       "lavfi",   "-i",   "sine=frequency=440:sample_rate=44100:duration=" + t,
                                   "-pix_fmt", "yuv420p", "-c:a", "aac",
                                   "-shortest"};
  if (codec == "hevc") {
    args.insert(args.end(), {"-c:v", "libx265", "-x265-params", "log-level=error", "-tag:v", "hvc1"});
  } else {
    args.insert(args.end(), {"-c:v", "libx264"});
  }
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(path.string());
  run_ffmpeg(args);
}

// A tone of `seconds`, coded as the path's extension names (mp3, wav, m4a, flac, ogg, opus, aac);
// with a picture file, that picture embedded as the cover (mp3, m4a and flac).
inline void write_tone(const fs::path& path, int seconds, const fs::path& cover = {}) {
  fs::create_directories(path.parent_path());
  const std::string ext = path.extension().string().substr(1);
  const std::pair<const char*, const char*> encoders[] = {
      {"mp3", "libmp3lame"}, {"wav", "pcm_s16le"}, {"m4a", "aac"}, {"flac", "flac"},
      {"ogg", "libvorbis"},  {"opus", "libopus"},  {"aac", "aac"}};
  std::string encoder;
  for (const auto& [e, name] : encoders) {
    if (ext == e) encoder = name;
  }
  if (encoder.empty()) throw std::runtime_error("no encoder for " + ext);
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   "sine=frequency=523:sample_rate=44100:duration=" + std::to_string(seconds)};
  if (!cover.empty()) {
    args.insert(args.end(),
                {"-i", cover.string(), "-map", "0:a", "-map", "1:v", "-c:v", "copy", "-disposition:v", "attached_pic"});
  }
  args.insert(args.end(), {"-c:a", encoder, path.string()});
  run_ffmpeg(args);
}

// One ISO base-media box.
inline std::string box(const char* type, const std::string& payload) {
  return be(8 + payload.size(), 4) + type + payload;
}

// ftyp, a movie header of `duration_ms`, and a small media-data box: enough structure for a
// reader to recognise an MP4, MOV or M4A file.
inline std::string iso_media_bytes(const char* brand, uint32_t duration_ms) {
  const std::string ftyp = box("ftyp", std::string(brand, 4) + be(0x200, 4) + std::string(brand, 4) + "isom");
  std::string mvhd = be(0, 4) + be(0, 4) + be(0, 4) + be(1000, 4) + be(duration_ms, 4) + be(0x00010000, 4) +
                     be(0x0100, 2) + std::string(10, '\0');
  for (uint32_t m : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) mvhd += be(m, 4);
  mvhd += std::string(24, '\0') + be(2, 4);
  return ftyp + box("moov", box("mvhd", mvhd)) + box("mdat", std::string(1024, '\0'));
}

// An image file of the ISO family (HEIC, AVIF) holding only its file type box.
inline std::string iso_image_bytes(const char* brand) {
  return box("ftyp", std::string(brand, 4) + be(0, 4) + "mif1" + std::string(brand, 4)) + box("meta", be(0, 4));
}

// A HEIC (HEVC) or AVIF (AV1) picture of one colour with a light left-to-right shade, encoded by
// libheif's own encoders from 4:2:0 planes (BT.601 full range, as libheif reads planes without a
// colour profile).
inline void write_heif(const fs::path& path, heif_compression_format format, uint32_t w, uint32_t h, Rgba colour) {
  const auto check = [](heif_error e) {
    if (e.code != heif_error_Ok) throw std::runtime_error(std::string("libheif: ") + e.message);
  };
  heif_context* ctx = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  check(heif_context_get_encoder_for_format(ctx, format, &encoder));
  heif_encoder_set_lossy_quality(encoder, 80);
  heif_image* img = nullptr;
  check(heif_image_create(static_cast<int>(w), static_cast<int>(h), heif_colorspace_YCbCr, heif_chroma_420, &img));
  const double r = colour.r, g = colour.g, b = colour.b;
  const double y0 = 0.299 * r + 0.587 * g + 0.114 * b;
  const double cb = 128 - 0.168736 * r - 0.331264 * g + 0.5 * b, cr = 128 + 0.5 * r - 0.418688 * g - 0.081312 * b;
  const std::pair<heif_channel, double> planes[] = {{heif_channel_Y, y0}, {heif_channel_Cb, cb}, {heif_channel_Cr, cr}};
  for (const auto& [channel, value] : planes) {
    const bool chroma = channel != heif_channel_Y;
    const uint32_t pw = chroma ? (w + 1) / 2 : w, ph = chroma ? (h + 1) / 2 : h;
    check(heif_image_add_plane(img, channel, static_cast<int>(pw), static_cast<int>(ph), 8));
    int stride = 0;
    uint8_t* p = heif_image_get_plane(img, channel, &stride);
    for (uint32_t y = 0; y < ph; ++y) {
      for (uint32_t x = 0; x < pw; ++x) {
        const double shade = chroma ? 0 : 20.0 * x / pw - 10;
        p[size_t{y} * stride + x] = static_cast<uint8_t>(std::clamp(value + shade, 0.0, 255.0));
      }
    }
  }
  check(heif_context_encode_image(ctx, img, encoder, nullptr, nullptr));
  check(heif_context_write_to_file(ctx, path.c_str()));
  heif_image_release(img);
  heif_encoder_release(encoder);
  heif_context_free(ctx);
}

// EBML header with the document type, then a segment holding its duration in milliseconds.
inline std::string matroska_bytes(const std::string& doc_type) {
  const auto element = [](uint32_t id, const std::string& data) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
      if ((id >> shift) != 0) out.push_back(static_cast<char>((id >> shift) & 0xFF));
    }
    return out + static_cast<char>(0x80 | data.size()) + data;
  };
  const std::string header = element(0x1A45DFA3, element(0x4282, doc_type) + element(0x4287, "\x04"));
  const std::string info = element(0x1549A966, element(0x2AD7B1, be(1000000, 3)) + element(0x4489, be(0x447A0000, 4)));
  return header + element(0x18538067, info + element(0xEC, std::string(64, '\0')));
}

inline std::string riff(const char* form, const std::string& chunks) {
  return std::string("RIFF") + le(4 + chunks.size(), 4) + form + chunks;
}

inline std::string avi_bytes() {
  std::string avih = le(40000, 4) + std::string(52, '\0');
  const std::string hdrl = std::string("hdrl") + "avih" + le(avih.size(), 4) + avih;
  return riff("AVI ", "LIST" + le(hdrl.size(), 4) + hdrl + "LIST" + le(4, 4) + "movi");
}

inline std::string flv_bytes() {
  return std::string("FLV\x01\x05", 5) + be(9, 4) + be(0, 4);
}

inline std::string asf_bytes() {
  const std::string guid("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16);
  return guid + le(30, 8) + le(0, 4) + "\x01\x02";
}

// A tenth of a second of 8 kHz mono 16-bit silence.
inline std::string wav_bytes() {
  const std::string fmt = le(1, 2) + le(1, 2) + le(8000, 4) + le(16000, 4) + le(2, 2) + le(16, 2);
  return riff("WAVE", "fmt " + le(fmt.size(), 4) + fmt + "data" + le(1600, 4) + std::string(1600, '\0'));
}

inline std::string mp3_bytes() {
  std::string out = std::string("ID3\x03\x00\x00", 6) + std::string(4, '\0');
  for (int i = 0; i < 3; ++i) out += std::string("\xFF\xFB\x90\x64", 4) + std::string(413, '\0');
  return out;
}

inline std::string flac_bytes() {
  std::string info = be(4096, 2) + be(4096, 2) + be(0, 3) + be(0, 3);
  info += be((uint64_t{44100} << 44) | (uint64_t{0} << 41) | (uint64_t{15} << 36) | 44100, 8) + std::string(16, '\0');
  return "fLaC" + be(0x80000000u | info.size(), 4) + info;
}

inline std::string ogg_bytes() {
  const std::string ident = std::string("\x01vorbis", 7) + le(0, 4) + "\x01" + le(44100, 4) + le(0, 4) + le(128000, 4) +
                            le(0, 4) + "\xB8\x01";
  return std::string("OggS\x00\x02", 6) + le(0, 8) + le(1, 4) + le(0, 4) + le(0, 4) + "\x01" +
         static_cast<char>(ident.size()) + ident;
}

// ---------------------------------------------------------------- other formats

inline std::string svg_bytes() {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"48\"><rect width=\"64\" height=\"48\" "
         "fill=\"#2a7de1\"/></svg>\n";
}

// An icon directory of one 16 x 16 PNG image.
inline std::string ico_bytes(const fs::path& scratch_png) {
  write_png(scratch_png, 16, 16, uniform(230, 120, 30));
  std::ifstream f(scratch_png, std::ios::binary);
  const std::string png((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  fs::remove(scratch_png);
  return le(0, 2) + le(1, 2) + le(1, 2) + std::string("\x10\x10\x00\x00", 4) + le(1, 2) + le(32, 2) +
         le(png.size(), 4) + le(22, 4) + png;
}

// A flat RGB Photoshop file without layers.
inline std::string psd_bytes(uint32_t w, uint32_t h) {
  std::string out = "8BPS" + be(1, 2) + std::string(6, '\0') + be(3, 2) + be(h, 4) + be(w, 4) + be(8, 2) + be(3, 2);
  out += be(0, 4) + be(0, 4) + be(0, 4) + be(0, 2);
  for (uint8_t level : {200, 60, 90}) out += std::string(size_t{w} * h, static_cast<char>(level));
  return out;
}

// ---------------------------------------------------------------- the sample library

// 300 characters of Chinese prose, so a 200-character excerpt cuts on character boundaries.
inline std::string long_chinese_text() {
  std::string out;
  const std::string phrase = "素材库自检文本";
  while (out.size() < phrase.size() * 42) out += phrase;
  return out + "结尾六个字符";
}

// Writes the sample library into `dest`: every format the self-test's format rows name (rar
// included), images of clear colours, and a hidden file the scan skips. Files get modification
// times one second apart in the order written, the first newest, so the asset order is fixed.
inline void write_sample_library(const fs::path& dest) {
  fs::create_directories(dest);
  std::vector<fs::path> written;
  const auto put = [&](const std::string& rel, const std::string& bytes) {
    write_bytes(dest / rel, bytes);
    written.push_back(dest / rel);
  };
  const auto made = [&](const std::string& rel, const std::function<void(const fs::path&)>& make) {
    fs::create_directories((dest / rel).parent_path());
    make(dest / rel);
    written.push_back(dest / rel);
  };

  put("文档/说明.txt", long_chinese_text());
  put("文档/笔记.md", "# 笔记\n\n样本库的说明。\n");
  made("文档/报告.docx", [](const fs::path& p) { write_docx(p, "季度报告：素材整理进度"); });
  made("文档/数据.xlsx", [](const fs::path& p) { write_xlsx(p, {"名称", "数量", "素材"}); });
  made("文档/演示.pptx", [](const fs::path& p) { write_pptx(p, "第一页：素材库"); });
  put("文档/旧表.xls", legacy_office_bytes());
  put("文档/旧稿.ppt", legacy_office_bytes());
  made("文档/文稿.odt", [](const fs::path& p) { write_odt(p, "开放文档"); });
  put("文档/表格.csv", "name,count\nposter,3\n");
  put("文档/数据.json", "{\"samples\": 3}\n");
  put("文档/报告.pdf", pdf_bytes("Corvel sample"));

  made("图片/红色.jpg", [](const fs::path& p) { write_jpeg(p, 64, 48, uniform(220, 40, 40)); });
  made("图片/蓝色.png", [](const fs::path& p) { write_png(p, 64, 48, uniform(40, 80, 220)); });
  made("图片/绿色.webp", [](const fs::path& p) { write_webp(p, 64, 48, uniform(40, 180, 60)); });
  made("图片/黄色.gif", [](const fs::path& p) {
    write_gif(p, 40, 30, 0, 0, 40, 30, {{240, 210, 30, 255}, {0, 0, 0, 255}}, [](int, int) { return 0; });
  });
  made("图片/紫色.tiff", [](const fs::path& p) { write_tiff(p, 40, 30, uniform(140, 50, 200)); });
  made("图片/橙色.bmp", [](const fs::path& p) { write_bmp(p, 40, 30, uniform(240, 130, 30)); });
  put("图片/矢量.svg", svg_bytes());
  made("图片/手机.heic", [](const fs::path& p) { write_heif(p, heif_compression_HEVC, 96, 64, {150, 90, 210, 255}); });
  made("图片/新格式.avif", [](const fs::path& p) { write_heif(p, heif_compression_AV1, 96, 64, {40, 170, 170, 255}); });
  put("图片/图标.ico", ico_bytes(dest / ".ico-scratch.png"));
  put("设计/海报.psd", psd_bytes(32, 24));
  put("设计/标志.ai", pdf_bytes("logo", "%AI5_FileFormat 3"));
  put("字体/示例.ttf", ttf_font_bytes());
  put("原片/相机.dng", dng_bytes(96, 64, uniform(40, 110, 210), 48, 32));

  made("视频/片段.mp4", [](const fs::path& p) { write_clip(p, "h264", 2, "160x120"); });
  made("视频/片段.mov", [](const fs::path& p) { write_clip(p, "h264", 2, "160x120"); });
  put("视频/片段.mkv", matroska_bytes("matroska"));
  put("视频/片段.webm", matroska_bytes("webm"));
  put("视频/片段.avi", avi_bytes());
  put("视频/片段.flv", flv_bytes());
  put("视频/片段.wmv", asf_bytes());

  const fs::path cover = dest / ".cover-scratch.jpg";
  write_jpeg(cover, 64, 64, uniform(230, 150, 60));
  made("音频/提示音.mp3", [](const fs::path& p) { write_tone(p, 1); });
  made("音频/提示音.wav", [](const fs::path& p) { write_tone(p, 1); });
  made("音频/sample-cover.m4a", [&](const fs::path& p) { write_tone(p, 1, cover); });
  made("音频/提示音.flac", [](const fs::path& p) { write_tone(p, 1); });
  made("音频/提示音.ogg", [](const fs::path& p) { write_tone(p, 1); });
  fs::remove(cover);

  put("代码/app.js", "export const answer = 42;\n");
  put("代码/app.ts", "export const answer: number = 42;\n");
  put("代码/view.tsx", "export const View = () => <div>素材</div>;\n");
  put("代码/demo.py", "def fib(n):\n    return n if n < 2 else fib(n - 1) + fib(n - 2)\n");
  put("代码/main.rs", "fn main() { println!(\"素材\"); }\n");
  put("代码/style.css", ".grid { display: grid; }\n");
  put("代码/build.sh", "#!/bin/sh\necho build\n");

  const std::vector<Member> members = {{"素材/", ""}, {"素材/说明.txt", "压缩包里的文件"}, {"readme.txt", "archive"}};
  made("压缩包/包.zip", [&](const fs::path& p) { write_zip(p, members); });
  made("压缩包/包.7z", [&](const fs::path& p) { write_archive(p, "7zip", members); });
  made("压缩包/包.tar", [&](const fs::path& p) { write_archive(p, "ustar", members); });
  made("压缩包/包.gz", [](const fs::path& p) { write_gzip(p, "gzip member of the sample library\n"); });
  made("压缩包/包.rar", [](const fs::path& p) { write_rar4(p, {{"readme.txt", "stored in a rar"}}); });

  put(".隐藏的文件.txt", "hidden");

  const auto base = fs::file_time_type::clock::now() - std::chrono::minutes(1);
  for (size_t i = 0; i < written.size(); ++i) fs::last_write_time(written[i], base - std::chrono::seconds(i));
}

}  // namespace corvel::test::samples

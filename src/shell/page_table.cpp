/*
 * Looks up embedded page files by key, unpacks Brotli data and picks content types from file
 * names. The lookups hand back pointers and views rather than copies: a found file points into the
 * table, and a type names a string literal. The local-file variant builds on the general one and
 * changes only the types that would let a file run as code.
 */
#include "shell/page_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace corvel::shell {

// The key must match exactly, with its case and leading slash, and the first match wins; null
// means there is no such page.
const EmbeddedFile* find_page(const PageTable& table, std::string_view key) {
  for (size_t i = 0; i < table.count; ++i) {
    if (key == table.files[i].key) return &table.files[i];
  }
  return nullptr;
}

std::optional<std::string> brotli_decode(const unsigned char* data, size_t size) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return std::nullopt;
  std::string out;
  size_t avail_in = size;
  const uint8_t* next_in = data;
  BrotliDecoderResult rc = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Each round empties up to 64 KiB into `out` and goes on only while the decoder has more to
  // give. All input is handed over at the start, so a request for more input means truncated data
  // and ends the loop as a failure.
  while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buf[65536];
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    rc = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
  }
  BrotliDecoderDestroyInstance(st);
  // Bytes left over after a complete stream also count as failure, so a result always stands for
  // the whole input.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::string_view content_type_for(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},        {"htm", "text/html"},       {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"css", "text/css"},        {"json", "application/json"},
      {"map", "application/json"},  {"txt", "text/plain"},      {"md", "text/markdown"},
      {"svg", "image/svg+xml"},     {"png", "image/png"},       {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},       {"webp", "image/webp"},
      {"bmp", "image/bmp"},         {"ico", "image/x-icon"},    {"avif", "image/avif"},
      {"tif", "image/tiff"},        {"tiff", "image/tiff"},     {"woff", "font/woff"},
      {"woff2", "font/woff2"},      {"ttf", "font/ttf"},        {"otf", "font/otf"},
      {"wasm", "application/wasm"}, {"pdf", "application/pdf"}, {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},         {"webm", "video/webm"},     {"mov", "video/quicktime"},
      {"mkv", "video/x-matroska"},  {"ogv", "video/ogg"},       {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},         {"aac", "audio/aac"},       {"wav", "audio/wav"},
      {"flac", "audio/flac"},       {"ogg", "audio/ogg"},       {"opus", "audio/ogg"},
  };
  const size_t slash = path.find_last_of('/');
  // The folder part is cut off first, so a dot in a folder name is not taken for an extension:
  // "a.png/readme" is application/octet-stream, while "a/Clip.MP4" is video/mp4.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  // Taken as unsigned char because std::tolower is undefined for negative values, which non-ASCII
  // bytes can be where char is signed.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

std::string_view local_file_content_type(std::string_view path) {
  const std::string_view type = content_type_for(path);
  // With sniffing turned off, as the media route does, a browser does not run text/plain as a
  // script.
  if (type == "text/javascript") return "text/plain; charset=utf-8";
  if (type == "application/wasm") return "application/octet-stream";
  return type;
}

}  // namespace corvel::shell

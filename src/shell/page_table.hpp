#pragma once
// Files built into the program: the page (brotli-compressed) and the window icon.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvel::shell {

struct EmbeddedFile {
  const char* key;  // the absolute path the page asks for, "/index.html"
  const unsigned char* data;
  size_t size;
};

struct PageTable {
  const EmbeddedFile* files = nullptr;
  size_t count = 0;
};

// The entry of exactly `key`, or null.
const EmbeddedFile* find_page(const PageTable& table, std::string_view key);

// The decompressed bytes of a brotli stream, or nothing when the stream is damaged.
std::optional<std::string> brotli_decode(const unsigned char* data, size_t size);

// A content type that fits the file's extension; "application/octet-stream" for unknown ones.
std::string_view content_type_for(std::string_view path);

// The content type a local file is served with: that of its extension, but nothing that can run
// as the page's code (scripts and modules come as plain text, WebAssembly as plain bytes).
std::string_view local_file_content_type(std::string_view path);

}  // namespace corvel::shell

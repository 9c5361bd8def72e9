/*
 * Compresses RGBA pixels to a baseline JPEG in memory and can then save the bytes to a file. The
 * public encoder checks its input and owns both the row buffer and the growing output buffer,
 * while an inner function drives libjpeg between setjmp and longjmp. The callbacks get back to
 * their own state by casting the libjpeg struct pointer. Alpha is dropped, not blended.
 */
#include "jpeg_writer.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <fstream>

// jpeglib.h needs FILE and size_t declared first.
#include <jerror.h>
#include <jpeglib.h>

namespace corvel {

namespace {

// libjpeg's default handler exits the process; ours jumps back to the caller instead.
struct ErrorJump {
  // Must stay the first member: on_jpeg_error casts the jpeg_error_mgr pointer back to ErrorJump.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// libjpeg requires that error_exit never return, so this jumps to the setjmp in encode_c, which
// destroys the compressor and returns false.
void on_jpeg_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorJump*>(cinfo->err);
  std::longjmp(err->jump, 1);
}

void on_jpeg_message(j_common_ptr, int) {}

// A growing malloc'd buffer that we own and free whatever happens inside libjpeg.
struct MemDest {
  // Must stay first, for the same kind of cast from cinfo->dest.
  jpeg_destination_mgr pub;
  unsigned char* data = nullptr;
  size_t capacity = 0;
};

void mem_init(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<MemDest*>(cinfo->dest);
  d->pub.next_output_byte = d->data;
  d->pub.free_in_buffer = d->capacity;
}

// Called when the buffer is full, so the whole capacity counts as used. A full 65536-byte buffer
// becomes 131072, with writing resumed at offset 65536.
boolean mem_grow(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<MemDest*>(cinfo->dest);
  const size_t used = d->capacity;
  const size_t bigger = d->capacity * 2;
  auto* grown = static_cast<unsigned char*>(std::realloc(d->data, bigger));
  // A failed realloc leaves the old block valid and still in d->data, so encode_jpeg_rgba can free
  // it after the jump.
  if (grown == nullptr) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 10);
  d->data = grown;
  d->capacity = bigger;
  d->pub.next_output_byte = d->data + used;
  d->pub.free_in_buffer = bigger - used;
  return TRUE;
}

void mem_term(j_compress_ptr) {}

// Plain C state only between setjmp and longjmp: nothing here has a destructor.
bool encode_c(const uint8_t* rgba, uint32_t width, uint32_t height, int quality, bool grey, uint8_t* row,
              MemDest* dest) {
  jpeg_compress_struct cinfo;
  ErrorJump err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = on_jpeg_error;
  err.mgr.emit_message = on_jpeg_message;
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  dest->pub.init_destination = mem_init;
  dest->pub.empty_output_buffer = mem_grow;
  dest->pub.term_destination = mem_term;
  cinfo.dest = &dest->pub;
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = grey ? 1 : 3;
  cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  // Reads in_color_space, so that must be set first; it also resets the quantisation tables, so
  // the quality call has to follow.
  jpeg_set_defaults(&cinfo);
  // Quality 75 scales the standard's tables to (v + 1) / 2; forcing baseline keeps them 8-bit.
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const size_t stride = static_cast<size_t>(width) * 4;
  while (cinfo.next_scanline < cinfo.image_height) {
    const uint8_t* src = rgba + stride * cinfo.next_scanline;
    if (grey) {
      // Grey output takes the red sample alone.
      for (uint32_t x = 0; x < width; ++x) row[x] = src[x * 4];
    } else {
      for (uint32_t x = 0; x < width; ++x) {
        row[x * 3] = src[x * 4];
        row[x * 3 + 1] = src[x * 4 + 1];
        row[x * 3 + 2] = src[x * 4 + 2];
      }
    }
    JSAMPROW rows[1] = {row};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

bool encode_jpeg_rgba(const uint8_t* rgba, uint32_t width, uint32_t height, int quality, std::vector<uint8_t>& out,
                      JpegColor color) {
  if (rgba == nullptr || width == 0 || height == 0 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) {
    return false;
  }
  // Allocated outside encode_c so that a longjmp can't skip its destructor.
  std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
  MemDest dest;
  dest.capacity = 64 * 1024;
  dest.data = static_cast<unsigned char*>(std::malloc(dest.capacity));
  if (dest.data == nullptr) return false;
  const bool ok = encode_c(rgba, width, height, quality, color == JpegColor::grey, row.data(), &dest);
  // Capacity minus free space is the JPEG's length: 65536 with 60000 free gives 5536 bytes. On
  // failure out keeps its old content.
  if (ok) out.assign(dest.data, dest.data + (dest.capacity - dest.pub.free_in_buffer));
  std::free(dest.data);
  return ok && !out.empty();
}

bool write_jpeg_rgba(const std::filesystem::path& path, const uint8_t* rgba, uint32_t width, uint32_t height,
                     int quality, JpegColor color) {
  std::vector<uint8_t> bytes;
  // Encoding comes before the open, so a failed encode doesn't truncate an existing file.
  if (!encode_jpeg_rgba(rgba, width, height, quality, bytes, color)) return false;
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes buffered bytes, so a late write error shows in the stream state returned
  // below.
  f.close();
  return static_cast<bool>(f);
}

}  // namespace corvel

#include "util/zip.hpp"

#include <system_error>

#include "platform/durable_io.hpp"
#include "platform/files.hpp"

namespace corvel {

namespace fs = std::filesystem;
using platform::os_error_text;

[[noreturn]] void throw_zip_error(zip_error_t* err) {
  if (zip_error_code_zip(err) == ZIP_ER_CRC) throw Error("Invalid checksum");
  if (zip_error_code_zip(err) == ZIP_ER_OPEN || zip_error_code_zip(err) == ZIP_ER_READ) {
    if (const int sys = zip_error_code_system(err); sys != 0) throw Error(os_error_text(sys));
  }
  throw Error(zip_error_strerror(err));
}

ZipHandle open_zip_or_throw(const fs::path& path) {
  // libzip keeps no errno for a file it could not open, so the file system is asked first;
  // the probe also refuses a FIFO, on which libzip's own open would wait forever.
  int probe_err = 0;
  if (!platform::InputFile::open(path, &probe_err)) throw Error(os_error_text(probe_err));
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (za == nullptr) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    throw Error(text);
  }
  return ZipHandle(za);
}

namespace {

constexpr zip_uint32_t kRegularFileMode = 0100644;

[[noreturn]] void fail(ZipWriteError::Step step, const std::string& text) {
  throw ZipWriteError(step, text);
}

uint64_t fill_zip(const fs::path& path, const std::vector<ZipSource>& sources) {
  using Step = ZipWriteError::Step;
  int code = 0;
  ZipHandle za(zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
  if (!za) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    const std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    fail(Step::kCreate, text);
  }
  for (const auto& src : sources) {
    // Only a regular file is read: a FIFO would block the writer, a folder has no content.
    int open_err = 0;
    if (!platform::InputFile::open(src.file, &open_err)) fail(Step::kOpenFile, os_error_text(open_err));
    zip_source_t* data = zip_source_file(za.get(), src.file.c_str(), 0, 0);
    if (data == nullptr) fail(Step::kAddEntry, zip_strerror(za.get()));
    const zip_int64_t index = zip_file_add(za.get(), src.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(data);
      fail(Step::kAddEntry, zip_strerror(za.get()));
    }
    const auto at = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(za.get(), at, ZIP_CM_DEFLATE, 6) != 0 ||
        zip_file_set_external_attributes(za.get(), at, 0, ZIP_OPSYS_UNIX, kRegularFileMode << 16) != 0) {
      fail(Step::kAddEntry, zip_strerror(za.get()));
    }
  }
  // The members are read and compressed here.
  if (zip_close(za.get()) != 0) {
    zip_error_t* err = zip_get_error(za.get());
    fail(zip_error_code_zip(err) == ZIP_ER_READ ? Step::kCopy : Step::kFinish, zip_error_strerror(err));
  }
  static_cast<void>(za.release());  // a successful close has freed the archive
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<uint64_t>(size);
}

}  // namespace

uint64_t write_new_zip(const fs::path& path, const std::vector<ZipSource>& sources) {
  using Step = ZipWriteError::Step;
  // libzip writes beside the target and renames over it; claiming the name first means an
  // archive already there is refused instead of replaced.
  if (const int err = platform::create_new_file(path); err != 0) fail(Step::kCreate, os_error_text(err));
  try {
    return fill_zip(path, sources);
  } catch (const ZipWriteError&) {
    // The claimed file is ours: a failed archive leaves nothing behind.
    (void)platform::remove_entry(path);
    throw;
  }
}

}  // namespace corvel

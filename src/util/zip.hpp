#pragma once
// Zip archives through libzip: opening for reading with its errors as texts, and writing a new
// archive of files deflated as regular Unix files.
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "error.hpp"

namespace corvel {

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

// Throws Error with libzip's text; a CRC mismatch reads "Invalid checksum", and an open or read
// failure with an errno gives the system's text.
[[noreturn]] void throw_zip_error(zip_error_t* err);

// Opens an archive read-only; throws Error. A FIFO or folder is refused before libzip sees it.
ZipHandle open_zip_or_throw(const std::filesystem::path& path);

// One member of a new archive: its name inside the archive and the file it is read from.
struct ZipSource {
  std::string name;
  std::filesystem::path file;
};

// The step of writing a new archive that failed, with the underlying text.
class ZipWriteError : public Error {
 public:
  enum class Step { kCreate, kAddEntry, kOpenFile, kCopy, kFinish };
  ZipWriteError(Step step, const std::string& text) : Error(text), step_(step) {}
  Step step() const { return step_; }

 private:
  Step step_;
};

// Writes a new archive at `path`, which must not exist yet (it is claimed exclusively, so two
// writers never share one file): each source, in the given order, deflated at level 6, mode 0644
// of a regular file made on Unix, names marked UTF-8. Only regular files are read. Answers the
// archive's length (0 when it cannot be read afterwards); throws ZipWriteError.
uint64_t write_new_zip(const std::filesystem::path& path, const std::vector<ZipSource>& sources);

}  // namespace corvel

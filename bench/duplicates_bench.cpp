// Duplicate finding on a prepared tree.
//   bench_duplicates_bench index DATA_DIR TREE     catalogue every file of TREE as one library
//   bench_duplicates_bench find DATA_DIR OUT       find the groups; OUT gets one path a line,
//                                                  groups separated by a blank line
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "commands.hpp"
#include "db.hpp"
#include "duplicates.hpp"
#include "registry.hpp"
#include "util/paths.hpp"
#include "util/sha256.hpp"

namespace fs = std::filesystem;
using namespace corvel;

namespace {

// Times duplicate detection in two separate runs that share only the catalogue under DATA_DIR. The
// index run inserts one asset row per regular file itself instead of running a library scan; the
// find run opens the same catalogue, times the search alone and then writes the groups. main sets
// CORVEL_DATA_DIR before either, because open_db is given no path. Indexing has to come first, and
// the search takes the library with the lowest id.
int index_tree(const fs::path& tree) {
  auto db = open_db();
  const LibraryRecord lib = add_library_folder(*db, tree.string());
  const fs::path root = lib.path;
  // One transaction spans the whole walk, so SQLite does not commit after each insert. An
  // exception during the walk skips the COMMIT.
  db->exec("BEGIN");
  Stmt ins = db->prepare(
      "INSERT OR REPLACE INTO asset(id, library_id, rel_path, name, ext, kind, size, mtime, ctime, created_at) "
      "VALUES(?1, ?2, ?3, ?4, 'bin', 'other', ?5, ?6, ?6, ?6)");
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const std::string rel = e.path().lexically_relative(root).generic_string();
    const auto mtime =
        std::chrono::duration_cast<std::chrono::milliseconds>(e.last_write_time().time_since_epoch()).count();
    // The id is the first 24 hex digits of a hash over library id and relative path, so the same
    // file in the same library gets the same id again and OR REPLACE overwrites its row.
    ins.bind(1, sha256_hex(std::to_string(lib.id) + "|" + rel).substr(0, 24)).bind(2, lib.id).bind(3, rel);
    ins.bind(4, e.path().filename().string()).bind(5, static_cast<int64_t>(e.file_size()));
    // Parameter 6 fills mtime, ctime and created_at alike.
    ins.bind(6, static_cast<int64_t>(mtime));
    ins.run();
    ins.reset();
    ++files;
  }
  db->exec("COMMIT");
  std::printf("library %lld: %zu files\n", static_cast<long long>(lib.id), files);
  return 0;
}

int find(const fs::path& out_path) {
  auto db = open_db();
  const int64_t lib = db->query_int("SELECT id FROM library ORDER BY id LIMIT 1");
  const std::string root = library_folder_text(*db, lib);
  const auto start = std::chrono::steady_clock::now();
  const DuplicateReport report = find_duplicate_groups(*db, lib);
  // The clock stops before the output file is opened, so writing paths is not counted.
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::ofstream out(out_path);
  for (const auto& g : report.groups) {
    for (const auto& item : g.items) out << (fs::path(root) / item.rel_path).string() << "\n";
    out << "\n";
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::fprintf(stderr, "find_duplicate_groups: %.3f s, %llu candidates, %llu groups, peak RSS %ld KiB\n", secs,
               static_cast<unsigned long long>(report.candidate_files),
               static_cast<unsigned long long>(report.group_count), ru.ru_maxrss);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s index DATA_DIR TREE | find DATA_DIR OUT\n", argv[0]);
    return 2;
  }
  setenv("CORVEL_DATA_DIR", argv[2], 1);
  try {
    const std::string mode = argv[1];
    if (mode == "index") return index_tree(argv[3]);
    if (mode == "find") return find(argv[3]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "unknown mode\n");
  return 2;
}

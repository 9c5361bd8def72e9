#pragma once
// Reading a long table on several connections at once, each over its own band of row ids.
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db.hpp"
#include "platform/parallel.hpp"

namespace corvel {

// Tables whose row ids span fewer than this are read by one statement: more connections would
// cost more than they save.
inline constexpr int64_t kBandedRowSpan = 16384;
inline constexpr unsigned kMaxBands = 8;

inline int64_t data_version(Db& db) {
  Stmt s = db.cached("PRAGMA data_version");
  require_row(s);
  return s.get_int(0);
}

// Reads a long table on several read-only connections at once, each over its own band of row ids
// [from, to], the outer bands open-ended so no row is left out whatever the span read; answers
// each band's part in row-id order. All bands must read one state of the catalogue: the data
// version is taken before anything is read and again once every band has begun its read
// transaction; should another connection have committed in between, or anything fail, the answer
// is nullopt and the caller reads alone. A connection inside a transaction of its own also reads
// alone, as only it sees its uncommitted changes.
template <typename Part, typename Read>
std::optional<std::vector<Part>> read_in_bands(Db& db, const char* table, Read read) {
  const unsigned bands = std::min(platform::worker_limit(), kMaxBands);
  const char* file = sqlite3_db_filename(db.handle(), "main");
  if (bands < 2 || file == nullptr || *file == '\0' || sqlite3_get_autocommit(db.handle()) == 0) return std::nullopt;
  const std::string path = file;
  int64_t before = 0;
  int64_t low = 0;
  int64_t high = 0;
  try {
    before = data_version(db);
    Stmt span = db.cached(std::string("SELECT min(rowid), max(rowid) FROM ") + table);
    if (!span.step() || span.is_null(0)) return std::nullopt;
    low = span.get_int(0);
    high = span.get_int(1);
  } catch (const DbError&) {
    return std::nullopt;
  }
  if (high - low < kBandedRowSpan) return std::nullopt;

  const int64_t width = (high - low) / bands + 1;
  std::vector<Part> parts(bands);
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::condition_variable begun_cv;
  unsigned begun = 0;
  auto mark_begun = [&] {
    std::lock_guard lock(mu);
    ++begun;
    begun_cv.notify_all();
  };
  auto read_band = [&](unsigned b) {
    bool counted = false;
    try {
      auto band = open_db_reader_at(path);
      // The snapshot is taken by the transaction's first read, before the band counts as begun.
      band->exec("BEGIN");
      band->query_int("SELECT count(*) FROM sqlite_schema");
      mark_begun();
      counted = true;
      parts[b] = read(*band, b == 0 ? std::numeric_limits<int64_t>::min() : low + width * b,
                      b + 1 == bands ? std::numeric_limits<int64_t>::max() : low + width * (b + 1) - 1);
      band->exec("COMMIT");
    } catch (...) {
      failed = true;
      if (!counted) mark_begun();
    }
  };
  std::vector<std::thread> threads;
  try {
    for (unsigned b = 0; b < bands; ++b) threads.emplace_back(read_band, b);
  } catch (...) {
    failed = true;
    for (auto b = static_cast<unsigned>(threads.size()); b < bands; ++b) mark_begun();
  }
  {
    std::unique_lock lock(mu);
    begun_cv.wait(lock, [&] { return begun == bands; });
  }
  bool same_state = false;
  try {
    same_state = data_version(db) == before;
  } catch (const DbError&) {
  }
  for (auto& t : threads) t.join();
  if (failed || !same_state) return std::nullopt;
  return parts;
}

}  // namespace corvel

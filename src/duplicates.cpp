/*
 * Finds files of equal content in one library and writes the result as JSON. The catalogue first
 * narrows the field to present, non-empty files whose size occurs at least twice; the disk is read
 * after that. A cheap probe of head and tail then drops files without a possible twin, and what
 * remains is hashed whole. Digests travel by index, parallel to the candidate list, so a slot has
 * to keep its position from the query until the groups are built. Workers share no lock, since
 * each writes its own slot.
 */
#include "duplicates.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "cleanup_support.hpp"
#include "platform/durable_io.hpp"
#include "platform/parallel.hpp"
#include "query.hpp"
#include "util/paths.hpp"

namespace corvel {

namespace fs = std::filesystem;

namespace {

// The head and tail probed before a file is read whole: files that differ there cannot be equal.
constexpr size_t kProbeBytes = 4096;

// What a first look at a file tells: its full digest when the file is small, else a key that
// equal files share (length, head and tail).
struct Probe {
  // Stays false for an absent path, a failed open or a read error, which keeps the file out of all
  // groups.
  bool readable = false;
  bool complete = false;  // `key` is the full digest
  std::string key;
};

// Reads at most 8 KiB. A file shorter than 4096 bytes yields its full digest, a longer one
// "length:digest of head and tail". The colon keeps the two kinds of key apart, because a hex
// digest contains none.
Probe probe_file(const fs::path& path) {
  Probe p;
  std::array<unsigned char, 2 * kProbeBytes> buf;
  try {
    auto file = platform::InputFile::open(path);
    if (!file) return p;
    size_t got = 0;
    // A read may return fewer bytes than asked, so the loop goes on until the head is full or the
    // file ends.
    while (got < kProbeBytes) {
      const ssize_t n = file->read(buf.data() + got, kProbeBytes - got);
      if (n < 0) return p;
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    Sha256 h;
    h.update(buf.data(), got);
    // A head that did not fill up means the end was reached, so the hash already covers the whole
    // file. Exactly 4096 bytes does not count as complete and goes the longer way.
    if (got < kProbeBytes) {
      p.readable = p.complete = true;
      p.key = h.hex_digest();
      return p;
    }
    const uint64_t size = file->size();
    if (size > kProbeBytes) {
      // The lower bound keeps the tail from overlapping the head. With 5000 bytes the tail starts
      // at 4096 and has 904 bytes; with 10000 it starts at 5904, and bytes 4096 to 5903 stay
      // unseen.
      const uint64_t tail_at = std::max<uint64_t>(kProbeBytes, size - kProbeBytes);
      const ssize_t n = file->pread(buf.data() + kProbeBytes, kProbeBytes, tail_at);
      if (n < 0) return p;
      h.update(buf.data() + kProbeBytes, static_cast<size_t>(n));
    }
    p.readable = true;
    p.key = std::to_string(size) + ":" + h.hex_digest();
    return p;
  } catch (const std::exception&) {
    return Probe{};
  }
}

// Digests of the files that may have an equal twin among `paths`; none for unreadable files and
// for files whose length, head or tail no other file shares. Grouping by these digests gives the
// same groups as grouping full digests of every file.
std::vector<std::optional<std::string>> twin_digests(const std::vector<std::optional<fs::path>>& paths) {
  const size_t n = paths.size();
  std::vector<Probe> probes(n);
  platform::parallel_for(n, [&](size_t i) {
    if (paths[i]) probes[i] = probe_file(*paths[i]);
  });
  std::unordered_map<std::string, size_t> key_count;
  key_count.reserve(n);
  for (const auto& p : probes) {
    if (p.readable) ++key_count[p.key];
  }
  std::vector<std::optional<std::string>> out(n);
  std::vector<size_t> to_read;
  for (size_t i = 0; i < n; ++i) {
    const Probe& p = probes[i];
    // The readable test comes first because an unreadable probe has an empty key that was not
    // counted.
    if (!p.readable || key_count[p.key] < 2) continue;
    if (p.complete)
      out[i] = p.key;
    else
      to_read.push_back(i);
  }
  // Largest first, so one big file does not finish last on a single core.
  std::vector<uint64_t> lengths(n, 0);
  // Entries of to_read have incomplete probes, so their keys hold a colon and start with the
  // decimal length: "10000:ab…" gives 10000.
  for (size_t i : to_read) lengths[i] = std::stoull(probes[i].key.substr(0, probes[i].key.find(':')));
  std::stable_sort(to_read.begin(), to_read.end(), [&](size_t a, size_t b) { return lengths[a] > lengths[b]; });
  platform::parallel_for(to_read.size(), [&](size_t k) { out[to_read[k]] = sha256_file(*paths[to_read[k]]); });
  return out;
}

}  // namespace

// ================================================================ duplicate finding

std::string library_folder_text(Db& db, int64_t library_id) {
  Stmt s = db.cached("SELECT path FROM library WHERE id = ?1");
  s.bind(1, library_id);
  require_row(s);
  return display_text(resolve_stored_path(text_column(s, 0)));
}

// Unlike twin_digests, this reads every path in full, and results line up with the input by index.
std::vector<std::optional<std::string>> sha256_files(const std::vector<fs::path>& paths) {
  std::vector<std::optional<std::string>> out(paths.size());
  platform::parallel_for(paths.size(), [&](size_t i) { out[i] = sha256_file(paths[i]); });
  return out;
}

DuplicateReport find_duplicate_groups(Db& db, int64_t library_id) {
  const auto start = Clock::now();
  DuplicateReport report;
  report.library_id = library_id;
  const std::string root = library_folder_text(db, library_id);

  // The inner select applies the same filters as the outer one; otherwise a missing file could
  // make a lone present file look like a candidate.
  static const std::string sql =
      std::string("SELECT ") + ASSET_COLUMNS +
      " FROM asset a WHERE a.library_id = ?1 AND a.missing = 0 AND a.size > 0 AND a.size IN (SELECT size FROM asset "
      "WHERE library_id = ?1 AND missing = 0 AND size > 0 GROUP BY size HAVING COUNT(*) >= 2) ORDER BY a.size DESC, "
      "a.rel_path ASC";
  Stmt s = db.cached(sql);
  s.bind(1, library_id);
  std::vector<AssetRecord> candidates = collect_assets(s);
  report.candidate_files = candidates.size();

  std::vector<std::optional<fs::path>> paths;
  paths.reserve(candidates.size());
  for (const auto& c : candidates) paths.push_back(library_file_path(root, c.rel_path));
  const auto digests = twin_digests(paths);

  // Buckets filled in query order, so every group's content is fixed before any sorting.
  std::unordered_map<std::string, std::vector<size_t>> buckets;
  for (size_t i = 0; i < candidates.size(); ++i) {
    // A file without a digest still counts in candidate_files but joins no bucket.
    if (digests[i]) buckets[*digests[i]].push_back(i);
  }
  for (auto& [hash, members] : buckets) {
    // Buckets of one do occur: two files of 10000 bytes that differ just at byte 5000 share a
    // probe key, yet their full digests part them here.
    if (members.size() < 2) continue;
    DuplicateGroup g;
    g.hash = hash;
    g.items.reserve(members.size());
    // Moving is fine because an index sits in one bucket at most and candidates is not read again
    // afterwards.
    for (size_t i : members) g.items.push_back(std::move(candidates[i]));
    std::sort(g.items.begin(), g.items.end(),
              [](const AssetRecord& a, const AssetRecord& b) { return a.rel_path < b.rel_path; });
    g.size = g.items.front().size;
    g.count = g.items.size();
    // One copy is taken as needed, the rest as waste: three files of 1000 bytes waste 2000. The
    // product is formed unsigned, as signed overflow would be undefined.
    g.wasted = static_cast<int64_t>(static_cast<uint64_t>(g.size) * (g.count - 1));
    report.groups.push_back(std::move(g));
  }
  // The map yields groups in no fixed order. Hashes are unique among groups, so the tie-break
  // makes the order the same on each run.
  std::sort(report.groups.begin(), report.groups.end(), [](const DuplicateGroup& a, const DuplicateGroup& b) {
    if (a.wasted != b.wasted) return a.wasted > b.wasted;
    return a.hash < b.hash;
  });
  uint64_t wasted_sum = 0;
  for (const auto& g : report.groups) {
    // Counts all copies, including the one that wasted leaves out.
    report.duplicate_files += g.count;
    wasted_sum += static_cast<uint64_t>(g.wasted);
  }
  report.total_wasted = static_cast<int64_t>(wasted_sum);
  report.group_count = report.groups.size();
  report.elapsed_ms = rounded_ms(start);
  return report;
}

// Built by hand into one string, which fixes the member order and avoids a JSON tree for large
// reports. The reservation is an estimate, 3856 bytes for ten files, and the string grows beyond
// it if needed.
std::string duplicate_report_json(const DuplicateReport& r) {
  std::string out;
  out.reserve(256 + r.duplicate_files * 360);
  out += "{\"library_id\":" + std::to_string(r.library_id);
  out += ",\"candidate_files\":" + std::to_string(r.candidate_files);
  out += ",\"group_count\":" + std::to_string(r.group_count);
  out += ",\"duplicate_files\":" + std::to_string(r.duplicate_files);
  out += ",\"total_wasted\":" + std::to_string(r.total_wasted);
  // Goes through the JSON serialiser because std::to_string would print a double with six fixed
  // decimals.
  out += ",\"elapsed_ms\":" + json(r.elapsed_ms).dump();
  out += ",\"groups\":[";
  for (size_t i = 0; i < r.groups.size(); ++i) {
    const auto& g = r.groups[i];
    if (i > 0) out.push_back(',');
    out += "{\"hash\":";
    append_json_string(out, g.hash);
    out += ",\"size\":" + std::to_string(g.size);
    out += ",\"count\":" + std::to_string(g.count);
    out += ",\"wasted\":" + std::to_string(g.wasted);
    out += ",\"items\":[";
    for (size_t k = 0; k < g.items.size(); ++k) {
      if (k > 0) out.push_back(',');
      serialize_asset_record(out, g.items[k]);
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

}  // namespace corvel

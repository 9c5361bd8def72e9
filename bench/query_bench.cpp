// Search and smart-folder queries over a generated catalogue of 100,000 assets, 50 tags and
// 200,000 tag links. Run through bench/query_bench.sh, which times the sqlite3 shell on the same file.
//
//   bench_query_bench --db FILE [--generate | --every-asset-sql] [--sqlite3-ms MS] [--runs N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "db.hpp"
#include "query.hpp"
#include "records.hpp"

using namespace corvel;

namespace {

// Fills a catalogue with pseudo-random assets, tags and links, then times searches and rule
// queries on it, each together with its JSON encoding. main wraps every query in a callable and
// hands it to measure, which answers the row count, byte count and times. The ratios printed at
// the end pick figures by position, so the order in which they are measured matters. The catalogue
// file is kept and reused until a new one is asked for.
constexpr int kAssets = 100'000;
constexpr int kTags = 50;
constexpr int kLinks = 200'000;
constexpr int64_t kLibrary = 1;

const char* const kWords[] = {"sunset",   "beach",  "forest", "city",    "portrait", "night",  "river",
                              "mountain", "snow",   "party",  "wedding", "street",   "garden", "sketch",
                              "logo",     "poster", "draft",  "final",   "scan",     "invoice"};
struct KindExt {
  const char* kind;
  const char* ext;
};
const KindExt kKinds[] = {{"image", "jpg"}, {"image", "png"}, {"image", "webp"}, {"video", "mp4"},
                          {"audio", "mp3"}, {"doc", "txt"},   {"pdf", "pdf"},    {"psd", "psd"},
                          {"raw", "cr2"},   {"font", "ttf"},  {"code", "cpp"},   {"archive", "zip"}};
const char* const kFamilies[] = {"black", "white", "gray", "brown",  "red",  "orange", "yellow",
                                 "green", "teal",  "blue", "purple", "pink", "unknown"};

// The product is unsigned and wraps at 32 bits; since the multiplier is odd, different i below
// 2^32 still give different ids. They are scattered rather than ascending: 1 ends in 9e3779b1 and
// 2 in 3c6ef362, both padded with zeros to 24 digits.
std::string asset_id(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%024x", i * 2654435761u);
  return buf;
}

void generate(const std::string& path) {
  // The write-ahead log and shared-memory files go with the database, so that no old log lies
  // beside the new file.
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-wal");
  std::filesystem::remove(path + "-shm");
  auto db = open_db_at(path);
  // The seed is fixed, so one build draws the same catalogue each time. The sequence of pick calls
  // is part of the data: adding or moving one shifts the draws that follow.
  std::mt19937_64 rng(20240601);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // A constant rather than the clock, so the ages of the assets do not depend on the day of the
  // run.
  const int64_t now = 1'717'000'000'000;
  db->exec("BEGIN");
  db->exec("INSERT INTO library(id, path, name, added_at) VALUES(1, '/bench/library', 'library', 1)");
  {
    Stmt ins = db->prepare(
        "INSERT INTO asset(id, library_id, rel_path, name, ext, kind, size, mtime, ctime, width, height, duration_ms, "
        "favorite, missing, created_at, color, color_family) "
        "VALUES(?1, 1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)");
    for (int i = 0; i < kAssets; ++i) {
      const KindExt& k = kKinds[pick(std::size(kKinds))];
      // The running number makes names, and with them relative paths, unique, as in "sunset_7
      // beach.jpg".
      const std::string name = std::string(kWords[pick(std::size(kWords))]) + "_" + std::to_string(i) + " " +
                               kWords[pick(std::size(kWords))] + "." + k.ext;
      const std::string folder =
          std::to_string(2015 + pick(10)) + "/" + kWords[pick(std::size(kWords))] + "-" + std::to_string(pick(40));
      const bool image = std::string(k.kind) == "image";
      // Steps of 100 ms reaching back up to 3 x 10^11 ms, about 3,472 days or nine and a half
      // years.
      const int64_t mtime = now - static_cast<int64_t>(pick(3'000'000'000ULL)) * 100;
      ins.bind(1, asset_id(i)).bind(2, folder + "/" + name).bind(3, name).bind(4, k.ext).bind(5, k.kind);
      ins.bind(6, static_cast<int64_t>(pick(50'000'000))).bind(7, mtime).bind(8, mtime - 1000);
      // SQLite keeps bound values across a reset unless they are cleared, so the other branch
      // binds NULL explicitly; a text file could otherwise inherit the size of the image before
      // it. Duration and colour below follow the same rule.
      if (image)
        ins.bind(9, static_cast<int64_t>(640 + pick(5000))).bind(10, static_cast<int64_t>(480 + pick(4000)));
      else
        ins.bind_null(9).bind_null(10);
      if (std::string(k.kind) == "video")
        ins.bind(11, static_cast<int64_t>(pick(600'000)));
      else
        ins.bind_null(11);
      // About one asset in ten is a favourite and one in a hundred is missing, so a query that
      // leaves out missing assets answers roughly 99,000 rows.
      ins.bind(12, pick(10) == 0 ? 1 : 0).bind(13, pick(100) == 0 ? 1 : 0);
      ins.bind(14, now - static_cast<int64_t>(pick(1000)) * 86'400'000);
      if (image) {
        char color[8];
        // The mask limits the number to six hex digits, which with the # and the terminator fill
        // the eight bytes exactly.
        std::snprintf(color, sizeof color, "#%06x", static_cast<unsigned>(rng() & 0xFFFFFF));
        ins.bind(15, color).bind(16, kFamilies[pick(std::size(kFamilies))]);
      } else {
        ins.bind_null(15).bind_null(16);
      }
      ins.run();
      ins.reset();
    }
  }
  {
    Stmt ins = db->prepare("INSERT INTO tag(id, name, color, created_at) VALUES(?1, ?2, ?3, 1)");
    for (int t = 0; t < kTags; ++t) {
      // The id and the name differ: tag 20 has id "tag-20" and name "sunset-20", because the word
      // list starts again after 20 entries.
      ins.bind(1, "tag-" + std::to_string(t))
          .bind(2, std::string(kWords[t % std::size(kWords)]) + "-" + std::to_string(t));
      if (t % 3 == 0)
        ins.bind_null(3);
      else
        ins.bind(3, "#336699");
      ins.run();
      ins.reset();
    }
  }
  {
    Stmt ins = db->prepare("INSERT OR IGNORE INTO asset_tag(asset_id, tag_id, added_at) VALUES(?1, ?2, 1)");
    int64_t made = 0;
    // OR IGNORE skips a pair that already exists and changes() then answers 0, so repeats are
    // drawn again until exactly kLinks rows are in. There are 5,000,000 possible pairs, so the
    // loop has ample room to finish.
    while (made < kLinks) {
      ins.bind(1, asset_id(static_cast<int>(pick(kAssets)))).bind(2, "tag-" + std::to_string(pick(kTags)));
      ins.run();
      made += db->changes();
      ins.reset();
    }
  }
  db->exec("COMMIT");
  // Moves the log into the main file and empties it. It has to follow COMMIT, since a checkpoint
  // cannot run inside an open write transaction.
  db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

struct Figure {
  std::string label;
  size_t rows = 0;
  size_t bytes = 0;
  double median_ms = 0;
  double min_ms = 0;
};

// Needs runs of at least 1, which main enforces. Rows and bytes come from the last run, and an
// even number of runs takes the upper middle time as the median.
Figure measure(const std::string& label, int runs, const std::function<std::pair<size_t, size_t>()>& op) {
  std::vector<double> times;
  Figure f{label};
  op();  // warm the page cache and the statement cache
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    // Each op builds its result and JSON text as locals, so the time includes encoding them and
    // freeing them again.
    const auto [rows, bytes] = op();
    const auto t1 = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    f.rows = rows;
    f.bytes = bytes;
  }
  std::sort(times.begin(), times.end());
  f.median_ms = times[times.size() / 2];
  f.min_ms = times.front();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  bool regenerate = false;
  // A negative value stands for no time given, and the comparison with the shell is then left out.
  double sqlite3_ms = -1;
  int runs = 9;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--db" && i + 1 < argc)
      path = argv[++i];
    else if (a == "--generate")
      regenerate = true;
    else if (a == "--every-asset-sql") {
      // The every-asset search with its parameters written in, for the sqlite3 shell.
      std::printf("SELECT %s FROM asset a WHERE a.library_id = %lld AND a.missing = 0 ORDER BY a.mtime DESC;\n",
                  ASSET_COLUMNS, static_cast<long long>(kLibrary));
      return 0;
    } else if (a == "--sqlite3-ms" && i + 1 < argc)
      sqlite3_ms = std::atof(argv[++i]);
    else if (a == "--runs" && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: %s --db FILE [--generate | --every-asset-sql] [--sqlite3-ms MS] [--runs N]\n",
                   argv[0]);
      return 2;
    }
  }
  if (path.empty()) path = (std::filesystem::temp_directory_path() / "corvel-query-bench.sqlite").string();
  // A missing file is generated and then measured, whereas --generate rebuilds the file and stops
  // there.
  if (regenerate || !std::filesystem::exists(path)) {
    const auto t0 = std::chrono::steady_clock::now();
    generate(path);
    std::fprintf(stderr, "generated %s in %.0f ms\n", path.c_str(),
                 std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (regenerate) return 0;
  }

  auto db = open_db_at(path);
  // Returns a callable that measure runs later, when the arguments of this call are gone; they are
  // therefore copied into it, and only db is held by reference.
  auto search = [&](const std::string& query, std::vector<std::string> kinds, std::vector<std::string> tags) {
    return [&db, query, kinds, tags]() {
      const SearchResult r = search_assets_in(*db, kLibrary, query, kinds, tags, nullptr);
      const std::string text = search_result_json(r);
      return std::pair{r.assets.size(), text.size()};
    };
  };
  // The tag rule uses the names generate gives to tag-0 and tag-1, while the tag search below
  // passes an id.
  const json smart_folder = json::parse(R"({"match":"all","rules":[
      {"field":"kind","op":"in","value":["image"]},
      {"field":"size","op":"gt","value":45000000},
      {"field":"tag","op":"has_any","value":["sunset-0","beach-1"]}],
      "sort":{"field":"name","dir":"asc"}})");

  // Positions 0 and 3 are read by index further down, so a new figure belongs at the end.
  std::vector<Figure> figures;
  figures.push_back(measure("search_assets, no query (every asset)", runs, search("", {}, {})));
  figures.push_back(measure("search_assets, two terms \"sunset 2019\"", runs, search("sunset 2019", {}, {})));
  figures.push_back(measure("search_assets, kind video + tag tag-7", runs, search("", {"video"}, {"tag-7"})));
  figures.push_back(measure("query_assets, no rules (every asset)", runs, [&]() {
    const auto list = query_assets_by_rules(*db, kLibrary, nullptr);
    const std::string text = json_asset_list(list);
    return std::pair{list.size(), text.size()};
  }));
  figures.push_back(measure("query_assets, three-rule smart folder", runs, [&]() {
    const auto list = query_assets_by_rules(*db, kLibrary, &smart_folder);
    const std::string text = json_asset_list(list);
    return std::pair{list.size(), text.size()};
  }));

  std::printf("%-44s %8s %11s %11s %10s\n", "operation (JSON encoded)", "rows", "bytes", "median ms", "min ms");
  for (const auto& f : figures) {
    std::printf("%-44s %8zu %11zu %11.2f %10.2f\n", f.label.c_str(), f.rows, f.bytes, f.median_ms, f.min_ms);
  }
  const double every = figures[0].median_ms;
  const Figure& every_query = figures[3];
  if (sqlite3_ms > 0) {
    std::printf("%-44s %8zu %11s %11.2f\n", "sqlite3 -json, the same every-asset rows", figures[0].rows, "",
                sqlite3_ms);
    // A shell time of 100 ms and a median of 80 ms print 0.80x, which meets the target.
    std::printf("every-asset search_assets / sqlite3 shell: %.2fx (target at most 1x)\n", every / sqlite3_ms);
    std::printf("every-asset query_assets / sqlite3 shell: %.2fx (target at most 1x)\n",
                every_query.median_ms / sqlite3_ms);
  }
  for (size_t i = 1; i < figures.size(); ++i) {
    // Figure 3 also lists every asset, so the target for selective queries does not apply to it.
    if (i == 3) continue;
    std::printf("%s / every-asset: %.3f (target under 0.1)\n", figures[i].label.c_str(), figures[i].median_ms / every);
  }
  return 0;
}

#include "query.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/os.hpp"
#include "platform/parallel.hpp"
#include "util/logs.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"

namespace corvel {

// ================================================================ asset rows

const char* const ASSET_COLUMNS =
    "a.id, a.library_id, a.rel_path, a.name, a.ext, a.kind, a.size, a.mtime, a.ctime, a.width, a.height, "
    "a.favorite, a.missing, a.created_at, a.duration_ms, a.color, a.color_family";

namespace {

// Reads a row strictly: no conversion between storage classes, texts must be UTF-8.
class RowReader {
 public:
  explicit RowReader(const Stmt& row) : row_(row) {}

  std::string text(int col) const {
    expect(col, SQLITE_TEXT);
    const std::string_view v = row_.get_text_view(col);
    if (!is_valid_utf8(v)) throw DbError("Invalid UTF-8 text at " + column_label(row_, col));
    return std::string(v);
  }
  int64_t integer(int col) const {
    expect(col, SQLITE_INTEGER);
    return row_.get_int(col);
  }
  std::optional<int64_t> opt_integer(int col) const {
    if (row_.is_null(col)) return std::nullopt;
    return integer(col);
  }
  std::optional<std::string> opt_text(int col) const {
    if (row_.is_null(col)) return std::nullopt;
    return text(col);
  }

 private:
  void expect(int col, int type) const {
    if (row_.column_type(col) != type) throw DbError(column_type_error(row_, col));
  }
  const Stmt& row_;
};

}  // namespace

std::string text_column(const Stmt& row, int col) {
  return RowReader(row).text(col);
}

AssetRecord asset_from_row(const Stmt& row) {
  const RowReader r(row);
  AssetRecord a;
  a.id = r.text(0);
  a.library_id = r.integer(1);
  a.rel_path = r.text(2);
  a.name = r.text(3);
  a.ext = r.text(4);
  a.kind = r.text(5);
  a.size = r.integer(6);
  a.mtime = r.integer(7);
  a.ctime = r.integer(8);
  a.width = r.opt_integer(9);
  a.height = r.opt_integer(10);
  a.favorite = r.integer(11) != 0;
  a.missing = r.integer(12) != 0;
  a.created_at = r.integer(13);
  a.duration_ms = r.opt_integer(14);
  a.color = r.opt_text(15);
  a.color_family = r.opt_text(16);
  return a;
}

std::vector<AssetRecord> collect_assets(Stmt& stmt) {
  std::vector<AssetRecord> out;
  bool left_out = false;
  while (next_row(stmt)) {
    try {
      out.push_back(asset_from_row(stmt));
    } catch (const DbError&) {
      left_out = true;  // a damaged row is left out of a list
    }
  }
  if (left_out) check_catalogue_intact(stmt);
  return out;
}

namespace {

// Tables whose row ids span fewer than this are read by one statement: more connections would
// cost more than they save.
constexpr int64_t kBandedRowSpan = 16384;
constexpr unsigned kMaxBands = 8;

int64_t data_version(Db& db) {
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
    // Each end on its own: min and max asked together walk the whole table.
    Stmt span =
        db.cached(std::string("SELECT (SELECT min(rowid) FROM ") + table + "), (SELECT max(rowid) FROM " + table + ")");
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

// The parts of a list, joined in order.
template <typename T>
std::vector<T> joined(std::vector<std::vector<T>>& parts) {
  size_t total = 0;
  for (const auto& p : parts) total += p.size();
  std::vector<T> out;
  out.reserve(total);
  for (auto& p : parts) std::move(p.begin(), p.end(), std::back_inserter(out));
  return out;
}

// Up to this many assets, only their own links are read; a longer list reads the whole library's.
constexpr size_t kTagsByIdLimit = 4096;

bool ascii_nocase_less(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// The place of each asset id in a list (the first, should one repeat): open addressing whose slots
// keep part of each id's hash, over a copy of the ids side by side, so a probe stays in a few
// megabytes instead of reaching into every record.
class AssetIdIndex {
 public:
  static constexpr uint32_t kNone = static_cast<uint32_t>(-1);

  template <typename List>
  explicit AssetIdIndex(const List& assets) : ends_(assets.size()) {
    size_t bytes = 0;
    for (size_t i = 0; i < assets.size(); ++i) bytes += assets[i].id.size();
    ids_.reserve(bytes);
    for (size_t i = 0; i < assets.size(); ++i) {
      ids_.append(assets[i].id);
      ends_[i] = ids_.size();
    }
    size_t capacity = 16;
    while (capacity < assets.size() * 2) capacity <<= 1;
    slots_.assign(capacity, Slot{0, kNone});
    mask_ = capacity - 1;
    for (size_t i = 0; i < assets.size(); ++i) {
      const size_t hash = std::hash<std::string_view>()(assets[i].id);
      Slot& slot = slots_[slot_of(assets[i].id, hash)];
      if (slot.at == kNone) slot = Slot{static_cast<uint32_t>(hash >> 32), static_cast<uint32_t>(i)};
    }
  }
  uint32_t find(std::string_view id) const { return slots_[slot_of(id, std::hash<std::string_view>()(id))].at; }

 private:
  struct Slot {
    uint32_t hash_high;
    uint32_t at;
  };
  std::string_view id(uint32_t at) const {
    const size_t begin = at == 0 ? 0 : ends_[at - 1];
    return std::string_view(ids_).substr(begin, ends_[at] - begin);
  }
  size_t slot_of(std::string_view wanted, size_t hash) const {
    const auto high = static_cast<uint32_t>(hash >> 32);
    size_t s = hash & mask_;
    while (slots_[s].at != kNone && (slots_[s].hash_high != high || id(slots_[s].at) != wanted)) s = (s + 1) & mask_;
    return s;
  }
  std::string ids_;
  std::vector<size_t> ends_;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

// Records held in other lists, seen as one list in their own order.
struct RecordRefs {
  std::vector<AssetRecord*> at;
  size_t size() const { return at.size(); }
  bool empty() const { return at.empty(); }
  AssetRecord& operator[](size_t i) const { return *at[i]; }
};

template <typename List>
void attach_tags(Db& db, int64_t library_id, List& assets) {
  if (assets.empty()) return;
  // The links are matched to the list through an index of its ids, so neither the asset table nor
  // a sort over every link is needed: the tag table is small and each asset's few tags are sorted here.
  const AssetIdIndex index(assets);
  std::vector<TagRecord> tags;
  // Each link found, as (asset's place, tag's place), in the order read.
  std::vector<std::pair<uint32_t, uint32_t>> links;
  try {
    {
      Stmt t = db.cached("SELECT id, name, color FROM tag");
      const RowReader r(t);
      while (next_row(t)) {
        try {
          TagRecord tag;
          tag.id = r.text(0);
          tag.name = r.text(1);
          tag.color = r.opt_text(2);
          tags.push_back(std::move(tag));
        } catch (const DbError&) {
        }
      }
    }
    std::unordered_map<std::string_view, uint32_t> tag_at;
    tag_at.reserve(tags.size());
    for (size_t i = 0; i < tags.size(); ++i) tag_at.emplace(tags[i].id, static_cast<uint32_t>(i));
    // Each link of a listed asset, from rows of (asset id, tag id); an asset's links mostly come
    // together, so the last asset found is tried first.
    auto take_links = [&](Stmt& s, std::vector<std::pair<uint32_t, uint32_t>>& out) {
      std::string last_id;
      uint32_t last = AssetIdIndex::kNone;
      while (next_row(s)) {
        if (s.column_type(0) != SQLITE_TEXT || s.column_type(1) != SQLITE_TEXT) continue;
        const auto tag = tag_at.find(s.get_text_view(1));
        if (tag == tag_at.end()) continue;
        const std::string_view id = s.get_text_view(0);
        if (id != last_id) {
          last_id.assign(id);
          last = index.find(id);
        }
        if (last != AssetIdIndex::kNone) out.emplace_back(last, tag->second);
      }
    };
    // A short list reads only its own links; a long one, which comes from a query of this library,
    // reads every link once, in bands when there are many, and keeps those of its own assets.
    if (assets.size() <= kTagsByIdLimit) {
      Stmt s = db.cached(
          "SELECT at.asset_id, at.tag_id FROM asset_tag at JOIN asset a ON a.id = at.asset_id "
          "WHERE a.library_id = ?1 AND at.asset_id IN (SELECT value FROM json_each(?2))");
      std::string ids = "[";
      for (size_t i = 0; i < assets.size(); ++i) {
        if (ids.size() > 1) ids.push_back(',');
        append_json_string(ids, assets[i].id);
      }
      ids.push_back(']');
      s.bind(1, library_id);
      s.bind(2, ids);
      take_links(s, links);
    } else if (auto parts = read_in_bands<std::vector<std::pair<uint32_t, uint32_t>>>(
                   db, "asset_tag", [&](Db& band, int64_t from, int64_t to) {
                     Stmt s = band.prepare("SELECT asset_id, tag_id FROM asset_tag WHERE rowid BETWEEN ?1 AND ?2");
                     s.bind(1, from).bind(2, to);
                     std::vector<std::pair<uint32_t, uint32_t>> part;
                     take_links(s, part);
                     return part;
                   })) {
      links = joined(*parts);
    } else {
      Stmt s = db.cached("SELECT asset_id, tag_id FROM asset_tag");
      take_links(s, links);
    }
  } catch (const Error&) {
    // Tags are best effort: whatever was gathered is still attached.
  }
  // Each asset's links, grouped in read order, then sorted by name and copied in on every core.
  std::vector<uint32_t> first(assets.size() + 1, 0);
  for (const auto& link : links) ++first[link.first + 1];
  for (size_t i = 0; i < assets.size(); ++i) first[i + 1] += first[i];
  std::vector<uint32_t> grouped(links.size());
  {
    std::vector<uint32_t> next(first.begin(), first.end() - 1);
    for (const auto& [asset, tag] : links) grouped[next[asset]++] = tag;
  }
  constexpr size_t kChunk = 4096;
  platform::parallel_for((assets.size() + kChunk - 1) / kChunk, [&](size_t c) {
    for (size_t i = c * kChunk; i < std::min(assets.size(), (c + 1) * kChunk); ++i) {
      if (first[i] == first[i + 1]) continue;
      const auto begin = grouped.begin() + first[i];
      const auto end = grouped.begin() + first[i + 1];
      // Names equal but for case keep the order of their ids, the order an asset's links are
      // indexed in, whichever order they were read in.
      std::sort(begin, end, [&](uint32_t a, uint32_t b) {
        if (ascii_nocase_less(tags[a].name, tags[b].name)) return true;
        if (ascii_nocase_less(tags[b].name, tags[a].name)) return false;
        return tags[a].id < tags[b].id;
      });
      std::vector<TagRecord> own;
      own.reserve(static_cast<size_t>(end - begin));
      for (auto t = begin; t != end; ++t) own.push_back(tags[*t]);
      assets[i].tags = std::move(own);
    }
  });
}

}  // namespace

void load_asset_tags(Db& db, int64_t library_id, std::vector<AssetRecord>& assets) {
  attach_tags(db, library_id, assets);
}

AssetRecord load_asset(Db& db, const std::string& asset_id) {
  Stmt s = db.cached(std::string("SELECT ") + ASSET_COLUMNS + " FROM asset a WHERE a.id = ?1");
  s.bind(1, asset_id);
  require_row(s);
  std::vector<AssetRecord> one{asset_from_row(s)};
  s = Stmt();  // back to the cache before the tag query borrows the connection
  load_asset_tags(db, one.front().library_id, one);
  return std::move(one.front());
}

// ================================================================ rule language helpers

std::string sql_placeholders(size_t n) {
  std::string out;
  if (n == 0) return out;
  out.reserve(n * 3);
  out.push_back('?');
  for (size_t i = 1; i < n; ++i) out.append(", ?");
  return out;
}

std::string like_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// ================================================================ rule language

namespace {

constexpr int64_t kDayMs = 86'400'000;
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

int64_t saturate(__int128 v) {
  if (v > kI64Max) return kI64Max;
  if (v < kI64Min) return kI64Min;
  return static_cast<int64_t>(v);
}

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_text(const json* v, std::string_view text) {
  return v != nullptr && v->is_string() && *v == text;
}

void add_texts(SqlPart& part, std::vector<std::string>&& values) {
  for (auto& v : values) part.params.emplace_back(std::move(v));
}

std::optional<SqlPart> list_rule(const std::string& field, const std::string& op, const json& value) {
  std::vector<std::string> values = rule_strings(value);
  if (values.empty()) return std::nullopt;
  const size_t n = values.size();
  SqlPart part;
  if (field == "kind" || field == "ext") {
    if (field == "ext") {
      for (auto& v : values) v = unicode_lower(v);
    }
    const std::string col = "a." + field;
    if (op == "eq" && n == 1)
      part.sql = col + " = ?";
    else if (op == "not_in")
      part.sql = col + " NOT IN (" + sql_placeholders(n) + ")";
    else
      part.sql = col + " IN (" + sql_placeholders(n) + ")";
  } else if (field == "color" || field == "color_family") {
    for (auto& v : values) v = unicode_lower(v);
    if (op == "not_in")
      part.sql = "(a.color_family IS NULL OR a.color_family NOT IN (" + sql_placeholders(n) + "))";
    else
      part.sql = "a.color_family IN (" + sql_placeholders(n) + ")";
  } else {  // tag, tag_id
    const std::string col = field == "tag" ? "t.name" : "t.id";
    const std::string exists =
        "EXISTS (SELECT 1 FROM asset_tag at JOIN tag t ON t.id = at.tag_id WHERE at.asset_id = a.id AND " + col;
    if (op == "has_all") {
      std::vector<std::string> each(n, exists + " = ?)");
      part.sql = "(" + join_texts(each, " AND ") + ")";
    } else {
      const std::string any = exists + " IN (" + sql_placeholders(n) + "))";
      part.sql = op == "not_in" || op == "has_none" ? "NOT " + any : any;
    }
  }
  add_texts(part, std::move(values));
  return part;
}

SqlPart name_rule(const std::string& op, const json& value) {
  const std::string text = value.is_string() ? value.get<std::string>() : std::string();
  if (op == "contains") return {"a.name LIKE ? ESCAPE '\\'", {"%" + like_escape(text) + "%"}};
  if (op == "not_contains") return {"a.name NOT LIKE ? ESCAPE '\\'", {"%" + like_escape(text) + "%"}};
  if (op == "starts_with") return {"a.name LIKE ? ESCAPE '\\'", {like_escape(text) + "%"}};
  return {"a.name = ?", {text}};
}

std::optional<SqlPart> comparison_rule(const std::string& col, const std::string& op, const json& value) {
  static const std::pair<const char*, const char*> kOperators[] = {
      {"gt", ">"}, {"gte", ">="}, {"lt", "<"}, {"lte", "<="}, {"eq", "="}};
  for (const auto& [name, symbol] : kOperators) {
    if (op != name) continue;
    const auto n = rule_integer(value);
    if (!n) return std::nullopt;
    return SqlPart{col + " " + symbol + " ?", {*n}};
  }
  if (op == "between") {
    if (!value.is_array() || value.size() < 2) return std::nullopt;
    const auto low = rule_integer(value[0]);
    const auto high = rule_integer(value[1]);
    if (!low || !high) return std::nullopt;
    return SqlPart{col + " BETWEEN ? AND ?", {*low, *high}};
  }
  return std::nullopt;
}

std::optional<SqlPart> date_rule(const std::string& col, const std::string& op, const json& value, int64_t now) {
  if (op != "older_than" && op != "within_days") return comparison_rule(col, op, value);
  const auto days = rule_integer(value);
  if (!days) return std::nullopt;
  // Exact in 128 bits, then clamped: a huge day count means "since ever", not a wrapped time.
  const int64_t cutoff = saturate(static_cast<__int128>(now) - static_cast<__int128>(*days) * kDayMs);
  return SqlPart{col + (op == "older_than" ? " < ?" : " >= ?"), {cutoff}};
}

bool rule_flag(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  const auto n = rule_integer(value);
  return n && *n != 0;
}

SqlPart group_sql(const json& group, int64_t library_id, int64_t now, int depth) {
  if (depth > kMaxRuleDepth) throw Error(rule_depth_error());
  std::vector<std::string> conditions{"a.library_id = ?", "a.missing = 0"};
  SqlPart out;
  out.params.emplace_back(library_id);
  const json* rules = member(group, "rules");
  if (rules != nullptr && rules->is_array() && !rules->empty()) {
    const char* joiner = is_text(member(group, "match"), "any") ? " OR " : " AND ";
    std::vector<std::string> parts;
    for (const auto& m : *rules) {
      std::optional<SqlPart> part;
      if (member(m, "rules") != nullptr) {
        part = group_sql(m, library_id, now, depth + 1);
        part->sql = "(" + part->sql + ")";
      } else {
        part = rule_sql(m, now);
      }
      if (!part) continue;
      parts.push_back(std::move(part->sql));
      for (auto& p : part->params) out.params.push_back(std::move(p));
    }
    if (!parts.empty()) conditions.push_back("(" + join_texts(parts, joiner) + ")");
  }
  out.sql = join_texts(conditions, " AND ");
  return out;
}

// The order of an asset list. SQLite's sorter keeps rows of equal keys in the order it read
// them, so sorting the rows read without ORDER BY the same way gives the same list, faster.
struct AssetOrder {
  enum Key { kMtime, kName, kSize, kKind, kExt, kRelPath, kCreatedAt } key = kMtime;
  bool ascending = false;
};

struct SortColumn {
  const char* field;
  const char* sql;
  AssetOrder::Key key;
};
constexpr SortColumn kSortColumns[] = {{"name", "a.name COLLATE NOCASE", AssetOrder::kName},
                                       {"size", "a.size", AssetOrder::kSize},
                                       {"kind", "a.kind", AssetOrder::kKind},
                                       {"ext", "a.ext", AssetOrder::kExt},
                                       {"rel_path", "a.rel_path", AssetOrder::kRelPath},
                                       {"date_added", "a.created_at", AssetOrder::kCreatedAt},
                                       {"created_at", "a.created_at", AssetOrder::kCreatedAt}};

// The order of one {field, dir} object, with its ORDER BY text.
AssetOrder sort_order(const json& sort, std::string* clause = nullptr) {
  AssetOrder order;
  const char* column = "a.mtime";
  const json* field = member(sort, "field");
  if (field != nullptr && field->is_string()) {
    for (const auto& c : kSortColumns) {
      if (*field == c.field) {
        column = c.sql;
        order.key = c.key;
      }
    }
  }
  order.ascending = is_text(member(sort, "dir"), "asc");
  if (clause != nullptr) *clause = std::string(column) + (order.ascending ? " ASC" : " DESC");
  return order;
}

// SQLite's NOCASE: bytes compared with only ASCII letters folded, stopping at a NUL, then lengths.
int nocase_compare(std::string_view a, std::string_view b) {
  auto fold = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? u + 32 : u;
  };
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const int x = fold(a[i]);
    const int y = fold(b[i]);
    if (x != y) return x - y;
    if (x == 0) return 0;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// Calls f(key, less) with the order's key of a record and the strict order of its values
// (integers as integers, texts as bytes, names without ASCII case).
template <typename F>
void with_sort_key(AssetOrder::Key key, F f) {
  auto text = [](std::string AssetRecord::*field) {
    return [field](const AssetRecord& a) { return std::string_view(a.*field); };
  };
  auto integer = [](int64_t AssetRecord::*field) { return [field](const AssetRecord& a) { return a.*field; }; };
  switch (key) {
    case AssetOrder::kMtime:
      return f(integer(&AssetRecord::mtime), std::less<>());
    case AssetOrder::kSize:
      return f(integer(&AssetRecord::size), std::less<>());
    case AssetOrder::kCreatedAt:
      return f(integer(&AssetRecord::created_at), std::less<>());
    case AssetOrder::kName:
      return f(text(&AssetRecord::name),
               [](std::string_view x, std::string_view y) { return nocase_compare(x, y) < 0; });
    case AssetOrder::kKind:
      return f(text(&AssetRecord::kind), std::less<>());
    case AssetOrder::kExt:
      return f(text(&AssetRecord::ext), std::less<>());
    case AssetOrder::kRelPath:
      return f(text(&AssetRecord::rel_path), std::less<>());
  }
}

// Sorts as ORDER BY would, equal keys kept in the order read (the list holds only rows whose key
// columns have their declared storage class, so integers compare as integers and texts as bytes).
// The keys are copied out beside each row's place first, so the sort reads one small array.
void sort_assets(std::vector<AssetRecord>& assets, AssetOrder order) {
  if (assets.empty()) return;
  std::vector<uint32_t> at(assets.size());
  with_sort_key(order.key, [&](auto key, auto less) {
    using Key = decltype(key(assets.front()));
    std::vector<std::pair<Key, uint32_t>> keyed(assets.size());
    for (size_t i = 0; i < assets.size(); ++i) keyed[i] = {key(assets[i]), static_cast<uint32_t>(i)};
    std::sort(keyed.begin(), keyed.end(), [&](const auto& x, const auto& y) {
      if (less(x.first, y.first)) return order.ascending;
      if (less(y.first, x.first)) return !order.ascending;
      return x.second < y.second;
    });
    for (size_t i = 0; i < keyed.size(); ++i) at[i] = keyed[i].second;
  });
  // Moved into place along the permutation's cycles, in the list's own memory.
  for (size_t i = 0; i < at.size(); ++i) {
    if (at[i] == i) continue;
    AssetRecord held = std::move(assets[i]);
    size_t j = i;
    while (at[j] != i) {
      const size_t from = at[j];
      assets[j] = std::move(assets[from]);
      at[j] = static_cast<uint32_t>(j);
      j = from;
    }
    assets[j] = std::move(held);
    at[j] = static_cast<uint32_t>(j);
  }
}

// Lists each sorted by sort_assets, in the order sorting them joined would give: among equal keys,
// those of an earlier list first. The records stay where they are.
RecordRefs merged_refs(std::vector<std::vector<AssetRecord>>& lists, AssetOrder order) {
  size_t total = 0;
  for (const auto& l : lists) total += l.size();
  RecordRefs out;
  out.at.reserve(total);
  std::vector<size_t> next(lists.size(), 0);
  with_sort_key(order.key, [&](auto key, auto less) {
    auto before = [&](const AssetRecord& x, const AssetRecord& y) {
      return order.ascending ? less(key(x), key(y)) : less(key(y), key(x));
    };
    while (out.size() < total) {
      size_t best = lists.size();
      for (size_t l = 0; l < lists.size(); ++l) {
        if (next[l] == lists[l].size()) continue;
        if (best == lists.size() || before(lists[l][next[l]], lists[best][next[best]])) best = l;
      }
      out.at.push_back(&lists[best][next[best]++]);
    }
  });
  return out;
}

}  // namespace

std::string rule_depth_error() {
  return "规则嵌套过深：最多 " + std::to_string(kMaxRuleDepth) + " 层";
}

std::vector<std::string> rule_strings(const json& value) {
  std::vector<std::string> out;
  if (value.is_string()) {
    out.push_back(value.get<std::string>());
  } else if (value.is_array()) {
    for (const auto& v : value) {
      if (v.is_string()) out.push_back(v.get<std::string>());
    }
  }
  return out;
}

std::optional<int64_t> rule_integer(const json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<uint64_t>();
    return u > static_cast<uint64_t>(kI64Max) ? kI64Max : static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isnan(d)) return 0;
    // Checked before converting: an out-of-range cast would be undefined.
    if (d >= 9223372036854775808.0) return kI64Max;
    if (d < -9223372036854775808.0) return kI64Min;
    return static_cast<int64_t>(d);
  }
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  size_t digits = text.empty() || (text[0] != '+' && text[0] != '-') ? 0 : 1;
  if (digits == text.size()) return std::nullopt;
  for (size_t i = digits; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  // from_chars takes "-" but not "+".
  const char* first = text.data() + (text[0] == '+' ? 1 : 0);
  int64_t out = 0;
  const auto res = std::from_chars(first, text.data() + text.size(), out);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return out;
}

std::optional<std::string> rule_string(const json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::optional<SqlPart> rule_sql(const json& rule, int64_t now) {
  const json* field_v = member(rule, "field");
  const json* op_v = member(rule, "op");
  if (field_v == nullptr || op_v == nullptr || !field_v->is_string() || !op_v->is_string()) return std::nullopt;
  const auto& field = field_v->get_ref<const std::string&>();
  const auto& op = op_v->get_ref<const std::string&>();
  static const json kNullValue;
  const json* value_v = member(rule, "value");
  const json& value = value_v != nullptr ? *value_v : kNullValue;

  if (field == "kind" || field == "ext" || field == "color" || field == "color_family" || field == "tag" ||
      field == "tag_id") {
    return list_rule(field, op, value);
  }
  if (field == "name") return name_rule(op, value);
  if (field == "size" || field == "width" || field == "height") return comparison_rule("a." + field, op, value);
  if (field == "mtime" || field == "date_taken") return date_rule("a.mtime", op, value, now);
  if (field == "date_added" || field == "created_at") return date_rule("a.created_at", op, value, now);
  if (field == "favorite") return SqlPart{"a.favorite = ?", {int64_t{rule_flag(value) ? 1 : 0}}};
  if (field == "untagged") {
    const std::string tagged = "EXISTS (SELECT 1 FROM asset_tag x WHERE x.asset_id = a.id)";
    return SqlPart{rule_flag(value) ? "NOT " + tagged : tagged, {}};
  }
  return std::nullopt;
}

std::optional<SqlPart> rule_sql(const json& rule) {
  return rule_sql(rule, now_ms());
}

SqlPart rules_group_sql(const json& group, int64_t library_id, int64_t now) {
  return group_sql(group, library_id, now, 1);
}

SqlPart rules_group_sql(const json& group, int64_t library_id) {
  return rules_group_sql(group, library_id, now_ms());
}

std::string sort_clause(const json& value) {
  const json* sort = member(value, "sort");
  if (sort == nullptr || !sort->is_object()) return "a.mtime DESC";
  std::string clause;
  sort_order(*sort, &clause);
  return clause;
}

void bind_params(Stmt& stmt, const std::vector<SqlParam>& params) {
  if (params.size() > static_cast<size_t>(std::numeric_limits<int>::max())) throw DbError("too many SQL variables");
  for (size_t i = 0; i < params.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    std::visit([&](const auto& v) { stmt.bind(index, v); }, params[i]);
  }
}

namespace {

// The condition of a list of every present asset of a library, its one parameter the library.
constexpr std::string_view kPresentInLibrary = "a.library_id = ? AND a.missing = 0";

// Every present asset of a library read in bands, each band in row-id order: joined, the order one
// statement reads them in (by the library's index).
std::optional<std::vector<std::vector<AssetRecord>>> read_library_in_bands(Db& db, int64_t library_id) {
  const std::string sql = std::string("SELECT ") + ASSET_COLUMNS + " FROM asset a WHERE " +
                          std::string(kPresentInLibrary) + " AND a.rowid BETWEEN ? AND ?";
  auto parts = read_in_bands<std::vector<AssetRecord>>(db, "asset", [&](Db& band, int64_t from, int64_t to) {
    Stmt s = band.prepare(sql);
    s.bind(1, library_id).bind(2, from).bind(3, to);
    return collect_assets(s);
  });
  return parts;
}

bool whole_library(const SqlPart& where, int64_t library_id) {
  return where.sql == kPresentInLibrary && where.params.size() == 1 && where.params[0] == SqlParam(library_id);
}

// Every band sorted on its own core, then their merged order.
RecordRefs sorted_bands(std::vector<std::vector<AssetRecord>>& bands, AssetOrder order) {
  platform::parallel_for(bands.size(), [&](size_t b) { sort_assets(bands[b], order); });
  return merged_refs(bands, order);
}

std::vector<AssetRecord> run_asset_query(Db& db, int64_t library_id, const SqlPart& where, AssetOrder order) {
  std::optional<std::vector<std::vector<AssetRecord>>> bands;
  if (whole_library(where, library_id)) bands = read_library_in_bands(db, library_id);
  std::vector<AssetRecord> assets;
  if (bands) {
    const RecordRefs merged = sorted_bands(*bands, order);
    assets.reserve(merged.size());
    for (AssetRecord* r : merged.at) assets.push_back(std::move(*r));
    bands.reset();
  } else {
    std::string sql = "SELECT ";
    sql.append(ASSET_COLUMNS).append(" FROM asset a WHERE ").append(where.sql);
    Stmt s = db.cached(sql);
    bind_params(s, where.params);
    assets = collect_assets(s);
    sort_assets(assets, order);
  }
  load_asset_tags(db, library_id, assets);
  return assets;
}

struct RuleQuery {
  SqlPart where;
  AssetOrder order;
};

RuleQuery rule_query(int64_t library_id, const json* rules) {
  static const json kEmpty = json::object();
  const json& value = rules != nullptr && !rules->is_null() ? *rules : kEmpty;
  const json* sort = member(value, "sort");
  return {rules_group_sql(value, library_id), sort != nullptr && sort->is_object() ? sort_order(*sort) : AssetOrder{}};
}

}  // namespace

std::vector<AssetRecord> query_assets_by_rules(Db& db, int64_t library_id, const json* rules) {
  const RuleQuery q = rule_query(library_id, rules);
  return run_asset_query(db, library_id, q.where, q.order);
}

namespace {

// The records of an asset list where the query left them, and the list's order.
struct HeldList {
  std::vector<std::vector<AssetRecord>> held;
  std::vector<AssetRecord*> order;
};

HeldList held_query(Db& db, int64_t library_id, const json* rules) {
  const RuleQuery q = rule_query(library_id, rules);
  HeldList out;
  if (whole_library(q.where, library_id)) {
    if (auto bands = read_library_in_bands(db, library_id)) {
      // Kept where the bands hold them: a merged copy of every record would add as much again as
      // the records take, for a library of a million assets several hundred megabytes.
      RecordRefs merged = sorted_bands(*bands, q.order);
      attach_tags(db, library_id, merged);
      out.held = std::move(*bands);
      out.order = std::move(merged.at);
      return out;
    }
  }
  out.held.push_back(run_asset_query(db, library_id, q.where, q.order));
  out.order.reserve(out.held[0].size());
  for (AssetRecord& r : out.held[0]) out.order.push_back(&r);
  return out;
}

// Lists this long free enough records, once packed, to be worth handing back to the system.
constexpr size_t kLongList = 100000;

// An asset list packed into bytes, each band's rows in runs of kRun, one after the other:
// about a quarter of the records' memory, which matters for a list held while the page takes it
// band by band. Each row: a flags byte, five integers, the present optional integers, then the
// texts (the name left out when it is the path's last part) and the tags, as indexes into one
// table of the list's tags.
class PackedAssets final : public ListAnswer {
 public:
  explicit PackedAssets(HeldList list) {
    std::unordered_map<std::string, uint32_t> tag_at;
    for (const AssetRecord* r : list.order) {
      for (const TagRecord& t : r->tags) {
        if (tag_at.emplace(t.id, static_cast<uint32_t>(tags_.size())).second) tags_.push_back(t);
      }
    }
    // Each row's band and place in it, so each band can be packed and let go in turn: the
    // records of every band and the packed list are then never held at once.
    const std::less<const AssetRecord*> before;
    order_.reserve(list.order.size());
    for (const AssetRecord* r : list.order) {
      size_t b = 0;
      while (before(r, list.held[b].data()) || !before(r, list.held[b].data() + list.held[b].size())) ++b;
      order_.push_back(static_cast<uint64_t>(b) << 32 | static_cast<uint64_t>(r - list.held[b].data()));
    }
    list.order = {};
    bands_.resize(list.held.size());
    for (size_t b = 0; b < list.held.size(); ++b) {
      std::vector<AssetRecord>& band = list.held[b];
      std::vector<Run>& runs = bands_[b];
      runs.resize((band.size() + kRun - 1) / kRun);
      platform::parallel_for(runs.size(), [&](size_t c) {
        Run& run = runs[c];
        for (size_t i = c * kRun; i < std::min(band.size(), (c + 1) * kRun); ++i) {
          run.at.push_back(static_cast<uint32_t>(run.bytes.size()));
          pack(run.bytes, band[i], tag_at);
          band[i] = AssetRecord();  // its texts are let go as the packed list grows
        }
        run.bytes.shrink_to_fit();
      });
      std::vector<AssetRecord>().swap(band);
    }
  }

  size_t size() const override { return order_.size(); }

  void append_rows(std::string& out, size_t from, size_t to) const override {
    AssetRecord r;
    for (size_t i = from; i < to; ++i) {
      const size_t row = order_[i] & 0xffffffffu;
      const Run& run = bands_[order_[i] >> 32][row / kRun];
      unpack(run.bytes.data() + run.at[row % kRun], r);
      if (i > from) out.push_back(',');
      serialize_asset_record(out, r);
    }
  }

 private:
  static constexpr size_t kRun = 4096;
  enum Flag : uint8_t {
    kFavorite = 1,
    kMissing = 2,
    kWidth = 4,
    kHeight = 8,
    kDuration = 16,
    kColor = 32,
    kColorFamily = 64,
    kNameInPath = 128,
  };
  struct Run {
    std::string bytes;
    std::vector<uint32_t> at;  // where each row begins
  };

  static void put_int(std::string& out, int64_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
  static void put_size(std::string& out, size_t v) {
    for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    out.push_back(static_cast<char>(v));
  }
  static void put_text(std::string& out, std::string_view v) {
    put_size(out, v.size());
    out.append(v);
  }
  static int64_t get_int(const char*& p) {
    int64_t v;
    std::memcpy(&v, p, sizeof v);
    p += sizeof v;
    return v;
  }
  static size_t get_size(const char*& p) {
    size_t v = 0;
    for (int shift = 0;; shift += 7) {
      const auto byte = static_cast<unsigned char>(*p++);
      v |= static_cast<size_t>(byte & 0x7f) << shift;
      if (byte < 0x80) return v;
    }
  }
  static void get_text(const char*& p, std::string& v) {
    const size_t len = get_size(p);
    v.assign(p, len);
    p += len;
  }
  // The path's last part, which the name mostly is.
  static std::string_view path_tail(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
  }

  static void pack(std::string& out, const AssetRecord& r, const std::unordered_map<std::string, uint32_t>& tag_at) {
    const bool in_path = path_tail(r.rel_path) == r.name;
    out.push_back(static_cast<char>((r.favorite ? kFavorite : 0) | (r.missing ? kMissing : 0) | (r.width ? kWidth : 0) |
                                    (r.height ? kHeight : 0) | (r.duration_ms ? kDuration : 0) |
                                    (r.color ? kColor : 0) | (r.color_family ? kColorFamily : 0) |
                                    (in_path ? kNameInPath : 0)));
    for (const int64_t v : {r.library_id, r.size, r.mtime, r.ctime, r.created_at}) put_int(out, v);
    for (const auto& v : {r.width, r.height, r.duration_ms}) {
      if (v) put_int(out, *v);
    }
    put_text(out, r.id);
    put_text(out, r.rel_path);
    if (!in_path) put_text(out, r.name);
    put_text(out, r.ext);
    put_text(out, r.kind);
    if (r.color) put_text(out, *r.color);
    if (r.color_family) put_text(out, *r.color_family);
    put_size(out, r.tags.size());
    for (const TagRecord& t : r.tags) put_size(out, tag_at.at(t.id));
  }

  void unpack(const char* p, AssetRecord& r) const {
    const auto flags = static_cast<uint8_t>(*p++);
    r.favorite = (flags & kFavorite) != 0;
    r.missing = (flags & kMissing) != 0;
    for (int64_t* v : {&r.library_id, &r.size, &r.mtime, &r.ctime, &r.created_at}) *v = get_int(p);
    for (const auto& [flag, v] : {std::pair{kWidth, &r.width}, {kHeight, &r.height}, {kDuration, &r.duration_ms}}) {
      if (flags & flag)
        *v = get_int(p);
      else
        v->reset();
    }
    get_text(p, r.id);
    get_text(p, r.rel_path);
    if (flags & kNameInPath) {
      r.name.assign(path_tail(r.rel_path));
    } else {
      get_text(p, r.name);
    }
    get_text(p, r.ext);
    get_text(p, r.kind);
    for (const auto& [flag, v] : {std::pair{kColor, &r.color}, {kColorFamily, &r.color_family}}) {
      if (flags & flag)
        get_text(p, v->emplace());
      else
        v->reset();
    }
    r.tags.resize(get_size(p));
    for (TagRecord& t : r.tags) t = tags_[get_size(p)];
  }

  std::vector<TagRecord> tags_;
  std::vector<std::vector<Run>> bands_;
  std::vector<uint64_t> order_;  // each row's band (high half) and place in it
};

}  // namespace

std::unique_ptr<ListAnswer> query_assets_list(Db& db, int64_t library_id, const json* rules) {
  auto packed = std::make_unique<PackedAssets>(held_query(db, library_id, rules));
  if (packed->size() >= kLongList) platform::return_free_memory();
  return packed;
}

std::string query_assets_json(Db& db, int64_t library_id, const json* rules) {
  const HeldList list = held_query(db, library_id, rules);
  return json_asset_refs(std::vector<const AssetRecord*>(list.order.begin(), list.order.end()));
}

// ================================================================ search

namespace {

// The ids of the tags whose names match a LIKE pattern, as a JSON array; empty when none does.
std::string tag_ids_matching(Db& db, const std::string& pattern) {
  Stmt s = db.cached("SELECT id FROM tag WHERE name LIKE ?1 ESCAPE '\\'");
  s.bind(1, pattern);
  std::string out;
  while (s.step()) {
    if (s.column_type(0) != SQLITE_TEXT) continue;
    out.push_back(out.empty() ? '[' : ',');
    append_json_string(out, s.get_text_view(0));
  }
  if (!out.empty()) out.push_back(']');
  return out;
}

}  // namespace

SearchResult search_assets_in(Db& db, int64_t library_id, const std::string& query,
                              const std::vector<std::string>& kinds, const std::vector<std::string>& tag_ids,
                              const json* sort) {
  const auto started = std::chrono::steady_clock::now();
  SearchResult r;
  r.query = std::string(trim_unicode_space(query));
  for (const auto& k : kinds) {
    std::string clean = unicode_lower(trim_unicode_space(k));
    if (!clean.empty()) r.kinds.push_back(std::move(clean));
  }
  for (const auto& t : tag_ids) {
    const std::string_view clean = trim_unicode_space(t);
    if (!clean.empty()) r.tag_ids.emplace_back(clean);
  }

  std::vector<std::string> conditions{"a.library_id = ?", "a.missing = 0"};
  SqlPart where;
  where.params.emplace_back(library_id);
  if (!r.kinds.empty()) {
    conditions.push_back("a.kind IN (" + sql_placeholders(r.kinds.size()) + ")");
    for (const auto& k : r.kinds) where.params.emplace_back(k);
  }
  for (const auto& t : r.tag_ids) {
    conditions.emplace_back("EXISTS (SELECT 1 FROM asset_tag s_at WHERE s_at.asset_id = a.id AND s_at.tag_id = ?)");
    where.params.emplace_back(t);
  }
  for (const auto term : split_unicode_space(r.query)) {
    // The tag-name test is resolved against the small tag table first, so the per-asset check is a
    // lookup of ids, or nothing at all when no tag name holds the term; the rows matched are the same.
    const std::string pattern = "%" + like_escape(term) + "%";
    // The engine refuses longer patterns with a text about its own limits.
    if (pattern.size() > static_cast<size_t>(sqlite3_limit(db.handle(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1))) {
      throw Error("搜索词过长，请缩短后再试");
    }
    const std::string tag_ids_json = tag_ids_matching(db, pattern);
    if (tag_ids_json.empty()) {
      conditions.emplace_back("(a.name LIKE ? ESCAPE '\\' OR a.rel_path LIKE ? ESCAPE '\\')");
      for (int i = 0; i < 2; ++i) where.params.emplace_back(pattern);
    } else {
      conditions.emplace_back(
          "(a.name LIKE ? ESCAPE '\\' OR a.rel_path LIKE ? ESCAPE '\\' OR EXISTS (SELECT 1 FROM asset_tag s_at "
          "WHERE s_at.asset_id = a.id AND s_at.tag_id IN (SELECT value FROM json_each(?))))");
      for (int i = 0; i < 2; ++i) where.params.emplace_back(pattern);
      where.params.emplace_back(tag_ids_json);
    }
  }
  where.sql = join_texts(conditions, " AND ");
  const AssetOrder order = sort != nullptr && sort->is_object() ? sort_order(*sort) : AssetOrder{};

  r.assets = run_asset_query(db, library_id, where, order);
  r.total = r.assets.size();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  r.elapsed_us = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
  r.elapsed_ms = std::round(static_cast<double>(r.elapsed_us) / 1000.0 * 100.0) / 100.0;
  return r;
}

namespace {

void append_text_list(std::string& out, const std::vector<std::string>& list) {
  out.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_string(out, list[i]);
  }
  out.push_back(']');
}

}  // namespace

std::string search_result_json(const SearchResult& r) {
  std::string out;
  out.append("{\"assets\":");
  append_asset_list(out, r.assets);
  out.append(",\"total\":").append(std::to_string(r.total));
  out.append(",\"elapsed_ms\":").append(std::isfinite(r.elapsed_ms) ? dump_compact(json(r.elapsed_ms)) : "null");
  out.append(",\"elapsed_us\":").append(std::to_string(r.elapsed_us));
  out.append(",\"query\":");
  append_json_string(out, r.query);
  out.append(",\"kinds\":");
  append_text_list(out, r.kinds);
  out.append(",\"tag_ids\":");
  append_text_list(out, r.tag_ids);
  out.push_back('}');
  return out;
}

void append_search_perf_line(int64_t library_id, const SearchResult& result) {
  try {
    json line;
    line["elapsed_ms"] = std::isfinite(result.elapsed_ms) ? json(result.elapsed_ms) : json(nullptr);
    line["kind"] = "search";
    line["library_id"] = library_id;
    line["total"] = result.total;
    line["ts"] = now_ms();
    append_line(diagnostics_dir() / "perf.jsonl", dump_compact(line));
  } catch (...) {
    // A performance line never fails the search.
  }
}

}  // namespace corvel

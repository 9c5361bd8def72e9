#include "query.hpp"

#include <unordered_map>

namespace corvel {

// ================================================================ asset rows

const char* const ASSET_COLUMNS =
    "a.id, a.library_id, a.rel_path, a.name, a.ext, a.kind, a.size, a.mtime, a.ctime, a.width, a.height, "
    "a.favorite, a.missing, a.created_at, a.duration_ms, a.color, a.color_family";

namespace {

const char* storage_type_name(int type) {
  switch (type) {
    case SQLITE_NULL:
      return "Null";
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    default:
      return "Blob";
  }
}

std::string column_label(const Stmt& row, int col) {
  const char* name = sqlite3_column_name(row.raw(), col);
  return "index: " + std::to_string(col) + ", name: " + (name != nullptr ? name : "");
}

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
    const int found = row_.column_type(col);
    if (found != type) {
      throw DbError(std::string("Invalid column type ") + storage_type_name(found) + " at " + column_label(row_, col));
    }
  }
  const Stmt& row_;
};

// Each step of a list query either yields a row or ends the list; a stepping error ends it quietly.
bool next_row(Stmt& stmt) {
  try {
    return stmt.step();
  } catch (const DbError&) {
    return false;
  }
}

}  // namespace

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
  while (next_row(stmt)) {
    try {
      out.push_back(asset_from_row(stmt));
    } catch (const DbError&) {
      // A damaged row is left out of a list.
    }
  }
  return out;
}

void load_asset_tags(Db& db, int64_t library_id, std::vector<AssetRecord>& assets) {
  if (assets.empty()) return;
  std::unordered_map<std::string, std::vector<TagRecord>> by_asset;
  try {
    Stmt s = db.cached(
        "SELECT at.asset_id, t.id, t.name, t.color FROM asset_tag at\n"
        "         JOIN tag t ON t.id = at.tag_id\n"
        "         JOIN asset a ON a.id = at.asset_id\n"
        "         WHERE a.library_id = ?1 ORDER BY t.name COLLATE NOCASE");
    s.bind(1, library_id);
    const RowReader r(s);
    while (next_row(s)) {
      try {
        TagRecord tag;
        std::string asset_id = r.text(0);
        tag.id = r.text(1);
        tag.name = r.text(2);
        tag.color = r.opt_text(3);
        by_asset[std::move(asset_id)].push_back(std::move(tag));
      } catch (const DbError&) {
      }
    }
  } catch (const Error&) {
    // Tags are best effort: whatever was gathered is still attached.
  }
  for (auto& asset : assets) {
    auto it = by_asset.find(asset.id);
    if (it == by_asset.end()) continue;
    asset.tags = std::move(it->second);
    by_asset.erase(it);
  }
}

AssetRecord load_asset(Db& db, const std::string& asset_id) {
  Stmt s = db.cached(std::string("SELECT ") + ASSET_COLUMNS + " FROM asset a WHERE a.id = ?1");
  s.bind(1, asset_id);
  if (!s.step()) throw DbError("Query returned no rows");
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

}  // namespace corvel

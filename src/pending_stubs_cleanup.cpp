// Temporary stand-ins for the asset-row helpers until the query module lands.
#include "query.hpp"

namespace corvel {

// The order is a contract with asset_from_row, which reads by position 0 to 16; a column added or
// moved here must change there too. The query has to name the asset table "a".
const char* const ASSET_COLUMNS =
    "a.id, a.library_id, a.rel_path, a.name, a.ext, a.kind, a.size, a.mtime, a.ctime, a.width, a.height, "
    "a.favorite, a.missing, a.created_at, a.duration_ms, a.color, a.color_family";

namespace {

// SQLite converts between types on request, so the stored type is checked first and a mismatch
// throws instead of yielding a converted value.
std::string text_col(const Stmt& s, int i) {
  if (s.column_type(i) != SQLITE_TEXT) throw DbError("Invalid column type at index: " + std::to_string(i));
  return s.get_text(i);
}
int64_t int_col(const Stmt& s, int i) {
  if (s.column_type(i) != SQLITE_INTEGER) throw DbError("Invalid column type at index: " + std::to_string(i));
  return s.get_int(i);
}
// Only NULL becomes an empty optional; a value of another type still throws.
std::optional<int64_t> opt_int_col(const Stmt& s, int i) {
  if (s.is_null(i)) return std::nullopt;
  return int_col(s, i);
}
std::optional<std::string> opt_text_col(const Stmt& s, int i) {
  if (s.is_null(i)) return std::nullopt;
  return text_col(s, i);
}

}  // namespace

AssetRecord asset_from_row(const Stmt& s) {
  AssetRecord r;
  r.id = text_col(s, 0);
  r.library_id = int_col(s, 1);
  r.rel_path = text_col(s, 2);
  r.name = text_col(s, 3);
  r.ext = text_col(s, 4);
  r.kind = text_col(s, 5);
  r.size = int_col(s, 6);
  r.mtime = int_col(s, 7);
  r.ctime = int_col(s, 8);
  r.width = opt_int_col(s, 9);
  r.height = opt_int_col(s, 10);
  r.favorite = int_col(s, 11) != 0;
  r.missing = int_col(s, 12) != 0;
  r.created_at = int_col(s, 13);
  r.duration_ms = opt_int_col(s, 14);
  r.color = opt_text_col(s, 15);
  r.color_family = opt_text_col(s, 16);
  return r;
}

// A row that fails to convert is dropped and reading goes on, while a failing step ends the list
// with the rows gathered so far.
std::vector<AssetRecord> collect_assets(Stmt& stmt) {
  std::vector<AssetRecord> out;
  while (true) {
    try {
      if (!stmt.step()) break;
    } catch (const DbError&) {
      break;
    }
    try {
      out.push_back(asset_from_row(stmt));
    } catch (const Error&) {
    }
  }
  return out;
}

}  // namespace corvel

#pragma once
// Asset rows, the rule language compiled to SQL, the search and single-asset queries.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db.hpp"
#include "records.hpp"
#include "util/json.hpp"

namespace corvel {

// ---- asset rows

// The one seventeen-column select list of the asset table (aliased "a").
extern const char* const ASSET_COLUMNS;

// Maps one row selected with ASSET_COLUMNS; a column of the wrong storage type throws DbError.
AssetRecord asset_from_row(const Stmt& row);
// Steps a bound statement and keeps every row that maps; stops quietly at a stepping error.
std::vector<AssetRecord> collect_assets(Stmt& stmt);
// Fills each asset's tags; never throws.
void load_asset_tags(Db& db, int64_t library_id, std::vector<AssetRecord>& assets);
// One asset by id with its tags; throws DbError ("Query returned no rows" when absent).
AssetRecord load_asset(Db& db, const std::string& asset_id);

// ---- rule language

// "?, ?, ?" with n marks.
std::string sql_placeholders(size_t n);
// Escapes %, _ and \ for a LIKE operand used with ESCAPE '\'.
std::string like_escape(std::string_view text);

}  // namespace corvel

#pragma once
// Asset rows, the rule language compiled to SQL, the search and single-asset queries.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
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
// A text column read strictly: another storage type or invalid UTF-8 throws DbError.
std::string text_column(const Stmt& row, int col);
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

using SqlParam = std::variant<int64_t, std::string>;

// A piece of SQL and its positional parameters, in the order of its "?" marks.
struct SqlPart {
  std::string sql;
  std::vector<SqlParam> params;
};

// Groups nested deeper than this are refused, so a hostile rule tree cannot exhaust the stack; SQLite's
// own parser stops near 15 levels of compiled groups, so the limit stays below that.
inline constexpr int kMaxRuleDepth = 12;
// The refusal text for a rule tree nested deeper than kMaxRuleDepth.
std::string rule_depth_error();

std::vector<std::string> rule_strings(const json& value);
std::optional<int64_t> rule_integer(const json& value);
std::optional<std::string> rule_string(const json& value);

// One rule's condition, or none when the rule is not understood. `now` is the clock for day counts.
std::optional<SqlPart> rule_sql(const json& rule, int64_t now);
std::optional<SqlPart> rule_sql(const json& rule);
// A group's full condition, library and presence included; throws Error past kMaxRuleDepth.
SqlPart rules_group_sql(const json& group, int64_t library_id, int64_t now);
SqlPart rules_group_sql(const json& group, int64_t library_id);
// The ORDER BY text of a value carrying a `sort` object.
std::string sort_clause(const json& value);

// Binds the parameters in order, from ?1.
void bind_params(Stmt& stmt, const std::vector<SqlParam>& params);

// The present assets of a library matching `rules` (null: all), with their tags.
std::vector<AssetRecord> query_assets_by_rules(Db& db, int64_t library_id, const json* rules);
// The same list held for writing out in runs of rows: a snapshot that needs no lock to read.
std::unique_ptr<ListAnswer> query_assets_list(Db& db, int64_t library_id, const json* rules);
// The same list as its JSON text.
std::string query_assets_json(Db& db, int64_t library_id, const json* rules);

// ---- search

struct SearchResult {
  std::vector<AssetRecord> assets;
  uint64_t total = 0;
  double elapsed_ms = 0;
  uint64_t elapsed_us = 0;
  std::string query;
  std::vector<std::string> kinds;
  std::vector<std::string> tag_ids;
};

SearchResult search_assets_in(Db& db, int64_t library_id, const std::string& query,
                              const std::vector<std::string>& kinds, const std::vector<std::string>& tag_ids,
                              const json* sort);
// The result as JSON text, keys in declared order.
std::string search_result_json(const SearchResult& result);
// The search line of diagnostics/perf.jsonl; best effort.
void append_search_perf_line(int64_t library_id, const SearchResult& result);

}  // namespace corvel

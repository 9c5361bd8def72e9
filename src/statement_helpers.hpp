#pragma once
// Small catalogue statement helpers that the file and folder operations share.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db.hpp"
#include "util/json.hpp"

namespace corvel {

// ---------------------------------------------------------------- catalogue statement helpers

Transaction begin_transaction(Db& db);
// The message text of a catalogue failure, as the commands answer it.
std::string sql_error_to_string(const std::exception& e);
std::string json_to_string(const json& value);
// Runs a statement with at most one text parameter; answers the rows changed. Throws DbError.
int64_t exec_with_text(Db& db, std::string_view sql, const std::optional<std::string>& text);
// The first column of each row as text; non-text rows are skipped, a failing step ends the list.
std::vector<std::string> text_rows(Stmt& stmt);
}  // namespace corvel

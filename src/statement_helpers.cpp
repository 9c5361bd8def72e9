/*
 * Thin catalogue helpers that open a transaction, turn an exception or JSON value into text, run a
 * one-parameter statement or collect a first column.
 */
#include "statement_helpers.hpp"

namespace corvel {

// ================================================================ catalogue statement helpers

Transaction begin_transaction(Db& db) {
  return Transaction(db);
}

std::string sql_error_to_string(const std::exception& e) {
  return e.what();
}

std::string json_to_string(const json& value) {
  return dump_compact(value);
}

int64_t exec_with_text(Db& db, std::string_view sql, const std::optional<std::string>& text) {
  Stmt s = db.prepare(sql);
  // The count is checked before anything runs: one text for two placeholders fails with "Got 1,
  // needed 2".
  const int needed = sqlite3_bind_parameter_count(s.raw());
  const int given = text && needed >= 1 ? 1 : 0;
  if (needed != given) {
    throw DbError("Wrong number of parameters passed to query. Got " + std::to_string(given) + ", needed " +
                  std::to_string(needed));
  }
  if (text) s.bind(1, *text);
  // A row here means the SQL was a query.
  if (s.step()) throw DbError("Execute returned results - did you mean to call query?");
  return db.changes();
}

std::vector<std::string> text_rows(Stmt& stmt) {
  std::vector<std::string> out;
  while (next_row(stmt)) {
    if (stmt.column_type(0) == SQLITE_TEXT) out.push_back(stmt.get_text(0));
  }
  // Reset lets the caller run the statement again.
  stmt.reset();
  return out;
}

}  // namespace corvel

#pragma once
// SQLite wrapper: RAII statements, a small statement cache, the schema and its migrations,
// and the best-effort change log and meta helpers.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "util/json.hpp"

namespace corvel {

class Db;

class Stmt {
 public:
  Stmt() = default;
  Stmt(Db* owner, sqlite3_stmt* stmt, std::string sql, bool cached);
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Binding is 1-based, as in SQL's ?1.
  Stmt& bind(int index, int64_t value);
  Stmt& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Stmt& bind(int index, double value);
  Stmt& bind(int index, std::string_view value);
  Stmt& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Stmt& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Stmt& bind_null(int index);
  Stmt& bind(int index, const std::optional<int64_t>& value);
  Stmt& bind(int index, const std::optional<std::string>& value);
  Stmt& bind(int index, const std::optional<double>& value);

  // Steps once: true when a row is ready, false when done; throws DbError on failure.
  bool step();
  // Runs to completion, ignoring rows.
  void run();
  void reset();

  int column_count() const;
  int column_type(int col) const;  // SQLITE_INTEGER, SQLITE_TEXT, SQLITE_NULL, ...
  bool is_null(int col) const { return column_type(col) == SQLITE_NULL; }
  int64_t get_int(int col) const;
  double get_double(int col) const;
  std::string get_text(int col) const;
  std::string_view get_text_view(int col) const;
  std::optional<int64_t> get_opt_int(int col) const;
  std::optional<std::string> get_opt_text(int col) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  void release();
  Db* owner_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::string sql_;
  bool cached_ = false;
};

class Db {
 public:
  // Opens a database file; throws DbError. `flags` as sqlite3_open_v2.
  Db(const std::string& path, int flags);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  Stmt prepare(std::string_view sql);
  // Prepared statement from the connection's cache of up to 16; returned to it when done.
  Stmt cached(std::string_view sql);
  // Runs a batch of statements, ignoring rows.
  void exec(const std::string& sql);

  // Lets go of the pages of the file's map that statements have read: they stay in the system's
  // file cache, but not in this process's memory. Cheap when few were read.
  void release_map();

  int64_t last_insert_rowid() const;
  int64_t changes() const;
  std::string errmsg() const;
  sqlite3* handle() const { return db_; }

  // Single integer / text of a one-row query; "Query returned no rows" when empty.
  template <typename... A>
  int64_t query_int(std::string_view sql, const A&... args);

 private:
  friend class Stmt;
  void give_back(std::string sql, sqlite3_stmt* stmt);
  sqlite3* db_ = nullptr;
  std::vector<std::pair<std::string, sqlite3_stmt*>> cache_;
};

// The answer to a statement that found the catalogue busy past the busy timeout.
extern const char* const kCatalogueBusyText;

// A "BEGIN IMMEDIATE" transaction rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(Db& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  void commit();
  void rollback();

 private:
  Db* db_;
  bool open_;
};

// Steps to the row a query must return; DbError "Query returned no rows" when it has none.
void require_row(Stmt& stmt);

// Steps a list query: true when a row is ready, false at its end; a stepping error also ends the
// list, so the caller keeps the rows read so far.
bool next_row(Stmt& stmt);
// For a list that left rows out: throws DamagedCatalogue when the engine finds the file damaged,
// so a damaged catalogue is never answered as a short or empty list.
void check_catalogue_intact(const Stmt& list);

// A column as the database layer's messages name it: "index: 9, name: width".
std::string column_label(const Stmt& row, int col);

// The database layer's text for a column of the wrong storage type:
// "Invalid column type Real at index: 9, name: width".
std::string column_type_error(const Stmt& row, int col);

// Throws the database layer's text for a failing result code.
[[noreturn]] void throw_db(sqlite3* db, int rc);

template <typename... A>
int64_t Db::query_int(std::string_view sql, const A&... args) {
  Stmt s = cached(sql);
  int i = 0;
  (s.bind(++i, args), ...);
  require_row(s);
  return s.get_int(0);
}

// The schema batch, run at every open.
extern const char* const kSchemaSql;

// Opens (creating and migrating) the catalogue of the data folder.
std::unique_ptr<Db> open_db();
// Opens (creating and migrating) a catalogue at an explicit path.
std::unique_ptr<Db> open_db_at(const std::string& path);
// A second, read-only connection to an open catalogue's file, for one pass over many rows.
std::unique_ptr<Db> open_db_reader_at(const std::string& path);
void ensure_column(Db& db, const std::string& table, const std::string& column, const std::string& type);

// Best-effort change log row; never throws.
void log_op(Db& db, std::string_view entity, std::string_view entity_id, std::string_view op, const json& payload);
// Best-effort upsert of one meta value; never throws.
void set_meta(Db& db, std::string_view key, std::string_view value);
// The meta value as text; throws DbError when missing or not text.
std::string meta_value(Db& db, std::string_view key);

}  // namespace corvel

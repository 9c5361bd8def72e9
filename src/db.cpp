/*
 * Wraps one SQLite connection in a Db, its prepared statements in Stmt objects and its write
 * transactions in Transaction, and creates or upgrades the catalogue's schema on opening. Engine
 * result codes leave here as exceptions, with damage found while preparing, binding or stepping
 * told apart from other failures. A cached statement leaves the connection's list while in use and
 * goes back when its Stmt is released, so a Stmt must not outlive its Db. Opening sets the busy
 * timeout first, then checks the schema by reading, and runs the schema batch and migrations only
 * when something is absent.
 */
#include "db.hpp"

#include <filesystem>

#include "util/paths.hpp"
#include "util/time.hpp"

namespace corvel {

namespace {
// Counts idle statements only: one in use has left the list, so more than 16 can exist at a time.
constexpr size_t kCacheCapacity = 16;

// The engine's "database is locked" tells the user nothing; it only comes once the busy timeout
// has run out while another program kept writing.
bool is_busy(int rc) {
  // Extended codes keep the basic code in the low byte, so the mask lets SQLITE_BUSY_SNAPSHOT
  // (517, or 0x205) match SQLITE_BUSY (5).
  return (rc & 0xff) == SQLITE_BUSY;
}

// The text is copied into the answer, so `engine_text` need only stay valid during the call.
std::string error_text(int rc, const char* engine_text) {
  if (is_busy(rc)) return kCatalogueBusyText;
  return engine_text;
}

// Masked like is_busy: SQLITE_CORRUPT_VTAB (267, or 0x10B) counts as SQLITE_CORRUPT (11).
bool damaged(int rc) {
  return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB;
}
}  // namespace

const char* const kCatalogueBusyText = "数据库正忙：另一个程序正在写入，请稍后再试";

// sqlite3_errmsg describes the connection's latest failure, so it is used only while that is still
// `rc`; otherwise, or without a connection, the code's generic text stands in.
[[noreturn]] void throw_db(sqlite3* db, int rc) {
  const std::string text =
      error_text(rc, db != nullptr && sqlite3_errcode(db) == rc ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  if (damaged(rc)) throw DamagedCatalogue(text);
  throw DbError(text);
}

// IMMEDIATE takes the write lock at the start, where the busy timeout can still wait for it; a
// deferred transaction that has read cannot wait when it comes to write and fails at once.
Transaction::Transaction(Db& db) : db_(&db), open_(false) {
  // If BEGIN fails, exec throws out of the constructor and no object exists, so nothing tries to
  // roll back a transaction that never began.
  db.exec("BEGIN IMMEDIATE");
  open_ = true;
}

// Only one object may end the transaction. Clearing the source's flag makes its destructor do
// nothing; otherwise it would roll back work the new object still holds.
Transaction::Transaction(Transaction&& other) noexcept : db_(other.db_), open_(other.open_) {
  other.open_ = false;
}

Transaction::~Transaction() {
  rollback();
}

void Transaction::commit() {
  if (!open_) return;
  db_->exec("COMMIT");
  // Cleared only once COMMIT has succeeded: if it throws, the transaction still counts as open and
  // the destructor rolls it back.
  open_ = false;
}

void Transaction::rollback() {
  if (!open_) return;
  // Cleared first, so a later call or the destructor does not send ROLLBACK again. A failure is
  // swallowed because this also runs in the destructor, and because SQLite may already have rolled
  // back by itself after some errors.
  open_ = false;
  try {
    db_->exec("ROLLBACK");
  } catch (...) {
  }
}

// Leaves the statement on that row, so the caller reads its columns without stepping again.
void require_row(Stmt& stmt) {
  if (!stmt.step()) throw DbError("Query returned no rows");
}

bool next_row(Stmt& stmt) {
  try {
    return stmt.step();
  } catch (const DamagedCatalogue&) {
    throw;  // the rows read so far would pass for the whole answer
  } catch (const DbError&) {
    // Looks the same to the caller as the end of the list; check_catalogue_intact is the way to
    // find out whether damage cut it short.
    return false;
  }
}

// Uses the connection of `list` but leaves that statement alone. quick_check(1) stops at the first
// problem and answers a row holding either "ok" or a description, so a row with any other text is
// itself a verdict of damage.
void check_catalogue_intact(const Stmt& list) {
  sqlite3* db = sqlite3_db_handle(list.raw());
  sqlite3_stmt* check = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &check, nullptr);
  bool ok = rc == SQLITE_OK;
  if (ok) {
    rc = sqlite3_step(check);
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
    ok = rc == SQLITE_ROW && text != nullptr && std::string_view(text) == "ok";
  }
  // Finalising null does nothing, so a failed prepare needs no path of its own; `rc` keeps the
  // code of the prepare or the step for the test below.
  sqlite3_finalize(check);
  // Only a verdict of damage counts: a check that cannot run (busy, out of memory) proves nothing.
  if (!ok && (damaged(rc) || rc == SQLITE_ROW)) throw DamagedCatalogue(sqlite3_errstr(SQLITE_CORRUPT));
}

std::string column_label(const Stmt& row, int col) {
  const char* name = sqlite3_column_name(row.raw(), col);
  return "index: " + std::to_string(col) + ", name: " + (name != nullptr ? name : "");
}

// Starts from Blob, the one storage class the switch does not name. Call it while the row is
// current and before a getter converts the value, since SQLite leaves the column type undefined
// after a conversion.
std::string column_type_error(const Stmt& row, int col) {
  const char* type = "Blob";
  switch (row.column_type(col)) {
    case SQLITE_NULL:
      type = "Null";
      break;
    case SQLITE_INTEGER:
      type = "Integer";
      break;
    case SQLITE_FLOAT:
      type = "Real";
      break;
    case SQLITE_TEXT:
      type = "Text";
      break;
    default:
      break;
  }
  return std::string("Invalid column type ") + type + " at " + column_label(row, col);
}

// ---------------------------------------------------------------- Stmt

Stmt::Stmt(Db* owner, sqlite3_stmt* stmt, std::string sql, bool cached)
    : owner_(owner), stmt_(stmt), sql_(std::move(sql)), cached_(cached) {}

// The members start from their defaults in the header, so the release() inside the assignment
// finds a null stmt_ and does nothing.
Stmt::Stmt(Stmt&& other) noexcept {
  *this = std::move(other);
}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = other.owner_;
    stmt_ = other.stmt_;
    sql_ = std::move(other.sql_);
    cached_ = other.cached_;
    // Nulling stmt_ is enough to empty the source, as release() tests it before anything else.
    other.stmt_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() {
  release();
}

// A cached statement is reset before it goes back, because one stopped in the middle of its rows
// would keep its read transaction open. Its bindings are cleared so the next user does not inherit
// old values.
void Stmt::release() {
  if (stmt_ == nullptr) return;
  if (cached_ && owner_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    owner_->give_back(std::move(sql_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

static void check_bind(sqlite3_stmt* s, int rc) {
  if (rc != SQLITE_OK) throw_db(sqlite3_db_handle(s), rc);
}

Stmt& Stmt::bind(int index, int64_t value) {
  check_bind(stmt_, sqlite3_bind_int64(stmt_, index, value));
  return *this;
}
Stmt& Stmt::bind(int index, double value) {
  check_bind(stmt_, sqlite3_bind_double(stmt_, index, value));
  return *this;
}
// SQLITE_TRANSIENT makes the engine copy the text before the call returns, so the view may point
// at a temporary. A view whose data pointer is null, such as a default-constructed one, binds NULL
// rather than empty text.
Stmt& Stmt::bind(int index, std::string_view value) {
  check_bind(stmt_, sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}
Stmt& Stmt::bind_null(int index) {
  check_bind(stmt_, sqlite3_bind_null(stmt_, index));
  return *this;
}
Stmt& Stmt::bind(int index, const std::optional<int64_t>& value) {
  return value ? bind(index, *value) : bind_null(index);
}
Stmt& Stmt::bind(int index, const std::optional<std::string>& value) {
  return value ? bind(index, std::string_view(*value)) : bind_null(index);
}
Stmt& Stmt::bind(int index, const std::optional<double>& value) {
  return value ? bind(index, *value) : bind_null(index);
}

bool Stmt::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  sqlite3* db = sqlite3_db_handle(stmt_);
  // The message is copied before the reset, as the engine's own text lasts only until later calls
  // on the connection. After the reset the statement can be stepped again with its bindings kept.
  const std::string msg = error_text(rc, sqlite3_errmsg(db));
  sqlite3_reset(stmt_);
  if (damaged(rc)) throw DamagedCatalogue(msg);
  throw DbError(msg);
}

void Stmt::run() {
  while (step()) {
  }
}

// Drops the bindings as well: a parameter not bound again before the next step reads as NULL.
void Stmt::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Stmt::column_count() const {
  return sqlite3_column_count(stmt_);
}
int Stmt::column_type(int col) const {
  return sqlite3_column_type(stmt_, col);
}
// The engine converts whatever is stored: NULL reads as 0 and the text "12abc" as 12. Callers that
// care check column_type first.
int64_t Stmt::get_int(int col) const {
  return sqlite3_column_int64(stmt_, col);
}
double Stmt::get_double(int col) const {
  return sqlite3_column_double(stmt_, col);
}
// The view points into the statement's memory and dies with the next step, reset or release. NULL
// and empty text both give an empty view. The text is fetched before its length, so the length is
// that of the UTF-8 form.
std::string_view Stmt::get_text_view(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (p == nullptr) return {};
  return {p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
}
std::string Stmt::get_text(int col) const {
  return std::string(get_text_view(col));
}
// Tells NULL from a stored 0, which get_int alone cannot.
std::optional<int64_t> Stmt::get_opt_int(int col) const {
  if (is_null(col)) return std::nullopt;
  return get_int(col);
}
std::optional<std::string> Stmt::get_opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return get_text(col);
}

// ---------------------------------------------------------------- Db

Db::Db(const std::string& path, int flags) {
  const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  // A failed open usually still yields a handle, which holds the message and must be closed here,
  // since the destructor does not run for a constructor that throws.
  if (rc != SQLITE_OK) {
    std::string msg = error_text(rc, db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw DbError(msg);
  }
  // From here on result codes may carry extended bits, hence the low-byte masks in is_busy and
  // damaged.
  sqlite3_extended_result_codes(db_, 1);
}

// A cached Stmt still in use must be gone before this runs, because its release() calls back into
// this object.
Db::~Db() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

// Compiles only the first statement in `sql`. Text that is empty or only a comment succeeds with a
// null statement, which release() accepts.
Stmt Db::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) throw_db(db_, rc);
  return Stmt(this, stmt, std::string(sql), false);
}

// Takes the statement out of the list instead of sharing it, so asking for the same SQL while the
// first is in use compiles a second one with its own cursor. The text must match exactly.
Stmt Db::cached(std::string_view sql) {
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->first == sql) {
      sqlite3_stmt* stmt = it->second;
      std::string text = std::move(it->first);
      cache_.erase(it);
      return Stmt(this, stmt, std::move(text), true);
    }
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) throw_db(db_, rc);
  return Stmt(this, stmt, std::string(sql), true);
}

// The front is the statement that came back longest ago: with 16 idle ones, the next to return
// pushes it out. The same SQL may stand in the list twice.
void Db::give_back(std::string sql, sqlite3_stmt* stmt) {
  if (cache_.size() >= kCacheCapacity) {
    sqlite3_finalize(cache_.front().second);
    cache_.erase(cache_.begin());
  }
  cache_.emplace_back(std::move(sql), stmt);
}

// Stops at the first failing statement; outside a transaction, the ones before it keep their
// effect. The failure is a plain DbError whatever its code.
void Db::exec(const std::string& sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = error_text(rc, err != nullptr ? err : sqlite3_errstr(rc));
    sqlite3_free(err);
    throw DbError(msg);
  }
}

// The second value must match the limit in tune_for_whole_reads, and the first need only differ
// from it. On a connection from open_db_reader_at this would turn mapping on.
void Db::release_map() {
  // A new limit maps the file afresh (when no statement holds a mapped page), which drops the old
  // map's pages from this process; the limit is then put back.
  sqlite3_exec(db_, "PRAGMA mmap_size=1073741823; PRAGMA mmap_size=1073741824;", nullptr, nullptr, nullptr);
}

// log_op and set_meta insert on the same connection, so read this and changes() before calling
// them.
int64_t Db::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}
int64_t Db::changes() const {
  return sqlite3_changes64(db_);
}
std::string Db::errmsg() const {
  return sqlite3_errmsg(db_);
}

// ---------------------------------------------------------------- schema

const char* const kSchemaSql = R"SQL(
    PRAGMA journal_mode=WAL;
    PRAGMA foreign_keys=OFF;
    CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT);
    CREATE TABLE IF NOT EXISTS library (
      id INTEGER PRIMARY KEY AUTOINCREMENT,
      path TEXT NOT NULL UNIQUE,
      name TEXT NOT NULL,
      added_at INTEGER NOT NULL,
      last_scanned_at INTEGER
    );
    CREATE TABLE IF NOT EXISTS asset (
      id TEXT PRIMARY KEY,
      library_id INTEGER NOT NULL,
      rel_path TEXT NOT NULL,
      name TEXT NOT NULL,
      ext TEXT NOT NULL,
      kind TEXT NOT NULL,
      size INTEGER NOT NULL,
      mtime INTEGER NOT NULL,
      ctime INTEGER NOT NULL,
      width INTEGER,
      height INTEGER,
      duration_ms INTEGER,
      favorite INTEGER NOT NULL DEFAULT 0,
      missing INTEGER NOT NULL DEFAULT 0,
      created_at INTEGER NOT NULL,
      UNIQUE(library_id, rel_path)
    );
    CREATE INDEX IF NOT EXISTS idx_asset_library ON asset(library_id);
    CREATE INDEX IF NOT EXISTS idx_asset_kind ON asset(kind);
    CREATE INDEX IF NOT EXISTS idx_asset_mtime ON asset(mtime);
    CREATE TABLE IF NOT EXISTS tag (
      id TEXT PRIMARY KEY,
      name TEXT NOT NULL UNIQUE,
      color TEXT,
      created_at INTEGER NOT NULL
    );
    CREATE TABLE IF NOT EXISTS asset_tag (
      asset_id TEXT NOT NULL,
      tag_id TEXT NOT NULL,
      added_at INTEGER NOT NULL,
      PRIMARY KEY(asset_id, tag_id)
    );
    CREATE INDEX IF NOT EXISTS idx_asset_tag_tag ON asset_tag(tag_id);
    CREATE TABLE IF NOT EXISTS smart_folder (
      id TEXT PRIMARY KEY,
      name TEXT NOT NULL UNIQUE,
      icon TEXT,
      rules_json TEXT NOT NULL,
      enabled INTEGER NOT NULL DEFAULT 1,
      created_at INTEGER NOT NULL,
      updated_at INTEGER NOT NULL
    );
    CREATE TABLE IF NOT EXISTS canvas_state (
      library_id INTEGER NOT NULL,
      node_key TEXT NOT NULL,
      x REAL,
      y REAL,
      collapsed INTEGER NOT NULL DEFAULT 0,
      updated_at INTEGER NOT NULL,
      PRIMARY KEY(library_id, node_key)
    );
    CREATE TABLE IF NOT EXISTS op_log (
      seq INTEGER PRIMARY KEY AUTOINCREMENT,
      ts INTEGER NOT NULL,
      entity TEXT NOT NULL,
      entity_id TEXT NOT NULL,
      op TEXT NOT NULL,
      payload_json TEXT
    );
    INSERT OR IGNORE INTO meta(key, value) VALUES('schema_version', '1');
    )SQL";

// Identifiers cannot be bound, so the names go into the SQL unquoted and must be fixed text from
// the code. A NOT NULL column needs a non-null default, as "enabled" has, or SQLite refuses to add
// it.
void ensure_column(Db& db, const std::string& table, const std::string& column, const std::string& type) {
  Stmt info = db.prepare("PRAGMA table_info(" + table + ")");
  while (info.step()) {
    if (info.get_text_view(1) == column) return;
  }
  db.exec("ALTER TABLE " + table + " ADD COLUMN " + column + " " + type);
}

namespace {

// -1 matches no expected count, so an odd answer makes the schema count as not current.
int64_t count_of(Db& db, const char* sql) {
  Stmt s = db.prepare(sql);
  return s.step() && s.column_type(0) == SQLITE_INTEGER ? s.get_int(0) : -1;
}

// True when the catalogue already has everything the schema batch and the migrations would make,
// found by reading alone: opening then writes nothing, so it never waits behind another writer.
bool schema_is_current(Db& db) {
  try {
    Stmt mode = db.prepare("PRAGMA journal_mode");
    if (!mode.step() || mode.get_text_view(0) != "wal") return false;
    mode = Stmt();
    // 13 is eight tables plus five indexes. A new table, index or migrated column must be added to
    // these names and counts too, or an older catalogue would pass as current and never be
    // migrated.
    return count_of(db,
                    "SELECT COUNT(*) FROM sqlite_master WHERE (type = 'table' AND name IN ('meta', 'library', "
                    "'asset', 'tag', 'asset_tag', 'smart_folder', 'canvas_state', 'op_log')) OR (type = 'index' AND "
                    "name IN ('idx_asset_library', 'idx_asset_kind', 'idx_asset_mtime', 'idx_asset_tag_tag', "
                    "'idx_asset_color_family'))") == 13 &&
           count_of(db,
                    "SELECT COUNT(*) FROM pragma_table_info('asset') WHERE name IN ('duration_ms', 'color', "
                    "'color_family')") == 3 &&
           count_of(db, "SELECT COUNT(*) FROM pragma_table_info('smart_folder') WHERE name = 'enabled'") == 1 &&
           count_of(db, "SELECT COUNT(*) FROM meta WHERE key = 'schema_version'") == 1;
  } catch (const DbError&) {
    return false;
  }
}

void tune_for_whole_reads(Db& db) {
  // Waits up to five seconds for a lock. Below, a negative cache_size counts KiB, so -65536 is 64
  // MiB.
  sqlite3_busy_timeout(db.handle(), 5000);
  // Catalogues of 100,000 files are read whole by the list views: map the file and keep a larger
  // page cache rather than copying every page through read() on each query.
  sqlite3_exec(db.handle(), "PRAGMA mmap_size=1073741824; PRAGMA cache_size=-65536;", nullptr, nullptr, nullptr);
}

}  // namespace

// Without the create flag an absent file is an error. NOMUTEX leaves locking to the caller: one
// thread at a time per connection.
std::unique_ptr<Db> open_db_reader_at(const std::string& path) {
  auto db = std::make_unique<Db>(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  sqlite3_busy_timeout(db->handle(), 5000);
  // Each reader walks its rows once: a map of the file would stay in the process's memory for as
  // long as the reader is open, for a library of a million files a few hundred megabytes across
  // the readers, where pages read through a small cache are let go as they are passed.
  sqlite3_exec(db->handle(), "PRAGMA mmap_size=0; PRAGMA cache_size=-2048;", nullptr, nullptr, nullptr);
  return db;
}

std::unique_ptr<Db> open_db_at(const std::string& path) {
  // An embedded NUL would end the path early in c_str() and open a different file.
  if (path.find('\0') != std::string::npos || !is_valid_utf8(path)) {
    throw DbError("invalid database path: not valid UTF-8 text");
  }
  auto db =
      std::make_unique<Db>(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  tune_for_whole_reads(*db);
  if (schema_is_current(*db)) {
    // This setting belongs to the connection, not the file, so it is made even when the batch is
    // skipped; WAL mode is stored in the file.
    db->exec("PRAGMA foreign_keys=OFF");
    return db;
  }
  db->exec(kSchemaSql);
  // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so columns that older catalogues
  // lack are added one by one. The color_family index must come after its column.
  ensure_column(*db, "asset", "duration_ms", "INTEGER");
  ensure_column(*db, "asset", "color", "TEXT");
  ensure_column(*db, "asset", "color_family", "TEXT");
  ensure_column(*db, "smart_folder", "enabled", "INTEGER NOT NULL DEFAULT 1");
  try {
    // Opening goes on without this index; schema_is_current then answers false, so the next open
    // tries again.
    db->exec("CREATE INDEX IF NOT EXISTS idx_asset_color_family ON asset(color_family)");
  } catch (const DbError&) {
  }
  return db;
}

std::unique_ptr<Db> open_db() {
  const auto dir = data_dir();
  const std::string path = catalog_db_path().native();
  // A path that is not text fails before anything is created.
  if (!is_valid_utf8(path)) throw DbError("invalid database path: not valid UTF-8 text");
  std::error_code ec;
  // The error is not checked here: if the folder is absent, opening the file in it fails and
  // reports that.
  std::filesystem::create_directories(dir, ec);
  return open_db_at(path);
}

// ---------------------------------------------------------------- change log and meta

void log_op(Db& db, std::string_view entity, std::string_view entity_id, std::string_view op, const json& payload) {
  try {
    // Uses the caller's connection, so inside an open Transaction the row is committed or rolled
    // back together with the change it records.
    Stmt s = db.cached("INSERT INTO op_log(ts, entity, entity_id, op, payload_json) VALUES(?1, ?2, ?3, ?4, ?5)");
    s.bind(1, now_ms()).bind(2, entity).bind(3, entity_id).bind(4, op).bind(5, dump_compact(payload));
    s.run();
  } catch (...) {
  }
}

void set_meta(Db& db, std::string_view key, std::string_view value) {
  try {
    Stmt s =
        db.cached("INSERT INTO meta(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    s.bind(1, key).bind(2, value);
    s.run();
  } catch (...) {
  }
}

// The column allows NULL, and a stored NULL is refused with "Invalid column type Null at index: 0,
// name: value".
std::string meta_value(Db& db, std::string_view key) {
  Stmt s = db.cached("SELECT value FROM meta WHERE key = ?1");
  s.bind(1, key);
  require_row(s);
  if (s.column_type(0) != SQLITE_TEXT) throw DbError(column_type_error(s, 0));
  return s.get_text(0);
}

}  // namespace corvel

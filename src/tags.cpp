/*
 * Reads and writes tags, favourites, smart folders and canvas node state in the catalogue, and
 * turns smart folders and canvas state into JSON text. Tag and folder names are trimmed and
 * checked before they are stored. Renaming a tag also rewrites the smart folder rules that name
 * it, inside the same transaction. Canvas position updates are decoded in two steps: the raw
 * argument text is scanned for repeated fields, and the result goes to the decoder along with the
 * parsed value. Apart from collapsing a node and clearing positions, changes are recorded through
 * log_op once the write is done.
 */
#include "tags.hpp"

#include <cmath>

#include "args.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"
#include "util/uuid.hpp"

namespace corvel {

// ================================================================ shared helpers

std::string new_uuid_v4() {
  // A missing id becomes an Error here, so a caller stops before its insert.
  auto id = try_random_uuid_v4();
  if (!id) throw Error("random source unavailable");
  return std::move(*id);
}

std::string trim_white_space(std::string_view text) {
  return std::string(trim_unicode_space(text));
}

// ================================================================ tags and favourites

const std::array<const char*, 8> TAG_PALETTE = {"#4f6ef7", "#f59e0b", "#10b981", "#ef4444",
                                                "#8b5cf6", "#ec4899", "#14b8a6", "#6366f1"};

namespace {

// Answers the trimmed name, which callers store and compare in place of the raw one. Trimming
// comes first, so a name made only of spaces is refused as empty.
std::string checked_tag_name(const std::string& raw) {
  std::string name = trim_white_space(raw);
  if (name.empty()) throw Error("标签名不能为空");
  if (name.find(',') != std::string::npos) throw Error("标签名不能包含逗号");
  return name;
}

// Columns id, name, color, count; none when a column has the wrong type.
std::optional<TagRecord> tag_from_row(const Stmt& s) {
  // Types are checked before any value is read, because SQLite would otherwise convert a
  // mismatched column silently. Only the color may be null.
  if (s.column_type(0) != SQLITE_TEXT || s.column_type(1) != SQLITE_TEXT ||
      (s.column_type(2) != SQLITE_TEXT && !s.is_null(2)) || s.column_type(3) != SQLITE_INTEGER) {
    return std::nullopt;
  }
  return TagRecord{s.get_text(0), s.get_text(1), s.get_opt_text(2), s.get_int(3)};
}

// For answers and log entries, where a failed count should not fail the whole operation. A result
// of 0 can therefore mean either no use or an unreadable count.
int64_t tag_use_count_or_zero(Db& db, const std::string& tag_id) {
  try {
    return tag_use_count(db, tag_id);
  } catch (const DbError&) {
    return 0;
  }
}

// An unknown tag, a non-text name and a failed read all answer nullopt, so callers cannot tell
// them apart.
std::optional<std::string> tag_name(Db& db, const std::string& tag_id) {
  try {
    Stmt s = db.cached("SELECT name FROM tag WHERE id = ?1");
    s.bind(1, tag_id);
    if (s.step() && s.column_type(0) == SQLITE_TEXT) return s.get_text(0);
  } catch (const DbError&) {
  }
  return std::nullopt;
}

// Renames the tag in every tag-name rule of a rule group and of its nested groups; true when one changed.
bool rename_in_rules(ordered_json& group, const std::string& from, const std::string& to) {
  // A group without a "rules" array has nothing to rename and is left as it is.
  if (!group.is_object()) return false;
  const auto rules = group.find("rules");
  if (rules == group.end() || !rules->is_array()) return false;
  bool changed = false;
  for (auto& member : *rules) {
    if (!member.is_object()) continue;
    // A member with its own "rules" is treated as a nested group, and any field or value beside
    // them is not looked at.
    if (member.contains("rules")) {
      // The recursive call must stand left of ||. With `changed` first, short-circuiting would
      // skip the remaining nested groups once one rename had succeeded.
      changed = rename_in_rules(member, from, to) || changed;
      continue;
    }
    const auto field = member.find("field");
    const auto value = member.find("value");
    if (field == member.end() || *field != "tag" || value == member.end()) continue;
    // The value may be one name or an array of names, and only whole, equal strings match.
    // Renaming "cat" to "lynx" turns ["cat", "dog"] into ["lynx", "dog"] but leaves "cats" alone.
    if (*value == from) {
      *value = to;
      changed = true;
    } else if (value->is_array()) {
      for (auto& v : *value) {
        if (v == from) {
          v = to;
          changed = true;
        }
      }
    }
  }
  return changed;
}

// Smart folders name tags in their rules: a renamed tag keeps the folders that use it.
void rename_tag_in_smart_folders(Db& db, const std::string& from, const std::string& to) {
  // New texts are collected first and written after the SELECT has gone out of scope, so the table
  // is not updated while it is being read. This opens no transaction of its own; rename_tag_to
  // holds one around the call.
  std::vector<std::pair<std::string, std::string>> rewritten;
  {
    Stmt s = db.prepare("SELECT id, rules_json FROM smart_folder");
    while (s.step()) {
      if (s.column_type(0) != SQLITE_TEXT || s.column_type(1) != SQLITE_TEXT) continue;
      // With exceptions off, text that does not parse gives a discarded value, and that folder is
      // skipped instead of failing the rename. ordered_json keeps the keys in their stored order
      // when the text is written back.
      ordered_json rules = ordered_json::parse(s.get_text(1), nullptr, false);
      if (rules.is_discarded() || !rename_in_rules(rules, from, to)) continue;
      rewritten.emplace_back(s.get_text(0), dump_compact(rules));
    }
  }
  const int64_t now = now_ms();
  for (const auto& [id, text] : rewritten) {
    Stmt upd = db.cached("UPDATE smart_folder SET rules_json = ?1, updated_at = ?2 WHERE id = ?3");
    upd.bind(1, text).bind(2, now).bind(3, id);
    upd.run();
  }
}

}  // namespace

int64_t tag_use_count(Db& db, const std::string& tag_id) {
  // Counts links in all libraries, missing assets included, so the number can be higher than the
  // one tags_with_counts gives for a single library.
  return db.query_int("SELECT COUNT(*) FROM asset_tag WHERE tag_id = ?1", tag_id);
}

std::optional<std::string> tag_color(Db& db, const std::string& tag_id) {
  // A null color, an unknown tag and a failed read all come back as nullopt.
  try {
    Stmt s = db.cached("SELECT color FROM tag WHERE id = ?1");
    s.bind(1, tag_id);
    if (s.step() && s.column_type(0) == SQLITE_TEXT) return s.get_text(0);
  } catch (const DbError&) {
  }
  return std::nullopt;
}

std::vector<TagRecord> tags_with_counts(Db& db, int64_t library_id) {
  // The library and missing conditions belong in the join, not in a WHERE, so that tags without a
  // matching asset stay in the list. COUNT(a.id) ignores the nulls such rows carry: a tag with
  // five links, two to another library and one to a missing asset, counts 2, and an unused tag
  // counts 0.
  Stmt s = db.cached(
      "SELECT t.id, t.name, t.color, COUNT(a.id)\n"
      "         FROM tag t\n"
      "         LEFT JOIN asset_tag at ON at.tag_id = t.id\n"
      "         LEFT JOIN asset a ON a.id = at.asset_id AND a.library_id = ?1 AND a.missing = 0\n"
      "         GROUP BY t.id ORDER BY t.name COLLATE NOCASE");
  s.bind(1, library_id);
  std::vector<TagRecord> out;
  while (next_row(s)) {
    if (auto r = tag_from_row(s)) out.push_back(std::move(*r));
  }
  return out;
}

// Creating a name that exists answers the existing tag with its stored color; the color passed in
// is then ignored and nothing is logged.
TagRecord create_tag(Db& db, const std::string& raw_name, const std::optional<std::string>& color) {
  const std::string name = checked_tag_name(raw_name);
  try {
    // The literal 0 fills the count column, which tag_from_row requires to be an integer.
    Stmt s = db.cached("SELECT id, name, color, 0 FROM tag WHERE name = ?1");
    s.bind(1, name);
    if (s.step()) {
      if (auto existing = tag_from_row(s)) return *existing;
    }
  } catch (const DbError&) {
    // an unreadable lookup counts as not found; the insert then reports any real conflict
  }
  std::string chosen;
  if (color) {
    chosen = *color;
  } else {
    // Without a given color the palette is walked by the number of tags: with 9 tags stored, 9 % 8
    // = 1 picks the second entry. If the count fails, rows stays 0 and the first entry is used.
    int64_t rows = 0;
    try {
      rows = db.query_int("SELECT COUNT(*) FROM tag");
    } catch (const DbError&) {
    }
    chosen = TAG_PALETTE[static_cast<size_t>(rows % 8)];
  }
  const std::string id = new_uuid_v4();
  Stmt ins = db.cached("INSERT INTO tag(id, name, color, created_at) VALUES(?1, ?2, ?3, ?4)");
  ins.bind(1, id).bind(2, name).bind(3, chosen).bind(4, now_ms());
  ins.run();
  json payload;
  payload["name"] = name;
  log_op(db, "tag", id, "add", payload);
  return TagRecord{id, name, chosen, 0};
}

TagRecord rename_tag_to(Db& db, const std::string& tag_id, const std::string& raw_name) {
  const std::string name = checked_tag_name(raw_name);
  const auto current = tag_name(db, tag_id);
  if (!current) throw Error("标签不存在或已被删除");
  // The same name after trimming is no change: it answers the current record without a write or a
  // log entry.
  if (*current == name) return TagRecord{tag_id, name, tag_color(db, tag_id), tag_use_count_or_zero(db, tag_id)};
  // The tag's own row is left out of the search, so only a different tag holding the name is a
  // conflict.
  if (db.query_int("SELECT COUNT(*) FROM tag WHERE name = ?1 AND id <> ?2", name, tag_id) > 0) {
    throw Error("已存在同名标签「" + name + "」");
  }
  {
    // The tag row and the smart folder rules are committed together; otherwise rules could go on
    // naming a tag that no longer exists under that name.
    Transaction tx(db);
    Stmt upd = db.cached("UPDATE tag SET name = ?1 WHERE id = ?2");
    upd.bind(1, name).bind(2, tag_id);
    upd.run();
    rename_tag_in_smart_folders(db, *current, name);
    tx.commit();
  }
  // The inner scope has closed the transaction by now, so the record is read back from committed
  // data.
  TagRecord out{tag_id, name, tag_color(db, tag_id), tag_use_count_or_zero(db, tag_id)};
  json payload;
  payload["from"] = *current;
  payload["to"] = name;
  log_op(db, "tag", tag_id, "rename", payload);
  return out;
}

void delete_tag(Db& db, const std::string& tag_id) {
  Transaction tx(db);
  // Name and use count are needed for the log entry and must be read before the deletes:
  // afterwards the name would be gone and the count would be 0.
  const auto name = tag_name(db, tag_id);
  const int64_t affected = tag_use_count_or_zero(db, tag_id);
  {
    // Links go before the tag itself, so no link points to a deleted tag at any step.
    Stmt links = db.cached("DELETE FROM asset_tag WHERE tag_id = ?1");
    links.bind(1, tag_id);
    links.run();
  }
  {
    Stmt tag = db.cached("DELETE FROM tag WHERE id = ?1");
    tag.bind(1, tag_id);
    tag.run();
  }
  tx.commit();
  json payload;
  payload["affected"] = affected;
  payload["name"] = name ? json(*name) : json(nullptr);
  log_op(db, "tag", tag_id, "remove", payload);
}

void set_tag_on_assets(Db& db, const std::vector<std::string>& asset_ids, const std::string& tag_id, bool add) {
  {
    Transaction tx(db);
    // One statement serves the whole list. OR IGNORE passes over a row that would break a
    // uniqueness constraint, so such a conflict does not stop the rest of the batch.
    Stmt s = db.cached(add ? "INSERT OR IGNORE INTO asset_tag(asset_id, tag_id, added_at) VALUES(?1, ?2, ?3)"
                           : "DELETE FROM asset_tag WHERE asset_id = ?1 AND tag_id = ?2");
    for (const auto& asset_id : asset_ids) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // reset must come before the binds.
      s.reset();
      s.bind(1, asset_id).bind(2, tag_id);
      // Only the INSERT has a third placeholder; binding it for the DELETE would be out of range.
      if (add) s.bind(3, now_ms());
      s.run();
    }
    tx.commit();
  }
  json payload;
  // One log entry covers the batch and lists every id passed in, whether or not its row changed.
  payload["asset_ids"] = asset_ids;
  log_op(db, "asset_tag", tag_id, add ? "add" : "remove", payload);
}

void set_favorite(Db& db, const std::vector<std::string>& asset_ids, bool favorite) {
  {
    Transaction tx(db);
    Stmt s = db.cached("UPDATE asset SET favorite = ?1 WHERE id = ?2");
    for (const auto& asset_id : asset_ids) {
      s.reset();
      s.bind(1, favorite ? 1 : 0).bind(2, asset_id);
      s.run();
    }
    tx.commit();
  }
  json payload;
  payload["asset_ids"] = asset_ids;
  payload["favorite"] = favorite;
  // The change concerns many assets, so the id argument is left empty and the ids travel in the
  // payload.
  log_op(db, "asset", "", "favorite", payload);
}

// ================================================================ smart folders

namespace {

constexpr const char* kSmartFolderSelect =
    "SELECT id, name, icon, rules_json, enabled, created_at, updated_at FROM smart_folder";

SmartFolder smart_folder_from_row(const Stmt& s) {
  static const int kTypes[] = {SQLITE_TEXT,    SQLITE_TEXT,    SQLITE_TEXT,   SQLITE_TEXT,
                               SQLITE_INTEGER, SQLITE_INTEGER, SQLITE_INTEGER};
  // Expected types stand in the column order of kSmartFolderSelect, so the two must change
  // together. Column 2, the icon, may also be null; any other mismatch throws DbError.
  for (int i = 0; i < 7; ++i) {
    if (s.column_type(i) != kTypes[i] && !(i == 2 && s.is_null(i))) throw DbError(column_type_error(s, i));
  }
  SmartFolder f;
  f.id = s.get_text(0);
  f.name = s.get_text(1);
  f.icon = s.get_opt_text(2);
  f.rules_json = s.get_text(3);
  f.enabled = s.get_int(4) != 0;
  f.created_at = s.get_int(5);
  f.updated_at = s.get_int(6);
  return f;
}

}  // namespace

ordered_json to_json(const SmartFolder& f) {
  ordered_json o;
  o["id"] = f.id;
  o["name"] = f.name;
  o["icon"] = f.icon ? ordered_json(*f.icon) : ordered_json(nullptr);
  // The rules go out as a string holding JSON text, not as a nested object, so the reader has to
  // parse them separately.
  o["rules_json"] = f.rules_json;
  o["enabled"] = f.enabled;
  o["created_at"] = f.created_at;
  o["updated_at"] = f.updated_at;
  return o;
}

std::string to_json_text(const SmartFolder& f) {
  return dump_compact(to_json(f));
}

std::string json_smart_folder_list(const std::vector<SmartFolder>& list) {
  ordered_json arr = ordered_json::array();
  for (const auto& f : list) arr.push_back(to_json(f));
  return dump_compact(arr);
}

std::vector<SmartFolder> list_smart_folders(Db& db) {
  Stmt s = db.cached(std::string(kSmartFolderSelect) + " ORDER BY created_at ASC");
  std::vector<SmartFolder> out;
  while (next_row(s)) {
    // A row with a wrong column type is left out, so one bad folder does not hide the others.
    // get_smart_folder throws for the same row.
    try {
      out.push_back(smart_folder_from_row(s));
    } catch (const DbError&) {
    }
  }
  return out;
}

SmartFolder get_smart_folder(Db& db, const std::string& id) {
  Stmt s = db.cached(std::string(kSmartFolderSelect) + " WHERE id = ?1");
  s.bind(1, id);
  require_row(s);
  return smart_folder_from_row(s);
}

bool smart_folder_enabled(Db& db, const std::string& id) {
  Stmt s = db.cached("SELECT enabled FROM smart_folder WHERE id = ?1");
  s.bind(1, id);
  require_row(s);
  if (s.column_type(0) != SQLITE_INTEGER) throw DbError(column_type_error(s, 0));
  return s.get_int(0) != 0;
}

// Creates or updates, depending on whether the id is already stored. A given id that is not stored
// yet is inserted under that id, and without a given id a new one is made. Name and rule text are
// checked before anything is written.
SmartFolder upsert_smart_folder(Db& db, const std::optional<std::string>& given_id, const std::string& raw_name,
                                const std::string& rules_json, std::optional<bool> enabled) {
  const std::string name = trim_white_space(raw_name);
  if (name.empty()) throw Error("智能文件夹名称不能为空");
  // This checks only that the text is valid JSON; its structure is not looked at, so `5` passes as
  // well.
  if (!json::accept(rules_json)) throw Error("规则格式无效");
  const int64_t now = now_ms();
  const std::string id = given_id ? *given_id : "sf_" + new_uuid_v4();
  const bool exists = db.query_int("SELECT COUNT(*) FROM smart_folder WHERE id = ?1", id) > 0;
  // The folder's own id is excluded, so it can be saved again under its present name.
  if (db.query_int("SELECT COUNT(*) FROM smart_folder WHERE name = ?1 AND id <> ?2", name, id) > 0) {
    throw Error("已存在同名智能文件夹「" + name + "」");
  }
  if (!exists) {
    Stmt ins = db.cached(
        "INSERT INTO smart_folder(id, name, icon, rules_json, enabled, created_at, updated_at) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    ins.bind(1, id).bind(2, name).bind(3, "🧠").bind(4, rules_json).bind(5, enabled.value_or(true) ? 1 : 0);
    ins.bind(6, now).bind(7, now);
    ins.run();
  } else {
    // An update without `enabled` keeps the stored state, while a new folder without it starts
    // enabled. Icon and creation time are not touched by the update.
    const bool keep = enabled ? *enabled : smart_folder_enabled(db, id);
    Stmt upd =
        db.cached("UPDATE smart_folder SET name = ?1, rules_json = ?2, enabled = ?3, updated_at = ?4 WHERE id = ?5");
    upd.bind(1, name).bind(2, rules_json).bind(3, keep ? 1 : 0).bind(4, now).bind(5, id);
    upd.run();
  }
  json payload;
  // Logs what the caller asked for, so null means the state was not specified, not that the folder
  // is off.
  payload["enabled"] = enabled ? json(*enabled) : json(nullptr);
  payload["name"] = name;
  log_op(db, "smart_folder", id, "set", payload);
  // Reading the row back gives the caller the stored icon, state and times too, which an update
  // may have left unchanged.
  return get_smart_folder(db, id);
}

SmartFolder set_smart_folder_enabled(Db& db, const std::string& id, bool enabled) {
  Stmt upd = db.cached("UPDATE smart_folder SET enabled = ?1, updated_at = ?2 WHERE id = ?3");
  upd.bind(1, enabled ? 1 : 0).bind(2, now_ms()).bind(3, id);
  upd.run();
  // The count must be read straight after the update, before another write replaces it. SQLite
  // counts matched rows, so setting a state the folder already has still counts as 1, and 0 means
  // the id is unknown.
  if (db.changes() == 0) throw Error("智能文件夹不存在");
  log_op(db, "smart_folder", id, enabled ? "enable" : "disable", json::object());
  return get_smart_folder(db, id);
}

void delete_smart_folder(Db& db, const std::string& id) {
  // The name is fetched before the delete, for the log entry only. If it cannot be read, the
  // delete still goes ahead and null is logged.
  std::optional<std::string> name;
  try {
    Stmt s = db.cached("SELECT name FROM smart_folder WHERE id = ?1");
    s.bind(1, id);
    if (s.step() && s.column_type(0) == SQLITE_TEXT) name = s.get_text(0);
  } catch (const DbError&) {
  }
  Stmt del = db.cached("DELETE FROM smart_folder WHERE id = ?1");
  del.bind(1, id);
  del.run();
  json payload;
  payload["name"] = name ? json(*name) : json(nullptr);
  log_op(db, "smart_folder", id, "remove", payload);
}

// ================================================================ canvas state

namespace {

// Follows the raw argument text to the element objects of the top-level "updates" array and
// notes the first position field each gives twice (the parsed payload keeps only the last).
class DuplicateFieldScan : public nlohmann::json_sax<json> {
 public:
  // Maps an element's position in "updates" to its repeated field. Elements without a repeat have
  // no entry.
  std::map<size_t, std::string> found;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // A key only occurs inside an object, whose frame open() has already pushed, so the stack is
    // not empty here.
    Frame& top = stack_.back();
    if (top.kind == Kind::Root) {
      top.key_is_updates = k == "updates";
      if (top.key_is_updates) found.clear();  // a later "updates" replaces an earlier one
    } else if (top.kind == Kind::Element) {
      // Each position field has its own bit in `seen`. Keys x, y, x take it from 0 to 2 to 6, and
      // at the second x the test 6 & 2 is non-zero, so "x" is noted. emplace keeps the first
      // repeat if another follows. Other keys get bit 0 and are ignored.
      unsigned bit = k == "node_key" ? 1u : k == "x" ? 2u : k == "y" ? 4u : 0u;
      if (bit != 0 && (top.seen & bit) != 0) found.emplace(top.index, k);
      top.seen |= bit;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Kind { Other, Root, Updates, Element };
  // One frame for each open object or array. Containers nested inside an element are of kind
  // Other, so an x inside them is not taken for the element's own.
  struct Frame {
    Kind kind = Kind::Other;
    size_t index = 0;  // Updates: position of the next element; Element: its own position
    unsigned seen = 0;
    bool key_is_updates = false;
  };

  bool open(bool is_object) {
    Frame f;
    if (stack_.empty()) {
      f.kind = is_object ? Kind::Root : Kind::Other;
    } else {
      const Frame& top = stack_.back();
      // Only an array directly under the top-level "updates" key becomes Updates, and only objects
      // directly inside it become Element. A top-level array is Other, so nothing in it is
      // scanned.
      if (top.kind == Kind::Root && top.key_is_updates && !is_object) f.kind = Kind::Updates;
      if (top.kind == Kind::Updates && is_object) {
        f.kind = Kind::Element;
        f.index = top.index;
      }
    }
    // The push may move the frames in memory, so `top` must not be used after it.
    stack_.push_back(f);
    return true;
  }
  bool close() {
    // The finished container is itself a value of its parent, so after the pop it is counted
    // through scalar().
    stack_.pop_back();
    return scalar();
  }
  // One whole value has ended inside the current container.
  bool scalar() {
    // Every kind of value moves the index on, not just objects. In [5, {"x":1,"x":2}] the 5 raises
    // it to 1, so the repeat is noted under 1, matching the index in the parsed array.
    if (!stack_.empty() && stack_.back().kind == Kind::Updates) ++stack_.back().index;
    return true;
  }

  std::vector<Frame> stack_;
};

std::optional<std::string> read_key(const json& v, std::string& out) {
  // The readers answer an error text, or nullopt on success, and leave `out` alone on error.
  if (!v.is_string()) return type_mismatch(v, "a string");
  out = v.get<std::string>();
  return std::nullopt;
}

std::optional<std::string> read_coordinate(const json& v, double& out) {
  // Integers are accepted too and converted to double.
  if (!v.is_number()) return type_mismatch(v, "f64");
  out = v.get<double>();
  return std::nullopt;
}

std::optional<std::string> decode_from_object(const json& v, const std::string* duplicate, NodePosUpdate& out) {
  // Errors have a fixed order: repeated field, then wrong types, then missing fields. So {"x":"a"}
  // reports the type of x, not the missing node_key. The repeat has to come from outside because
  // `v` no longer shows it.
  if (duplicate != nullptr) return "duplicate field `" + *duplicate + "`";
  const auto key = v.find("node_key");
  const auto x = v.find("x");
  const auto y = v.find("y");
  if (key != v.end()) {
    if (auto e = read_key(*key, out.node_key)) return e;
  }
  if (x != v.end()) {
    if (auto e = read_coordinate(*x, out.x)) return e;
  }
  if (y != v.end()) {
    if (auto e = read_coordinate(*y, out.y)) return e;
  }
  if (key == v.end()) return std::string("missing field `node_key`");
  if (x == v.end()) return std::string("missing field `x`");
  if (y == v.end()) return std::string("missing field `y`");
  return std::nullopt;
}

std::optional<std::string> decode_from_array(const json& v, NodePosUpdate& out) {
  const auto short_by = [&](size_t n) {
    return "invalid length " + std::to_string(n) + ", expected struct NodePosUpdate with 3 elements";
  };
  // The array form is node_key, x, y by position. Each value is checked before the next length
  // test: ["a", 1] gives "invalid length 2", but [5] fails on the type of the key first.
  if (v.empty()) return short_by(0);
  if (auto e = read_key(v[0], out.node_key)) return e;
  if (v.size() < 2) return short_by(1);
  if (auto e = read_coordinate(v[1], out.x)) return e;
  if (v.size() < 3) return short_by(2);
  if (auto e = read_coordinate(v[2], out.y)) return e;
  if (v.size() > 3) return "invalid length " + std::to_string(v.size()) + ", expected fewer elements in array";
  return std::nullopt;
}

}  // namespace

std::map<size_t, std::string> node_pos_duplicate_fields(std::string_view raw_args) {
  DuplicateFieldScan scan;
  // Text that does not parse gives an empty map, even if repeats were found before the error.
  if (!json::sax_parse(raw_args.begin(), raw_args.end(), &scan)) return {};
  return std::move(scan.found);
}

std::optional<std::string> decode_node_pos_updates(const json& value, const std::map<size_t, std::string>& duplicates,
                                                   std::vector<NodePosUpdate>& out) {
  // A value that is not an array is refused before `out` is cleared, so its old content remains in
  // that case.
  if (!value.is_array()) return type_mismatch(value, "a sequence");
  out.clear();
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    const json& item = value[i];
    NodePosUpdate u;
    std::optional<std::string> error;
    if (item.is_object()) {
      // `duplicates` must come from the same argument text as `value`, since entries are matched
      // by position alone.
      const auto dup = duplicates.find(i);
      error = decode_from_object(item, dup == duplicates.end() ? nullptr : &dup->second, u);
    } else if (item.is_array()) {
      error = decode_from_array(item, u);
    } else {
      error = type_mismatch(item, "struct NodePosUpdate");
    }
    // Decoding stops at the first bad element, leaving the earlier ones in `out`; use the list
    // only when the answer is nullopt.
    if (error) return error;
    out.push_back(std::move(u));
  }
  return std::nullopt;
}

std::vector<CanvasNodeState> get_canvas_state(Db& db, int64_t library_id) {
  Stmt s = db.cached("SELECT node_key, x, y, collapsed FROM canvas_state WHERE library_id = ?1");
  s.bind(1, library_id);
  // Null is a valid coordinate: it marks a node without a saved position. Integers pass because
  // SQLite can hand them out as doubles.
  const auto coordinate_ok = [&](int col) {
    const int t = s.column_type(col);
    return t == SQLITE_NULL || t == SQLITE_INTEGER || t == SQLITE_FLOAT;
  };
  const auto coordinate = [&](int col) -> std::optional<double> {
    if (s.is_null(col)) return std::nullopt;
    return s.get_double(col);
  };
  std::vector<CanvasNodeState> out;
  while (next_row(s)) {
    if (s.column_type(0) != SQLITE_TEXT || !coordinate_ok(1) || !coordinate_ok(2) ||
        s.column_type(3) != SQLITE_INTEGER) {
      // Only the unreadable row is dropped; the other nodes are still answered.
      continue;
    }
    out.push_back(CanvasNodeState{s.get_text(0), coordinate(1), coordinate(2), s.get_int(3) != 0});
  }
  return out;
}

std::string json_canvas_state(const std::vector<CanvasNodeState>& list) {
  const auto number = [](const std::optional<double>& v) {
    // JSON has no infinity or NaN, so those become null, just like an absent position.
    return v && std::isfinite(*v) ? ordered_json(*v) : ordered_json(nullptr);
  };
  ordered_json arr = ordered_json::array();
  for (const auto& n : list) {
    ordered_json o;
    o["node_key"] = n.node_key;
    o["x"] = number(n.x);
    o["y"] = number(n.y);
    o["collapsed"] = n.collapsed;
    arr.push_back(std::move(o));
  }
  return dump_compact(arr);
}

void save_canvas_positions(Db& db, int64_t library_id, const std::vector<NodePosUpdate>& updates) {
  {
    Transaction tx(db);
    const int64_t t = now_ms();
    // A new node starts expanded, with collapsed 0. For a known node only the position and time
    // are replaced, so dragging does not change its collapsed state. If a key appears twice in the
    // list, the later position wins.
    Stmt s = db.cached(
        "INSERT INTO canvas_state(library_id, node_key, x, y, collapsed, updated_at) VALUES(?1, ?2, ?3, ?4, 0, ?5)\n"
        "             ON CONFLICT(library_id, node_key) DO UPDATE SET x = excluded.x, y = excluded.y, "
        "updated_at = excluded.updated_at");
    for (const auto& u : updates) {
      s.reset();
      s.bind(1, library_id).bind(2, u.node_key).bind(3, u.x).bind(4, u.y).bind(5, t);
      s.run();
    }
    tx.commit();
  }
  json payload;
  payload["count"] = updates.size();
  log_op(db, "canvas", decimal_text(library_id), "move", payload);
}

void set_canvas_collapsed(Db& db, int64_t library_id, const std::string& node_key, bool collapsed) {
  // Mirror image of save_canvas_positions: a node not stored yet gets a row without a position,
  // and a known node keeps its x and y.
  Stmt s = db.cached(
      "INSERT INTO canvas_state(library_id, node_key, x, y, collapsed, updated_at) VALUES(?1, ?2, NULL, NULL, ?3, ?4)\n"
      "         ON CONFLICT(library_id, node_key) DO UPDATE SET collapsed = excluded.collapsed, "
      "updated_at = excluded.updated_at");
  s.bind(1, library_id).bind(2, node_key).bind(3, collapsed ? 1 : 0).bind(4, now_ms());
  s.run();
}

void clear_canvas_positions(Db& db, int64_t library_id) {
  // Positions are nulled instead of the rows being deleted, because the rows also hold the
  // collapsed state.
  Stmt s = db.cached("UPDATE canvas_state SET x = NULL, y = NULL WHERE library_id = ?1");
  s.bind(1, library_id);
  s.run();
}

}  // namespace corvel

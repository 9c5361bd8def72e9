#include "commands.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>
#include <unordered_map>

#include "cleanup.hpp"
#include "colors.hpp"
#include "diagnostics.hpp"
#include "events.hpp"
#include "folders.hpp"
#include "fsops.hpp"
#include "platform/files.hpp"
#include "platform/os.hpp"
#include "preview.hpp"
#include "query.hpp"
#include "scan.hpp"
#include "selftest.hpp"
#include "tags.hpp"
#include "updater.hpp"
#include "util/logs.hpp"
#include "util/paths.hpp"
#include "util/process.hpp"
#include "util/time.hpp"

namespace corvel {

namespace fs = std::filesystem;
using namespace std::string_literals;

// ================================================================ argument decoding

std::string type_mismatch(const json& v, const char* expected) {
  std::string found;
  switch (v.type()) {
    case json::value_t::null: found = "null"; break;
    case json::value_t::boolean: found = std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`"; break;
    case json::value_t::number_integer: found = "integer `" + std::to_string(v.get<int64_t>()) + "`"; break;
    case json::value_t::number_unsigned: found = "integer `" + std::to_string(v.get<uint64_t>()) + "`"; break;
    case json::value_t::number_float: found = "floating point `" + v.dump() + "`"; break;
    case json::value_t::string: found = "string " + dump_compact(v); break;
    case json::value_t::array: found = "sequence"; break;
    case json::value_t::object: found = "map"; break;
    default: found = "value"; break;
  }
  return "invalid type: " + found + ", expected " + expected;
}

void Args::fail(const char* key, const std::string& message) const {
  throw Error("invalid args `"s + key + "` for command `" + command_ + "`: " + message);
}

const json& Args::required(const char* key) const {
  if (payload_ == nullptr) {
    fail(key, "command " + command_ + " expected a value for key " + key +
                  " but the IPC call used a bytes payload");
  }
  if (!payload_->is_object()) fail(key, "command " + command_ + " missing required key " + key);
  auto it = payload_->find(key);
  if (it == payload_->end()) fail(key, "command " + command_ + " missing required key " + key);
  return *it;
}

const json* Args::optional(const char* key) const {
  if (payload_ == nullptr || !payload_->is_object()) return nullptr;
  auto it = payload_->find(key);
  if (it == payload_->end() || it->is_null()) return nullptr;
  return &*it;
}

namespace {

bool read_i64(const json& v, int64_t& out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  return false;
}

std::vector<std::string> read_texts(const Args& a, const char* key, const json& v) {
  if (!v.is_array()) a.fail(key, type_mismatch(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) a.fail(key, type_mismatch(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

int64_t Args::integer(const char* key) const {
  const json& v = required(key);
  int64_t out = 0;
  if (read_i64(v, out)) return out;
  if (v.is_number_unsigned()) fail(key, "invalid value: " + type_mismatch(v, "i64").substr(14));
  fail(key, type_mismatch(v, "i64"));
}

std::optional<uint64_t> Args::opt_unsigned(const char* key) const {
  const json* v = optional(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) {
    const auto i = v->get<int64_t>();
    if (i >= 0) return static_cast<uint64_t>(i);
    fail(key, "invalid value: integer `" + std::to_string(i) + "`, expected u64");
  }
  fail(key, type_mismatch(*v, "u64"));
}

std::string Args::text(const char* key) const {
  const json& v = required(key);
  if (!v.is_string()) fail(key, type_mismatch(v, "a string"));
  return v.get<std::string>();
}

std::optional<std::string> Args::opt_text(const char* key) const {
  const json* v = optional(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) fail(key, type_mismatch(*v, "a string"));
  return v->get<std::string>();
}

std::vector<std::string> Args::texts(const char* key) const { return read_texts(*this, key, required(key)); }

std::optional<std::vector<std::string>> Args::opt_texts(const char* key) const {
  const json* v = optional(key);
  if (v == nullptr) return std::nullopt;
  return read_texts(*this, key, *v);
}

bool Args::boolean(const char* key) const {
  const json& v = required(key);
  if (!v.is_boolean()) fail(key, type_mismatch(v, "a boolean"));
  return v.get<bool>();
}

std::optional<bool> Args::opt_boolean(const char* key) const {
  const json* v = optional(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_boolean()) fail(key, type_mismatch(*v, "a boolean"));
  return v->get<bool>();
}

std::optional<json> Args::opt_json(const char* key) const {
  const json* v = optional(key);
  if (v == nullptr) return std::nullopt;
  return *v;
}

json Args::any_json(const char* key) const { return required(key); }

// ================================================================ library registry

namespace {

LibraryRecord library_from_row(const Stmt& s, const std::string& active) {
  if (s.column_type(0) != SQLITE_INTEGER || s.column_type(1) != SQLITE_TEXT || s.column_type(2) != SQLITE_TEXT ||
      s.column_type(3) != SQLITE_INTEGER || (s.column_type(4) != SQLITE_INTEGER && !s.is_null(4)) ||
      s.column_type(5) != SQLITE_INTEGER) {
    throw DbError("invalid library row");
  }
  LibraryRecord r;
  r.id = s.get_int(0);
  r.path = display_text(resolve_stored_path(s.get_text(1)));
  r.name = s.get_text(2);
  r.added_at = s.get_int(3);
  r.last_scanned_at = s.get_opt_int(4);
  r.active = decimal_text(r.id) == active;
  r.asset_count = s.get_int(5);
  return r;
}

}  // namespace

std::vector<LibraryRecord> list_library_rows(Db& db) {
  std::string active;
  try {
    active = meta_value(db, "active_library_id");
  } catch (const Error&) {
  }
  Stmt s = db.cached(
      "SELECT l.id, l.path, l.name, l.added_at, l.last_scanned_at,\n"
      "                    (SELECT COUNT(*) FROM asset a WHERE a.library_id = l.id AND a.missing = 0)\n"
      "             FROM library l ORDER BY l.added_at ASC");
  std::vector<LibraryRecord> out;
  bool left_out = false;
  while (next_row(s)) {
    try {
      out.push_back(library_from_row(s, active));
    } catch (const Error&) {
      left_out = true;
    }
  }
  if (left_out) check_catalogue_intact(s);
  return out;
}

LibraryRecord add_library_folder(Db& db, const std::string& path) {
  // The system calls would see a path cut at its first NUL, which names another folder.
  if (path.find('\0') != std::string::npos) throw Error("无法访问该文件夹: " + platform::os_error_text(EINVAL));
  if (platform::path_too_long(path)) throw Error("无法访问该文件夹: " + platform::os_error_text(ENAMETOOLONG));
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::absolute(fs::path(path), ec), ec);
  if (ec) throw Error("无法访问该文件夹: " + platform::os_error_text(ec.value()));
  if (!fs::is_directory(canonical, ec)) throw Error("选择的不是文件夹");
  std::string name = display_text(canonical.filename());
  if (name.empty()) name = "素材库";
  const std::string display = display_text(canonical);
  std::string stored = display;
  if (auto base = portable_base_dir()) {
    std::error_code ec2;
    fs::path cbase = fs::canonical(*base, ec2);
    if (!ec2 && path_within(cbase, canonical)) {
      // The base folder itself has an empty rest, not ".".
      stored = "@pkg/" + (canonical == cbase ? std::string() : display_text(canonical.lexically_relative(cbase)));
    }
  }
  {
    Stmt ins = db.cached("INSERT OR IGNORE INTO library(path, name, added_at) VALUES(?1, ?2, ?3)");
    ins.bind(1, stored).bind(2, name).bind(3, now_ms());
    ins.run();
  }
  const int64_t id = db.query_int("SELECT id FROM library WHERE path = ?1", stored);
  set_meta(db, "active_library_id", decimal_text(id));
  json payload;
  payload["path"] = display;
  payload["stored"] = stored;
  log_op(db, "library", decimal_text(id), "add", payload);
  for (auto& rec : list_library_rows(db)) {
    if (rec.id == id) return rec;
  }
  throw Error("library not found");
}

void set_active_library(Db& db, int64_t library_id) {
  if (db.query_int("SELECT COUNT(*) FROM library WHERE id = ?1", library_id) == 0) throw Error("library not found");
  set_meta(db, "active_library_id", decimal_text(library_id));
}

std::vector<fs::path> library_folders(Db& db) {
  std::vector<fs::path> out;
  auto s = db.prepare("SELECT path FROM library");
  while (s.step()) {
    if (s.column_type(0) == SQLITE_TEXT) out.push_back(resolve_stored_path(s.get_text(0)));
  }
  return out;
}

// ================================================================ application information

json portable_info_json() {
  json o;
  const auto base = portable_base_dir();
  const auto data = data_dir();
  o["app_root"] = base ? json(display_text(*base)) : json(nullptr);
  o["data_dir"] = display_text(data);
  std::string rel;
  if (base && path_within(*base, data) && data != *base) rel = display_text(data.lexically_relative(*base));
  o["data_relative"] = rel;
  o["db_path"] = display_text(catalog_db_path());
  const auto exe = platform::program_path();
  o["exe"] = exe ? display_text(*exe) : "";
  o["platform"] = platform::kPlatformOs;
  o["portable"] = base.has_value();
  o["trash_dir"] = display_text(app_trash_dir());
  o["version"] = CORVEL_VERSION;
  return o;
}

ordered_json app_info_json() {
  ordered_json o;
  o["data_dir"] = display_text(data_dir());
  o["db_path"] = display_text(catalog_db_path());
  o["platform"] = platform::kPlatformOs;
  o["version"] = CORVEL_VERSION;
  return o;
}

// ================================================================ wrappers

namespace {

const std::string kNull = "null";

std::string cmd_app_info(AppState&, const Args&) { return dump_compact(app_info_json()); }

std::string cmd_cli_args(AppState&, const Args&) { return dump_compact(json(process_args())); }

std::string cmd_portable_info(AppState&, const Args&) { return dump_compact(portable_info_json()); }

std::string cmd_list_libraries(AppState& st, const Args&) {
  return st.locked([](Db& db) { return json_library_list(list_library_rows(db)); });
}

std::string cmd_add_library(AppState& st, const Args& a) {
  const auto path = a.text("path");
  return st.locked([&](Db& db) { return to_json_text(add_library_folder(db, path)); });
}

std::string cmd_set_active_library(AppState& st, const Args& a) {
  const auto id = a.integer("libraryId");
  return st.locked([&](Db& db) {
    set_active_library(db, id);
    return kNull;
  });
}

std::string cmd_log_client_error(AppState&, const Args& a) {
  const auto message = a.text("message");
  const auto stack = a.text("stack");
  append_client_error(message, stack);
  return kNull;
}

using Table = std::unordered_map<std::string, Wrapper>;

void add_core_commands(Table& t) {
  t["app_info"] = cmd_app_info;
  t["cli_args"] = cmd_cli_args;
  t["portable_info"] = cmd_portable_info;
  t["list_libraries"] = cmd_list_libraries;
  t["add_library"] = cmd_add_library;
  t["set_active_library"] = cmd_set_active_library;
  t["log_client_error"] = cmd_log_client_error;
}

// ---------------------------------------------------------------- scanning and colours

std::string cmd_scan_library(AppState& st, const Args& a) {
  const auto library_id = a.integer("libraryId");
  const auto started = std::chrono::steady_clock::now();
  return st.locked([&](Db& db) { return scan_summary_json(scan_library_logged(db, library_id, started)); });
}

std::string cmd_ensure_asset_colors(AppState& st, const Args& a) {
  const auto library_id = a.integer("libraryId");
  return st.locked([&](Db& db) { return std::to_string(ensure_asset_colors(db, library_id)); });
}

std::string cmd_ensure_video_durations(AppState& st, const Args& a) {
  const auto library_id = a.integer("libraryId");
  return st.locked([&](Db& db) { return std::to_string(ensure_video_durations(db, library_id)); });
}

void add_scan_commands(Table& t) {
  t["scan_library"] = cmd_scan_library;
  t["ensure_asset_colors"] = cmd_ensure_asset_colors;
  t["ensure_video_durations"] = cmd_ensure_video_durations;
}

// ---------------------------------------------------------------- thumbnails, information, documents

// The three image-path commands answer null on every failure, a poisoned lock included.
std::string image_path_answer(AppState& st, const std::string& id,
                              std::optional<std::string> (*body)(Db&, const std::string&)) {
  try {
    const auto path = st.locked([&](Db& db) { return body(db, id); });
    return path ? dump_compact(json(*path)) : kNull;
  } catch (...) {
    return kNull;
  }
}

// Library and system failures become the command's error text instead of poisoning the lock.
template <typename F>
auto as_error_text(F&& body) {
  try {
    return body();
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
}

std::string cmd_ensure_thumbnail(AppState& st, const Args& a) {
  return image_path_answer(st, a.text("assetId"), thumbnail_path);
}

std::string cmd_ensure_preview_image(AppState& st, const Args& a) {
  return image_path_answer(st, a.text("assetId"), preview_image_path);
}

std::string cmd_ensure_cover(AppState& st, const Args& a) {
  return image_path_answer(st, a.text("assetId"), cover_path);
}

std::string cmd_asset_info(AppState& st, const Args& a) {
  const auto id = a.text("assetId");
  return st.locked([&](Db& db) {
    return as_error_text([&] {
      auto info = describe_asset(db, id);
      if (!info) throw Error("素材不存在");
      return dump_compact(*info);
    });
  });
}

std::string cmd_get_doc_text(AppState& st, const Args& a) {
  const auto id = a.text("assetId");
  const auto max_chars = a.opt_unsigned("maxChars").value_or(kDefaultMaxChars);
  return st.locked(
      [&](Db& db) { return as_error_text([&] { return doc_text_json(doc_text_for(db, id, max_chars)); }); });
}

void add_preview_commands(Table& t) {
  t["ensure_thumbnail"] = cmd_ensure_thumbnail;
  t["ensure_preview_image"] = cmd_ensure_preview_image;
  t["ensure_cover"] = cmd_ensure_cover;
  t["asset_info"] = cmd_asset_info;
  t["get_doc_text"] = cmd_get_doc_text;
}

// ---------------------------------------------------------------- asset queries, rules, search

std::string cmd_get_asset(AppState& st, const Args& a) {
  const auto asset_id = a.text("assetId");
  return st.locked([&](Db& db) { return to_json_text(load_asset(db, asset_id)); });
}

std::string cmd_query_assets(AppState& st, const Args& a) {
  const auto library_id = a.integer("libraryId");
  // Borrowed, not copied: copying a deeply nested value would recurse without bound.
  const json* rules = a.optional("rules");
  return st.locked([&](Db& db) { return json_asset_list(query_assets_by_rules(db, library_id, rules)); });
}

std::string cmd_search_assets(AppState& st, const Args& a) {
  const auto library_id = a.integer("libraryId");
  const auto query = a.opt_text("query").value_or("");
  const auto kinds = a.opt_texts("kinds").value_or(std::vector<std::string>{});
  const auto tag_ids = a.opt_texts("tagIds").value_or(std::vector<std::string>{});
  const json* sort = a.optional("sort");
  return st.locked([&](Db& db) {
    const SearchResult result = search_assets_in(db, library_id, query, kinds, tag_ids, sort);
    append_search_perf_line(library_id, result);
    return search_result_json(result);
  });
}

void add_query_commands(Table& t) {
  t["get_asset"] = cmd_get_asset;
  t["query_assets"] = cmd_query_assets;
  t["search_assets"] = cmd_search_assets;
}

// ---------------------------------------------------------------- tags, favourites, smart folders, canvas

std::string cmd_list_tags(AppState& st, const Args& a) {
  const auto library_id = a.integer("libraryId");
  return st.locked([&](Db& db) { return json_tag_list(tags_with_counts(db, library_id)); });
}

std::string cmd_create_tag(AppState& st, const Args& a) {
  const auto name = a.text("name");
  const auto color = a.opt_text("color");
  return st.locked([&](Db& db) { return to_json_text(create_tag(db, name, color)); });
}

std::string cmd_rename_tag(AppState& st, const Args& a) {
  const auto tag_id = a.text("tagId");
  const auto name = a.text("name");
  return st.locked([&](Db& db) { return to_json_text(rename_tag_to(db, tag_id, name)); });
}

std::string cmd_delete_tag(AppState& st, const Args& a) {
  const auto tag_id = a.text("tagId");
  return st.locked([&](Db& db) {
    delete_tag(db, tag_id);
    return kNull;
  });
}

std::string cmd_set_asset_tags(AppState& st, const Args& a) {
  const auto asset_ids = a.texts("assetIds");
  const auto tag_id = a.text("tagId");
  const auto add = a.boolean("add");
  return st.locked([&](Db& db) {
    set_tag_on_assets(db, asset_ids, tag_id, add);
    return kNull;
  });
}

std::string cmd_set_favorite(AppState& st, const Args& a) {
  const auto asset_ids = a.texts("assetIds");
  const auto favorite = a.boolean("favorite");
  return st.locked([&](Db& db) {
    set_favorite(db, asset_ids, favorite);
    return kNull;
  });
}

std::string cmd_list_smart_folders(AppState& st, const Args&) {
  return st.locked([](Db& db) { return json_smart_folder_list(list_smart_folders(db)); });
}

std::string cmd_save_smart_folder(AppState& st, const Args& a) {
  const auto id = a.opt_text("id");
  const auto name = a.text("name");
  const auto rules_json = a.text("rulesJson");
  const auto enabled = a.opt_boolean("enabled");
  return st.locked([&](Db& db) { return to_json_text(upsert_smart_folder(db, id, name, rules_json, enabled)); });
}

std::string cmd_set_smart_folder_enabled(AppState& st, const Args& a) {
  const auto id = a.text("id");
  const auto enabled = a.boolean("enabled");
  return st.locked([&](Db& db) { return to_json_text(set_smart_folder_enabled(db, id, enabled)); });
}

std::string cmd_delete_smart_folder(AppState& st, const Args& a) {
  const auto id = a.text("id");
  return st.locked([&](Db& db) {
    delete_smart_folder(db, id);
    return kNull;
  });
}

std::string cmd_get_canvas_state(AppState& st, const Args& a) {
  const auto library_id = a.integer("libraryId");
  return st.locked([&](Db& db) { return json_canvas_state(get_canvas_state(db, library_id)); });
}

std::string cmd_save_canvas_positions(AppState& st, const Args& a) {
  const auto library_id = a.integer("libraryId");
  std::vector<NodePosUpdate> updates;
  if (auto error = decode_node_pos_updates(a.required("updates"), node_pos_duplicate_fields(a.raw_text()), updates)) {
    a.fail("updates", *error);
  }
  return st.locked([&](Db& db) {
    save_canvas_positions(db, library_id, updates);
    return kNull;
  });
}

std::string cmd_set_canvas_collapsed(AppState& st, const Args& a) {
  const auto library_id = a.integer("libraryId");
  const auto node_key = a.text("nodeKey");
  const auto collapsed = a.boolean("collapsed");
  return st.locked([&](Db& db) {
    set_canvas_collapsed(db, library_id, node_key, collapsed);
    return kNull;
  });
}

std::string cmd_clear_canvas_positions(AppState& st, const Args& a) {
  const auto library_id = a.integer("libraryId");
  return st.locked([&](Db& db) {
    clear_canvas_positions(db, library_id);
    return kNull;
  });
}

void add_tag_commands(Table& t) {
  t["list_tags"] = cmd_list_tags;
  t["create_tag"] = cmd_create_tag;
  t["rename_tag"] = cmd_rename_tag;
  t["delete_tag"] = cmd_delete_tag;
  t["set_asset_tags"] = cmd_set_asset_tags;
  t["set_favorite"] = cmd_set_favorite;
  t["list_smart_folders"] = cmd_list_smart_folders;
  t["save_smart_folder"] = cmd_save_smart_folder;
  t["set_smart_folder_enabled"] = cmd_set_smart_folder_enabled;
  t["delete_smart_folder"] = cmd_delete_smart_folder;
  t["get_canvas_state"] = cmd_get_canvas_state;
  t["save_canvas_positions"] = cmd_save_canvas_positions;
  t["set_canvas_collapsed"] = cmd_set_canvas_collapsed;
  t["clear_canvas_positions"] = cmd_clear_canvas_positions;
}

// ---------------------------------------------------------------- file operations

std::string cmd_import_paths(AppState& st, const Args& a) {
  const auto library_id = a.integer("libraryId");
  const auto sources = a.texts("srcPaths");
  const auto target = a.text("targetRel");
  const auto mode = a.opt_text("mode");
  const auto conflict = a.opt_text("conflict");
  return st.locked(
      [&](Db& db) { return dump_compact(import_paths_into(db, library_id, sources, target, mode, conflict)); });
}

std::string cmd_move_assets(AppState& st, const Args& a) {
  const auto library_id = a.integer("libraryId");
  const auto ids = a.texts("assetIds");
  const auto target = a.text("targetRel");
  const auto conflict = a.opt_text("conflict");
  return st.locked([&](Db& db) { return dump_compact(move_assets_to(db, library_id, ids, target, conflict)); });
}

std::string cmd_rename_asset(AppState& st, const Args& a) {
  const auto library_id = a.integer("libraryId");
  const auto asset_id = a.text("assetId");
  const auto new_name = a.text("newName");
  return st.locked([&](Db& db) { return dump_compact(rename_asset_file(db, library_id, asset_id, new_name)); });
}

std::string cmd_create_file(AppState& st, const Args& a) {
  const auto library_id = a.integer("libraryId");
  const auto parent = a.text("parentRel");
  const auto name = a.text("name");
  return st.locked([&](Db& db) { return dump_compact(create_file_in(db, library_id, parent, name)); });
}

void add_fsops_commands(Table& t) {
  t["import_paths"] = cmd_import_paths;
  t["move_assets"] = cmd_move_assets;
  t["rename_asset"] = cmd_rename_asset;
  t["create_file"] = cmd_create_file;
}

// ---------------------------------------------------------------- folders, trash, open and reveal

std::string cmd_list_folders(AppState& st, const Args& a) {
  const auto library_id = a.integer("libraryId");
  return st.locked([&](Db& db) { return folder_tree_json(list_folder_tree(db, library_id)); });
}

std::string cmd_create_folder(AppState& st, const Args& a) {
  const auto library_id = a.integer("libraryId");
  const auto parent = a.text("parentRel");
  const auto name = a.text("name");
  return st.locked([&](Db& db) {
    const std::string rel = create_folder_in(db, library_id, parent, name);
    return dump_compact(json{{"name", rel_path_name(rel)}, {"ok", true}, {"rel_path", rel}});
  });
}

std::string cmd_rename_folder(AppState& st, const Args& a) {
  const auto library_id = a.integer("libraryId");
  const auto rel_path = a.text("relPath");
  const auto new_name = a.text("newName");
  return st.locked([&](Db& db) {
    const std::string rel = rename_folder_in(db, library_id, rel_path, new_name);
    return dump_compact(json{{"from", rel_path}, {"ok", true}, {"rel_path", rel}});
  });
}

std::string cmd_move_folder(AppState& st, const Args& a) {
  const auto library_id = a.integer("libraryId");
  const auto rel_path = a.text("relPath");
  const auto new_parent = a.text("newParent");
  return st.locked([&](Db& db) {
    const std::string rel = move_folder_to(db, library_id, rel_path, new_parent);
    return dump_compact(json{{"from", rel_path}, {"ok", true}, {"rel_path", rel}});
  });
}

std::string cmd_trash_assets(AppState& st, const Args& a) {
  const auto ids = a.texts("assetIds");
  return st.locked([&](Db& db) { return dump_compact(move_assets_to_trash(db, ids)); });
}

std::string cmd_delete_folder(AppState& st, const Args& a) {
  const auto library_id = a.integer("libraryId");
  const auto rel_path = a.text("relPath");
  return st.locked([&](Db& db) { return dump_compact(delete_folder_to_trash(db, library_id, rel_path)); });
}

std::string cmd_restore_folder(AppState& st, const Args& a) {
  const auto library_id = a.integer("libraryId");
  const auto trash_path = a.text("trashPath");
  return st.locked([&](Db& db) { return dump_compact(restore_folder_from_trash(db, library_id, trash_path)); });
}

std::string cmd_get_asset_file(AppState& st, const Args& a) {
  const auto asset_id = a.text("assetId");
  return st.locked([&](Db& db) { return asset_file_json(db, asset_id); });
}

std::string cmd_open_asset(AppState& st, const Args& a) {
  const auto asset_id = a.text("assetId");
  return st.locked([&](Db& db) {
    launch_asset(db, asset_id, false);
    return kNull;
  });
}

std::string cmd_reveal_asset(AppState& st, const Args& a) {
  const auto asset_id = a.text("assetId");
  return st.locked([&](Db& db) {
    launch_asset(db, asset_id, true);
    return kNull;
  });
}

void add_folder_commands(Table& t) {
  t["list_folders"] = cmd_list_folders;
  t["create_folder"] = cmd_create_folder;
  t["rename_folder"] = cmd_rename_folder;
  t["move_folder"] = cmd_move_folder;
  t["trash_assets"] = cmd_trash_assets;
  t["delete_folder"] = cmd_delete_folder;
  t["restore_folder"] = cmd_restore_folder;
  t["get_asset_file"] = cmd_get_asset_file;
  t["open_asset"] = cmd_open_asset;
  t["reveal_asset"] = cmd_reveal_asset;
}

// ---------------------------------------------------------------- duplicates and cleanup

std::string cmd_find_duplicates(AppState& st, const Args& a) {
  const auto library_id = a.integer("libraryId");
  return st.locked([&](Db& db) { return duplicate_report_json(find_duplicate_groups(db, library_id)); });
}

std::string cmd_plan_duplicate_cleanup(AppState& st, const Args& a) {
  const auto library_id = a.integer("libraryId");
  const auto policy = a.text("policy");
  const auto group_hashes = a.opt_texts("groupHashes");
  return st.locked(
      [&](Db& db) { return dump_compact(build_cleanup_plan(db, library_id, policy, group_hashes)); });
}

std::string cmd_execute_duplicate_cleanup(AppState& st, const Args& a) {
  const auto library_id = a.integer("libraryId");
  const auto policy = a.text("policy");
  const auto remove_ids = a.texts("removeIds");
  return st.locked([&](Db& db) { return dump_compact(execute_cleanup(db, library_id, policy, remove_ids)); });
}

std::string cmd_list_cleanup_batches(AppState&, const Args&) { return dump_compact(collect_cleanup_batches()); }

std::string cmd_restore_cleanup_batch(AppState& st, const Args& a) {
  const auto batch_id = a.text("batchId");
  return st.locked([&](Db& db) { return dump_compact(restore_batch(db, batch_id)); });
}

void add_cleanup_commands(Table& t) {
  t["find_duplicates"] = cmd_find_duplicates;
  t["plan_duplicate_cleanup"] = cmd_plan_duplicate_cleanup;
  t["execute_duplicate_cleanup"] = cmd_execute_duplicate_cleanup;
  t["list_cleanup_batches"] = cmd_list_cleanup_batches;
  t["restore_cleanup_batch"] = cmd_restore_cleanup_batch;
}

// ---------------------------------------------------------------- diagnostics and reports

std::string cmd_boot_report(AppState&, const Args&) { return dump_compact(boot_report()); }

std::string cmd_ui_trace(AppState&, const Args& a) {
  const auto msg = a.text("msg");
  ui_trace(msg);
  return kNull;
}

std::string cmd_ui_selftest_report(AppState&, const Args& a) {
  const auto result = a.any_json("result");
  ui_selftest_report(result);
  return kNull;
}

void add_diagnostics_commands(Table& t) {
  t["boot_report"] = cmd_boot_report;
  t["ui_trace"] = cmd_ui_trace;
  t["ui_selftest_report"] = cmd_ui_selftest_report;
}

// ---------------------------------------------------------------- updater

void add_updater_commands(Table&) {
}

// ---------------------------------------------------------------- the table

const Table& table() {
  static const Table t = [] {
    Table t;
    add_core_commands(t);
    add_scan_commands(t);
    add_preview_commands(t);
    add_query_commands(t);
    add_tag_commands(t);
    add_fsops_commands(t);
    add_folder_commands(t);
    add_cleanup_commands(t);
    add_diagnostics_commands(t);
    add_updater_commands(t);
    return t;
  }();
  return t;
}

}  // namespace

bool has_command(std::string_view name) { return table().count(std::string(name)) > 0; }

bool command_uses_catalogue(std::string_view name) {
  // The commands that never take the catalogue lock; every other command of the table does.
  static constexpr std::string_view kLockFree[] = {
      "app_info",        "cli_args",          "portable_info", "log_client_error",  "list_cleanup_batches",
      "boot_report",     "ui_selftest_report", "ui_trace",     "update_check",      "update_last_check",
      "update_download", "update_cancel",     "update_downloaded", "update_install"};
  return has_command(name) && std::find(std::begin(kLockFree), std::end(kLockFree), name) == std::end(kLockFree);
}

std::vector<std::string> command_names() {
  std::vector<std::string> names;
  for (const auto& [name, w] : table()) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

InvokeResult invoke_parsed(AppState& state, std::string_view name, const json* payload, std::string_view raw) {
  auto it = table().find(std::string(name));
  if (it == table().end()) return {false, "Command " + std::string(name) + " not found"};
  Args args(name, payload, raw);
  try {
    return {true, it->second(state, args)};
  } catch (const std::exception& e) {
    return {false, e.what()};
  } catch (...) {
    return {false, "unknown error"};
  }
}

InvokeResult invoke(AppState& state, std::string_view name, std::string_view args_json) {
  json payload = json::parse(args_json.begin(), args_json.end(), nullptr, false);
  if (payload.is_discarded()) return invoke_parsed(state, name, nullptr);
  return invoke_parsed(state, name, &payload, args_json);
}

}  // namespace corvel

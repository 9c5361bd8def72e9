/*
 * Maps command names to the functions that carry them out, and runs them for the shell. The add_
 * functions fill one table, built on first use, whose rows hold a wrapper, its lane and optional
 * extras. invoke, invoke_listed and invoke_parsed all end in run_command, which finds the row,
 * hands the arguments to the wrapper and turns exceptions into a failed result. Wrappers that need
 * the catalogue reach it through AppState::locked and answer with JSON text. Library and asset
 * lists may be held in the state; a catalogue mark tells whether a held list is still current.
 */
#include "commands.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <utility>

#include "cleanup_plan.hpp"
#include "colors.hpp"
#include "diagnostics.hpp"
#include "duplicates.hpp"
#include "folders.hpp"
#include "fsops.hpp"
#include "library_paths.hpp"
#include "preview.hpp"
#include "query.hpp"
#include "registry.hpp"
#include "safe_trash.hpp"
#include "scan.hpp"
#include "tags.hpp"
#include "updater.hpp"
#include "util/logs.hpp"
#include "util/paths.hpp"
#include "util/process.hpp"

namespace corvel {

// Each wrapper decodes its arguments in the table's order, then locks when its row says so.

namespace {

// The JSON answer of commands that have nothing to return.
const std::string kNull = "null";

std::string cmd_app_info(AppState&, const Args&) {
  return dump_compact(app_info_json());
}

std::string cmd_cli_args(AppState&, const Args&) {
  return dump_compact(json(process_args()));
}

std::string cmd_portable_info(AppState&, const Args&) {
  return dump_compact(portable_info_json());
}

// The catalogue's mark as it stands now.
AppState::CatalogueMark catalogue_mark(Db& db) {
  // Two counters are needed: total_changes64 counts rows changed through this connection, while
  // data_version moves when another connection commits. Either alone would miss the other's
  // writes.
  return {sqlite3_total_changes64(db.handle()), db.query_int("PRAGMA data_version")};
}

// The page asks for the libraries at start and after every change, and each count walks its
// library's rows: the list is read again only once the catalogue has changed.
const std::string& library_list_text(AppState& st, Db& db) {
  // A reference into the shared state, so the caller must hold the catalogue lock for as long as
  // it uses the returned text.
  AppState::LibraryList& held = st.library_list();
  const AppState::CatalogueMark mark = catalogue_mark(db);
  // The mark was read before the list. If another connection commits in between, the stored mark
  // is already old and the next call simply reads again.
  if (held.mark != mark) held = {mark, json_library_list(list_library_rows(db))};
  return held.text;
}

std::string cmd_list_libraries(AppState& st, const Args&) {
  // The lambda returns by value, so the text is copied while the lock is held. Returning the
  // reference instead would let another thread replace the string during use.
  return st.locked([&](Db& db) { return library_list_text(st, db); });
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
  // Both texts are decoded before anything is appended, so a bad stack argument leaves no
  // half-written entry.
  const auto message = a.text("message");
  const auto stack = a.text("stack");
  append_client_error(message, stack);
  return kNull;
}

// One row of the command table. Its lane says where the shell runs it and whether the body may
// take the catalogue lock (command_lane.hpp).
struct Command {
  // Rows are brace-initialised by position, so new fields belong at the end with a default;
  // otherwise the existing rows would change meaning or stop compiling.
  Wrapper wrapper;
  Lane lane;
  bool changes_libraries = false;  // the shell reads the library folders again after it
  ListWrapper list = nullptr;      // the same answer as a held list, for callers that take one
};

using Table = std::unordered_map<std::string, Command>;

// Rows are assigned by name, so a name used twice, here or in another add_ function, silently
// keeps the row added last.
void add_core_commands(Table& t) {
  t["app_info"] = {cmd_app_info, Lane::quick};
  t["cli_args"] = {cmd_cli_args, Lane::quick};
  t["portable_info"] = {cmd_portable_info, Lane::quick};
  t["list_libraries"] = {cmd_list_libraries, Lane::catalogue};
  // The flag is set because a new library adds a folder that the shell has to know about.
  // Switching the active library changes no folder, so the next row leaves it off.
  t["add_library"] = {cmd_add_library, Lane::catalogue, true};
  t["set_active_library"] = {cmd_set_active_library, Lane::catalogue};
  t["log_client_error"] = {cmd_log_client_error, Lane::quick};
}

// ---------------------------------------------------------------- scanning and colours

std::string cmd_scan_library(AppState& st, const Args& a) {
  const auto library_id = a.integer("libraryId");
  // Taken before the lock is requested, so time measured from it includes any wait for the
  // catalogue.
  const auto started = std::chrono::steady_clock::now();
  return st.locked([&](Db& db) { return scan_summary_json(scan_library_logged(db, library_id, started)); });
}

std::string cmd_ensure_asset_colors(AppState& st, const Args& a) {
  const auto library_id = a.integer("libraryId");
  return st.locked([&](Db& db) { return std::to_string(ensure_asset_colors(db, library_id)); });
}

std::string cmd_ensure_video_durations(AppState& st, const Args& a) {
  const auto library_id = a.integer("libraryId");
  return st.locked([&](Db& db) {
    // Measured right before the list read ahead: unless something changed since, measuring again
    // would only walk the whole library to find what failed then, while the page waits for its list.
    const AppState::ListAhead& ahead = st.list_ahead();
    // Works only while the list is still held: take_list_ahead empties it on the first
    // query_assets, and after that this command measures again. The mark comparison comes last
    // because it asks the database, while the other tests only read memory.
    if (ahead.list && ahead.library_id == library_id && ahead.videos_measured && catalogue_mark(db) == ahead.mark) {
      // Spelled as std::string because both returns of the lambda must have the same type. Zero is
      // the honest count, as nothing was filled by this call.
      return std::string("0");
    }
    return std::to_string(ensure_video_durations(db, library_id));
  });
}

void add_scan_commands(Table& t) {
  t["scan_library"] = {cmd_scan_library, Lane::catalogue};
  t["ensure_asset_colors"] = {cmd_ensure_asset_colors, Lane::catalogue};
  t["ensure_video_durations"] = {cmd_ensure_video_durations, Lane::catalogue};
}

// ---------------------------------------------------------------- thumbnails, information, documents

// The three image-path commands answer null on every failure, a poisoned lock included.
template <typename F>
std::string image_path_answer(F&& find) {
  try {
    const std::optional<std::string> path = find();
    // "No such picture" and "failed to make it" give the same null, so the page cannot tell them
    // apart from this answer.
    return path ? dump_compact(json(*path)) : kNull;
  } catch (...) {
    return kNull;
  }
}

std::string locked_image_path(AppState& st, const std::string& id,
                              std::optional<std::string> (*body)(Db&, const std::string&)) {
  // The body runs entirely under the lock, unlike made_image_path. That is why the cover command
  // sits in the catalogue lane and the two decoding ones in the pictures lane.
  return image_path_answer([&] { return st.locked([&](Db& db) { return body(db, id); }); });
}

// Library and system failures become the command's error text instead of poisoning the lock.
template <typename F>
auto as_error_text(F&& body) {
  try {
    return body();
  } catch (const Error&) {
    // Must stay ahead of the general handler, so that an Error leaves here as it was thrown
    // instead of being rebuilt from its text.
    throw;
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
}

// Looks the asset up under the lock, then decodes without it.
std::string made_image_path(AppState& st, const std::string& id,
                            std::optional<ThumbnailJob> (*job_for)(Db&, const std::string&)) {
  return image_path_answer([&] {
    // The job is returned by value and holds what the decoder needs, so the database is not
    // touched after the lock is released. An asset without a job gives null.
    const auto job = st.locked([&](Db& db) { return job_for(db, id); });
    return job ? finish_thumbnail(*job) : std::nullopt;
  });
}

std::string cmd_ensure_thumbnail(AppState& st, const Args& a) {
  // The id is decoded here, before image_path_answer starts its try block. An exception from a bad
  // argument therefore reaches run_command as an error and does not turn into null.
  return made_image_path(st, a.text("assetId"), thumbnail_job);
}

std::string cmd_ensure_preview_image(AppState& st, const Args& a) {
  return made_image_path(st, a.text("assetId"), preview_job);
}

std::string cmd_ensure_cover(AppState& st, const Args& a) {
  return locked_image_path(st, a.text("assetId"), cover_path);
}

std::string cmd_asset_info(AppState& st, const Args& a) {
  const auto id = a.text("assetId");
  return st.locked([&](Db& db) {
    return as_error_text([&] {
      auto info = describe_asset(db, id);
      // Thrown inside as_error_text, which lets an Error through, so the page receives this text
      // unchanged.
      if (!info) throw Error("素材不存在");
      return dump_compact(*info);
    });
  });
}

std::string cmd_get_doc_text(AppState& st, const Args& a) {
  const auto id = a.text("assetId");
  // The default applies only when the argument is absent; a limit of 0 that is given is passed on
  // as 0.
  const auto max_chars = a.opt_unsigned("maxChars").value_or(kDefaultMaxChars);
  return st.locked(
      [&](Db& db) { return as_error_text([&] { return doc_text_json(doc_text_for(db, id, max_chars)); }); });
}

void add_preview_commands(Table& t) {
  t["ensure_thumbnail"] = {cmd_ensure_thumbnail, Lane::pictures};
  // These two rows may run on several workers at once, so whatever they do outside the lock has to
  // allow for concurrent calls, even for the same asset.
  t["ensure_preview_image"] = {cmd_ensure_preview_image, Lane::pictures};
  t["ensure_cover"] = {cmd_ensure_cover, Lane::catalogue};
  t["asset_info"] = {cmd_asset_info, Lane::catalogue};
  t["get_doc_text"] = {cmd_get_doc_text, Lane::catalogue};
}

// ---------------------------------------------------------------- asset queries, rules, search

std::string cmd_get_asset(AppState& st, const Args& a) {
  const auto asset_id = a.text("assetId");
  return st.locked([&](Db& db) { return to_json_text(load_asset(db, asset_id)); });
}

// The list read ahead, if it is the one asked for and the catalogue is as it was read; it is
// let go either way, so a list nobody takes holds no memory past the first ask.
std::unique_ptr<ListAnswer> take_list_ahead(AppState& st, Db& db, int64_t library_id, const json* rules) {
  // Touches shared state and compares marks, so it must be called with the catalogue lock held, as
  // list_query_assets does.
  AppState::ListAhead ahead = std::move(st.list_ahead());
  // Moving takes the list away but leaves plain fields such as the library id and the mark behind;
  // the assignment clears those too.
  st.list_ahead() = {};
  // The list was read without rules, so it answers only a query whose rules are absent or JSON
  // null. A request with rules for the same library still discards it and reads afresh.
  if (!ahead.list || ahead.library_id != library_id || (rules != nullptr && !rules->is_null())) return nullptr;
  // A single changed row is enough to reject the list. With a mark of {12, 3} stored and {13, 3}
  // now, the query runs again.
  if (catalogue_mark(db) != ahead.mark) return nullptr;
  return std::move(ahead.list);
}

std::unique_ptr<ListAnswer> list_query_assets(AppState& st, const Args& a) {
  // Serves two callers: the table's list entry, which passes the answer on as it is, and
  // cmd_query_assets, which turns it into text.
  const auto library_id = a.integer("libraryId");
  // Borrowed, not copied: copying a deeply nested value would recurse without bound.
  const json* rules = a.optional("rules");
  return st.locked([&](Db& db) {
    // Both returns hand over ownership through a unique_ptr, so the answer can outlive the lock.
    if (auto ahead = take_list_ahead(st, db, library_id, rules)) return ahead;
    return query_assets_list(db, library_id, rules);
  });
}

std::string cmd_query_assets(AppState& st, const Args& a) {
  // The text is produced after list_query_assets has returned and the lock is free, so a long list
  // does not block other commands while it is written out.
  return list_query_assets(st, a)->text();
}

std::string cmd_search_assets(AppState& st, const Args& a) {
  const auto library_id = a.integer("libraryId");
  // A missing filter becomes an empty one, so an absent argument and an empty text or array mean
  // the same to the search.
  const auto query = a.opt_text("query").value_or("");
  const auto kinds = a.opt_texts("kinds").value_or(std::vector<std::string>{});
  const auto tag_ids = a.opt_texts("tagIds").value_or(std::vector<std::string>{});
  // Points into the parsed arguments, which stay alive until the command has returned.
  const json* sort = a.optional("sort");
  return st.locked([&](Db& db) {
    const SearchResult result = search_assets_in(db, library_id, query, kinds, tag_ids, sort);
    // Logged before the result is turned into JSON, so the line is written even if building the
    // answer should fail.
    append_search_perf_line(library_id, result);
    return search_result_json(result);
  });
}

void add_query_commands(Table& t) {
  t["get_asset"] = {cmd_get_asset, Lane::catalogue};
  // The one row with a list form. The `false` before it only fills changes_libraries so that the
  // fourth field can be given.
  t["query_assets"] = {cmd_query_assets, Lane::catalogue, false, list_query_assets};
  t["search_assets"] = {cmd_search_assets, Lane::catalogue};
}

// ---------------------------------------------------------------- tags, favourites, smart folders, canvas

std::string cmd_list_tags(AppState& st, const Args& a) {
  const auto library_id = a.integer("libraryId");
  return st.locked([&](Db& db) { return json_tag_list(tags_with_counts(db, library_id)); });
}

std::string cmd_create_tag(AppState& st, const Args& a) {
  const auto name = a.text("name");
  // Stays an optional, so create_tag can tell a colour that was not given from an empty one.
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
  // The whole id list is decoded and handed over in a single locked call, so no other command that
  // takes the lock can run between two assets.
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
  // The absent id and the absent enabled flag stay empty optionals, which lets upsert_smart_folder
  // tell "not given" from a given value such as false.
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
  // The raw text goes along with the parsed value because parsing an object keeps just one of two
  // equal keys, so a repeated field can only be found in the text. An error text is reported
  // against "updates"; all decoding is done before the lock is taken.
  if (auto error = decode_node_pos_updates(a.required("updates"), node_pos_duplicate_fields(a.raw_text()), updates)) {
    a.fail("updates", *error);
  }
  return st.locked([&](Db& db) {
    // The updates are saved in one call under one lock, so a dragged group of nodes cannot be
    // mixed with another command's canvas changes.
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
  t["list_tags"] = {cmd_list_tags, Lane::catalogue};
  t["create_tag"] = {cmd_create_tag, Lane::catalogue};
  t["rename_tag"] = {cmd_rename_tag, Lane::catalogue};
  t["delete_tag"] = {cmd_delete_tag, Lane::catalogue};
  t["set_asset_tags"] = {cmd_set_asset_tags, Lane::catalogue};
  t["set_favorite"] = {cmd_set_favorite, Lane::catalogue};
  t["list_smart_folders"] = {cmd_list_smart_folders, Lane::catalogue};
  t["save_smart_folder"] = {cmd_save_smart_folder, Lane::catalogue};
  t["set_smart_folder_enabled"] = {cmd_set_smart_folder_enabled, Lane::catalogue};
  t["delete_smart_folder"] = {cmd_delete_smart_folder, Lane::catalogue};
  t["get_canvas_state"] = {cmd_get_canvas_state, Lane::catalogue};
  t["save_canvas_positions"] = {cmd_save_canvas_positions, Lane::catalogue};
  t["set_canvas_collapsed"] = {cmd_set_canvas_collapsed, Lane::catalogue};
  t["clear_canvas_positions"] = {cmd_clear_canvas_positions, Lane::catalogue};
}

// ---------------------------------------------------------------- file operations

std::string cmd_import_paths(AppState& st, const Args& a) {
  const auto library_id = a.integer("libraryId");
  const auto sources = a.texts("srcPaths");
  const auto target = a.text("targetRel");
  // No default is chosen for mode or conflict here; import_paths_into receives them as empty
  // optionals and decides.
  const auto mode = a.opt_text("mode");
  const auto conflict = a.opt_text("conflict");
  return st.locked(
      [&](Db& db) { return dump_compact(import_paths_into(db, library_id, sources, target, mode, conflict)); });
}

// The ids come with the library they are meant for, and both are passed on, so move_assets_to has
// what it needs to relate them.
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
  t["import_paths"] = {cmd_import_paths, Lane::catalogue};
  t["move_assets"] = {cmd_move_assets, Lane::catalogue};
  t["rename_asset"] = {cmd_rename_asset, Lane::catalogue};
  t["create_file"] = {cmd_create_file, Lane::catalogue};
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
    // The answer is built from the path that create_folder_in returns, not from the requested
    // name, so the page shows what the call reports.
    const std::string rel = create_folder_in(db, library_id, parent, name);
    // Key and value pairs in the braces become a JSON object. Keep each key a plain string: a
    // first element of another type would turn the whole value into an array.
    return dump_compact(json{{"name", rel_path_name(rel)}, {"ok", true}, {"rel_path", rel}});
  });
}

std::string cmd_rename_folder(AppState& st, const Args& a) {
  const auto library_id = a.integer("libraryId");
  const auto rel_path = a.text("relPath");
  const auto new_name = a.text("newName");
  return st.locked([&](Db& db) {
    const std::string rel = rename_folder_in(db, library_id, rel_path, new_name);
    // "from" repeats the path exactly as the page sent it, so the page can match the answer to the
    // folder it still shows under the old path.
    return dump_compact(json{{"from", rel_path}, {"ok", true}, {"rel_path", rel}});
  });
}

std::string cmd_move_folder(AppState& st, const Args& a) {
  const auto library_id = a.integer("libraryId");
  const auto rel_path = a.text("relPath");
  const auto new_parent = a.text("newParent");
  return st.locked([&](Db& db) {
    // A move changes the path but answers in the same shape as a rename, so the page can treat
    // both alike.
    const std::string rel = move_folder_to(db, library_id, rel_path, new_parent);
    return dump_compact(json{{"from", rel_path}, {"ok", true}, {"rel_path", rel}});
  });
}

std::string cmd_trash_assets(AppState& st, const Args& a) {
  // Takes no library id, unlike the folder commands below: the asset ids alone are handed to
  // move_assets_to_trash.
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
    // Opening and revealing share launch_asset and differ only in the last argument, false to open
    // and true to reveal.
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
  t["list_folders"] = {cmd_list_folders, Lane::catalogue};
  t["create_folder"] = {cmd_create_folder, Lane::catalogue};
  t["rename_folder"] = {cmd_rename_folder, Lane::catalogue};
  t["move_folder"] = {cmd_move_folder, Lane::catalogue};
  t["trash_assets"] = {cmd_trash_assets, Lane::catalogue};
  t["delete_folder"] = {cmd_delete_folder, Lane::catalogue};
  t["restore_folder"] = {cmd_restore_folder, Lane::catalogue};
  t["get_asset_file"] = {cmd_get_asset_file, Lane::catalogue};
  t["open_asset"] = {cmd_open_asset, Lane::catalogue};
  t["reveal_asset"] = {cmd_reveal_asset, Lane::catalogue};
}

// ---------------------------------------------------------------- duplicates and cleanup

std::string cmd_find_duplicates(AppState& st, const Args& a) {
  const auto library_id = a.integer("libraryId");
  // The search and the conversion to JSON both run under the lock, so other catalogue work waits
  // until the report is written out.
  return st.locked([&](Db& db) { return duplicate_report_json(find_duplicate_groups(db, library_id)); });
}

std::string cmd_plan_duplicate_cleanup(AppState& st, const Args& a) {
  const auto library_id = a.integer("libraryId");
  const auto policy = a.text("policy");
  // Left as an optional: build_cleanup_plan works on every group when no list is given.
  const auto group_hashes = a.opt_texts("groupHashes");
  return st.locked([&](Db& db) { return dump_compact(build_cleanup_plan(db, library_id, policy, group_hashes)); });
}

std::string cmd_execute_duplicate_cleanup(AppState& st, const Args& a) {
  const auto library_id = a.integer("libraryId");
  const auto policy = a.text("policy");
  // The page sends back the ids to remove instead of the whole plan, and the policy travels with
  // them so that execute_cleanup can relate the two.
  const auto remove_ids = a.texts("removeIds");
  return st.locked([&](Db& db) { return dump_compact(execute_cleanup(db, library_id, policy, remove_ids)); });
}

std::string cmd_list_cleanup_batches(AppState&, const Args&) {
  // Takes neither the lock nor the state, which is what allows the quick lane. If
  // collect_cleanup_batches ever needs the catalogue, the row's lane has to change with it.
  return dump_compact(collect_cleanup_batches());
}

std::string cmd_restore_cleanup_batch(AppState& st, const Args& a) {
  const auto batch_id = a.text("batchId");
  // Restoring is given the database, so it takes the lock although listing the same batches does
  // not.
  return st.locked([&](Db& db) { return dump_compact(restore_batch(db, batch_id)); });
}

void add_cleanup_commands(Table& t) {
  t["find_duplicates"] = {cmd_find_duplicates, Lane::catalogue};
  t["plan_duplicate_cleanup"] = {cmd_plan_duplicate_cleanup, Lane::catalogue};
  t["execute_duplicate_cleanup"] = {cmd_execute_duplicate_cleanup, Lane::catalogue};
  t["list_cleanup_batches"] = {cmd_list_cleanup_batches, Lane::quick};
  t["restore_cleanup_batch"] = {cmd_restore_cleanup_batch, Lane::catalogue};
}

// ---------------------------------------------------------------- diagnostics and reports

std::string cmd_boot_report(AppState&, const Args&) {
  return dump_compact(boot_report());
}

std::string cmd_ui_trace(AppState&, const Args& a) {
  const auto msg = a.text("msg");
  // Runs on the quick lane in the order the calls arrive, so trace lines keep their sequence.
  ui_trace(msg);
  return kNull;
}

std::string cmd_ui_selftest_report(AppState&, const Args& a) {
  const auto result = a.any_json("result");
  ui_selftest_report(result);
  return kNull;
}

std::string cmd_perf_report(AppState& st, const Args&) {
  return st.locked([](Db& db) { return dump_compact(build_perf_report(db)); });
}

std::string cmd_export_diagnostics(AppState& st, const Args& a) {
  const auto target = a.text("targetDir");
  // The lock is held for the whole export, so other catalogue commands wait until the package is
  // finished.
  return st.locked([&](Db& db) { return dump_compact(export_diagnostics_package(target, db)); });
}

void add_diagnostics_commands(Table& t) {
  t["boot_report"] = {cmd_boot_report, Lane::quick};
  t["perf_report"] = {cmd_perf_report, Lane::catalogue};
  t["export_diagnostics"] = {cmd_export_diagnostics, Lane::catalogue};
  t["ui_trace"] = {cmd_ui_trace, Lane::quick};
  t["ui_selftest_report"] = {cmd_ui_selftest_report, Lane::quick};
}

// ---------------------------------------------------------------- updater

std::string cmd_update_check(AppState&, const Args& a) {
  // Without an argument the check is forced; a caller content with an earlier answer must pass
  // false.
  return dump_compact(check_for_update(a.opt_boolean("force").value_or(true)));
}

std::string cmd_update_last_check(AppState&, const Args&) {
  CheckResult result = last_check_or_cached();
  // Asked once when the page starts: it tells the user why the update they asked for failed.
  if (auto failure = take_install_failure()) result["install_error"] = *failure;
  return dump_compact(result);
}

std::string cmd_update_download(AppState&, const Args&) {
  // This row shares the single quick worker with update_cancel, so the call must return without
  // waiting for the transfer; otherwise a cancel would queue behind the download it is meant to
  // stop.
  start_update_download();
  return R"({"started":true})";
}

std::string cmd_update_cancel(AppState&, const Args&) {
  // Only raises the flag and answers at once. The answer confirms the request, not that the
  // download has already ended.
  DOWNLOAD_CANCEL = true;
  return R"({"cancelled":true})";
}

std::string cmd_update_downloaded(AppState&, const Args&) {
  const auto pending = pending_update();
  // Null tells the page that no downloaded update is waiting.
  return pending ? dump_compact(pending_update_object(*pending)) : kNull;
}

std::string cmd_update_install(AppState&, const Args&) {
  return dump_compact(install_downloaded_update());
}

void add_updater_commands(Table& t) {
  // Only this row and the install may block on slow work, which is why they have a worker of their
  // own while the rest of the updater answers from the quick lane.
  t["update_check"] = {cmd_update_check, Lane::network};
  t["update_last_check"] = {cmd_update_last_check, Lane::quick};
  t["update_download"] = {cmd_update_download, Lane::quick};
  t["update_cancel"] = {cmd_update_cancel, Lane::quick};
  t["update_downloaded"] = {cmd_update_downloaded, Lane::quick};
  t["update_install"] = {cmd_update_install, Lane::network};
}

// ---------------------------------------------------------------- the table

const Table& table() {
  // Built once, on the first call; the language makes that safe even when several threads arrive
  // together. It is const afterwards, so the lanes can read it without a lock.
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

bool has_command(std::string_view name) {
  // The name is copied into a std::string because the map's lookup takes its key type.
  return table().count(std::string(name)) > 0;
}

Lane command_lane(std::string_view name) {
  auto it = table().find(std::string(name));
  // An unknown name goes to the quick lane, so its "not found" answer does not wait behind a scan.
  return it == table().end() ? Lane::quick : it->second.lane;
}

bool command_changes_libraries(std::string_view name) {
  auto it = table().find(std::string(name));
  // An unknown name answers false; the end test must come first, since the iterator cannot be read
  // otherwise.
  return it != table().end() && it->second.changes_libraries;
}

std::vector<std::string> command_names() {
  std::vector<std::string> names;
  for (const auto& [name, row] : table()) names.push_back(name);
  // The map has no defined order, so sorting gives callers the same list each time.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

InvokeResult run_command(AppState& state, std::string_view name, const json* payload, std::string_view raw,
                         bool listed) {
  auto it = table().find(std::string(name));
  // An unknown name is an ordinary failed result and not an exception, and the arguments are not
  // looked at.
  if (it == table().end()) return {false, "Command " + std::string(name) + " not found"};
  Args args(name, payload, raw);
  try {
    // A caller that accepts lists still gets text from commands without a list form, so it has to
    // handle both kinds of result.
    if (listed && it->second.list != nullptr) return InvokeResult(it->second.list(state, args));
    return {true, it->second.wrapper(state, args)};
  } catch (const std::exception& e) {
    // The exception text becomes the error the page receives, so what a wrapper throws should be
    // fit to show. Neither handler lets an exception out to the shell's worker.
    return {false, e.what()};
  } catch (...) {
    return {false, "unknown error"};
  }
}

InvokeResult run_text(AppState& state, std::string_view name, std::string_view args_json, bool listed) {
  // Parsing without exceptions yields a discarded value for bad input. The command then runs
  // without a payload, so empty text is fine for commands that take no arguments, while others
  // meet the problem when they ask for one.
  json payload = json::parse(args_json.begin(), args_json.end(), nullptr, false);
  if (payload.is_discarded()) return run_command(state, name, nullptr, {}, listed);
  // The payload lives in this frame and wrappers may borrow from it. A list answer outlives the
  // call, so it must not keep a pointer into it.
  return run_command(state, name, &payload, args_json, listed);
}

}  // namespace

// For callers that have already parsed the arguments. `raw` must be the text `payload` came from,
// because cmd_save_canvas_positions looks for repeated fields there.
InvokeResult invoke_parsed(AppState& state, std::string_view name, const json* payload, std::string_view raw) {
  return run_command(state, name, payload, raw, false);
}

InvokeResult invoke(AppState& state, std::string_view name, std::string_view args_json) {
  return run_text(state, name, args_json, false);
}

InvokeResult invoke_listed(AppState& state, std::string_view name, std::string_view args_json) {
  return run_text(state, name, args_json, true);
}

void prefetch_asset_list(AppState& state) {
  try {
    // In turns, each letting go of the catalogue's mapped pages: over a million files, the pages
    // of one walk held through the next stood beside the list read, a quarter of a gigabyte.
    state.locked([&](Db& db) {
      // Called for its effect: the text is now held in the state, and list_libraries answers from
      // it as long as the mark stays the same.
      library_list_text(state, db);
      return 0;
    });
    // Stands for "not measured"; a change count is never negative, so this value cannot equal a
    // real mark.
    AppState::CatalogueMark measured{-1, -1};
    const auto library_id = state.locked([&](Db& db) {
      const auto id = active_library_id(db);
      if (id) {
        ensure_video_durations(db, *id);
        // Taken after the durations are written. An earlier mark would be outdated by those very
        // updates, and the comparison in the next turn would fail.
        measured = catalogue_mark(db);
      }
      return id;
    });
    // Without an active library there is no list to read ahead, though the library list from the
    // first turn is kept.
    if (!library_id) return;
    state.locked([&](Db& db) {
      auto list = query_assets_list(db, *library_id, nullptr);
      const AppState::CatalogueMark mark = catalogue_mark(db);
      // The marks differ when something changed between the second and third turn, for example a
      // tag set by another command. The list read afterwards is still usable, but videos_measured
      // is then false, so ensure_video_durations does its normal work.
      state.list_ahead() = {*library_id, mark, std::move(list), measured == mark};
      return 0;
    });
  } catch (const std::exception&) {
    // Nothing is held; the page's ask reads the list and meets the error itself.
  }
}

// ================================================================ opening the state

namespace {

// Why the catalogue cannot be opened for writing, when the data folder or its file is the cause.
std::optional<std::string> unwritable_catalogue_reason() {
  // The tests go from the outside in: create the folder, write in the folder, write to the file.
  // The first one that fails names the cause, and none failing means the trouble lies elsewhere.
  const fs::path dir = data_dir();
  const std::string prefix = "无法打开素材数据库：";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return prefix + "无法创建数据文件夹 " + display_text(dir) + "（" + platform::os_error_text(ec.value()) + "）";
  // Both probes answer 0 for success and otherwise a system error code, which becomes the text in
  // brackets.
  if (const int rc = platform::probe_writable_folder(dir); rc != 0) {
    return prefix + "数据文件夹 " + display_text(dir) + " 不可写（" + platform::os_error_text(rc) + "）";
  }
  const fs::path file = catalog_db_path();
  if (const int rc = platform::probe_writable_file(file); rc != 0) {
    return prefix + "数据库文件 " + display_text(file) + " 不可写（" + platform::os_error_text(rc) + "）";
  }
  return std::nullopt;
}

}  // namespace

std::unique_ptr<AppState> open_app_state() {
  try {
    return std::make_unique<AppState>(open_db());
  } catch (const std::exception&) {
    // Diagnosed only after a failed open, so a normal start does no probing. With a reason found,
    // the caller gets a state built from that text instead of an exception.
    if (auto reason = unwritable_catalogue_reason()) return std::make_unique<AppState>(*reason);
    // Rethrows the original exception, so a failure that is not about write access keeps its own
    // type and message.
    throw;
  }
}

}  // namespace corvel

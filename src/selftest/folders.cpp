/*
 * Checks that folders on disk and the catalogue stay in step, in both directions. It first
 * creates, renames and moves folders through the catalogue functions and looks at the disk, then
 * renames and creates folders directly on disk and looks at the catalogue. One tagged file is
 * followed through all of this, from 项目A/子层 to 项目A/子层改名, then below 项目B and finally below
 * 项目B-本地改名. Each stage starts from the path the previous one produced, so the order is fixed.
 */
#include "selftest/run.hpp"

namespace corvel::selftest {

// ---------------------------------------------------------------- folders against the catalogue

json folder_paths(Db& db, int64_t library_id) {
  json out = json::array();
  for (const auto& f : list_folder_tree(db, library_id)) out.push_back(f.rel_path);
  return out;
}

// Joins through the asset's current path, so the count is 1 only if the row has taken the new path
// and the tag link still points at that row.
constexpr const char* kSyncTagCount =
    "SELECT COUNT(*) FROM asset_tag at JOIN asset a ON a.id = at.asset_id WHERE a.library_id = ?1 AND a.rel_path = ?2 "
    "AND at.tag_id = 't_folder_sync'";

// Results are gathered first and judged in one expression at the end, which lets the report show
// every observed value beside the verdict.
void folders_sync_check(Run& run) {
  Db& db = run.db;
  const fs::path dir = data_dir() / "selftest-folders";
  remove_tree(dir);
  make_dirs(dir / "项目A" / "子层");
  make_dirs(dir / "项目B");
  write_bytes(dir / "项目A" / "子层" / "素材1.bin", repeated("Corvel folder sync payload A\n", 24));
  write_bytes(dir / "项目B" / "素材2.bin", "payload B unique content");
  const LibraryRecord registered = add_library_folder(db, dir.string());
  const int64_t lib = registered.id;
  const fs::path root = text_path(registered.path);
  // A failed scan is tolerated here; the lookup of the asset id further down is where a missing
  // row shows up.
  try {
    scan_library_folder(db, lib, no_progress);
  } catch (const std::exception&) {
  }
  const json initial = folder_paths(db, lib);
  // Takes the path where the file is expected now, so one helper serves the rename, the move and
  // the change made on disk.
  const auto tag_kept = [&](const char* rel) { return try_count(db, kSyncTagCount, lib, rel) == 1; };

  const std::string created = create_folder_in(db, lib, "", "新建空文件夹");
  const bool created_on_disk = is_dir(root / text_path(created));
  const bool listed = holds(folder_paths(db, lib), "新建空文件夹");
  const std::string duplicate_error = error_of([&] { create_folder_in(db, lib, "", "新建空文件夹"); });
  // Five names that must be refused: empty, with a slash, with a leading dot, with a colon, and
  // only blanks. Only non-empty messages are collected, so a size of 5 means that none was
  // accepted.
  json invalid_errors = json::array();
  for (const char* name : {"", "a/b", ".隐藏", "带:冒号", "   "}) {
    const std::string e = error_of([&] { create_folder_in(db, lib, "", name); });
    if (!e.empty()) invalid_errors.push_back(e);
  }
  const std::string sub = create_folder_in(db, lib, "项目A", "子层旁新建");
  const bool sub_on_disk = is_dir(root / text_path(sub));

  // The id is read before the rename, while the file can still be found under its original path.
  const std::string asset_id = [&] {
    Stmt s = db.prepare("SELECT id FROM asset WHERE library_id = ?1 AND rel_path = ?2");
    s.bind(1, lib).bind(2, "项目A/子层/素材1.bin");
    require_row(s);
    return s.get_text(0);
  }();
  db.prepare(
        "INSERT OR IGNORE INTO tag(id, name, color, created_at) VALUES('t_folder_sync', '文件夹同步标签', '#c8f542', "
        "?1)")
      .bind(1, now_ms())
      .run();
  db.prepare("INSERT OR IGNORE INTO asset_tag(asset_id, tag_id, added_at) VALUES(?1, 't_folder_sync', ?2)")
      .bind(1, asset_id)
      .bind(2, now_ms())
      .run();
  // Updating on conflict puts 12.5 and 34.5 in place even when the row already exists, so the
  // later comparison cannot meet an old position.
  db.prepare(
        "INSERT INTO canvas_state(library_id, node_key, x, y, collapsed, updated_at) VALUES(?1, 'dir:项目A/子层', "
        "12.5, "
        "34.5, 0, ?2)\n"
        "         ON CONFLICT(library_id, node_key) DO UPDATE SET x = excluded.x, y = excluded.y")
      .bind(1, lib)
      .bind(2, now_ms())
      .run();

  const std::string renamed = rename_folder_in(db, lib, "项目A/子层", "子层改名");
  // Both halves matter: the new folder must exist and the old one must be gone, otherwise a copy
  // would pass as a rename.
  const bool rename_disk_ok = is_dir(root / text_path(renamed)) && !entry_at(root / "项目A" / "子层");
  // Stays null when no asset lies below the new folder name or the query throws; the verdict
  // requires a row.
  json asset_row = nullptr;
  try {
    Stmt s = db.prepare("SELECT id, rel_path FROM asset WHERE library_id = ?1 AND rel_path LIKE '项目A/子层改名/%'");
    s.bind(1, lib);
    if (s.step()) asset_row = json::array({s.get_text(0), s.get_text(1)});
  } catch (const std::exception&) {
  }
  const bool rename_tag_kept = tag_kept("项目A/子层改名/素材1.bin");
  const json canvas_migrated =
      try_pair_xy(db, "SELECT x, y FROM canvas_state WHERE library_id = ?1 AND node_key = 'dir:项目A/子层改名'", lib);

  // The second path is the new parent, not the new name: 项目A/子层改名 moved to 项目B becomes 项目B/子层改名.
  const std::string moved = move_folder_to(db, lib, "项目A/子层改名", "项目B");
  const bool move_disk_ok = is_dir(root / text_path(moved)) && !entry_at(root / "项目A" / "子层改名");
  const json asset_rel =
      try_text(db, "SELECT rel_path FROM asset WHERE library_id = ?1 AND rel_path LIKE '项目B/子层改名/%'", lib);
  const bool move_tag_kept = tag_kept("项目B/子层改名/素材1.bin");
  // The target lies inside the folder being moved, which would make the folder its own ancestor.
  const std::string cycle_error = error_of([&] { move_folder_to(db, lib, "项目B", "项目B/子层改名"); });
  // Sets up the clash with one 重名 at the top and another already inside the target folder.
  make_dirs(root / "项目B" / "子层改名" / "重名");
  make_dirs(root / "重名");
  const std::string clash_error = error_of([&] { move_folder_to(db, lib, "重名", "项目B/子层改名"); });

  std::error_code ec;
  // Renames behind the catalogue's back, as a file manager would. Until the rescan the asset rows
  // still name 项目B.
  fs::rename(root / "项目B", root / "项目B-本地改名", ec);
  if (ec) throw Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  const ScanSummary rescan = scan_library_folder(db, lib, no_progress);
  const json local_renamed =
      try_text(db, "SELECT rel_path FROM asset WHERE library_id = ?1 AND rel_path LIKE '项目B-本地改名/%'", lib);
  const bool local_tag_kept = tag_kept("项目B-本地改名/子层改名/素材1.bin");
  make_dirs(root / "本地新建文件夹");
  // The new folder was made after the rescan and no scan runs in between, so the listing has to
  // pick it up without one.
  const json folders_now = folder_paths(db, lib);
  const bool new_folder_visible = holds(folders_now, "本地新建文件夹");

  // At least two moves are expected from the rescan, because both sample files lie below 项目B by
  // then: 素材2.bin from the start and 素材1.bin since the folder move.
  const bool ok = created_on_disk && listed && sub_on_disk && contains(duplicate_error, "已存在同名") &&
                  invalid_errors.size() == 5 && rename_disk_ok && rename_tag_kept && !asset_row.is_null() &&
                  pair_is(canvas_migrated, 12.5, 34.5) && move_disk_ok && asset_rel == "项目B/子层改名/素材1.bin" &&
                  move_tag_kept && contains(cycle_error, "不能把文件夹移动到它自己") &&
                  contains(clash_error, "已存在同名文件夹") && rescan.moved >= 2 &&
                  local_renamed == "项目B-本地改名/子层改名/素材1.bin" && local_tag_kept && new_folder_visible;
  run.report["folders_sync"] = {{"create",
                                 {{"duplicate_error", duplicate_error},
                                  {"invalid_errors", invalid_errors},
                                  {"listed", listed},
                                  {"on_disk", created_on_disk},
                                  {"rel", created},
                                  {"sub_on_disk", sub_on_disk},
                                  {"sub_rel", sub}}},
                                {"initial_folders", initial},
                                {"library", registered.path},
                                {"move",
                                 {{"asset_rel", asset_rel},
                                  {"clash_error", clash_error},
                                  {"cycle_error", cycle_error},
                                  {"disk_ok", move_disk_ok},
                                  {"new_rel", moved},
                                  {"tag_kept", move_tag_kept}}},
                                {"ok", ok},
                                {"rename",
                                 {{"asset_row", asset_row},
                                  {"canvas_state_migrated", canvas_migrated},
                                  {"disk_ok", rename_disk_ok},
                                  {"new_rel", renamed},
                                  {"tag_kept", rename_tag_kept}}},
                                {"reverse",
                                 {{"folders_now", folders_now},
                                  {"local_new_folder_visible", new_folder_visible},
                                  {"local_renamed_asset", local_renamed},
                                  {"rescan", summary_json(rescan)},
                                  {"tag_kept", local_tag_kept}}}};
}

}  // namespace corvel::selftest

/*
 * Exercises importing, moving, renaming, creating, deleting and restoring files against a small
 * library built for the purpose, and checks each result both on disk and in the catalogue. It lays
 * out a library folder and an outside source folder, registers and scans the library, then runs
 * the operations one after another and folds their outcomes into one report section. The steps
 * form a chain: later ones rely on the files, names and asset ids that earlier ones left behind,
 * so they cannot be reordered freely. The library id goes into the shared Run, and the trash
 * override stays set on return; tear_down clears both the rows and the override.
 */
#include "selftest/run.hpp"

namespace corvel::selftest {

// ---------------------------------------------------------------- drag and drop, file operations

constexpr const char* kDragNote =
    "拖出到系统文件管理器是外壳拖出功能的原生拖放操作，由页面自身的测试验证；本节只检查落到文件系统里的结果。";
// Bound with a single asset id and compared with 1, so a check built on it fails both when the tag
// was lost and when it is still attached to another id.
constexpr const char* kDragTagCount = "SELECT COUNT(*) FROM asset_tag WHERE asset_id = ?1 AND tag_id = 'tag-drag'";

// Outcomes are collected in constants and judged together at the end, so a false result does not
// keep the later steps from running.
void dragdrop_check(Run& run) {
  Db& db = run.db;
  const fs::path base = data_dir() / "selftest-drag";
  const fs::path trash = data_dir() / "selftest-drag-trash";
  // Leftovers would change the conflict results: a 冲突-保留 2.txt from an earlier run, for instance,
  // would already occupy the name that the "both" step expects to be free.
  remove_tree(base);
  remove_tree(trash);
  // Has to be in place before the folder deletion further down, so that deleted items land in a
  // folder that tear_down removes.
  set_env("CORVEL_TRASH_DIR", trash);
  const fs::path lib_dir = base / "素材库";
  const fs::path outside = base / "外部源";
  make_dirs(lib_dir / "项目A");
  make_dirs(lib_dir / "收件箱");
  make_dirs(outside / "拖入文件夹" / "子层");
  // This folder holds no file that could bring it along, so finding it after the import shows that
  // empty folders are copied in their own right.
  make_dirs(outside / "拖入文件夹" / "空目录");
  // Builds 1024 bytes of binary content: the numbers 0 to 255 as four bytes each, lowest byte
  // first, so 1 becomes 01 00 00 00. The many zero bytes would expose a copy that treats the
  // content as text ending at the first zero.
  std::string numbers;
  for (uint32_t i = 0; i < 256; ++i) {
    for (int b = 0; b < 4; ++b) numbers.push_back(static_cast<char>((i >> (8 * b)) & 0xff));
  }
  // Three names exist both in 收件箱 and in the outside folder, with OLD- and NEW- contents. Reading
  // the file after an import therefore tells which side survived, which a mere existence check
  // could not.
  const std::pair<fs::path, std::string> files[] = {
      {lib_dir / "项目A/素材-一.txt", "AAA-001-corvel"}, {lib_dir / "项目A/素材-二.txt", "BBB-002-corvel"},
      {lib_dir / "收件箱/冲突-保留.txt", "OLD-keep"},    {lib_dir / "收件箱/冲突-替换.txt", "OLD-replace"},
      {lib_dir / "收件箱/冲突-取消.txt", "OLD-cancel"},  {outside / "拖入文件.bin", numbers},
      {outside / "拖入文件夹/顶层.txt", "tree-top"},     {outside / "拖入文件夹/子层/深层.txt", "tree-deep"},
      {outside / "外部可移动.dat", "move-me-please"},    {outside / "冲突-保留.txt", "NEW-keep"},
      {outside / "冲突-替换.txt", "NEW-replace"},        {outside / "冲突-取消.txt", "NEW-cancel"}};
  for (const auto& [path, content] : files) write_bytes(path, content);
  // The files must already be on disk here, because the asset ids looked up below come from what
  // this scan records.
  const SampleLibrary sample = register_and_scan(db, lib_dir);
  const int64_t lib = sample.id;
  // Without this id tear_down skips its row deletions and the sample library would stay in the
  // catalogue.
  run.drag_library = lib;
  const fs::path& root = sample.root;
  const std::string id1 = asset_id_for(lib, "项目A/素材-一.txt");
  const std::string id2 = asset_id_for(lib, "项目A/素材-二.txt");
  // tear_down deletes the asset_tag rows but not this tag, so a later run on the same catalogue
  // can meet it again; OR IGNORE lets that pass.
  db.prepare("INSERT OR IGNORE INTO tag(id, name, color, created_at) VALUES('tag-drag', '拖拽测试', '#c8f542', 1)")
      .run();
  for (const auto& id : {id1, id2}) {
    db.prepare("INSERT OR IGNORE INTO asset_tag(asset_id, tag_id, added_at) VALUES(?1, 'tag-drag', 1)")
        .bind(1, id)
        .run();
  }
  // Gives the first asset a canvas position under the key made of "asset:" and its id. After the
  // move the same 7.5 and 8.5 must be found under the key for the id at the new path. Both values
  // are exact binary fractions, so storing them loses nothing.
  db.prepare(
        "INSERT OR REPLACE INTO canvas_state(library_id, node_key, x, y, collapsed, updated_at) VALUES(?1, ?2, 7.5, "
        "8.5, "
        "0, 1)")
      .bind(1, lib)
      .bind(2, "asset:" + id1)
      .run();
  // Compares optionals, so an empty result from read_text counts as a mismatch and not as an empty
  // file.
  const auto reads = [&](const fs::path& p, const char* text) {
    return read_text(p) == std::optional<std::string>(text);
  };

  // Copy import of a file and a tree with an empty folder.
  const json copied = import_paths_into(
      db, lib, {(outside / "拖入文件.bin").string(), (outside / "拖入文件夹").string()}, "收件箱", "copy", "both");
  const json copied_items = member(copied, "items");
  const bool copy_bytes_equal = digest_of(root / "收件箱/拖入文件.bin") == digest_of(outside / "拖入文件.bin");
  const bool copy_source_kept = entry_at(outside / "拖入文件.bin");
  // Checks a file at the top, one a level deeper and the empty folder, so an import that flattens
  // the tree or drops a level fails.
  const bool tree_ok =
      entry_at(root / "收件箱/拖入文件夹/顶层.txt") && entry_at(root / "收件箱/拖入文件夹/子层/深层.txt") &&
      is_dir(root / "收件箱/拖入文件夹/空目录") &&
      digest_of(root / "收件箱/拖入文件夹/子层/深层.txt") == digest_of(outside / "拖入文件夹/子层/深层.txt");
  // Only reported, not part of ok; it stays 0 when the query throws.
  int64_t db_rows = 0;
  try {
    db_rows = static_cast<int64_t>(query_assets_by_rules(db, lib, nullptr).size());
  } catch (const std::exception&) {
  }

  // Move import.
  import_paths_into(db, lib, {(outside / "外部可移动.dat").string()}, "项目A", "move", "both");
  const bool source_gone = !entry_at(outside / "外部可移动.dat");
  // The source no longer exists after a move, so the digest is compared with that of the literal
  // written at set-up. Testing source_gone first keeps a plain copy from passing as a move.
  const bool move_bytes_equal = source_gone && digest_of(root / "项目A/外部可移动.dat") == sha256_hex("move-me-please");

  // Conflict modes.
  import_paths_into(db, lib, {(outside / "冲突-保留.txt").string()}, "收件箱", "copy", "both");
  const bool both_old_kept = reads(root / "收件箱/冲突-保留.txt", "OLD-keep");
  // In "both" mode the existing file keeps its name and the incoming one gets a number before the
  // extension: 冲突-保留.txt arrives as 冲突-保留 2.txt.
  const bool both_new_as_2 = reads(root / "收件箱/冲突-保留 2.txt", "NEW-keep");
  import_paths_into(db, lib, {(outside / "冲突-替换.txt").string()}, "收件箱", "copy", "replace");
  const bool replace_new = reads(root / "收件箱/冲突-替换.txt", "NEW-replace");
  const json cancelled = import_paths_into(db, lib, {(outside / "冲突-取消.txt").string()}, "收件箱", "copy", "cancel");
  // Cancelling has to leave both sides alone, so the library file must still read OLD-cancel and
  // the outside file must still exist. The "cancelled" value of the result is only passed on to
  // the report.
  const bool cancel_old_kept = reads(root / "收件箱/冲突-取消.txt", "OLD-cancel");
  const bool cancel_source_kept = entry_at(outside / "冲突-取消.txt");

  // Moving assets, into their own folder, and onto a name that is taken.
  const json moved = move_assets_to(db, lib, {id1, id2}, "收件箱", "both");
  const json moved_list = member(moved, "moved");
  const bool old_path_gone = !entry_at(root / "项目A/素材-一.txt");
  const bool moved_digest_ok = digest_of(root / "收件箱/素材-一.txt") == sha256_hex("AAA-001-corvel");
  // Everything after the move goes through the id found at the new path, not through id1, so the
  // checks hold whether or not a move changes an asset's id.
  const std::string nid = asset_id_for(lib, "收件箱/素材-一.txt");
  const bool move_tag_kept = try_count(db, kDragTagCount, nid) == 1;
  const json canvas_kept =
      try_pair_xy(db, "SELECT x, y FROM canvas_state WHERE library_id = ?1 AND node_key = ?2", lib, "asset:" + nid);
  const bool second_moved = entry_at(root / "收件箱/素材-二.txt") && !entry_at(root / "项目A/素材-二.txt");
  const json new_rel = try_text(db, "SELECT rel_path FROM asset WHERE id = ?1", nid);
  const json same_dir = move_assets_to(db, lib, {nid}, "收件箱", "both");
  const json skipped = member(same_dir, "skipped");
  // The list is tested for being a non-empty array before its first element is read. The asset
  // already lies in 收件箱, so the expected outcome is a skip with a reason, not a second copy with a
  // number.
  const bool same_dir_skipped =
      skipped.is_array() && !skipped.empty() && contains(text_or_empty(skipped[0], "reason"), "已在该文件夹");
  // 素材-二.txt has just left 项目A, so its old name is free. A different file takes that name and is
  // scanned in, which makes moving the original back a real clash.
  write_bytes(root / "项目A/素材-二.txt", "occupant");
  scan_library_folder(db, lib, no_progress);
  bool clash_kept_both = false;
  const json clash_id =
      try_text(db, "SELECT id FROM asset WHERE library_id = ?1 AND rel_path = '收件箱/素材-二.txt'", lib);
  // A value that is not a string means no asset was found at that path; the clash step is then
  // skipped and its result stays false.
  if (clash_id.is_string()) {
    const json clash = move_assets_to(db, lib, {clash_id.get<std::string>()}, "项目A", "both");
    const json list = member(clash, "moved");
    clash_kept_both = list.is_array() && !list.empty() && text_or_empty(list[0], "action") == "kept_both" &&
                      entry_at(root / "项目A/素材-二 2.txt");
  }

  // Renaming.
  const std::string rename_id = new_rel.is_string() ? asset_id_for(lib, new_rel.get<std::string>()) : nid;
  // Starts from the path the catalogue itself holds for the moved asset, falling back to nid when
  // that could not be read.
  const json renamed = rename_asset_file(db, lib, rename_id, "素材-一-改名.txt");
  const bool rename_old_gone = !entry_at(root / "收件箱/素材-一.txt");
  const bool rename_on_disk = entry_at(root / "收件箱/素材-一-改名.txt");
  const std::string renamed_id = asset_id_for(lib, "收件箱/素材-一-改名.txt");
  const bool rename_tag_kept = try_count(db, kDragTagCount, renamed_id) == 1;
  // 冲突-保留.txt is still in 收件箱 from the conflict step, which is what makes this name taken.
  const std::string rename_duplicate = error_of([&] { rename_asset_file(db, lib, renamed_id, "冲突-保留.txt"); });
  // The new name has no extension and must be refused; the check looks for 扩展名 in the message, so
  // some other error does not count.
  const std::string rename_bad = error_of([&] { rename_asset_file(db, lib, renamed_id, "没有扩展名"); });

  // Creating a file.
  const json created = create_file_in(db, lib, "收件箱", "新建记录.md");
  const bool created_on_disk = is_file(root / "收件箱/新建记录.md");
  const bool created_in_db =
      try_count(db, "SELECT COUNT(*) FROM asset WHERE library_id = ?1 AND rel_path = '收件箱/新建记录.md'", lib) == 1;
  // Repeats the call that just succeeded, so the refusal can only come from the file created a
  // moment ago.
  const std::string create_duplicate = error_of([&] { create_file_in(db, lib, "收件箱", "新建记录.md"); });
  const std::string create_bad = error_of([&] { create_file_in(db, lib, "收件箱", "缺扩展名"); });

  // Deleting a folder into the trash and restoring it.
  make_dirs(root / "待删文件夹" / "子层");
  write_bytes(root / "待删文件夹/子层/将被删除.txt", "trash-me");
  // The scan gives the nested file an asset row. Without it there would be no id to tag, and the
  // row counts after the deletion would prove nothing.
  scan_library_folder(db, lib, no_progress);
  const std::string did = asset_id_for(lib, "待删文件夹/子层/将被删除.txt");
  db.prepare("INSERT OR IGNORE INTO asset_tag(asset_id, tag_id, added_at) VALUES(?1, 'tag-drag', 1)")
      .bind(1, did)
      .run();
  // Folders have canvas rows too, keyed by "dir:" and the relative path instead of an asset id.
  db.prepare(
        "INSERT OR REPLACE INTO canvas_state(library_id, node_key, x, y, collapsed, updated_at) VALUES(?1, ?2, 1.0, "
        "2.0, "
        "0, 1)")
      .bind(1, lib)
      .bind(2, "dir:待删文件夹")
      .run();
  const json deleted = delete_folder_to_trash(db, lib, "待删文件夹");
  const std::string trash_path = text_or_empty(deleted, "trash_path");
  const bool removed_from_disk = !entry_at(root / "待删文件夹");
  // An empty trash path is ruled out first, because joining onto it would give a relative path
  // that is looked up in the current directory.
  const bool in_trash = !trash_path.empty() && entry_at(text_path(trash_path) / "子层/将被删除.txt");
  // The three counts are taken before the restore, so they show the effect of the deletion alone.
  // Each must be 0: the asset, its tag link and the folder's canvas row.
  const int64_t asset_rows_left = try_count(db, "SELECT COUNT(*) FROM asset WHERE id = ?1", did).value_or(0);
  const int64_t tag_rows_left = try_count(db, "SELECT COUNT(*) FROM asset_tag WHERE asset_id = ?1", did).value_or(0);
  const int64_t canvas_rows_left =
      try_count(db, "SELECT COUNT(*) FROM canvas_state WHERE library_id = ?1 AND node_key = 'dir:待删文件夹'", lib)
          .value_or(0);
  // The trash path returned by the deletion is the handle for undoing it, and the file must come
  // back at its old nested place.
  const json restored = restore_folder_from_trash(db, lib, trash_path);
  const bool restored_ok = entry_at(root / "待删文件夹/子层/将被删除.txt") && flag(restored, "restored");

  // Error texts are matched by a fragment, so wording around it may change. db_rows and
  // clash_kept_both appear in the report without influencing this verdict.
  const bool ok = tree_ok && copy_bytes_equal && copy_source_kept && source_gone && move_bytes_equal && old_path_gone &&
                  moved_digest_ok && both_new_as_2 && both_old_kept && replace_new && cancel_source_kept &&
                  cancel_old_kept && move_tag_kept && pair_is(canvas_kept, 7.5, 8.5) && second_moved &&
                  rename_tag_kept && rename_old_gone && rename_on_disk && same_dir_skipped &&
                  contains(rename_duplicate, "已存在同名文件") && contains(rename_bad, "扩展名") && created_on_disk &&
                  created_in_db && contains(create_duplicate, "已存在同名文件") && contains(create_bad, "扩展名") &&
                  asset_rows_left == 0 && tag_rows_left == 0 && canvas_rows_left == 0 && restored_ok &&
                  removed_from_disk && in_trash;
  // The item and move counts fall back to 0 when the result holds no array, so the report keeps
  // its shape after an unexpected answer.
  run.report["dragdrop"] = {{"conflict",
                             {{"both_new_as_2", both_new_as_2},
                              {"both_old_kept", both_old_kept},
                              {"cancel_old_kept", cancel_old_kept},
                              {"cancel_result", member(cancelled, "cancelled")},
                              {"cancel_source_kept", cancel_source_kept},
                              {"replace_content_new", replace_new}}},
                            {"create_file",
                             {{"bad_name_error", create_bad},
                              {"duplicate_error", create_duplicate},
                              {"in_db", created_in_db},
                              {"on_disk", created_on_disk},
                              {"rel_path", member(created, "rel_path")}}},
                            {"delete_folder",
                             {{"asset_rows_left", asset_rows_left},
                              {"canvas_rows_left", canvas_rows_left},
                              {"in_trash", in_trash},
                              {"rel_path", member(deleted, "rel_path")},
                              {"removed_from_disk", removed_from_disk},
                              {"restored", restored_ok},
                              {"tag_rows_left", tag_rows_left},
                              {"trash_path", trash_path}}},
                            {"import_copy",
                             {{"bytes_equal", copy_bytes_equal},
                              {"db_rows", db_rows},
                              {"items", copied_items.is_array() ? copied_items.size() : 0},
                              {"source_kept", copy_source_kept},
                              {"tree_with_empty_dir", tree_ok}}},
                            {"import_move", {{"bytes_equal", move_bytes_equal}, {"source_gone", source_gone}}},
                            {"move_assets",
                             {{"canvas_kept", canvas_kept},
                              {"clash_kept_both", clash_kept_both},
                              {"moved", moved_list.is_array() ? moved_list.size() : 0},
                              {"new_rel", new_rel},
                              {"old_path_gone", old_path_gone},
                              {"same_dir_skipped", same_dir_skipped},
                              {"second_asset_moved", second_moved},
                              {"tag_kept", move_tag_kept}}},
                            {"note", kDragNote},
                            {"ok", ok},
                            {"rename_asset",
                             {{"bad_name_error", rename_bad},
                              {"duplicate_error", rename_duplicate},
                              {"new_on_disk", rename_on_disk},
                              {"old_gone", rename_old_gone},
                              {"rel_path", member(renamed, "rel_path")},
                              {"tag_kept", rename_tag_kept}}}};
}

}  // namespace corvel::selftest

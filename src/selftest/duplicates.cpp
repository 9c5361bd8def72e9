/*
 * Checks that two identical files are found as one duplicate group and that trashing one copy
 * dissolves the group. It scans a fresh folder, searches for duplicates, moves the second item of
 * the first group to a trash folder of its own, and searches again. The second search has to
 * follow the move, since its empty result is the proof.
 */
#include "selftest/run.hpp"

namespace corvel::selftest {

// ---------------------------------------------------------------- duplicates and the trash

void duplicate_check(Run& run) {
  Db& db = run.db;
  const std::string payload = repeated("Corvel duplicate selftest payload\n", 64);
  const fs::path dir = data_dir() / "selftest-dup-media";
  remove_tree(dir);
  make_dirs(dir);
  write_bytes(dir / "副本A.bin", payload);
  write_bytes(dir / "副本B.bin", payload);
  // A control file: if it were grouped by mistake, the count of two duplicate files would be off.
  write_bytes(dir / "唯一.bin", "unique content");
  const SampleLibrary sample = register_and_scan(db, dir);

  const DuplicateReport first = find_duplicate_groups(db, sample.id);
  const fs::path trash = data_dir() / "selftest-trash";
  remove_tree(trash);
  set_env("CORVEL_TRASH_DIR", trash);
  std::string chosen;
  // Stays empty when no group with two items was found; the verdict then fails on the counts.
  if (!first.groups.empty() && first.groups[0].items.size() > 1) chosen = first.groups[0].items[1].id;
  const json trashed = move_assets_to_trash(db, {chosen});
  const json moved = trashed.is_object() && trashed.contains("moved") ? trashed["moved"] : json();
  const int64_t in_trash = count_entries(trash);
  const DuplicateReport second = find_duplicate_groups(db, sample.id);
  const bool marked = try_count(db, "SELECT COUNT(*) FROM asset WHERE id = ?1 AND missing = 1", chosen) == 1;
  // The override is dropped again so that the sections after this one do not inherit it.
  unset_env("CORVEL_TRASH_DIR");

  // Of two equal copies one is surplus, so the wasted size must equal exactly one payload. A
  // missing or non-integer "moved" is shown as -1.
  run.report["duplicates"] = {
      {"candidate_files", first.candidate_files},
      {"duplicate_files_before", first.duplicate_files},
      {"elapsed_ms", number_or_null(first.elapsed_ms)},
      {"groups_after_trash", second.group_count},
      {"groups_before", first.group_count},
      {"in_trash_dir", in_trash},
      {"item_marked_missing", marked},
      {"moved", moved.is_number_integer() ? moved : json(-1)},
      {"ok", first.group_count == 1 && first.duplicate_files == 2 && marked && second.group_count == 0 &&
                 first.total_wasted == static_cast<int64_t>(payload.size()) && in_trash == 1},
      {"wasted_before", first.total_wasted}};
}

}  // namespace corvel::selftest

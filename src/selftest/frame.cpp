// The self-test runs on one connection of its own, in a fixed order of sections: each section
// writes what it observed into the report, and only the steps that prepare a section (sample
// folders, registration, scans, set-up statements) end the run when they fail. The sections that
// change files work only on sample folders inside the data folder.
#include "selftest.hpp"
#include "selftest/run.hpp"

namespace corvel {

using namespace selftest;

namespace {

// ---------------------------------------------------------------- the frame

struct SnapshotRecord {
  std::string rel;
  uint64_t size = 0;
  int64_t mtime_ms = 0;
};

// Names the three fields that decide whether a folder is unchanged. A field absent on one side
// counts as null and so differs from any real value.
bool readonly_equal(const json& before, const json& after) {
  for (const char* key : {"file_count", "size_sum", "digest"}) {
    const json a = before.contains(key) ? before[key] : json(nullptr);
    const json b = after.contains(key) ? after[key] : json(nullptr);
    if (!json_values_equal(a, b)) return false;
  }
  return true;
}

// Runs after the last section, because the drag-and-drop rows and files are needed until then.
// Each part works on its own, so a section that never set drag_library only skips the row
// deletion.
void tear_down(Run& run) {
  unset_env("CORVEL_TRASH_DIR");
  remove_tree(data_dir() / "selftest-drag");
  remove_tree(data_dir() / "selftest-drag-trash");
  if (run.drag_library) {
    // Tag links go first, because they are found through the asset rows that the second statement
    // deletes. The library row goes last, after what refers to it.
    for (const char* sql : {"DELETE FROM asset_tag WHERE asset_id IN (SELECT id FROM asset WHERE library_id = ?1)",
                            "DELETE FROM asset WHERE library_id = ?1", "DELETE FROM canvas_state WHERE library_id = ?1",
                            "DELETE FROM library WHERE id = ?1"}) {
      // Caught per statement, so one failed deletion does not hold back the others.
      try {
        run.db.prepare(sql).bind(1, *run.drag_library).run();
      } catch (const std::exception&) {
      }
    }
  }
  // The drag-and-drop library was the last one registered and so the active one: the catalogue
  // must not be left pointing at the library just deleted.
  try {
    set_active_library(run.db, run.main_id);
  } catch (const std::exception&) {
  }
}

// The sections in their fixed order: later sections read what earlier ones left in the catalogue.
using Section = void (*)(Run&);
constexpr Section kSections[] = {
    organisation_checks, preview_checks,     tag_list_check,  duration_checks, search_checks,
    colour_checks,       video_sample_check, duplicate_check, cleanup_check,   diagnostics_export_check,
    folders_sync_check,  formats_check,      dragdrop_check,
};

}  // namespace

// Reduces a folder to a file count, a size sum and a digest over path, size and modification time.
// Contents are not read, which keeps it cheap for large folders, and two snapshots match only if
// no file was added, removed, renamed, resized or given another time in milliseconds.
json snapshot_dir(const std::string& root_text) {
  const fs::path root(root_text);
  std::vector<SnapshotRecord> records;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  // Advancing with an error code avoids an exception; an error ends the walk, and the files seen
  // so far form the snapshot.
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // Asks about the entry itself, not its target, so symbolic links are left out even when they
    // point to regular files.
    const fs::file_status status = it->symlink_status(type_ec);
    if (type_ec || !fs::is_regular_file(status)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) throw_io(errno);
    SnapshotRecord rec;
    const fs::path rel = it->path().lexically_relative(root);
    rec.rel = rel.empty() || *rel.begin() == ".." ? std::string() : display_text(rel);
    rec.size = static_cast<uint64_t>(st.st_size);
    // Seconds and nanoseconds become milliseconds: 5 s and 250,000,000 ns give 5250. Times before
    // 1970 are stored as 0.
    rec.mtime_ms = st.st_mtim.tv_sec < 0 ? 0 : st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    records.push_back(std::move(rec));
  }
  // Directory order is unspecified, and the digest depends on the order of its lines; sorting
  // makes two walks over the same files agree.
  std::stable_sort(records.begin(), records.end(), [](const SnapshotRecord& a, const SnapshotRecord& b) {
    if (a.rel != b.rel) return a.rel < b.rel;
    if (a.size != b.size) return a.size < b.size;
    return a.mtime_ms < b.mtime_ms;
  });
  Sha256 digest;
  uint64_t size_sum = 0;
  for (const auto& r : records) {
    // A file a.txt of 12 bytes changed at 5250 adds the line "a.txt|12|5250".
    const std::string line = r.rel + "|" + std::to_string(r.size) + "|" + std::to_string(r.mtime_ms) + "\n";
    digest.update(line.data(), line.size());
    size_sum += r.size;
  }
  return json{{"digest", digest.hex_digest()}, {"file_count", records.size()}, {"size_sum", size_sum}};
}

// Stricter than the library's own ==, which treats 1 and 1.0 as equal: here the types must match
// at every level, even signed against unsigned integers.
bool json_values_equal(const json& a, const json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::array:
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!json_values_equal(a[i], b[i])) return false;
      }
      return true;
    case json::value_t::object:
      if (a.size() != b.size()) return false;
      // With equal sizes and unique keys, finding each key of a in b is enough; b cannot have an
      // extra one.
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !json_values_equal(*it, *other)) return false;
      }
      return true;
    default:
      return a == b;
  }
}

std::string run_selftest(const std::string& sample_dir) {
  // Taken before the folder is registered, so that the comparison covers both registration and
  // scan.
  const json before = snapshot_dir(sample_dir);
  std::unique_ptr<Db> db;
  try {
    db = open_db();
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  Run run(*db);
  const SampleLibrary main = register_and_scan(*db, sample_dir);
  run.main_id = main.id;
  run.main_root = main.root;
  // Taken right after the scan and before any section runs, so readonly_ok speaks only about
  // registering and scanning.
  const json after = snapshot_dir(sample_dir);
  run.report["readonly_before"] = before;
  run.report["readonly_after"] = after;
  run.report["readonly_ok"] = readonly_equal(before, after);
  run.report["scan"] = summary_json(main.scan);

  // The sections work on this one list, which is not refreshed between them; it shows the main
  // library as it was after the scan.
  run.assets = query_assets_by_rules(*db, run.main_id, nullptr);
  run.report["assets_total"] = run.assets.size();
  split_assets(run);

  for (const Section section : kSections) section(run);

  tear_down(run);
  // Counted after the clean-up, so the number includes any rows that the sections and tear_down
  // added.
  run.report["op_log_rows"] = count_query(*db, "SELECT COUNT(*) FROM op_log");
  run.report["data_dir"] = display_text(data_dir());
  run.report["portable"] = portable_info_json();
  return dump_pretty(run.report);
}

// The hook has to be installed first, otherwise the failure raised next would leave no crash log
// to look at.
void crash_probe() {
  install_crash_hook();
  fatal_failure("CORVEL 崩溃探针：故意触发的 panic（验证崩溃日志本地落盘）");
}

std::string cli_add_library(const std::string& folder) {
  std::error_code ec;
  // With an error code, is_directory returns false instead of throwing, so a missing path and an
  // unreadable one end in the same message.
  if (folder.empty() || !std::filesystem::is_directory(folder, ec)) throw Error("文件夹不存在：" + folder);
  std::unique_ptr<Db> db;
  try {
    db = open_db();
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  const LibraryRecord library = add_library_folder(*db, folder);
  // Scans at once, so the report describes a library that is already filled; ok is set only when
  // neither step threw.
  const ScanSummary summary = scan_library_folder(*db, library.id, no_progress);
  json report;
  report["data_dir"] = display_text(data_dir());
  report["library"] = json::parse(to_json_text(library));
  report["ok"] = true;
  report["scan"] = summary_json(summary);  // keys in byte order here
  return dump_pretty(report);
}

}  // namespace corvel

/*
 * Drives the commands by name and JSON text and pins the replies, error strings and database rows
 * that result. Fixture tests work on the application state: most add a library first, feed its id
 * to later calls and read the catalogue directly where a reply does not show the effect. The table
 * tests compare the registered commands with a written list and with the client source. The last
 * part runs the command tool in a child process, since its access rights must differ from the
 * test's own.
 */
#include "commands.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "platform/os.hpp"
#include "test_support.hpp"
#include "util/paths.hpp"
#include "util/process.hpp"

namespace corvel::test {
namespace {

class Dispatcher : public AppFixture {};

TEST_F(Dispatcher, DecodingEdgeCases) {
  struct Case {
    const char* name;
    const char* args;
    const char* error;  // nullptr: must succeed
  };
  // Arguments are decoded before the command body runs, so 99 decodes and fails only in the
  // library lookup. Nothing is coerced: 3.0 is refused although it is whole, and
  // 18446744073709551615, which is 2^64 - 1, does not fit a signed 64-bit integer. An array has no
  // keys and so reads as a missing one. Command names must match exactly, including case and
  // trailing space.
  const Case cases[] = {
      {"set_active_library", R"({"libraryId":"3"})",
       "invalid args `libraryId` for command `set_active_library`: invalid type: string \"3\", expected i64"},
      {"set_active_library", R"({"libraryId":3.0})",
       "invalid args `libraryId` for command `set_active_library`: invalid type: floating point `3.0`, expected "
       "i64"},
      {"set_active_library", R"({})",
       "invalid args `libraryId` for command `set_active_library`: command set_active_library missing required key "
       "libraryId"},
      {"set_active_library", R"({"libraryId":null})",
       "invalid args `libraryId` for command `set_active_library`: invalid type: null, expected i64"},
      {"set_active_library", R"([1])",
       "invalid args `libraryId` for command `set_active_library`: command set_active_library missing required key "
       "libraryId"},
      {"set_active_library", R"({"libraryId":18446744073709551615})",
       "invalid args `libraryId` for command `set_active_library`: invalid value: integer `18446744073709551615`, "
       "expected i64"},
      {"set_active_library", R"({"libraryId":99})", "library not found"},
      {"log_client_error", R"({"message":"m"})",
       "invalid args `stack` for command `log_client_error`: command log_client_error missing required key stack"},
      {"add_library", R"({"path":7})",
       "invalid args `path` for command `add_library`: invalid type: integer `7`, "
       "expected a string"},
      {"SET_ACTIVE_LIBRARY", R"({})", "Command SET_ACTIVE_LIBRARY not found"},
      {"app_info ", R"({})", "Command app_info  not found"},
      {"app_info", R"("not an object")", nullptr},
      {"log_client_error", R"({"message":"m","stack":""})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    auto r = invoke(*state_, c.name, c.args);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok) << r.body;
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.body, c.error);
    }
  }
  // Text that does not parse as JSON is treated as a raw byte payload, and the message names the
  // key the command asked for.
  auto raw = invoke(*state_, "add_library", "\x01 not json");
  EXPECT_EQ(raw.body,
            "invalid args `path` for command `add_library`: command add_library expected a value for key path but "
            "the IPC call used a bytes payload");
}

TEST_F(Dispatcher, UnexpectedFailurePoisonsTheLockForCatalogueCommandsOnly) {
  // A logic_error is not the Error type that carries user messages: it passes through locked() to
  // the caller and leaves the lock poisoned. After that list_libraries is refused with a fixed
  // text, while app_info, which does not need the lock, still answers.
  EXPECT_THROW(state_->locked([](Db&) -> int { throw std::logic_error("boom"); }), std::logic_error);
  EXPECT_EQ(call_error("list_libraries"), "poisoned lock: another task failed inside");
  EXPECT_TRUE(call("app_info").is_object());
  // Errors that carry a user text never poison.
  AppFixture::TearDown();
  state_ = std::make_unique<AppState>(open_db());
  EXPECT_THROW(state_->locked([](Db&) -> int { throw Error("text"); }), Error);
  EXPECT_TRUE(call("list_libraries").is_array());
}

TEST_F(Dispatcher, RegistryFolders) {
  EXPECT_EQ(call("list_libraries"), json::array());
  fs::create_directories(lib_dir() / "photos");
  write_file(lib_dir() / "file.txt", "x");
  const auto first = call("add_library", {{"path", (lib_dir() / "photos").string()}});
  EXPECT_EQ(first["name"], "photos");
  EXPECT_EQ(first["active"], true);
  EXPECT_EQ(first["asset_count"], 0);
  EXPECT_TRUE(first["last_scanned_at"].is_null());
  // The same folder spelled differently is one library, made active again, logged again.
  const auto again = call("add_library", {{"path", (lib_dir() / "photos" / "").string() + "/../photos/"}});
  EXPECT_EQ(again["id"], first["id"]);
  EXPECT_EQ(again["added_at"], first["added_at"]);
  with_db([&](Db& db) {
    // Two log rows for one library, since the repeated add writes its own. In the payload, path
    // and stored are equal because nothing is stored relative outside portable mode.
    EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM op_log WHERE entity = 'library' AND op = 'add'"), 2);
    Stmt s = db.prepare("SELECT payload_json FROM op_log LIMIT 1");
    EXPECT_TRUE(s.step());
    EXPECT_EQ(s.get_text(0), "{\"path\":" + dump_compact(json(first["path"])) +
                                 ",\"stored\":" + dump_compact(json(first["path"])) + "}");
    return 0;
  });
  EXPECT_EQ(call_error("add_library", {{"path", (lib_dir() / "file.txt").string()}}), "选择的不是文件夹");
  EXPECT_EQ(call_error("add_library", {{"path", (lib_dir() / "absent").string()}}),
            "无法访问该文件夹: No such file or directory (os error 2)");
  // A NUL would cut the path short at the system call and register the folder before it.
  EXPECT_EQ(call_error("add_library", {{"path", (lib_dir() / "photos").string() + std::string(1, '\0') + "x"}}),
            "无法访问该文件夹: Invalid argument (os error 22)");
  const auto root = call("add_library", {{"path", "/"}});
  EXPECT_EQ(root["name"], "素材库");
  EXPECT_EQ(root["path"], "/");

  // Active flag follows set_active_library; an unknown id changes nothing.
  EXPECT_EQ(call("set_active_library", {{"libraryId", first["id"]}}), nullptr);
  // Adding / had made it the active library and the call before this one moved the flag back to
  // the first; the refused id must leave it there.
  EXPECT_EQ(call_error("set_active_library", {{"libraryId", 12345}}), "library not found");
  auto libs = call("list_libraries");
  ASSERT_EQ(libs.size(), 2u);
  EXPECT_EQ(libs[0]["active"], true);
  EXPECT_EQ(libs[1]["active"], false);
  // Live counts skip missing files; a deleted active library leaves no record active.
  with_db([&](Db& db) {
    // The statement gives 17 values without naming columns, so it depends on the table's column
    // count and order. What matters is the 14th value, the missing flag: 0 for a and 1 for b,
    // which makes asset_count 1.
    db.exec("INSERT INTO asset VALUES('a', " + libs[0]["id"].dump() +
            ", 'x', 'x', '', 'other', 1, 1, 1, NULL, NULL, NULL, 0, 0, 1, NULL, NULL),"
            "('b', " +
            libs[0]["id"].dump() + ", 'y', 'y', '', 'other', 1, 1, 1, NULL, NULL, NULL, 0, 1, 1, NULL, NULL)");
    db.exec("UPDATE meta SET value = '999' WHERE key = 'active_library_id'");
    return 0;
  });
  libs = call("list_libraries");
  EXPECT_EQ(libs[0]["asset_count"], 1);
  EXPECT_EQ(libs[0]["active"], false);
  EXPECT_EQ(libs[1]["active"], false);
}

TEST_F(Dispatcher, PathsLongerThanTheSystemTakesAreCalledTooLong) {
  std::string deep = lib_dir().string();
  // Components of 200 characters each stay within the 255-byte limit for a name, but 25 of them
  // exceed Linux's 4096 for a path. long_name is the reverse, a short path with one component of
  // 300.
  for (int i = 0; i < 25; ++i) deep += "/" + std::string(200, 'd');
  const std::string long_name = (lib_dir() / std::string(300, 'n')).string();
  for (const std::string& path : {deep, long_name}) {
    EXPECT_EQ(call_error("add_library", {{"path", path}}), "无法访问该文件夹: File name too long (os error 36)");
  }
  const auto lib = call("add_library", {{"path", lib_dir().string()}});
  // An overlong source does not fail the import: it is listed under skipped with its own reason,
  // where add_library answers with an error.
  const json imported = call("import_paths", {{"libraryId", lib["id"]}, {"srcPaths", {deep}}, {"targetRel", ""}});
  ASSERT_EQ(imported["skipped"].size(), 1u);
  EXPECT_EQ(imported["skipped"][0]["reason"], "源路径过长");
}

TEST_F(Dispatcher, DamagedCatalogueIsReportedNotAnsweredAsEmpty) {
  const auto lib = call("add_library", {{"path", lib_dir().string()}});
  for (int i = 0; i < 20; ++i) write_file(lib_dir() / ("f" + std::to_string(i) + ".txt"), "x");
  call("scan_library", {{"libraryId", lib["id"]}});
  std::vector<int64_t> roots;
  int64_t page_size = 0;
  with_db([&](Db& db) {
    // Moves everything from the write-ahead log into the main file and empties the log; pages left
    // there would be read in place of the damaged ones.
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    page_size = db.query_int("PRAGMA page_size");
    Stmt s = db.prepare("SELECT rootpage FROM sqlite_master WHERE name IN ('library', 'asset')");
    while (s.step()) roots.push_back(s.get_int(0));
    return 0;
  });
  ASSERT_EQ(roots.size(), 2u);
  // Ends the state before the file is overwritten, so that it cannot go on answering from cached
  // pages.
  state_.reset();
  // Garbage over the cell pointers of both tables' pages, as a failing disk would leave them.
  {
    std::fstream f(data_path() / "corvel.sqlite", std::ios::in | std::ios::out | std::ios::binary);
    for (int64_t page : roots) {
      // Pages count from 1, so page 3 of 4096 bytes starts at 8192 and writing begins at 8200. A
      // leaf page's 8-byte header stays intact, so SQLite still finds a valid page type and fails
      // on the pointers: 0xdede is 57054, beyond the end of such a page.
      f.seekp((page - 1) * page_size + 8);
      f.write(std::string(64, '\xde').data(), 64);
    }
  }
  // Opening still succeeds, as the damage is met only when a command reads the tables.
  state_ = std::make_unique<AppState>(open_db());
  const std::string damaged = "素材数据库已损坏：database disk image is malformed";
  EXPECT_EQ(call_error("list_libraries"), damaged);
  EXPECT_EQ(call_error("search_assets", {{"libraryId", lib["id"]}}), damaged);
  EXPECT_EQ(call_error("query_assets", {{"libraryId", lib["id"]}}), damaged);
}

TEST_F(Dispatcher, PortableLibrariesAreStoredRelativeToTheProgram) {
  TempDir program;
  platform::override_program_path(program.path() / "corvel");
  env_.set("CORVEL_PORTABLE", "1");
  fs::create_directories(program / "libs/inside");
  const auto inside = call("add_library", {{"path", (program / "libs/inside").string()}});
  const auto outside = call("add_library", {{"path", lib_dir().string()}});
  call("add_library", {{"path", program.path().string()}});
  EXPECT_EQ(inside["path"], fs::canonical(program / "libs/inside").string());
  with_db([&](Db& db) {
    Stmt s = db.prepare("SELECT path FROM library ORDER BY id");
    EXPECT_TRUE(s.step());
    // The row holds a prefix and the remaining path, while the reply gives the absolute one. A
    // library outside the program folder is stored absolute.
    EXPECT_EQ(s.get_text(0), "@pkg/libs/inside");
    EXPECT_TRUE(s.step());
    EXPECT_EQ(s.get_text(0), fs::canonical(lib_dir()).string());
    EXPECT_TRUE(s.step());
    EXPECT_EQ(s.get_text(0), "@pkg/");  // the program folder itself
    return 0;
  });
  EXPECT_EQ(outside["path"], fs::canonical(lib_dir()).string());
  // The override is not tied to the fixture; left set, later tests would see a program folder that
  // has been deleted.
  platform::override_program_path(std::nullopt);
}

TEST_F(Dispatcher, InformationCommands) {
  TempDir program;
  platform::override_program_path(program.path() / "corvel");
  set_process_args({"/p/corvel", "--x"});
  EXPECT_EQ(call("cli_args"), json::parse(R"(["/p/corvel","--x"])"));
  auto info = invoke(*state_, "app_info", "{}");
  // Compares the raw body, not parsed JSON, so key order, spacing and the version string are fixed
  // too; a version change has to be made here as well.
  EXPECT_EQ(info.body, "{\"data_dir\":" + dump_compact(json(data_path().string())) +
                           ",\"db_path\":" + dump_compact(json((data_path() / "corvel.sqlite").string())) +
                           ",\"platform\":\"linux\",\"version\":\"0.2.1\"}");
  auto p = call("portable_info");
  EXPECT_TRUE(p["app_root"].is_null());
  EXPECT_EQ(p["data_relative"], "");
  EXPECT_EQ(p["portable"], false);
  EXPECT_EQ(p["exe"], (program.path() / "corvel").string());
  EXPECT_EQ(p["trash_dir"], (tmp_.path() / "trash").string());

  env_.set("CORVEL_PORTABLE", "1");
  p = call("portable_info");  // data dir overridden elsewhere
  EXPECT_EQ(p["portable"], true);
  EXPECT_EQ(p["app_root"], program.path().string());
  EXPECT_EQ(p["data_relative"], "");
  // Without the data folder override the portable default applies, a folder beside the program.
  // The same state now answers differently, so the environment is consulted at call time.
  env_.set("CORVEL_DATA_DIR", std::nullopt);
  p = call("portable_info");
  EXPECT_EQ(p["data_relative"], "Corvel-data");
  EXPECT_EQ(p["data_dir"], (program.path() / "Corvel-data").string());
  platform::override_program_path(std::nullopt);
}

// Each command's lane decides which worker runs it and whether its body may take the catalogue lock;
// a row that moves lane changes what may run beside a scan.
TEST(CommandTable, EveryCommandRunsOnItsLane) {
  const std::pair<Lane, const char*> lanes[] = {
      {Lane::catalogue,
       "add_library asset_info clear_canvas_positions create_file create_folder create_tag delete_folder "
       "delete_smart_folder delete_tag ensure_asset_colors ensure_cover "
       "ensure_video_durations execute_duplicate_cleanup export_diagnostics find_duplicates get_asset "
       "get_asset_file get_canvas_state get_doc_text import_paths list_folders list_libraries "
       "list_smart_folders list_tags move_assets move_folder open_asset perf_report plan_duplicate_cleanup "
       "query_assets rename_asset rename_folder rename_tag restore_cleanup_batch restore_folder reveal_asset "
       "save_canvas_positions save_smart_folder scan_library search_assets set_active_library set_asset_tags "
       "set_canvas_collapsed set_favorite set_smart_folder_enabled trash_assets"},
      {Lane::quick,
       "app_info boot_report cli_args list_cleanup_batches log_client_error portable_info ui_selftest_report "
       "ui_trace update_cancel update_download update_downloaded update_last_check"},
      {Lane::network, "update_check update_install"},
      {Lane::pictures, "ensure_preview_image ensure_thumbnail"},
  };
  // The map sorts the names, so the comparison with command_names() also demands alphabetical
  // order and no repeats there. A new command has to be entered under its lane above.
  std::map<std::string, Lane> expected;
  for (const auto& [lane, names] : lanes) {
    std::istringstream words(names);
    for (std::string name; words >> name;) expected.emplace(name, lane);
  }
  std::vector<std::string> pinned;
  for (const auto& [name, lane] : expected) pinned.push_back(name);
  EXPECT_EQ(command_names(), pinned);
  for (const auto& [name, lane] : expected) {
    EXPECT_EQ(command_lane(name), lane) << name;
    EXPECT_EQ(command_changes_libraries(name), name == "add_library") << name;
  }
  EXPECT_EQ(command_lane("no_such_command"), Lane::quick);
  EXPECT_FALSE(command_changes_libraries("no_such_command"));
}

// The page reaches the back end only through its client, which spells each command's name once: a
// name there that the table lacks answers "not found" at run time, a row the client lacks is dead.
TEST(CommandTable, ThePageClientSpellsExactlyTheTablesCommands) {
  const std::string client = read_file(fs::path(CORVEL_SOURCE_DIR) / "ui/src/api/client.ts");
  // Captures get_asset from invoke("get_asset"), with or without a type argument in between; the
  // name must follow the parenthesis directly, in double quotes. The pattern itself contains )"
  // and would end a raw string that had no delimiter of its own.
  static const std::regex kCall(R"re(invoke(?:<[^(]*>)?\("([a-z_]+)")re");
  std::set<std::string> spelled;
  for (std::sregex_iterator it(client.begin(), client.end(), kCall), end; it != end; ++it) {
    spelled.insert((*it)[1].str());
  }
  const auto names = command_names();
  EXPECT_EQ(spelled, std::set<std::string>(names.begin(), names.end()));
}

// Runs the command tool as a user that cannot write `data` (root drops to nobody first).
RunResult invoke_without_write_access(const fs::path& data, const std::string& name, const std::string& args) {
  TempDir io;
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("CORVEL_DATA_DIR", data.c_str(), 1);
    // The output files are opened before the identity is dropped, since the other user may not be
    // able to create them; open descriptors survive both the switch and execl.
    if (!freopen((io / "out").c_str(), "w", stdout) || !freopen((io / "err").c_str(), "w", stderr)) _exit(126);
    // Root would bypass the permission bits under test. The group goes first, because after setuid
    // the process no longer has the right to change it.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(125);
    execl(CORVEL_INVOKE_EXE, CORVEL_INVOKE_EXE, name.c_str(), args.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. The codes 125, 126 and 127 tell which step failed, and _exit
    // keeps the child from running the test process's exit handlers or flushing its copied
    // buffers.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return RunResult{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_file(io / "out"),
                   read_file(io / "err")};
}

TEST(ReadOnlyDataFolder, NamesTheFolderAndKeepsTheCommandsWithoutTheCatalogue) {
  for (const bool catalogue_exists : {false, true}) {
    TempDir tmp;
    // Other users need search permission on the parent to reach data at all; without it the
    // failure would concern the path and not the unwritable folder.
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path data = tmp / "data";
    fs::create_directories(data);
    if (catalogue_exists) {
      // Has open_db create the catalogue in data while the folder is still writable; the block
      // ends the variable's override before the tool is run.
      EnvGuard env({{"CORVEL_DATA_DIR", data.string()}});
      open_db();
    }
    fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    const auto info = invoke_without_write_access(data, "app_info", "{}");
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(json::parse(info.out)["data_dir"], data.string());
    for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
             {"ui_trace", R"({"msg":"m"})"}, {"log_client_error", R"({"message":"m","stack":"s"})"}}) {
      const auto r = invoke_without_write_access(data, name, args);
      EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    }
    // Even a plain read is refused, whether or not a catalogue exists, and the message gives the
    // folder and the system's reason.
    const auto r = invoke_without_write_access(data, "list_libraries", "{}");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "无法打开素材数据库：数据文件夹 " + data.string() + " 不可写（Permission denied (os error 13)）\n")
        << catalogue_exists;
  }
}

}  // namespace
}  // namespace corvel::test

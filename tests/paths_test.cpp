/*
 * Checks where the program keeps its data, trash and packaged paths, how paths turn into text, and
 * when drawing falls back to software. Tests that depend on the program's place hold a
 * ProgramFolder, and those that depend on variables hold an EnvGuard. Both change state shared by
 * the whole process, so they must outlive the expectations that rely on them.
 */
#include "util/paths.hpp"

#include <gtest/gtest.h>

#include "platform/os.hpp"
#include "test_support.hpp"

namespace corvel::test {
namespace {

// A program file of our own in a temporary folder stands for the real one.
class ProgramFolder {
 public:
  // tmp_ is built before this body runs, so the folder exists when its path is handed over.
  ProgramFolder() { platform::override_program_path(tmp_.path() / "corvel"); }
  // A destructor's body runs before the members are destroyed, so the override is withdrawn first
  // and the folder removed after.
  ~ProgramFolder() { platform::override_program_path(std::nullopt); }
  fs::path dir() const { return tmp_.path(); }

 private:
  TempDir tmp_;
};

fs::path exe_folder() {
  // Dereferenced without a check, so a ProgramFolder should be alive to give exe_dir() an answer.
  return *exe_dir();
}

struct DataDirCase {
  const char* label;
  std::map<std::string, std::optional<std::string>> env;
  bool make_portable_folder;
  bool make_portable_file;
  std::string expected;  // "@exe/" stands for the program folder
  bool portable;
};

fs::path expand(const std::string& s) {
  // Drops the five characters of the prefix: "@exe/Corvel-data" becomes the program folder joined
  // with "Corvel-data". Other strings are taken as they stand.
  if (s.rfind("@exe/", 0) == 0) return exe_folder() / s.substr(5);
  return fs::path(s);
}

TEST(DataFolder, RulesInOrder) {
  ProgramFolder program;
  // The starting point of each case names every variable the cases use, so a value set on the
  // machine cannot decide a result.
  const std::map<std::string, std::optional<std::string>> clean = {{"CORVEL_DATA_DIR", std::nullopt},
                                                                   {"CORVEL_PORTABLE", std::nullopt},
                                                                   {"XDG_DATA_HOME", std::nullopt},
                                                                   {"HOME", std::nullopt},
                                                                   {"USERPROFILE", std::nullopt}};
  const std::vector<DataDirCase> cases = {
      {"override wins", {{"CORVEL_DATA_DIR", "/tmp/x"}, {"CORVEL_PORTABLE", "1"}}, false, false, "/tmp/x", true},
      {"relative override kept", {{"CORVEL_DATA_DIR", "rel/dir"}}, false, false, "rel/dir", false},
      {"empty override ignored",
       {{"CORVEL_DATA_DIR", ""}, {"HOME", "/h"}},
       false,
       false,
       "/h/.local/share/com.quillo.corvel",
       false},
      {"portable forced by 1", {{"CORVEL_PORTABLE", "1"}}, false, false, "@exe/Corvel-data", true},
      {"portable forced by true", {{"CORVEL_PORTABLE", "true"}}, false, false, "@exe/Corvel-data", true},
      {"portable TRUE is no force",
       {{"CORVEL_PORTABLE", "TRUE"}, {"HOME", "/h"}},
       false,
       false,
       "/h/.local/share/com.quillo.corvel",
       false},
      {"portable with space is no force",
       {{"CORVEL_PORTABLE", " 1"}, {"HOME", "/h"}},
       false,
       false,
       "/h/.local/share/com.quillo.corvel",
       false},
      {"portable folder present", {{"HOME", "/h"}}, true, false, "@exe/Corvel-data", true},
      {"portable name as file is ignored", {{"HOME", "/h"}}, false, true, "/h/.local/share/com.quillo.corvel", false},
      {"xdg data home", {{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/h"}}, false, false, "/xdg/com.quillo.corvel", false},
      {"userprofile when no home", {{"USERPROFILE", "/u"}}, false, false, "/u/.local/share/com.quillo.corvel", false},
      {"current folder last", {}, false, false, "./.local/share/com.quillo.corvel", false},
  };
  const fs::path marker = exe_folder() / "Corvel-data";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::error_code ec;
    // Folder and file cases share this one path, so a leftover from the case before would change
    // the answer. The error code keeps an absent path from throwing.
    fs::remove_all(marker, ec);
    if (c.make_portable_folder) fs::create_directory(marker);
    if (c.make_portable_file) write_file(marker, "x");
    EnvGuard env(clean);
    for (const auto& [k, v] : c.env) env.set(k, v);
    EXPECT_EQ(data_dir(), expand(c.expected));
    // Checked apart from the data folder because the two can differ: in "override wins" the data
    // goes to /tmp/x while portable mode is still on.
    EXPECT_EQ(portable_base_dir().has_value(), c.portable);
    EXPECT_EQ(catalog_db_path(), expand(c.expected) / "corvel.sqlite");
    fs::remove_all(marker, ec);
  }
}

TEST(DataFolder, TrashRoot) {
  ProgramFolder program;
  // The steps below change one variable at a time and build on each other, so their order matters.
  // An empty CORVEL_TRASH_DIR counts as not set.
  EnvGuard env({{"CORVEL_DATA_DIR", "/d"},
                {"CORVEL_PORTABLE", std::nullopt},
                {"HOME", "/h"},
                {"CORVEL_TRASH_DIR", ""},
                {"XDG_DATA_HOME", std::nullopt}});
  EXPECT_EQ(app_trash_dir(), fs::path("/h/.local/share/Trash/files"));
  EXPECT_EQ(trash_info_dir(), fs::path("/h/.local/share/Trash/info"));
  env.set("XDG_DATA_HOME", "/x");
  EXPECT_EQ(app_trash_dir(), fs::path("/x/Trash/files"));
  EXPECT_EQ(trash_info_dir(), fs::path("/x/Trash/info"));
  env.set("CORVEL_TRASH_DIR", "my-trash");
  EXPECT_EQ(app_trash_dir(), fs::path("my-trash"));
  // A trash folder of the user's own choice has no info folder beside it.
  EXPECT_EQ(trash_info_dir(), std::nullopt);
  env.set("CORVEL_TRASH_DIR", std::nullopt);
  env.set("CORVEL_PORTABLE", "1");
  // CORVEL_DATA_DIR is still "/d", so portable trash follows the data folder and no longer
  // XDG_DATA_HOME.
  EXPECT_EQ(app_trash_dir(), fs::path("/d/trash"));
  EXPECT_EQ(trash_info_dir(), std::nullopt);
  EXPECT_EQ(safe_trash_dir(), fs::path("/d/safe-trash"));
  EXPECT_EQ(diagnostics_dir(), fs::path("/d/diagnostics"));
}

TEST(DataFolder, StoredPackagePaths) {
  ProgramFolder program;
  EnvGuard env({{"CORVEL_PORTABLE", std::nullopt}});
  // The prefix counts only in lower case and with its slash; other text comes back unchanged.
  EXPECT_EQ(resolve_stored_path("@pkg/libs/a"), exe_folder() / "libs/a");
  EXPECT_EQ(resolve_stored_path("@PKG/libs/a"), fs::path("@PKG/libs/a"));
  EXPECT_EQ(resolve_stored_path("@pkglibs"), fs::path("@pkglibs"));
  EXPECT_EQ(resolve_stored_path("/abs/x"), fs::path("/abs/x"));
}

TEST(DataFolder, DisplayTextReplacesInvalidBytes) {
  // The literal is split because a hex escape takes every hex digit that follows, and "b" is one.
  EXPECT_EQ(display_text(fs::path("/a/\xff"
                                  "b")),
            "/a/\xEF\xBF\xBD"
            "b");
  EXPECT_TRUE(path_within("/a/b", "/a/b/c"));
  EXPECT_TRUE(path_within("/a/b", "/a/b"));
  // The comparison goes by whole path components, so a shared start of the text is not enough.
  EXPECT_FALSE(path_within("/a/b", "/a/bc"));
  EXPECT_FALSE(path_within("/a/b", "/a"));
}

// Software drawing is chosen only where the system can offer nothing else, or is told to.
TEST(Platform, SoftwareGlOnly) {
  TempDir dri;
  EnvGuard unset({{"LIBGL_ALWAYS_SOFTWARE", std::nullopt}});
  EXPECT_TRUE(platform::software_gl_only(dri.path() / "absent"));
  EXPECT_TRUE(platform::software_gl_only(dri.path()));
  // A card node without a render node still means software drawing.
  write_file(dri.path() / "card0", "");
  EXPECT_TRUE(platform::software_gl_only(dri.path()));
  write_file(dri.path() / "renderD128", "");
  EXPECT_FALSE(platform::software_gl_only(dri.path()));
  // The render node now exists, so the variable alone decides. Spelling out the first pair gives
  // the list its element type.
  for (const auto& [value, software] : {std::pair{"1", true}, {"true", true}, {"0", false}, {"", false}}) {
    EnvGuard forced({{"LIBGL_ALWAYS_SOFTWARE", std::optional<std::string>(value)}});
    EXPECT_EQ(platform::software_gl_only(dri.path()), software) << value;
  }
}

}  // namespace
}  // namespace corvel::test

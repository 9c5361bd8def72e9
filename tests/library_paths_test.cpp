/*
 * Pins the rules for folder and file names and for relative paths, mostly through tables of inputs
 * and expected answers. Refused names are compared by exact message, which fixes the order of the
 * checks too. Only the search for a free name touches the disk.
 */
#include "library_paths.hpp"

#include <gtest/gtest.h>

#include "error.hpp"
#include "test_support.hpp"

namespace corvel::test {
namespace {

TEST(NameRules, MessagesInTheirOrder) {
  std::string long_name;
  // Each character takes three bytes, so 360 bytes pass as 120 characters: the limit counts
  // characters, and one more is refused.
  for (int i = 0; i < 120; ++i) long_name += "字";
  struct Case {
    std::string input;
    std::string folder;  // trimmed name, or "!" + message
    std::string file;
  };
  // Of several forbidden characters the first in the name is reported: a/b*c complains of the
  // slash, a*b/c of the star.
  const std::vector<Case> cases = {
      {"  photos \xE3\x80\x80", "photos", "!文件名需要带扩展名，例如 note.txt"},
      {" \t ", "!文件夹名不能为空", "!文件名不能为空"},
      {long_name, long_name, "!文件名需要带扩展名，例如 note.txt"},
      {long_name + "字", "!文件夹名太长（最多 120 个字符）", "!文件名太长（最多 120 个字符）"},
      {".git", "!文件夹名不能以 . 开头（隐藏文件夹不会出现在列表里）",
       "!文件名不能以 . 开头（隐藏文件不会出现在列表里）"},
      {"..", "!文件夹名不能以 . 开头（隐藏文件夹不会出现在列表里）",
       "!文件名不能以 . 开头（隐藏文件不会出现在列表里）"},
      {"a\tb.txt", "!文件夹名不能包含控制字符", "!文件名不能包含控制字符"},
      {"a\x01"
       "b.txt",
       "a\x01"
       "b.txt",
       "a\x01"
       "b.txt"},
      {"a?b:c.txt", "!文件夹名不能包含字符 ?", "!文件名不能包含字符 ?"},
      {"a/b*c", "!文件夹名不能包含 / 或 \\", "!文件名不能包含 / 或 \\"},
      {"a*b/c", "!文件夹名不能包含字符 *", "!文件名不能包含字符 *"},
      {"a\\b", "!文件夹名不能包含 / 或 \\", "!文件名不能包含 / 或 \\"},
      {"a:b", "!文件夹名不能包含冒号 :", "!文件名不能包含冒号 :"},
      {"v1.2", "v1.2", "v1.2"},
      {"archive.tar.gz", "archive.tar.gz", "archive.tar.gz"},
      {"note.", "note.", "!扩展名不合法（只能是 1-12 位字母或数字）"},
      {"a.abcdefghijklm", "a.abcdefghijklm", "!扩展名不合法（只能是 1-12 位字母或数字）"},
      {"a.abcdefghijkl", "a.abcdefghijkl", "a.abcdefghijkl"},
      {"a.t-t", "a.t-t", "!扩展名不合法（只能是 1-12 位字母或数字）"},
      {"a.tx\xC3\xA9", "a.tx\xC3\xA9", "!扩展名不合法（只能是 1-12 位字母或数字）"},
  };
  for (const auto& c : cases) {
    auto run = [](auto f, const std::string& in) {
      try {
        return f(in);
      } catch (const Error& e) {
        return "!" + std::string(e.what());
      }
    };
    EXPECT_EQ(run(validate_folder_name, c.input), c.folder) << c.input;
    EXPECT_EQ(run(validate_file_name, c.input), c.file) << c.input;
  }
}

TEST(RelPaths, NormaliseJoinSplit) {
  struct Case {
    std::string in, norm, parent, name;
  };
  const std::vector<Case> cases = {
      {"", "", "", ""},           {" /a/b/ ", "a/b", "a", "b"},
      {"//a//", "a", "", "a"},    {"a\\b\\c", "a/b/c", "a/b", "c"},
      {"\\a\\", "/a/", "/a", ""}, {"a//b", "a//b", "a/", "b"},
      {"x", "x", "", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_rel_path(c.in), c.norm) << c.in;
    EXPECT_EQ(parent_rel_path(c.in), c.parent) << c.in;
    EXPECT_EQ(rel_path_name(c.in), c.name) << c.in;
  }
  EXPECT_EQ(join_rel_path("", "n.txt"), "n.txt");
  EXPECT_EQ(join_rel_path("/a/b/", "n.txt"), "a/b/n.txt");
  EXPECT_EQ(parent_rel_path("\\x"), "");
}

TEST(RelPaths, UniqueTargetName) {
  TempDir d;
  write_file(d / "photo.jpg", "");
  write_file(d / "photo 2.jpg", "");
  write_file(d / ".env", "");
  write_file(d / "a.b.c", "");
  // The number goes before the last extension; .env counts as having none and gets it at the end.
  EXPECT_EQ(unique_target_name(d / "photo.jpg"), d / "photo 3.jpg");
  EXPECT_EQ(unique_target_name(d / ".env"), d / ".env 2");
  EXPECT_EQ(unique_target_name(d / "a.b.c"), d / "a.b 2.c");
  // A dangling link takes its name: a no-replace rename onto it would fail.
  fs::create_symlink(d / "nowhere", d / "x 2.txt");
  // x.txt itself is free, yet the answer is numbered: the search starts at 2 and does not offer
  // the name it was given.
  EXPECT_EQ(unique_target_name(d / "x.txt"), d / "x 3.txt");
}

}  // namespace
}  // namespace corvel::test

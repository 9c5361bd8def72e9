/*
 * Follows file names that are not valid UTF-8 from the disk through the scan, the database and the
 * commands. name_text turns the raw bytes into valid UTF-8 for the index and JSON, and name_bytes
 * turns that text back into the exact bytes on disk. The first test checks this mapping alone; the
 * others create files with raw names, scan, and then address rows by the escaped text while
 * checking the disk by the raw name. Each of them must scan before it looks up an id.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs_fixture.hpp"
#include "image_fixtures.hpp"
#include "util/paths.hpp"
#include "util/utf8.hpp"

namespace corvel::test {
namespace {

// File names that are bytes rather than text: broken UTF-8, names from other code pages.
class RawNames : public LibraryFixture {
 protected:
  json scan_summary() {
    return json::parse(
        with_db([&](Db& db) { return scan_summary_json(scan_library_folder(db, lib_id_, [](uint64_t) {})); }));
  }
  std::vector<std::string> ids() { return texts("SELECT id FROM asset ORDER BY id"); }
  // Takes the path as the index stores it, in escaped text rather than raw bytes, and answers an
  // empty string when no row matches. The path goes straight into the SQL, so it must not hold a
  // single quote.
  std::string id_at(const std::string& rel) {
    const auto v = texts("SELECT id FROM asset WHERE rel_path = '" + rel + "'");
    return v.empty() ? std::string() : v[0];
  }
};

const std::string kGbkName = "\xD6\xD0\xCE\xC4";  // "中文" in GBK, not UTF-8

TEST(NameText, IsOneToOneAndKeepsTextNames) {
  const struct {
    std::string bytes;
    // A byte b outside well-formed UTF-8 becomes the character U+EF00 + b: D6 turns into U+EFD6,
    // which is EE BF 96 in UTF-8. A character already in that range is escaped byte by byte, or it
    // would read back as one broken byte.
    std::string text;
  } cases[] = {
      {"plain.txt", "plain.txt"},
      {"\xE5\x9B\xBE.png", "\xE5\x9B\xBE.png"},                            // well-formed: itself
      {"a\xFF.txt", "a\xEE\xBF\xBF.txt"},                                  // FF -> U+EFFF
      {"a\xFE.txt", "a\xEE\xBF\xBE.txt"},                                  // FE -> U+EFFE
      {"a\xEE\xBF\xBF.txt", "a\xEE\xBF\xAE\xEE\xBE\xBF\xEE\xBE\xBF.txt"},  // a real U+EFFF: each byte
      {kGbkName, "\xEE\xBF\x96\xEE\xBF\x90\xEE\xBF\x8E\xEE\xBF\x84"},
      {"\xE2\x82", "\xEE\xBF\xA2\xEE\xBE\x82"},
      {"", ""},
  };
  std::vector<std::string> texts;
  for (const auto& c : cases) {
    EXPECT_EQ(name_text(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(name_bytes(c.text), c.bytes) << c.bytes;
    EXPECT_EQ(text_path(path_text(fs::path(c.bytes))), fs::path(c.bytes));
    EXPECT_TRUE(is_valid_utf8(c.text));
    texts.push_back(c.text);
  }
  std::sort(texts.begin(), texts.end());
  // Sorting puts equal texts side by side, so finding no equal neighbours proves that no two of
  // the names share a text.
  EXPECT_EQ(std::adjacent_find(texts.begin(), texts.end()), texts.end());
}

TEST_F(RawNames, NamesDifferingInBrokenBytesStayApartAcrossRescans) {
  write_file(lib_dir() / "a\xFF.txt", "one");
  // The content is four bytes long, unlike that of the other files, so the size query at the end
  // can tell this row from its neighbours.
  write_file(lib_dir() / "a\xFE.txt", "two!");
  write_file(lib_dir() / "a\xEE\xBF\xBF.txt", "three");  // a name that holds the escape of \xFF
  write_file(lib_dir() / "\xE5\x9B\xBE\xE7\x89\x87.png", "not really a png");
  write_file(lib_dir() / "sub" / "b.txt", "b");
  const json first = scan_summary();
  EXPECT_EQ(first["added"], 5);
  const std::vector<std::string> paths = rel_paths();
  EXPECT_EQ(paths.size(), 5u);
  // Names that are text keep the id they always had.
  EXPECT_NE(id_at("\xE5\x9B\xBE\xE7\x89\x87.png"), "");
  // The stored id equals the one worked out from the library id and the plain path, so the
  // escaping leaves it as it is for names that are text.
  EXPECT_EQ(id_at("\xE5\x9B\xBE\xE7\x89\x87.png"), asset_id_for(lib_id_, "\xE5\x9B\xBE\xE7\x89\x87.png"));
  EXPECT_EQ(id_at("sub/b.txt"), asset_id_for(lib_id_, "sub/b.txt"));
  const auto before = ids();
  // A name that did not map to the same text on each scan would show up here as added or updated,
  // or with another id.
  for (int round = 0; round < 2; ++round) {
    const json again = scan_summary();
    EXPECT_EQ(again["unchanged"], 5) << again;
    EXPECT_EQ(again["updated"], 0) << again;
    EXPECT_EQ(again["added"], 0) << again;
    EXPECT_EQ(ids(), before);
    EXPECT_EQ(rel_paths(), paths);
  }
  EXPECT_EQ(texts("SELECT CAST(size AS TEXT) FROM asset WHERE rel_path = '" + name_text("a\xFE.txt") + "'"),
            std::vector<std::string>{"4"});
}

TEST_F(RawNames, AGbkNamedFileIsReachableByEveryCommand) {
  write_file(lib_dir() / (kGbkName + ".txt"), "hello from gbk");
  write_file(lib_dir() / "docs" / (kGbkName + "2.txt"), "second");
  scan();
  const std::string id = id_at(name_text(kGbkName + ".txt"));
  // Only the broken part needs escaping; "docs/" is plain text and would come out of name_text
  // unchanged.
  const std::string id2 = id_at("docs/" + name_text(kGbkName + "2.txt"));
  ASSERT_FALSE(id.empty());
  ASSERT_FALSE(id2.empty());

  EXPECT_EQ(call("get_doc_text", {{"assetId", id}})["text"], "hello from gbk");
  EXPECT_EQ(call("asset_info", {{"assetId", id}})["size"], 14);
  const json file = call("get_asset_file", {{"assetId", id}});
  // The command answers with text, which must go through text_path to become the real path with
  // its GBK bytes.
  EXPECT_EQ(text_path(file["path"].get<std::string>()), lib_dir() / (kGbkName + ".txt"));

  // Renamed to a text name and back to a GBK one (the page sends the text it was shown).
  const json renamed = call("rename_asset", {{"libraryId", lib_id_}, {"assetId", id}, {"newName", "plain.txt"}});
  EXPECT_EQ(renamed["rel_path"], "plain.txt");
  EXPECT_TRUE(fs::exists(lib_dir() / "plain.txt"));
  EXPECT_FALSE(fs::exists(lib_dir() / (kGbkName + ".txt")));
  const std::string back = name_text(kGbkName + "3.txt");
  // The id is looked up by the current path instead of reusing `id`, since ids are derived from
  // the path.
  call("rename_asset", {{"libraryId", lib_id_}, {"assetId", id_at("plain.txt")}, {"newName", back}});
  EXPECT_TRUE(fs::exists(lib_dir() / (kGbkName + "3.txt")));
  EXPECT_EQ(call("get_doc_text", {{"assetId", id_at(back)}})["text"], "hello from gbk");

  // An empty targetRel means the top folder of the library, so the file leaves docs.
  const json moved = call("move_assets", {{"libraryId", lib_id_}, {"assetIds", {id2}}, {"targetRel", ""}});
  EXPECT_EQ(moved["moved"].size(), 1u) << moved;
  EXPECT_TRUE(fs::exists(lib_dir() / (kGbkName + "2.txt")));

  const json trashed = call("trash_assets", {{"assetIds", {id_at(back)}}});
  EXPECT_EQ(trashed["moved"], 1) << trashed;
  EXPECT_FALSE(fs::exists(lib_dir() / (kGbkName + "3.txt")));
}

TEST_F(RawNames, AGbkNamedImageGetsItsSizeColourAndThumbnail) {
  write_png(lib_dir() / (kGbkName + ".png"), 40, 20, uniform(200, 30, 30));
  scan();
  const std::string id = id_at(name_text(kGbkName + ".png"));
  EXPECT_EQ(texts("SELECT width || 'x' || height || ' ' || color_family FROM asset WHERE id = '" + id + "'"),
            std::vector<std::string>{"40x20 red"});
  const json thumb = call("ensure_thumbnail", {{"assetId", id}});
  // A string answer is the thumbnail's path. Any other type would make the get below throw, so the
  // test stops here first.
  ASSERT_TRUE(thumb.is_string()) << thumb;
  EXPECT_TRUE(fs::exists(thumb.get<std::string>()));
}

TEST_F(RawNames, FoldersWithBrokenNamesCanBeListedAndRenamed) {
  write_file(lib_dir() / kGbkName / "x.txt", "x");
  scan();
  const std::string folder = name_text(kGbkName);
  EXPECT_NE(dump_compact(call("list_folders", {{"libraryId", lib_id_}})).find(folder), std::string::npos);
  call("rename_folder", {{"libraryId", lib_id_}, {"relPath", folder}, {"newName", "renamed"}});
  EXPECT_TRUE(fs::exists(lib_dir() / "renamed" / "x.txt"));
  EXPECT_EQ(rel_paths(), std::vector<std::string>{"renamed/x.txt"});
  // The new name is sent as escaped text, yet the folder on disk must get its four original bytes
  // back.
  call("rename_folder", {{"libraryId", lib_id_}, {"relPath", "renamed"}, {"newName", folder}});
  EXPECT_TRUE(fs::exists(lib_dir() / kGbkName / "x.txt"));

  const json deleted = call("delete_folder", {{"libraryId", lib_id_}, {"relPath", folder}});
  EXPECT_FALSE(fs::exists(lib_dir() / kGbkName));
  // The trash path comes from the delete answer; restoring needs it to find the folder.
  call("restore_folder", {{"libraryId", lib_id_}, {"trashPath", deleted["trash_path"]}});
  EXPECT_TRUE(fs::exists(lib_dir() / kGbkName / "x.txt"));
  EXPECT_EQ(rel_paths(), std::vector<std::string>{folder + "/x.txt"});
}

}  // namespace
}  // namespace corvel::test

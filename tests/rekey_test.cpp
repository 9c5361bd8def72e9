/*
 * Moves asset rows from one path prefix to another and checks what follows them: ids, tags and
 * canvas keys. The rows are chosen so that a loose prefix match would catch a neighbour.
 * check_target_free comes before rekey_assets, inside the same transaction.
 */
#include "rekey.hpp"

#include <gtest/gtest.h>

#include "fs_fixture.hpp"
#include "statement_helpers.hpp"

namespace corvel::test {
namespace {

class RekeyTest : public LibraryFixture {};

TEST_F(RekeyTest, RekeyingMatchesExactPrefixesAndFolderKeys) {
  // In a LIKE pattern `_` and `%` are wildcards, so 2023_01 would also match 2023-01 and 50% would
  // match 50x. A differs from a only in case, and ab merely begins with a.
  files({"2023_01/a.png", "2023-01/a.png", "50%/b.png", "50x/b.png", "A/c.png", "a/c.png", "a/s/d.png", "ab/e.png"});
  tag("a/c.png");
  place("asset:" + id_of("a/c.png"));
  for (const char* k : {"dir:a", "grp:a|image", "dir:a/s", "grp:a/s|image", "dir:ab", "grp:ab|image", "dir:A"})
    place(k);
  const int64_t n = with_db([&](Db& db) {
    auto tx = begin_transaction(db);
    check_target_free(db, lib_id_, "a", "z/a");
    const int64_t moved = rekey_assets(db, lib_id_, "a", "z/a");
    EXPECT_EQ(rekey_assets(db, lib_id_, "2023_01", "x1"), 1);
    EXPECT_EQ(rekey_assets(db, lib_id_, "50%", "x2"), 1);
    EXPECT_EQ(rekey_assets(db, lib_id_, "empty", "x3"), 0);
    tx.commit();
    return moved;
  });
  // The two rows are a/c.png and a/s/d.png.
  EXPECT_EQ(n, 2);
  EXPECT_EQ(rel_paths(), (std::vector<std::string>{"2023-01/a.png", "50x/b.png", "A/c.png", "ab/e.png", "x1/a.png",
                                                   "x2/b.png", "z/a/c.png", "z/a/s/d.png"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset WHERE id = '" + id_of("z/a/s/d.png") + "'"), 1);
  EXPECT_EQ(tagged(), std::vector<std::string>{id_of("z/a/c.png")});
  // The asset key follows the new id, and the keys of folder a itself become z/a. Those of its
  // subfolder a/s stay as they were, although the asset inside it moved.
  EXPECT_EQ(canvas_keys(), (std::vector<std::string>{"asset:" + id_of("z/a/c.png"), "dir:A", "dir:a/s", "dir:ab",
                                                     "dir:z/a", "grp:a/s|image", "grp:ab|image", "grp:z/a|image"}));
  // A target held by any row, a missing one too, refuses the move before anything is written.
  exec("UPDATE asset SET missing = 1 WHERE rel_path = 'ab/e.png'");
  EXPECT_EQ(with_db([&](Db& db) {
              try {
                check_target_free(db, lib_id_, "x1/a.png", "ab/e.png");
                return std::string("no clash");
              } catch (const Error& e) {
                return std::string(e.what());
              }
            }),
            "目标位置已存在同名素材「ab/e.png」，已取消本次操作");
}

}  // namespace
}  // namespace corvel::test

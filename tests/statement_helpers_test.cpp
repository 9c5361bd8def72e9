#include "statement_helpers.hpp"

#include <gtest/gtest.h>

#include "fs_fixture.hpp"

namespace corvel::test {
namespace {

class StatementHelpersTest : public LibraryFixture {};

TEST_F(StatementHelpersTest, CatalogueStatements) {
  files({"a.png", "b.png"});
  with_db([&](Db& db) {
    db.exec("CREATE TEMP TABLE t(v)");
    db.exec("INSERT INTO t VALUES('x'), (NULL), (3), ('y')");
    Stmt s = db.prepare("SELECT v FROM t ORDER BY rowid");
    EXPECT_EQ(text_rows(s), (std::vector<std::string>{"x", "y"}));
    EXPECT_THROW(exec_with_text(db, "DELETE FROM t WHERE v = ?1 OR v = ?2", std::string("x")), DbError);
    EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM t"), 4);
    EXPECT_EQ(exec_with_text(db, "DELETE FROM t WHERE v = ?1", std::string("x")), 1);
    EXPECT_EQ(exec_with_text(db, "DELETE FROM t WHERE v IS NULL", std::nullopt), 1);
    EXPECT_THROW(exec_with_text(db, "SELECT 1", std::nullopt), DbError);
    {
      auto tx = begin_transaction(db);
      exec_with_text(db, "DELETE FROM t", std::nullopt);
    }  // dropped without commit: rolled back
    EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM t"), 2);
    EXPECT_EQ(json_to_string(json{{"b", "字"}, {"a", 1}}), R"({"a":1,"b":"字"})");
    return 0;
  });
}

}  // namespace
}  // namespace corvel::test

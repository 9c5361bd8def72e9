/*
 * Exercises file hashing and the `find_duplicates` command against real files and catalogue rows
 * in a temporary library. The fixture helpers write a file together with its row, or a row alone,
 * and `find()` returns the command's JSON report. The search picks candidates by the size stored
 * in the catalogue, then groups them by the digest of what is on disk. The expected numbers
 * therefore depend on both sides, and several cases make the two disagree on purpose.
 */
#include "duplicates.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "cleanup_fixture.hpp"
#include "test_support.hpp"
#include "util/sha256.hpp"

namespace corvel::test {
namespace {

const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// ---------------------------------------------------------------- sha256_file

TEST(Sha256File, DigestsRegularFilesOnlyAndNeverBlocks) {
  TempDir tmp;
  write_file(tmp / "empty", "");
  write_file(tmp / "abc", "abc");
  const std::string big = pattern(200000, 'a');
  write_file(tmp / "big", big);
  ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0644), 0);

  EXPECT_EQ(sha256_file(tmp / "empty"), kEmptyDigest);
  EXPECT_EQ(sha256_file(tmp / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_file(tmp / "big"), sha256_hex(big));
  EXPECT_EQ(sha256_file(tmp.path()), std::nullopt);
  EXPECT_EQ(sha256_file(tmp / "missing"), std::nullopt);
  // A FIFO standing where a file was would block a plain open forever.
  EXPECT_EQ(sha256_file(tmp / "fifo"), std::nullopt);
}

// ---------------------------------------------------------------- find_duplicates

TEST_F(DuplicatesTest, GroupsBySizeAndContent) {
  const std::string big = pattern(100000, 'a');
  std::string big_mid = big;
  big_mid[50000] ^= 1;  // same length, head and tail as `big`, different middle
  add("a.jpg", big);
  add("a/b.jpg", big);
  add("c/big-copy.bin", big);
  add("mid.bin", big_mid);
  add("x1.txt", std::string(1000, 'x'));
  add("x2.txt", std::string(1000, 'x'));
  add("y.txt", std::string(1000, 'y'));  // equal size, other content
  add("e1", "");
  add("e2", "");
  add("gone1.txt", "gone");
  add("gone2.txt", "gone", 1000, std::nullopt, true);  // marked missing: never a candidate
  add("lonely.txt", "unique size");
  add_row("deleted.txt", 4);  // catalogued, not on disk
  // Equal content under a stale catalogue size still groups with its twin.
  add("stale1.dat", "same-bytes", 1000, 777);
  add("stale2.dat", "same-bytes", 1000, 778);
  add("size777.dat", std::string(777, 'q'));
  add("size778.dat", std::string(778, 'r'));

  // Candidates are 4 + 3 + 2 + 4 = 13. The 10-byte stale pair enters only through its recorded
  // sizes: 777 matches size777.dat and 778 matches size778.dat. The two empty files share a size
  // but are not counted.
  const json r = find();
  // big x4 (incl. mid), x1/x2/y, gone1/deleted, stale pair and their size twins.
  EXPECT_EQ(r["candidate_files"], 13);
  ASSERT_EQ(r["group_count"], 3);
  EXPECT_EQ(r["library_id"], lib_id_);
  // Groups come with the largest waste first, and waste is size times the copies beyond the first:
  // 100000 * (3 - 1) = 200000, then 1000, then 777.
  const auto& g0 = r["groups"][0];
  EXPECT_EQ(g0["hash"], sha256_hex(big));
  EXPECT_EQ(g0["count"], 3);
  EXPECT_EQ(g0["size"], 100000);
  EXPECT_EQ(g0["wasted"], 200000);
  EXPECT_EQ(paths_of(g0["items"]), (std::vector<std::string>{"a.jpg", "a/b.jpg", "c/big-copy.bin"}));
  EXPECT_EQ(r["groups"][1]["wasted"], 1000);
  EXPECT_EQ(paths_of(r["groups"][1]["items"]), (std::vector<std::string>{"x1.txt", "x2.txt"}));
  EXPECT_EQ(r["groups"][2]["size"], 777);  // the first item's catalogue size
  EXPECT_EQ(paths_of(r["groups"][2]["items"]), (std::vector<std::string>{"stale1.dat", "stale2.dat"}));
  // Group members add up to 3 + 2 + 2 = 7, the first copy of each included.
  EXPECT_EQ(r["duplicate_files"], 7);
  EXPECT_EQ(r["total_wasted"], 200000 + 1000 + 777);
  EXPECT_TRUE(r["elapsed_ms"].is_number());
}

TEST_F(DuplicatesTest, ReportShapeTieOrderAndEmptyTags) {
  add("p1", "AAAA");
  add("p2", "AAAA");
  add("q1", "BBBB");
  add("q2", "BBBB");
  // One asset really has a tag, so the empty `tags` arrays expected below show that the report
  // does not load tags.
  with_db([&](Db& db) {
    db.exec("INSERT INTO tag(id, name, created_at) VALUES('t1', 'red', 1)");
    db.exec("INSERT INTO asset_tag(asset_id, tag_id, added_at) VALUES('" + id_of("p1") + "', 't1', 1)");
    return 0;
  });
  const auto raw = invoke(*state_, "find_duplicates", dump_compact(json{{"libraryId", lib_id_}}));
  ASSERT_TRUE(raw.ok) << raw.body;
  // The raw text is compared because parsing would hide the key order. It stops at `elapsed_ms`,
  // whose value changes from run to run.
  EXPECT_EQ(raw.body.rfind("{\"library_id\":" + std::to_string(lib_id_) +
                               ",\"candidate_files\":4,\"group_count\":2,\"duplicate_files\":4,\"total_wasted\":8,"
                               "\"elapsed_ms\":",
                           0),
            0u)
      << raw.body;
  EXPECT_NE(raw.body.find("\"groups\":[{\"hash\":"), std::string::npos);
  const json r = json::parse(raw.body);
  const std::string a = sha256_hex("AAAA"), b = sha256_hex("BBBB");
  // Both groups waste 4 bytes, so the smaller digest decides which comes first.
  EXPECT_EQ(r["groups"][0]["hash"], std::min(a, b));
  EXPECT_EQ(r["groups"][1]["hash"], std::max(a, b));
  for (const auto& g : r["groups"]) {
    for (const auto& item : g["items"]) EXPECT_EQ(item["tags"], json::array());
  }
}

TEST_F(DuplicatesTest, NoGroupsUnknownLibraryAndSpecialFiles) {
  const json empty = find();
  EXPECT_EQ(empty["candidate_files"], 0);
  EXPECT_EQ(empty["group_count"], 0);
  EXPECT_EQ(empty["duplicate_files"], 0);
  EXPECT_EQ(empty["total_wasted"], 0);
  EXPECT_EQ(empty["groups"], json::array());

  add("f1", "12345");
  add("f2", "12345");
  // A FIFO that replaced a file is passed over instead of blocking the search.
  fs::remove(lib_dir() / "f2");
  ASSERT_EQ(mkfifo((lib_dir() / "f2").c_str(), 0644), 0);
  const json r = find();
  // f2 is still a candidate by its recorded size, but it yields no digest, which leaves f1 without
  // a twin.
  EXPECT_EQ(r["candidate_files"], 2);
  EXPECT_EQ(r["group_count"], 0);

  EXPECT_EQ(call_error("find_duplicates", {{"libraryId", lib_id_ + 100}}), "Query returned no rows");
  EXPECT_EQ(call_error("find_duplicates", json::object()),
            "invalid args `libraryId` for command `find_duplicates`: command find_duplicates missing required key "
            "libraryId");
}

TEST_F(DuplicatesTest, StoredPathsLeadingOutsideAreNeverRead) {
  write_file(tmp_.path() / "outside.txt", "secret");
  add("inside.txt", "secret");
  add_row("../outside.txt", 6);
  add_row("/" + (tmp_.path() / "outside.txt").relative_path().string(), 6);
  const json r = find();
  // All three rows record 6 bytes and so become candidates. Reading either outside path would give
  // the digest of inside.txt and form a group.
  EXPECT_EQ(r["candidate_files"], 3);
  EXPECT_EQ(r["group_count"], 0);
}

}  // namespace
}  // namespace corvel::test

/*
 * Tests the path from files on disk to a cleanup decision: hashing, finding duplicates, choosing
 * the copy to keep, planning the removals and checking that they can go ahead. The fixture
 * registers one library and writes asset rows straight into the database, so a row can be made to
 * disagree with its file in size, presence or location. Search and plan tests go through the
 * command interface and compare JSON; policy, precheck and text tests call the functions directly.
 * Precheck tests also steer the process environment, with PATH choosing the df that runs and
 * CORVEL_CLEANUP_SIMULATE forcing a shortage.
 */
#include "cleanup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "test_support.hpp"
#include "util/paths.hpp"
#include "util/sha256.hpp"

namespace corvel::test {
namespace {

// The SHA-256 of no bytes at all, which an empty file must give; an empty file has a digest,
// unlike one that cannot be read.
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A library with files on disk and matching asset rows written directly.
class DuplicatesTest : public AppFixture {
 protected:
  // The base fixture goes first because the command needs its state. The id returned here goes
  // into the rows, asset ids and command arguments below.
  void SetUp() override {
    AppFixture::SetUp();
    lib_id_ = call("add_library", {{"path", lib_dir().string()}})["id"].get<int64_t>();
  }

  // Writes the file and its row; `size` overrides the catalogue size.
  void add(const std::string& rel, const std::string& content, int64_t mtime = 1000,
           std::optional<int64_t> size = std::nullopt, bool missing = false) {
    // File and row are written separately, so a given size leaves the real content length out of
    // the catalogue, and missing marks a row whose file does exist.
    write_file(lib_dir() / rel, content);
    add_row(rel, size.value_or(static_cast<int64_t>(content.size())), mtime, missing);
  }

  // Called alone, this makes a row with no file behind it, or one whose path leads out of the
  // library.
  void add_row(const std::string& rel, int64_t size, int64_t mtime = 1000, bool missing = false) {
    with_db([&](Db& db) {
      Stmt s = db.prepare(
          "INSERT INTO asset(id, library_id, rel_path, name, ext, kind, size, mtime, ctime, created_at, missing) "
          "VALUES(?1, ?2, ?3, ?4, 'bin', 'other', ?5, ?6, ?6, 1, ?7)");
      // The sixth value fills both mtime and ctime. The id must come from id_of, since tests use
      // that function to predict the ids in results and to attach tags.
      s.bind(1, id_of(rel)).bind(2, lib_id_).bind(3, rel).bind(4, fs::path(rel).filename().string());
      s.bind(5, size).bind(6, mtime).bind(7, missing ? 1 : 0);
      s.run();
    });
  }

  // The first 24 hex digits of the digest of library id, a bar and the path. The same path in the
  // same library gives the same id, so two rows for one path would collide.
  std::string id_of(const std::string& rel) const {
    return sha256_hex(std::to_string(lib_id_) + "|" + rel).substr(0, 24);
  }

  json find() { return call("find_duplicates", {{"libraryId", lib_id_}}); }

  // Keeps the order of the JSON array, so comparing the result also checks the sorting.
  static std::vector<std::string> paths_of(const json& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i["rel_path"].get<std::string>());
    return out;
  }

  // Set in SetUp; rows added before that would carry 0.
  int64_t lib_id_ = 0;
};

// Each byte is the seed plus (i * 7) % 23, so the text repeats every 23 bytes: seed 'a' starts a,
// h, o, v, f and stays within a to w. The same arguments give the same content.
std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7) % 23);
  return s;
}

// ---------------------------------------------------------------- sha256_file

TEST(Sha256File, DigestsRegularFilesOnlyAndNeverBlocks) {
  TempDir tmp;
  write_file(tmp / "empty", "");
  write_file(tmp / "abc", "abc");
  const std::string big = pattern(200000, 'a');
  write_file(tmp / "big", big);
  // Asserted because a FIFO that was not created would still give nullopt below, just as a missing
  // file does, and the check would prove nothing.
  ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0644), 0);

  EXPECT_EQ(sha256_file(tmp / "empty"), kEmptyDigest);
  EXPECT_EQ(sha256_file(tmp / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The digest of the file must equal that of the same 200000 bytes hashed from memory.
  EXPECT_EQ(sha256_file(tmp / "big"), sha256_hex(big));
  // A folder gives no digest, the same answer as a path that does not exist.
  EXPECT_EQ(sha256_file(tmp.path()), std::nullopt);
  EXPECT_EQ(sha256_file(tmp / "missing"), std::nullopt);
  // A FIFO standing where a file was would block a plain open forever.
  EXPECT_EQ(sha256_file(tmp / "fifo"), std::nullopt);
}

// ---------------------------------------------------------------- find_duplicates

TEST_F(DuplicatesTest, GroupsBySizeAndContent) {
  const std::string big = pattern(100000, 'a');
  std::string big_mid = big;
  // Flipping one bit keeps the size, so only a comparison that covers the middle can separate this
  // file from the others.
  big_mid[50000] ^= 1;  // same length, head and tail as `big`, different middle
  add("a.jpg", big);
  add("a/b.jpg", big);
  add("c/big-copy.bin", big);
  add("mid.bin", big_mid);
  add("x1.txt", std::string(1000, 'x'));
  add("x2.txt", std::string(1000, 'x'));
  add("y.txt", std::string(1000, 'y'));  // equal size, other content
  // The two empty files are equal in size and content, yet the candidate count of 13 leaves them
  // out.
  add("e1", "");
  add("e2", "");
  add("gone1.txt", "gone");
  add("gone2.txt", "gone", 1000, std::nullopt, true);  // marked missing: never a candidate
  add("lonely.txt", "unique size");
  // Shares size 4 with gone1.txt, which makes both candidates; with nothing to read here,
  // gone1.txt ends up without a twin.
  add_row("deleted.txt", 4);  // catalogued, not on disk
  // Equal content under a stale catalogue size still groups with its twin.
  add("stale1.dat", "same-bytes", 1000, 777);
  add("stale2.dat", "same-bytes", 1000, 778);
  // These two give each stale row a partner of the same catalogue size. Without them both stale
  // files would have a size of their own and would not be candidates, so their equal content would
  // go unnoticed.
  add("size777.dat", std::string(777, 'q'));
  add("size778.dat", std::string(778, 'r'));

  const json r = find();
  // big x4 (incl. mid), x1/x2/y, gone1/deleted, stale pair and their size twins.
  EXPECT_EQ(r["candidate_files"], 13);
  // Groups come with the most wasted bytes first: 200000, 1000, 777. The rest of the test relies
  // on these indexes, so a wrong count stops it here.
  ASSERT_EQ(r["group_count"], 3);
  EXPECT_EQ(r["library_id"], lib_id_);
  const auto& g0 = r["groups"][0];
  EXPECT_EQ(g0["hash"], sha256_hex(big));
  EXPECT_EQ(g0["count"], 3);
  EXPECT_EQ(g0["size"], 100000);
  // Wasted is the size times the copies beyond the first: 100000 * 2.
  EXPECT_EQ(g0["wasted"], 200000);
  EXPECT_EQ(paths_of(g0["items"]), (std::vector<std::string>{"a.jpg", "a/b.jpg", "c/big-copy.bin"}));
  EXPECT_EQ(r["groups"][1]["wasted"], 1000);
  EXPECT_EQ(paths_of(r["groups"][1]["items"]), (std::vector<std::string>{"x1.txt", "x2.txt"}));
  EXPECT_EQ(r["groups"][2]["size"], 777);  // the first item's catalogue size
  EXPECT_EQ(paths_of(r["groups"][2]["items"]), (std::vector<std::string>{"stale1.dat", "stale2.dat"}));
  // 3 + 2 + 2: the copy that would be kept is counted too.
  EXPECT_EQ(r["duplicate_files"], 7);
  EXPECT_EQ(r["total_wasted"], 200000 + 1000 + 777);
  EXPECT_TRUE(r["elapsed_ms"].is_number());
}

TEST_F(DuplicatesTest, ReportShapeTieOrderAndEmptyTags) {
  // Both groups waste 4 bytes, so the order between them has to come from the tie rule.
  add("p1", "AAAA");
  add("p2", "AAAA");
  add("q1", "BBBB");
  add("q2", "BBBB");
  // p1 really has a tag, so the empty tags expected below show that the report does not fill them
  // in.
  with_db([&](Db& db) {
    db.exec("INSERT INTO tag(id, name, created_at) VALUES('t1', 'red', 1)");
    db.exec("INSERT INTO asset_tag(asset_id, tag_id, added_at) VALUES('" + id_of("p1") + "', 't1', 1)");
    return 0;
  });
  // The raw body is used because the order of keys is checked as text. The compared prefix stops
  // at elapsed_ms, whose value changes from run to run, and rfind with position 0 matches at the
  // start only.
  const auto raw = invoke(*state_, "find_duplicates", dump_compact(json{{"libraryId", lib_id_}}));
  ASSERT_TRUE(raw.ok) << raw.body;
  EXPECT_EQ(raw.body.rfind("{\"library_id\":" + std::to_string(lib_id_) +
                               ",\"candidate_files\":4,\"group_count\":2,\"duplicate_files\":4,\"total_wasted\":8,"
                               "\"elapsed_ms\":",
                           0),
            0u)
      << raw.body;
  EXPECT_NE(raw.body.find("\"groups\":[{\"hash\":"), std::string::npos);
  const json r = json::parse(raw.body);
  const std::string a = sha256_hex("AAAA"), b = sha256_hex("BBBB");
  // Equal waste is settled by ascending hash. Taking the smaller and larger digest avoids writing
  // down which content comes first.
  EXPECT_EQ(r["groups"][0]["hash"], std::min(a, b));
  EXPECT_EQ(r["groups"][1]["hash"], std::max(a, b));
  for (const auto& g : r["groups"]) {
    for (const auto& item : g["items"]) EXPECT_EQ(item["tags"], json::array());
  }
}

TEST_F(DuplicatesTest, NoGroupsUnknownLibraryAndSpecialFiles) {
  // A library without files answers with zeros and an empty array, not with an error or null.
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
  // Candidates are picked from the catalogue, where f2 still has its size of 5; it drops out only
  // when its content is wanted.
  EXPECT_EQ(r["candidate_files"], 2);
  EXPECT_EQ(r["group_count"], 0);

  // An unknown library is an error, unlike an empty one.
  EXPECT_EQ(call_error("find_duplicates", {{"libraryId", lib_id_ + 100}}), "Query returned no rows");
  EXPECT_EQ(call_error("find_duplicates", json::object()),
            "invalid args `libraryId` for command `find_duplicates`: command find_duplicates missing required key "
            "libraryId");
}

TEST_F(DuplicatesTest, StoredPathsLeadingOutsideAreNeverRead) {
  // Both outside rows claim size 6, the length of the content in inside.txt. They become
  // candidates, but reading such a file through either row would create a group, so the count of 0
  // shows they were passed over.
  write_file(tmp_.path() / "outside.txt", "secret");
  add("inside.txt", "secret");
  add_row("../outside.txt", 6);
  // An absolute path is a case of its own: std::filesystem drops the left side when an absolute
  // path is appended to it.
  add_row("/" + (tmp_.path() / "outside.txt").relative_path().string(), 6);
  const json r = find();
  EXPECT_EQ(r["candidate_files"], 3);
  EXPECT_EQ(r["group_count"], 0);
}

// ---------------------------------------------------------------- keep policies

AssetRecord record(const std::string& rel, int64_t mtime) {
  // Only path and time matter to the policies, so the path also serves as the id.
  AssetRecord r;
  r.id = rel;
  r.rel_path = rel;
  r.mtime = mtime;
  return r;
}

TEST(KeepPolicy, OrderingsAndTies) {
  struct Case {
    const char* policy;
    std::vector<std::pair<std::string, int64_t>> items;
    std::vector<std::string> expected;  // kept first
  };
  // The same three items run under two policies: at time 5, a precedes b both times, while c at 9
  // moves from last to first. Negative times compare as signed numbers, and an unknown policy goes
  // by length, so s precedes long/path.
  const std::vector<Case> cases = {
      {"keep_oldest", {{"b", 5}, {"a", 5}, {"c", 9}}, {"a", "b", "c"}},
      {"keep_newest", {{"b", 5}, {"a", 5}, {"c", 9}}, {"c", "a", "b"}},
      {"keep_shortest", {{"x/y.jpg", 1}, {"zz.jpg", 1}, {"ab.jpg", 1}}, {"ab.jpg", "zz.jpg", "x/y.jpg"}},
      // Length in bytes: one non-ASCII character counts three.
      {"keep_shortest", {{"\xe5\x9b\xbe.j", 1}, {"abcd", 1}}, {"abcd", "\xe5\x9b\xbe.j"}},
      {"keep_newest", {{"n", -5}, {"m", 3}}, {"m", "n"}},
      {"anything", {{"long/path", 1}, {"s", 2}}, {"s", "long/path"}},
  };
  for (const auto& c : cases) {
    std::vector<AssetRecord> items;
    for (const auto& [rel, mtime] : c.items) items.push_back(record(rel, mtime));
    // The references are sorted, not the records; items must therefore live as long as refs is
    // read.
    auto refs = group_item_refs(items);
    order_by_policy(refs, c.policy);
    std::vector<std::string> got;
    for (const auto* r : refs) got.push_back(r->rel_path);
    EXPECT_EQ(got, c.expected) << c.policy;
  }
  EXPECT_TRUE(policy_is_known("keep_oldest"));
  EXPECT_FALSE(policy_is_known("KEEP_OLDEST"));
  EXPECT_FALSE(policy_is_known(""));
  EXPECT_EQ(label_for_policy("keep_newest"), "保留最新修改的一份");
  // The fallback label agrees with the fallback ordering, so an unknown policy is described as it
  // behaves.
  EXPECT_EQ(label_for_policy("bogus"), "保留路径最短的一份");
}

// ---------------------------------------------------------------- plans

TEST_F(DuplicatesTest, PlanKeepsOnePerGroupAndListsTheRest) {
  // Added out of path order, so a can win the tie at time 5 only through the path rule.
  add("b", "same-content", 5);
  add("a", "same-content", 5);
  add("c", "same-content", 9);
  add("other1", "xy", 1);
  add("other2", "xy", 2);
  const json plan = call("plan_duplicate_cleanup", {{"libraryId", lib_id_}, {"policy", "keep_oldest"}});
  EXPECT_EQ(plan["total_groups"], 2);
  EXPECT_EQ(plan["selected_groups"], 2);
  EXPECT_EQ(plan["keep_count"], 2);
  EXPECT_EQ(plan["remove_count"], 3);
  // same-content has 12 bytes and loses two copies; xy has 2 and loses one. The precheck below
  // needs the same 26 bytes.
  EXPECT_EQ(plan["freed_bytes"], 12 * 2 + 2);
  EXPECT_EQ(plan["policy"], "keep_oldest");
  EXPECT_EQ(plan["policy_label"], "保留最早修改的一份");
  EXPECT_EQ(plan["library_root"], display_text(fs::canonical(lib_dir())));
  EXPECT_EQ(plan["policies"], json::parse(R"([{"id":"keep_shortest","label":"保留路径最短的一份"},
    {"id":"keep_oldest","label":"保留最早修改的一份"},{"id":"keep_newest","label":"保留最新修改的一份"}])"));
  const auto& g = plan["groups"][0];
  EXPECT_EQ(g["kept"]["rel_path"], "a");
  // The whole object is compared, so an added or renamed field in a kept entry fails here.
  EXPECT_EQ(g["kept"], json({{"asset_id", id_of("a")}, {"mtime", 5}, {"name", "a"}, {"rel_path", "a"}, {"size", 12}}));
  EXPECT_EQ(paths_of(g["remove"]), (std::vector<std::string>{"b", "c"}));
  // Removals of the first group come before those of the second, and within a group they follow
  // the policy's order.
  EXPECT_EQ(paths_of(plan["items"]), (std::vector<std::string>{"b", "c", "other2"}));
  EXPECT_EQ(plan["items"][0]["hash"], sha256_hex("same-content"));
  EXPECT_EQ(plan["kept"][1]["group_hash"], sha256_hex("xy"));
  EXPECT_EQ(plan["kept"][1]["rel_path"], "other1");
  EXPECT_EQ(plan["precheck"]["ok"], true) << plan["precheck"].dump();
  EXPECT_EQ(plan["precheck"]["needed_bytes"], 26);
  EXPECT_TRUE(plan["elapsed_ms"].is_number());

  // With keep_newest c stays at time 9, and a and b are listed by path since their times are
  // equal.
  const json newest = call("plan_duplicate_cleanup", {{"libraryId", lib_id_}, {"policy", "keep_newest"}});
  EXPECT_EQ(newest["groups"][0]["kept"]["rel_path"], "c");
  EXPECT_EQ(paths_of(newest["groups"][0]["remove"]), (std::vector<std::string>{"a", "b"}));
}

TEST_F(DuplicatesTest, PlanSelectionByGroupHashes) {
  add("a1", "aaa");
  add("a2", "aaa");
  add("b1", "bbbb");
  add("b2", "bbbb");
  const std::string ha = sha256_hex("aaa");
  // Passing a discarded value omits the key altogether, which is a different request from sending
  // null.
  auto plan = [&](const json& hashes) {
    json args = {{"libraryId", lib_id_}, {"policy", "keep_shortest"}};
    if (!hashes.is_discarded()) args["groupHashes"] = hashes;
    return call("plan_duplicate_cleanup", args);
  };
  for (const json& all : {json(json::value_t::discarded), json(nullptr), json::array()}) {
    EXPECT_EQ(plan(all)["selected_groups"], 2);
  }
  // The hash given twice counts as one group, and the unknown text is skipped without an error.
  // Both paths have two bytes, so a1 is kept as the lower one.
  const json one = plan(json::array({ha, ha, "no-such-group"}));
  EXPECT_EQ(one["selected_groups"], 1);
  EXPECT_EQ(one["total_groups"], 2);
  EXPECT_EQ(paths_of(one["items"]), (std::vector<std::string>{"a2"}));

  std::string upper = ha;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // The list is not empty but matches nothing, because case counts. That must give an empty plan:
  // treating it like an empty list would plan removals nobody selected.
  const json none = plan(json::array({upper}));
  EXPECT_EQ(none["selected_groups"], 0);
  EXPECT_EQ(none["keep_count"], 0);
  EXPECT_EQ(none["remove_count"], 0);
  EXPECT_EQ(none["freed_bytes"], 0);
  EXPECT_EQ(none["groups"], json::array());
  EXPECT_EQ(none["items"], json::array());
  EXPECT_EQ(none["kept"], json::array());
  // Found groups are still reported in full, and the precheck still lists its four checks although
  // there is nothing to move.
  EXPECT_EQ(none["total_groups"], 2);
  EXPECT_EQ(none["precheck"]["checks"].size(), 4u);
}

TEST_F(DuplicatesTest, PlanRejections) {
  // The rejected name is repeated in the message exactly as sent, which leaves the text ending in
  // a blank when the policy is empty.
  EXPECT_EQ(call_error("plan_duplicate_cleanup", {{"libraryId", lib_id_}, {"policy", "KEEP_OLDEST"}}),
            "未知的保留策略: KEEP_OLDEST");
  EXPECT_EQ(call_error("plan_duplicate_cleanup", {{"libraryId", lib_id_}, {"policy", ""}}), "未知的保留策略: ");
  // The lookup error carries a prefix here that find_duplicates does not add.
  EXPECT_EQ(call_error("plan_duplicate_cleanup", {{"libraryId", 999}, {"policy", "keep_oldest"}}),
            "library not found: Query returned no rows");
  EXPECT_EQ(
      call_error("plan_duplicate_cleanup", {{"libraryId", lib_id_}, {"policy", "keep_oldest"}, {"groupHashes", "abc"}}),
      "invalid args `groupHashes` for command `plan_duplicate_cleanup`: invalid type: string \"abc\", "
      "expected a sequence");
}

// ---------------------------------------------------------------- precheck

// A folder put first on PATH holding a `df` of our making.
class FakeDf {
 public:
  // PATH is replaced, not extended, so a script has to manage with shell built-ins and absolute
  // paths. Without the execute bit the file is found but cannot be run, and no real df can take
  // its place.
  FakeDf(EnvGuard& env, const std::string& script, bool executable = true) {
    write_file(dir_ / "df", script);
    fs::permissions(dir_ / "df", executable ? fs::perms::owner_all : fs::perms::owner_read);
    env.set("PATH", dir_.path().string());
  }

 private:
  TempDir dir_;
};

// Hash and size describe the content passed in, not the file on disk. A test can therefore list a
// file as it was before it was changed or removed.
RemoveItem remove_item(const std::string& rel, const std::string& content) {
  return RemoveItem{"id-" + rel,
                    rel,
                    fs::path(rel).filename().string(),
                    sha256_hex(content),
                    static_cast<int64_t>(content.size()),
                    0};
}

// Finds a check by id, so tests do not depend on its position. The reference points into the
// report, which must stay alive while it is used; an unknown id throws and fails the test by name.
const json& check(const PrecheckReport& r, const std::string& id) {
  for (const auto& c : r.checks) {
    if (c["id"] == id) return c;
  }
  throw std::runtime_error("no check " + id);
}

TEST_F(DuplicatesTest, PrecheckPassesAndEmptyListDetails) {
  add("k1", "content-1");
  const PrecheckReport r = cleanup_precheck(lib_dir().string(), {remove_item("k1", "content-1")});
  EXPECT_TRUE(r.ok) << r.checks.dump();
  EXPECT_FALSE(r.same_volume);
  EXPECT_EQ(r.trash_root, display_text(data_path() / "safe-trash"));
  EXPECT_EQ(check(r, "files_exist")["detail"], "1 个文件均可读");
  EXPECT_EQ(check(r, "hashes_match")["detail"], "1 个文件哈希一致（未被改动）");
  EXPECT_EQ(check(r, "trash_writable")["detail"], r.trash_root);
  EXPECT_GT(r.free_bytes, 0u);
  EXPECT_EQ(r.needed_bytes, 9u);
  EXPECT_EQ(failed_check_ids(r.checks), std::vector<std::string>{});
  // The write probe leaves nothing behind.
  EXPECT_TRUE(fs::is_empty(data_path() / "safe-trash"));
  const json j = precheck_json(r, true);
  EXPECT_EQ(j["checks"][0],
            json({{"detail", "1 个文件均可读"}, {"id", "files_exist"}, {"label", "待移文件存在且可读"}, {"ok", true}}));
  // At offset 1, directly after the brace, checks has to be the first key written.
  EXPECT_EQ(dump_compact(j).find("\"checks\""), 1u);

  const PrecheckReport empty = cleanup_precheck(lib_dir().string(), {});
  // Nothing to move counts as success, with 0 in the texts and no bytes needed.
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(check(empty, "files_exist")["detail"], "0 个文件均可读");
  EXPECT_EQ(check(empty, "hashes_match")["detail"], "0 个文件哈希一致（未被改动）");
  EXPECT_EQ(empty.needed_bytes, 0u);
}

TEST_F(DuplicatesTest, PrecheckMissingAndChangedFiles) {
  add("keep.txt", "abcdef");
  add("gone/one.txt", "abcdef");
  add("changed.txt", "abcdef");
  fs::remove(lib_dir() / "gone/one.txt");
  // One letter differs and the length stays 6, which leaves the hash as the only sign of the
  // change.
  write_file(lib_dir() / "changed.txt", "abcdeX");
  const PrecheckReport r =
      cleanup_precheck(lib_dir().string(), {remove_item("gone/one.txt", "abcdef"), remove_item("keep.txt", "abcdef"),
                                            remove_item("changed.txt", "abcdef"), remove_item("../x", "abcdef")});
  EXPECT_FALSE(r.ok);
  // changed.txt is absent here because it can still be read. The missing file and ../x appear in
  // both lists, as neither yields a hash to compare.
  EXPECT_EQ(check(r, "files_exist")["detail"], "缺失/不可读: gone/one.txt, ../x");
  EXPECT_EQ(check(r, "hashes_match")["detail"], "内容已变化: gone/one.txt, changed.txt, ../x");
  EXPECT_EQ(failed_check_ids(r.checks), (std::vector<std::string>{"files_exist", "hashes_match"}));
  EXPECT_TRUE(check(r, "trash_writable")["ok"]);
  EXPECT_TRUE(check(r, "disk_space")["ok"]);
}

TEST_F(DuplicatesTest, PrecheckTrashNotWritable) {
  add("t1", "zz");
  // Occupies the trash folder's name with a file, so the folder cannot be created there.
  write_file(data_path() / "safe-trash", "a file where the folder belongs");
  const PrecheckReport r = cleanup_precheck(lib_dir().string(), {remove_item("t1", "zz")});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(failed_check_ids(r.checks), std::vector<std::string>{"trash_writable"});
  EXPECT_FALSE(check(r, "trash_writable")["detail"].get<std::string>().empty());
}

TEST_F(DuplicatesTest, PrecheckDiskSpaceFromDf) {
  add("d1", std::string(2048, 'd'));
  const std::vector<RemoveItem> items = {remove_item("d1", std::string(2048, 'd'))};
  {
    FakeDf df(env_, "not a program", false);  // unusable: not executable
    const PrecheckReport r = cleanup_precheck(lib_dir().string(), items);
    EXPECT_EQ(r.free_bytes, 0u);
    EXPECT_EQ(failed_check_ids(r.checks), std::vector<std::string>{"disk_space"});
    EXPECT_EQ(check(r, "disk_space")["detail"], "跨卷复制需要额外空间：目标卷剩余 0 B，需要 2.0 KB");
    // Nothing to move: nothing needed.
    EXPECT_TRUE(cleanup_precheck(lib_dir().string(), {}).ok);
  }
  {
    // The script mixes a carriage return in the header, a plus sign and exit code 3; the output
    // still counts. The fourth field is 3 blocks of 1024 bytes, so 3072.
    FakeDf df(env_,
              "#!/bin/sh\nprintf 'Filesystem 1024-blocks Used Available Capacity Mounted on\\r\\n"
              "/dev/x 100 50 +3 50%% /\\n'\nexit 3\n");
    const PrecheckReport r = cleanup_precheck(lib_dir().string(), items);
    EXPECT_EQ(r.free_bytes, 3072u);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(check(r, "disk_space")["detail"], "跨卷复制需要额外空间：目标卷剩余 3.0 KB，需要 2.0 KB");
  }
  {
    // The measured path is absolute and comes last.
    FakeDf df(env_,
              "#!/bin/sh\n[ $# = 2 ] && [ \"$1\" = -Pk ] || exit 1\n"
              "case \"$2\" in /*/relative/folder) n=5;; *) n=0;; esac\necho header\necho \"x 1 1 $n\"\n");
    // The script insists on two arguments with -Pk first and prints 5 only if the second is
    // absolute, so 5 * 1024 proves the relative path was resolved before the call.
    EXPECT_EQ(free_bytes_at("relative/folder"), 5u * 1024);
  }
}

TEST_F(DuplicatesTest, PrecheckSimulatedShortage) {
  // Forces the failure although the list is empty, and free_bytes still holds a measured value.
  env_.set("CORVEL_CLEANUP_SIMULATE", "space_low");
  const PrecheckReport r = cleanup_precheck(lib_dir().string(), {});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(check(r, "disk_space")["detail"], "模拟空间不足（CORVEL_CLEANUP_SIMULATE=space_low）");
  EXPECT_GT(r.free_bytes, 0u);
  // This value of the same variable leaves the precheck passing.
  env_.set("CORVEL_CLEANUP_SIMULATE", "fail_second");
  EXPECT_TRUE(cleanup_precheck(lib_dir().string(), {}).ok);
}

TEST(HumanBytes, Texts) {
  // Below 1024 bytes are shown whole; KB and MB take one decimal and GB two. 1280 bytes are 1.25
  // KB and read 1.2, and 1048575 stays in KB because the unit is chosen before rounding.
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1280, "1.2 KB"},
      {1048576, "1.0 MB"},
      {1073741824, "1.00 GB"},
      {3221225472ull, "3.00 GB"},
      {1048575, "1024.0 KB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(human_bytes(n), text) << n;
}

TEST(DfOutput, FourthFieldOfSecondLine) {
  // The count is in blocks of 1024 bytes, so 7 gives 7168. Tabs, repeated blanks and a single plus
  // sign are accepted, and the fields after the fourth may be absent. Anything else in that field
  // gives 0, as does 2^64, which no longer fits; 2^64 - 1 fits but is capped once multiplied.
  const std::vector<std::pair<std::string, uint64_t>> cases = {
      {"h\n/dev/a 10 5 7 50% /\n", 7 * 1024},
      {"h\r\n  /dev/a\t10  5   +8 50% /\r\n", 8 * 1024},
      {"h\n/dev/a 10 5 7\n", 7 * 1024},
      {"h\n/dev/a 10 5\n", 0},
      {"only a header\n", 0},
      {"no line feed at all", 0},
      {"h\n/dev/a 10 5 -7 x\n", 0},
      {"h\n/dev/a 10 5 7k x\n", 0},
      {"h\n/dev/a 10 5 ++7 x\n", 0},
      {"h\n/dev/a 10 5 18446744073709551616 x\n", 0},
      {"h\n/dev/a 10 5 18446744073709551615 x\n", UINT64_MAX},
      {"", 0},
  };
  for (const auto& [out, expected] : cases) EXPECT_EQ(parse_df_free_bytes(out), expected) << out;
}

}  // namespace
}  // namespace corvel::test

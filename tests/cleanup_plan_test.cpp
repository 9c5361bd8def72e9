/*
 * Checks the rules that decide which copy of a duplicate survives, the cleanup plan built from
 * them, and the checks made before files are moved. The plan tests write files with chosen content
 * and times through the fixture, send commands and compare the JSON that comes back. The precheck
 * tests call cleanup_precheck directly with hand-built items, so the list can disagree with the
 * disk. The environment is part of the input: PATH decides which df runs, and
 * CORVEL_CLEANUP_SIMULATE can force a shortage. Tables at the end pin size texts and the parsing
 * of df output.
 */
#include "cleanup_plan.hpp"

#include <gtest/gtest.h>

#include "cleanup_fixture.hpp"
#include "test_support.hpp"
#include "util/paths.hpp"
#include "util/sha256.hpp"

namespace corvel::test {
namespace {

// ---------------------------------------------------------------- keep policies

AssetRecord record(const std::string& rel, int64_t mtime) {
  // The path doubles as the id; the other fields keep their defaults.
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
  // Equal times fall back to ascending path, and keep_newest does not reverse that: c at 9 comes
  // first, then a before b at 5. Paths of 6 bytes precede one of 7, and an unknown policy orders
  // like keep_shortest.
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
    // refs holds pointers, so items has to stay alive until the paths are copied out below.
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
  // An unknown name gets the shortest-path label, in line with how it is ordered above.
  EXPECT_EQ(label_for_policy("bogus"), "保留路径最短的一份");
}

// ---------------------------------------------------------------- plans

TEST_F(DuplicatesTest, PlanKeepsOnePerGroupAndListsTheRest) {
  // a and b tie at time 5, so the path decides and a stays. That group frees two copies of 12
  // bytes and the other frees one of 2, hence 26.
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
  EXPECT_EQ(plan["freed_bytes"], 12 * 2 + 2);
  EXPECT_EQ(plan["policy"], "keep_oldest");
  EXPECT_EQ(plan["policy_label"], "保留最早修改的一份");
  EXPECT_EQ(plan["library_root"], display_text(fs::canonical(lib_dir())));
  EXPECT_EQ(plan["policies"], json::parse(R"([{"id":"keep_shortest","label":"保留路径最短的一份"},
    {"id":"keep_oldest","label":"保留最早修改的一份"},{"id":"keep_newest","label":"保留最新修改的一份"}])"));
  // Group 0 is the one that frees 24 bytes, ahead of the one that frees 2.
  const auto& g = plan["groups"][0];
  EXPECT_EQ(g["kept"]["rel_path"], "a");
  EXPECT_EQ(g["kept"], json({{"asset_id", id_of("a")}, {"mtime", 5}, {"name", "a"}, {"rel_path", "a"}, {"size", 12}}));
  EXPECT_EQ(paths_of(g["remove"]), (std::vector<std::string>{"b", "c"}));
  // The flat list joins the removals in group order; kept follows the same order, so kept[1]
  // belongs to the second group.
  EXPECT_EQ(paths_of(plan["items"]), (std::vector<std::string>{"b", "c", "other2"}));
  EXPECT_EQ(plan["items"][0]["hash"], sha256_hex("same-content"));
  EXPECT_EQ(plan["kept"][1]["group_hash"], sha256_hex("xy"));
  EXPECT_EQ(plan["kept"][1]["rel_path"], "other1");
  EXPECT_EQ(plan["precheck"]["ok"], true) << plan["precheck"].dump();
  EXPECT_EQ(plan["precheck"]["needed_bytes"], 26);
  EXPECT_TRUE(plan["elapsed_ms"].is_number());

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
  // A discarded value makes the lambda leave groupHashes out, so an absent key and an explicit
  // null are tested as separate inputs.
  auto plan = [&](const json& hashes) {
    json args = {{"libraryId", lib_id_}, {"policy", "keep_shortest"}};
    if (!hashes.is_discarded()) args["groupHashes"] = hashes;
    return call("plan_duplicate_cleanup", args);
  };
  // Absent, null and empty each mean no restriction, so both groups are planned.
  for (const json& all : {json(json::value_t::discarded), json(nullptr), json::array()}) {
    EXPECT_EQ(plan(all)["selected_groups"], 2);
  }
  // A repeated hash selects its group once and an unknown one is ignored. a1 and a2 are equally
  // long, so path order keeps a1.
  const json one = plan(json::array({ha, ha, "no-such-group"}));
  EXPECT_EQ(one["selected_groups"], 1);
  EXPECT_EQ(one["total_groups"], 2);
  EXPECT_EQ(paths_of(one["items"]), (std::vector<std::string>{"a2"}));

  // Hashes match by exact case, so the uppercase digest fits no group. As the list is not empty,
  // the answer is an empty plan, not a fallback to both groups.
  std::string upper = ha;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const json none = plan(json::array({upper}));
  EXPECT_EQ(none["selected_groups"], 0);
  EXPECT_EQ(none["keep_count"], 0);
  EXPECT_EQ(none["remove_count"], 0);
  EXPECT_EQ(none["freed_bytes"], 0);
  EXPECT_EQ(none["groups"], json::array());
  EXPECT_EQ(none["items"], json::array());
  EXPECT_EQ(none["kept"], json::array());
  // The total counts the groups found, before the selection narrows them.
  EXPECT_EQ(none["total_groups"], 2);
  EXPECT_EQ(none["precheck"]["checks"].size(), 4u);
}

TEST_F(DuplicatesTest, PlanRejections) {
  // The command refuses unknown and empty policy names, although order_by_policy itself accepts
  // them.
  EXPECT_EQ(call_error("plan_duplicate_cleanup", {{"libraryId", lib_id_}, {"policy", "KEEP_OLDEST"}}),
            "未知的保留策略: KEEP_OLDEST");
  EXPECT_EQ(call_error("plan_duplicate_cleanup", {{"libraryId", lib_id_}, {"policy", ""}}), "未知的保留策略: ");
  EXPECT_EQ(call_error("plan_duplicate_cleanup", {{"libraryId", 999}, {"policy", "keep_oldest"}}),
            "library not found: Query returned no rows");
  // A bare string is refused while the arguments are decoded; it is not taken as a list of one.
  EXPECT_EQ(
      call_error("plan_duplicate_cleanup", {{"libraryId", lib_id_}, {"policy", "keep_oldest"}, {"groupHashes", "abc"}}),
      "invalid args `groupHashes` for command `plan_duplicate_cleanup`: invalid type: string \"abc\", "
      "expected a sequence");
}

// ---------------------------------------------------------------- precheck

const json& check(const PrecheckReport& r, const std::string& id) {
  // The result refers into r.checks, so the report must outlive it.
  for (const auto& c : r.checks) {
    if (c["id"] == id) return c;
  }
  throw std::runtime_error("no check " + id);
}

TEST_F(DuplicatesTest, PrecheckPassesAndEmptyListDetails) {
  add("k1", "content-1");
  // The item's hash and size are worked out from the text given here, 9 bytes, and agree with the
  // file because add wrote the same text.
  const PrecheckReport r = cleanup_precheck(lib_dir().string(), {remove_item("k1", "content-1")});
  EXPECT_TRUE(r.ok) << r.checks.dump();
  // The library and the data folder share the test's temporary folder: a rename needs no room.
  EXPECT_TRUE(r.same_volume);
  EXPECT_EQ(check(r, "disk_space")["detail"], "同卷移动无需额外空间：目标卷剩余 " + human_bytes(r.free_bytes));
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
  // Offset 1 is just after the opening brace: checks must be the first key of the text.
  EXPECT_EQ(dump_compact(j).find("\"checks\""), 1u);

  const PrecheckReport empty = cleanup_precheck(lib_dir().string(), {});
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
  // The new content is also 6 bytes long, so the size cannot reveal the change and the hash must.
  write_file(lib_dir() / "changed.txt", "abcdeX");
  const PrecheckReport r =
      cleanup_precheck(lib_dir().string(), {remove_item("gone/one.txt", "abcdef"), remove_item("keep.txt", "abcdef"),
                                            remove_item("changed.txt", "abcdef"), remove_item("../x", "abcdef")});
  EXPECT_FALSE(r.ok);
  // Names follow the order of the items. An unreadable file fails both checks, and a path that
  // climbs out of the library counts as unreadable.
  EXPECT_EQ(check(r, "files_exist")["detail"], "缺失/不可读: gone/one.txt, ../x");
  EXPECT_EQ(check(r, "hashes_match")["detail"], "内容已变化: gone/one.txt, changed.txt, ../x");
  EXPECT_EQ(failed_check_ids(r.checks), (std::vector<std::string>{"files_exist", "hashes_match"}));
  // A failed check does not stop the others from running and passing.
  EXPECT_TRUE(check(r, "trash_writable")["ok"]);
  EXPECT_TRUE(check(r, "disk_space")["ok"]);
}

TEST_F(DuplicatesTest, PrecheckTrashNotWritable) {
  add("t1", "zz");
  // A plain file under the folder's name keeps the trash folder from being made.
  write_file(data_path() / "safe-trash", "a file where the folder belongs");
  const PrecheckReport r = cleanup_precheck(lib_dir().string(), {remove_item("t1", "zz")});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(failed_check_ids(r.checks), std::vector<std::string>{"trash_writable"});
  EXPECT_FALSE(check(r, "trash_writable")["detail"].get<std::string>().empty());
}

// Across volumes the files are copied into the batch, which needs room on the trash's volume.
TEST_F(DuplicatesTest, PrecheckDiskSpaceFromDf) {
  const auto tmpl = folder_on_another_volume(tmp_.path());
  if (!tmpl) GTEST_SKIP() << "no writable second file system at /dev/shm";
  // The link needs its parent folder first. Through it the trash lands on the other file system
  // while the library stays where it was.
  fs::create_directories(data_path());
  fs::create_directory_symlink(*tmpl, data_path() / "safe-trash");
  add("d1", std::string(2048, 'd'));
  const std::vector<RemoveItem> items = {remove_item("d1", std::string(2048, 'd'))};
  {
    // PATH becomes this folder alone, so no other df can be found; free space then reads as 0,
    // short of the 2048 bytes needed.
    FakeDf df(env_, "not a program", false);  // unusable: not executable
    const PrecheckReport r = cleanup_precheck(lib_dir().string(), items);
    EXPECT_FALSE(r.same_volume);
    EXPECT_EQ(r.free_bytes, 0u);
    EXPECT_EQ(failed_check_ids(r.checks), std::vector<std::string>{"disk_space"});
    EXPECT_EQ(check(r, "disk_space")["detail"], "跨卷复制需要额外空间：目标卷剩余 0 B，需要 2.0 KB");
    // Nothing to move: nothing needed.
    EXPECT_TRUE(cleanup_precheck(lib_dir().string(), {}).ok);
  }
  {
    // A carriage return, a plus sign and exit code 3 are all tolerated. The fourth field counts
    // blocks of 1024 bytes: 3 gives 3072, enough for 2048.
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
    // The script prints 5 only for an absolute path; the relative one passed on unchanged would
    // give 0.
    EXPECT_EQ(free_bytes_at("relative/folder"), 5u * 1024);
  }
  // The link's target lies outside the test's temporary folder, so it is removed here.
  fs::remove_all(*tmpl);
}

TEST_F(DuplicatesTest, PrecheckSimulatedShortage) {
  // The simulated shortage fails even an empty list, while free_bytes keeps a measured value.
  env_.set("CORVEL_CLEANUP_SIMULATE", "space_low");
  const PrecheckReport r = cleanup_precheck(lib_dir().string(), {});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(check(r, "disk_space")["detail"], "模拟空间不足（CORVEL_CLEANUP_SIMULATE=space_low）");
  EXPECT_GT(r.free_bytes, 0u);
  env_.set("CORVEL_CLEANUP_SIMULATE", "fail_second");
  EXPECT_TRUE(cleanup_precheck(lib_dir().string(), {}).ok);
}

TEST(HumanBytes, Texts) {
  // 1280 / 1024 is 1.25 and reads 1.2. The unit is chosen before rounding: 1048575 is still under
  // 1 MB, so it reads 1024.0 KB.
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
  // Runs of blanks and one plus sign are accepted. A missing, negative, suffixed or overflowing
  // field gives 0, while the largest 64-bit count is capped at UINT64_MAX when multiplied by 1024.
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

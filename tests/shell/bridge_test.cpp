// The parts of the bridge that need no window.
#include "shell/bridge.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../test_support.hpp"
#include "commands.hpp"
#include "error.hpp"
#include "platform/parallel.hpp"
#include "shell/config.hpp"
#include "shell/page_table.hpp"

namespace corvel::shell {
namespace {

using corvel::test::TempDir;
using corvel::test::write_file;

TEST(Bridge, RequestKeyIsCheckedOnEveryMessage) {
  const std::string key = make_request_key();
  ASSERT_EQ(key.size(), 32u);
  // A second call must give a different key, so a fixed or cached key would fail here.
  EXPECT_NE(key, make_request_key());

  // A request is a JSON object whose args member is itself JSON held in a string, so its quotes
  // are escaped once more. The text {\"a\":1} in the message must come out in args_text as
  // {"a":1}, unescaped but not parsed further.
  const auto ok = parse_request(R"({"key":")" + key + R"(","cmd":"app_info","args":"{\"a\":1}"})", key);
  EXPECT_EQ(ok.cmd, "app_info");
  EXPECT_EQ(ok.args_text, R"({"a":1})");
  EXPECT_FALSE(ok.bytes);

  // Every message below must fail with this same text, whether the key is absent, one character
  // short, of the right length but wrong, a number instead of a string, or the message is no JSON
  // object at all. The answer therefore does not tell which check refused it.
  const std::string refused = "request refused: missing or wrong request key";
  for (const std::string& message : std::vector<std::string>{
           std::string(R"({"cmd":"app_info","args":"{}"})"),
           R"({"key":")" + key.substr(1) + R"(","cmd":"app_info"})",
           R"({"key":")" + std::string(32, '0') + R"(","cmd":"app_info"})",
           std::string(R"({"key":1,"cmd":"app_info"})"),
           std::string("not json"),
           std::string("[]"),
       }) {
    try {
      parse_request(message, key);
      // ADD_FAILURE records the failure without throwing, so the catch below does not see it and
      // the remaining messages are still tried.
      ADD_FAILURE() << "accepted " << message;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), refused) << message;
    }
  }
  // With the right key, a message that names no command is still an Error. Its text is not
  // compared, since the key is not what is wrong here.
  EXPECT_THROW(parse_request(R"({"key":")" + key + R"(","args":"{}"})", key), Error);
}

TEST(Bridge, WorkPostedFromAWorkerRunsOnlyInTheMainLoop) {
  // No loop runs here, as before the window's loop starts and after it ends: a worker could take
  // the idle context then and would touch the window from its own thread.
  std::atomic<bool> ran{false};
  // This can be a plain variable because the job stores it before it sets the atomic flag, and the
  // test reads it after the loop on that flag.
  std::thread::id ran_on;
  std::thread([&] {
    post_to_main([&] {
      ran_on = std::this_thread::get_id();
      ran = true;
    });
  }).join();
  // The worker has already been joined, so a job that ran inside post_to_main would have set the
  // flag by now.
  EXPECT_FALSE(ran);
  // FALSE makes each iteration return at once when nothing is ready, and the count is bounded, so
  // a lost job fails the test instead of hanging it.
  for (int i = 0; i < 100 && !ran; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_TRUE(ran);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(Bridge, BridgeScriptCarriesKeyAndEventsNeedIt) {
  const std::string script = bridge_script("k123");
  EXPECT_NE(script.find("\"k123\""), std::string::npos);
  // The placeholder must be gone once the key has been put in its place.
  EXPECT_EQ(script.find("@KEY@"), std::string::npos);
  EXPECT_NE(script.find("corvel://localhost/__file/"), std::string::npos);
  // Names and payloads are passed as JSON, so a name cannot break out of the call.
  EXPECT_EQ(event_script("k", "a\"b", R"({"x":1})"),
            R"(window.__CORVEL__&&window.__CORVEL__.dispatch("k","a\"b",{"x":1});)");
}

TEST(Bridge, FileSourcePathDecoding) {
  // The text after the prefix is percent-decoded into an absolute path: %2F gives a slash,
  // %E5%9B%BE the three UTF-8 bytes of 图, %20 a space and %23 the # that would otherwise begin a
  // fragment.
  EXPECT_EQ(file_source_path("/__file/%2Fhome%2Fu%2F%E5%9B%BE%20%231.png"), fs::path("/home/u/图 #1.png"));
  // Unescaped slashes work too: cutting "/__file/" off leaves "/plain/path", which is why the
  // address has two slashes in a row.
  EXPECT_EQ(file_source_path("/__file//plain/path"), fs::path("/plain/path"));
  // A name that is not UTF-8 reaches its file through the catalogue's text of it (U+EFFF for FF).
  EXPECT_EQ(file_source_path("/__file/%2Fa%2Fx%EE%BF%BF.png"), fs::path("/a/x\xFF.png"));
  // The raw byte FF must lead to the same file as its U+EFFF form above, which arrives as the
  // bytes EE BF BF.
  EXPECT_EQ(file_source_path("/__file/%2Fa%2Fx%FF.png"), fs::path("/a/x\xFF.png"));
  // In turn: an empty path, a relative one, an embedded NUL (which would end the name early in a C
  // file call), an escape cut short, one that is not hexadecimal, and two addresses without the
  // exact prefix.
  for (const char* bad : {"/__file/", "/__file/relative", "/__file/%2Fa%00b", "/__file/%2Fa%2", "/__file/%zz",
                          "/index.html", "/__fil/%2Fa"}) {
    EXPECT_FALSE(file_source_path(bad).has_value()) << bad;
  }
}

TEST(Bridge, UriListToCanonicalPaths) {
  TempDir tmp;
  write_file(tmp / "a b.txt", "x");
  write_file(tmp / "图.png", "x");
  fs::create_directories(tmp / "dir");
  const std::string base = "file://" + tmp.path().string();
  // Three entries name something that exists on this machine, a folder among them, and they must
  // come back in list order. The comment, the missing file, the web address, the file on another
  // host and the blank line are dropped without failing the rest. The dir/../ part must be folded
  // away and the escapes decoded.
  const std::string list = "# comment\r\n" + base + "/a%20b.txt\r\n" + base + "/dir/../%E5%9B%BE.png\r\n" + base +
                           "/dir\r\n" + base +
                           "/missing.txt\r\nhttps://example.com/x.png\r\nfile://otherhost/etc/passwd\r\n\r\n";
  const auto paths = paths_from_uri_list(list);
  // These paths are built from the temporary folder as it stands, so the comparison relies on that
  // folder's own path being canonical already.
  const std::vector<std::string> expected = {(tmp / "a b.txt").string(), (tmp / "图.png").string(),
                                             (tmp / "dir").string()};
  EXPECT_EQ(paths, expected);
  EXPECT_TRUE(paths_from_uri_list("").empty());
}

TEST(Bridge, LogicalToPhysicalPixels) {
  struct Case {
    double x, y;
    int scale;
    int64_t px, py;
  };
  // Each coordinate is multiplied by the scale and rounded to the nearest whole pixel: 10.5 x 2 is
  // 21, and 3.25 x 2 is 6.5, which becomes 7. A scale of 0 counts as 1, so 7,9 stays 7,9 instead
  // of collapsing to the origin.
  for (const auto& c : {Case{200, 150, 2, 400, 300}, Case{200, 150, 1, 200, 150}, Case{10.5, 3.25, 2, 21, 7},
                        Case{7, 9, 0, 7, 9}, Case{0, 0, 3, 0, 0}}) {
    const auto p = to_physical(c.x, c.y, c.scale);
    EXPECT_EQ(p.x, c.px) << c.x << "," << c.y << " x" << c.scale;
    EXPECT_EQ(p.y, c.py) << c.x << "," << c.y << " x" << c.scale;
  }
}

TEST(Bridge, RangeHeaders) {
  using K = RangeAnswer::Kind;
  struct Case {
    const char* header;
    uint64_t size;
    K kind;
    uint64_t start, end;
  };
  // Both ends are inclusive. For 1000 bytes, "-10" means the last ten, 990 to 999; a longer suffix
  // starts at 0, and an end past the file is cut to 999. Of several ranges the first is answered.
  // A start at or past the end, a suffix of zero, or any start in an empty file cannot be
  // satisfied. A reversed range, another unit, non-digits or a number too large for 64 bits count
  // as no range, giving the whole file.
  for (const auto& c : {
           Case{"bytes=0-99", 1000, K::kPartial, 0, 99},
           Case{"bytes=10-19", 1000, K::kPartial, 10, 19},
           Case{"bytes=990-", 1000, K::kPartial, 990, 999},
           Case{"bytes=-10", 1000, K::kPartial, 990, 999},
           Case{"bytes=-5000", 1000, K::kPartial, 0, 999},
           Case{"bytes=500-5000", 1000, K::kPartial, 500, 999},
           Case{"bytes=0-0, 5-9", 1000, K::kPartial, 0, 0},
           Case{"bytes=1000-", 1000, K::kUnsatisfiable, 0, 0},
           Case{"bytes=-0", 1000, K::kUnsatisfiable, 0, 0},
           Case{"bytes=0-", 0, K::kUnsatisfiable, 0, 0},
           Case{"bytes=20-10", 1000, K::kWhole, 0, 0},
           Case{"items=0-5", 1000, K::kWhole, 0, 0},
           Case{"bytes=a-b", 1000, K::kWhole, 0, 0},
           Case{"bytes=99999999999999999999-", 1000, K::kWhole, 0, 0},
       }) {
    const auto r = parse_range(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    // Start and end carry meaning only for a partial answer, so the zeros in the other rows are
    // not compared.
    if (c.kind == K::kPartial) {
      EXPECT_EQ(r.start, c.start) << c.header;
      EXPECT_EQ(r.end, c.end) << c.header;
    }
  }
}

// The bands of an answer, each parsed as the page parses it, joined again.
json joined_bands(const std::string& body, const AnswerBands& bands) {
  json list = json::array();
  for (size_t i = 0; i < bands.bands.size(); ++i) {
    const std::string reply = band_reply(body, bands, i);
    // The first character is a mark in front of the JSON, so it has to be cut off before parsing.
    // What follows is a complete array, even for a single element.
    EXPECT_EQ(reply.front(), '1');
    for (auto& e : json::parse(reply.substr(1))) list.push_back(e);
  }
  return list;
}

TEST(Bridge, LongAnswersAreCutBetweenTheirListsElements) {
  // Seven elements chosen to mislead a cutter that only looks for commas and brackets: strings
  // holding both, escaped quotes, strings ending in escaped backslashes, and nested lists and
  // objects. A cut is right only if quotes, escapes and depth are all followed.
  const std::string list = R"([{"s":"a,b]\"}{[\\"},{"n":[1,[2,3]],"o":{"x":"]"}},"c,d",null,7,{"t":"\\\\\""},"中,文"])";
  struct Case {
    std::string body;
    std::string member;
    json list;
  };
  // The same list is tried as the whole answer, where the member name stays empty, and as a member
  // of an object, where the name tells the page where the joined list belongs. The "]" in q would
  // mislead a search for the last bracket.
  for (const Case& c : {Case{list, "", json::parse(list)},
                        Case{R"({"assets":)" + list + R"(,"total":7,"q":"]"})", "assets", json::parse(list)}}) {
    for (const size_t band_bytes : {1, 5, 20}) {
      const auto bands = answer_bands(c.body, band_bytes);
      ASSERT_TRUE(bands.has_value()) << c.body << " " << band_bytes;
      EXPECT_EQ(bands->member, c.member);
      EXPECT_EQ(joined_bands(c.body, *bands), c.list) << band_bytes;
      // One element a band at the least; longer bands gather several.
      if (band_bytes == 1) {
        EXPECT_EQ(bands->bands.size(), c.list.size());
      }
      // Short neighbours such as null and 7 fit in one band at this size, so there must be fewer
      // bands than elements.
      if (band_bytes == 20) {
        EXPECT_LT(bands->bands.size(), c.list.size());
      }
      if (!c.member.empty()) {
        // The rest is the object with its list emptied and the other members kept; together with
        // the joined bands it holds all of the answer.
        json rest = json::parse(bands->rest);
        EXPECT_EQ(rest, json::parse(R"({"assets":[],"total":7,"q":"]"})"));
      }
      // This first reply also has one mark character before its JSON. It returns the token it was
      // given and the number of bands to fetch.
      const json meta = json::parse(bands_reply(*bands, 9).substr(1));
      EXPECT_EQ(meta["token"], 9);
      EXPECT_EQ(meta["bands"], bands->bands.size());
    }
  }
  // Short answers, and answers with no list to cut, go whole.
  for (const std::string& whole : {std::string("[1,2]"), std::string(R"({"total":1,"assets":[1,2,3,4,5,6]})"),
                                   std::string(R"("a long text answer")"), std::string("[]"), std::string("[1,2")}) {
    // "[1,2]" is five bytes and is tried with a limit of 100, so it goes whole for its length. The
    // others get a limit of 1 and so are refused for their form: a list that is not the object's
    // first member, a plain text, an empty list, and a list that is never closed.
    EXPECT_FALSE(answer_bands(whole, whole == "[1,2]" ? 100 : 1).has_value()) << whole;
  }
}

// A list answer held as records and written band by band must be, byte for byte, the text the
// command answers whole: the whole library (read on several connections), a filtered and sorted
// list, and an empty library, cut into bands of one row up to bands the list fits in.
class HeldListBands : public test::AppFixture {};

TEST_F(HeldListBands, JoinToTheWholeAnswer) {
  // Library 2 stays empty while library 1 gets 20,000 assets. The ids multiply i by an odd number
  // modulo 2^32, which keeps them distinct but scatters their order. Path text grows up to 299
  // characters and begins with quotes, brackets and a backslash. The blobs differ from run to run,
  // which does no harm because both answers are read from the same rows.
  exec(
      "INSERT INTO library(id, path, name, added_at) VALUES(1, '/l1', 'l1', 1), (2, '/l2', 'l2', 1);"
      "INSERT INTO tag(id, name, color, created_at) VALUES('t1', 'b', NULL, 1), ('t2', 'A\"中', '#fff', 1);"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999) "
      "INSERT INTO asset(id, library_id, rel_path, name, ext, kind, size, mtime, ctime, width, favorite, missing, "
      "created_at) SELECT printf('%08x', i * 2654435761 % 4294967296), 1, 'd' || (i % 50) || '/' || i || "
      "substr('\"中,文]}\\' || hex(randomblob(200)), 1, i % 300) || '.jpg', 'n,' || i, 'jpg', "
      "CASE i % 3 WHEN 0 THEN 'image' ELSE 'doc' END, i % 5, i % 97, 1, CASE WHEN i % 4 = 0 THEN i END, i % 7 = 0, "
      "i % 13 = 0, i FROM n;"
      // Names that are the path's last part, names that are the whole path, and other names.
      "UPDATE asset SET name = substr(rel_path, instr(rel_path, '/') + 1) WHERE rowid % 2 = 0;"
      "UPDATE asset SET name = rel_path WHERE rowid % 11 = 0;"
      "UPDATE asset SET height = -rowid, duration_ms = 0, color = '#a0b1c2', color_family = '蓝' WHERE rowid % 9 = 0;"
      "INSERT INTO asset_tag(asset_id, tag_id, added_at) SELECT id, 't1', 1 FROM asset WHERE rowid % 3 = 0;"
      "INSERT INTO asset_tag(asset_id, tag_id, added_at) SELECT id, 't2', 1 FROM asset WHERE rowid % 5 = 0;");
  const json queries[] = {
      {{"libraryId", 1}, {"rules", nullptr}},
      {{"libraryId", 1},
       {"rules",
        {{"rules", json::array({{{"field", "kind"}, {"op", "eq"}, {"value", "image"}}})},
         {"sort", {{"field", "name"}, {"dir", "asc"}}}}}},
      {{"libraryId", 2}, {"rules", nullptr}},
  };
  platform::set_worker_limit(4);
  for (const json& args : queries) {
    // This plain answer is the reference text. The held list must reproduce it exactly, so key
    // order, escapes and nulls count as well as values.
    const std::string whole = invoke(*state_, "query_assets", dump_compact(args)).body;
    const InvokeResult listed = invoke_listed(*state_, "query_assets", dump_compact(args));
    ASSERT_TRUE(listed.ok && listed.list) << listed.body;
    EXPECT_EQ(listed.list->text(), whole);
    const size_t rows = json::parse(whole).size();
    EXPECT_EQ(listed.list->size(), rows);
    for (const size_t band_bytes : {size_t{1}, size_t{4000}, size_t{200000}, whole.size() * 2}) {
      const auto bands = list_bands(*listed.list, band_bytes);
      // An empty list has nothing to cut, and a limit above the full text needs no cutting; both
      // must answer no bands. Doubling the text's size in the loop above makes sure the second
      // case occurs.
      if (rows == 0 || band_bytes > whole.size()) {
        EXPECT_FALSE(bands.has_value()) << args << " " << band_bytes;
        continue;
      }
      ASSERT_TRUE(bands.has_value()) << args << " " << band_bytes;
      if (band_bytes == 1) {
        EXPECT_EQ(bands->bands.size(), rows);
      }
      std::string joined = "[";
      size_t next = 0;
      for (size_t i = 0; i < bands->bands.size(); ++i) {
        // A band is a half-open range of rows. Each must start where the one before ended and hold
        // at least one row, and the last must end at the row count, so no row is lost or sent
        // twice.
        EXPECT_EQ(bands->bands[i].first, next);
        EXPECT_LT(bands->bands[i].first, bands->bands[i].second);
        next = bands->bands[i].second;
        const std::string reply = list_band_reply(*listed.list, *bands, i);
        ASSERT_EQ(reply.substr(0, 2), "1[");
        ASSERT_EQ(reply.back(), ']');
        if (i > 0) joined.push_back(',');
        // The mark, the opening bracket and the closing bracket are left out, which makes three
        // characters: of "1[a,b]", six long, the three from index 2 are "a,b". Bands carry no
        // comma between them, so the line above adds it.
        joined.append(reply, 2, reply.size() - 3);
      }
      EXPECT_EQ(next, rows);
      joined.push_back(']');
      EXPECT_EQ(joined, whole) << args << " " << band_bytes;
    }
  }
  platform::set_worker_limit(0);
}

TEST(Bridge, FileScopeAllowsOnlyLibrariesDataAndDrops) {
  TempDir tmp;
  write_file(tmp / "lib/a.png", "x");
  write_file(tmp / "lib/sub/b.png", "x");
  write_file(tmp / "data/thumbnails/1/t.jpg", "x");
  write_file(tmp / "elsewhere/c.png", "x");
  write_file(tmp / "dropped/d.png", "x");
  write_file(tmp / "lib-other/e.png", "x");
  // The link lies inside the library but its target does not, so a check of the path's text alone
  // would let it through.
  fs::create_symlink(tmp / "elsewhere/c.png", tmp / "lib/link.png");
  FileScope scope;
  scope.set_libraries({tmp / "lib"});
  scope.set_data_dir(tmp / "data");

  // The answer is the canonical path rather than the one asked for.
  EXPECT_EQ(scope.regular_file(tmp / "lib/sub/b.png"), fs::canonical(tmp / "lib/sub/b.png"));
  EXPECT_TRUE(scope.regular_file(tmp / "data/thumbnails/1/t.jpg").has_value());
  // Links and ".." are resolved before the comparison, and folders are compared by whole path
  // parts, so lib-other does not pass as being under lib. A folder, a missing file and a relative
  // path are refused too. The dropped file is refused here only because its folder has not been
  // added yet.
  for (const fs::path& refused :
       {tmp / "elsewhere/c.png", tmp / "lib/link.png", tmp / "lib/../elsewhere/c.png", tmp / "lib-other/e.png",
        tmp / "lib", tmp / "lib/missing.png", fs::path("lib/a.png"), tmp / "dropped/d.png"}) {
    EXPECT_FALSE(scope.regular_file(refused).has_value()) << refused;
  }
  // Unlike regular_file, allows also accepts a folder.
  EXPECT_TRUE(scope.allows(tmp / "lib/sub"));
  EXPECT_FALSE(scope.allows(tmp / "elsewhere"));

  scope.add_dropped(tmp / "dropped");
  EXPECT_TRUE(scope.regular_file(tmp / "dropped/d.png").has_value());
  // Setting the libraries replaces the earlier list, so a folder taken out of it loses access at
  // once.
  scope.set_libraries({});
  EXPECT_FALSE(scope.regular_file(tmp / "lib/a.png").has_value());
}

TEST(Bridge, MediaScopeNeverReachesTheDataFolder) {
  TempDir tmp;
  // A library holding the data folder, as a home folder added whole would.
  const fs::path home = tmp / "home", data = home / ".local/share/corvel";
  write_file(home / "clip.mp4", "x");
  write_file(data / "corvel.sqlite", "catalogue");
  write_file(data / "diagnostics/startup.jsonl", "log");
  write_file(tmp / "dropped/song.mp3", "x");
  fs::create_symlink(data / "corvel.sqlite", home / "link.mp4");
  FileScope scope;
  scope.set_libraries({home});
  scope.set_data_dir(data);
  scope.add_dropped(tmp / "dropped");
  // Even dropping the data folder itself must not open it to the media route: its exclusion
  // outweighs both the library and the drop.
  scope.add_dropped(data);

  EXPECT_EQ(scope.media_file(home / "clip.mp4"), fs::canonical(home / "clip.mp4"));
  EXPECT_TRUE(scope.media_file(tmp / "dropped/song.mp3").has_value());
  // The catalogue is tried by its direct path, through a link lying in the library, and through a
  // path with "..", so the exclusion has to be applied to the resolved path.
  for (const fs::path& refused : {data / "corvel.sqlite", data / "diagnostics/startup.jsonl", home / "link.mp4",
                                  home / ".local/share/corvel/../corvel/corvel.sqlite", tmp / "elsewhere.mp4"}) {
    EXPECT_FALSE(scope.media_file(refused).has_value()) << refused;
  }
  // The page's own file-source reads still reach the data folder (thumbnails live there).
  EXPECT_TRUE(scope.regular_file(data / "corvel.sqlite").has_value());
}

TEST(PageTable, BrotliAndContentTypes) {
  EXPECT_FALSE(brotli_decode(reinterpret_cast<const unsigned char*>("garbage!"), 8).has_value());
  struct Case {
    const char* path;
    const char* type;
  };
  // The extension is matched without regard to case and taken from the last path part only: the
  // dot in /dir.d/file does not count, and a name ending in a dot has no extension.
  for (const auto& c : {Case{"/index.html", "text/html"}, Case{"/assets/index-DHoBh_Jy.js", "text/javascript"},
                        Case{"/assets/x.CSS", "text/css"}, Case{"/assets/mascot.png", "image/png"},
                        Case{"/a/b.mp4", "video/mp4"}, Case{"/noext", "application/octet-stream"},
                        Case{"/dir.d/file", "application/octet-stream"}, Case{"/x.", "application/octet-stream"}}) {
    EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
  }
  // Local files never come as something the page could run.
  for (const auto& c :
       {Case{"/lib/evil.js", "text/plain; charset=utf-8"}, Case{"/lib/evil.MJS", "text/plain; charset=utf-8"},
        Case{"/lib/m.wasm", "application/octet-stream"}, Case{"/lib/a.png", "image/png"},
        Case{"/lib/v.mp4", "video/mp4"}, Case{"/lib/x.ts", "application/octet-stream"}}) {
    // Script files come as plain text, whatever the case of their extension, while image and video
    // types stay as they are so that the page can show them.
    EXPECT_EQ(local_file_content_type(c.path), c.type) << c.path;
  }
}

TEST(Bridge, OnlyTheEntryDocumentIsNavigable) {
  const std::string entry = "corvel://localhost/index.html";
  struct Case {
    const char* uri;
    bool allowed;
  };
  // The query and fragment are ignored and a bare "/" stands for the index page. Everything else
  // must match exactly: a trailing slash, a longer host name that begins the same, or an address
  // with no path at all is refused.
  for (const auto& c :
       {Case{"corvel://localhost/index.html", true}, Case{"corvel://localhost/", true},
        Case{"corvel://localhost/index.html?x=1#top", true}, Case{"corvel://localhost/#a", true},
        Case{"corvel://localhost/nope", false}, Case{"corvel://localhost/assets/index-x.js", false},
        Case{"corvel://localhost/__file/%2Ftmp%2Fa.html", false}, Case{"corvel://localhost/index.html/", false},
        Case{"corvel://localhostx/", false}, Case{"corvel://localhost", false}, Case{"about:blank", false},
        Case{"https://example.com/index.html", false}, Case{"", false}}) {
    EXPECT_EQ(navigation_allowed(c.uri, entry), c.allowed) << c.uri;
  }
  // The rule follows the entry it is given: here the entry is the root of an HTTP server, and
  // another path on that same server is still refused.
  EXPECT_TRUE(navigation_allowed("http://localhost:1420/?v=2", "http://localhost:1420/"));
  EXPECT_FALSE(navigation_allowed("http://localhost:1420/src/main.tsx", "http://localhost:1420/"));
}

TEST(Config, WindowAndBridgeSurface) {
  const auto c = app_configuration();
  EXPECT_EQ(c.window.title, "Corvel · 文件画布与素材库");
  EXPECT_EQ(std::make_pair(c.window.width, c.window.height), std::make_pair(1440, 900));
  EXPECT_EQ(std::make_pair(c.window.min_width, c.window.min_height), std::make_pair(1080, 680));
  EXPECT_TRUE(c.window.centered);
  EXPECT_EQ(c.dev_url, "http://localhost:1420/");
  const std::vector<std::string> ops = {"plugin:event|listen", "plugin:event|unlisten", "plugin:dialog|open",
                                        "plugin:drag|start_drag", "plugin:process|exit"};
  // The whole list is compared in order, so any permission added, removed or moved has to be
  // changed here too.
  EXPECT_EQ(c.permissions, ops);
}

TEST(Config, ContextIsBuiltOnABigStack) {
  size_t seen = 0;
  ASSERT_TRUE(run_on_thread_with_stack(8u << 20, [&] {
    pthread_attr_t attr;
    // This reads the attributes of the running thread, so the size seen is the one in effect and
    // not merely the one asked for. It fills attr with resources that the destroy call below
    // releases.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &seen);
    pthread_attr_destroy(&attr);
  }));
  EXPECT_GE(seen, 8u << 20);
  // An exception that left a thread's function would end the program, so it has to be carried over
  // and thrown again in the caller.
  EXPECT_THROW(run_on_thread_with_stack(1u << 20, [] { throw Error("inside"); }), Error);
}

}  // namespace
}  // namespace corvel::shell

// The self-test runs on one connection of its own, in a fixed order of sections: each section
// writes what it observed into the report, and only the steps that prepare a section (sample
// folders, registration, scans, set-up statements) end the run when they fail. The sections that
// change files work only on sample folders inside the data folder.
#include "selftest.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <vector>

#include "cleanup_plan.hpp"
#include "crash.hpp"
#include "diagnostics.hpp"
#include "duplicates.hpp"
#include "error.hpp"
#include "folders.hpp"
#include "fsops.hpp"
#include "platform/durable_io.hpp"
#include "platform/files.hpp"
#include "preview.hpp"
#include "query.hpp"
#include "registry.hpp"
#include "safe_trash.hpp"
#include "scan.hpp"
#include "tags.hpp"
#include "util/json.hpp"
#include "util/logs.hpp"
#include "util/paths.hpp"
#include "util/sha256.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace corvel {

namespace {

namespace fs = std::filesystem;
using platform::EntryType;

// ---------------------------------------------------------------- small helpers

void no_progress(uint64_t) {}

// Turns an errno value into the Error type used here. It does not return, so callers can end a
// failing branch with it.
[[noreturn]] void throw_io(int err) {
  throw Error(platform::os_error_text(err));
}

void make_dirs(const fs::path& p) {
  std::error_code ec;
  // An existing folder is no error for create_directories, and missing parents are created too, so
  // callers can pass a deep path such as 项目A/子层 in one call.
  fs::create_directories(p, ec);
  if (ec) throw Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
}

void remove_tree(const fs::path& p) {
  std::error_code ec;
  // The error code is dropped on purpose of the call form: a path that does not exist is the
  // normal case in a new data folder. Callers that need an empty folder call make_dirs right after
  // this.
  fs::remove_all(p, ec);
}

// Writes (replacing) a whole file; throws the system's text.
void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  // The stream classes do not promise to set errno. When it is 0, EIO stands in, so the thrown
  // text is not the one for error 0.
  if (!f) throw_io(errno != 0 ? errno : EIO);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  f.close();
  // Checked after close because buffered bytes may reach the disk only then; a full disk can show
  // up here and not at write.
  if (!f) throw_io(errno != 0 ? errno : EIO);
}

// Copies a regular file block by block, so a long video is never held in memory whole; answers
// its first `head` bytes. Throws the system's text.
std::string copy_file_keeping_head(const fs::path& from, const fs::path& to, size_t head) {
  int err = 0;
  auto in = platform::InputFile::open(from, &err);
  if (!in) throw_io(err);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!out) throw_io(errno != 0 ? errno : EIO);
  std::string first;
  std::vector<char> block(64 * 1024);
  while (true) {
    const ssize_t n = in->read(block.data(), block.size());
    if (n < 0) throw_io(errno);
    if (n == 0) break;
    // Takes at most what is still lacking from the head. With head 512, a first block of 65536
    // bytes gives all 512 and later blocks add nothing; a file of 300 bytes gives 300.
    if (first.size() < head) first.append(block.data(), std::min(static_cast<size_t>(n), head - first.size()));
    out.write(block.data(), n);
    if (!out) throw_io(errno != 0 ? errno : EIO);
  }
  out.close();
  if (!out) throw_io(errno != 0 ? errno : EIO);
  return first;
}

// An unreadable file gives none and an empty file gives an empty text, so callers can tell the two
// apart.
std::optional<std::string> read_text(const fs::path& p) {
  std::string out;
  if (platform::read_regular_file(p, out) != 0) return std::nullopt;
  return out;
}

bool entry_at(const fs::path& p) {
  return platform::entry_exists(p);
}
bool is_dir(const fs::path& p) {
  return platform::entry_type(p) == EntryType::kDir;
}
bool is_file(const fs::path& p) {
  return platform::entry_type(p) == EntryType::kFile;
}

// The file's digest, or "missing" when it cannot be read.
std::string digest_of(const fs::path& p) {
  // Two unreadable files give the same text and compare as equal. A comparison of two digests
  // therefore needs a separate check that a file is there, as dragdrop_check makes with entry_at.
  return sha256_file(p).value_or("missing");
}

// Builds payloads of a known size: a line of 34 bytes repeated 64 times gives 2176 bytes. The
// count must not be negative, because it is multiplied with an unsigned length.
std::string repeated(std::string_view line, int times) {
  std::string out;
  out.reserve(line.size() * times);
  for (int i = 0; i < times; ++i) out += line;
  return out;
}

// Entries of a folder whose names do not begin with "." (and end with `suffix`); 0 when unreadable.
int64_t count_entries(const fs::path& dir, std::string_view suffix = {}) {
  std::error_code ec;
  int64_t n = 0;
  // Looks at one level and counts a subfolder like a file. An error part of the way through ends
  // the loop, and the number reached so far is returned.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    if (!suffix.empty() && !name.ends_with(suffix)) continue;
    ++n;
  }
  return n;
}

// The environment belongs to the whole process, so the value reaches whatever code reads the
// variable later, until unset_env removes it. An earlier value is replaced.
void set_env(const char* name, const fs::path& value) {
  ::setenv(name, value.c_str(), 1);
}
void unset_env(const char* name) {
  ::unsetenv(name);
}

size_t utf8_length(std::string_view s) {
  size_t n = 0;
  // Moves on by the length of each decoded character, so the result counts characters and not
  // bytes: 海报 takes 6 bytes and counts as 2. The loop ends only if read_utf8 reports a length of
  // at least 1.
  for (size_t i = 0; i < s.size(); i += read_utf8(s, i).len) ++n;
  return n;
}

std::string utf8_prefix(std::string_view s, size_t chars) {
  size_t i = 0;
  // Stops on a character boundary, so the cut does not split a character: one character of 海报 is
  // its first 3 bytes. A text shorter than the limit comes back whole.
  for (size_t n = 0; i < s.size() && n < chars; ++n) i += read_utf8(s, i).len;
  return std::string(s.substr(0, i));
}

// A non-negative integer of a JSON value, as an unsigned reader takes it.
std::optional<uint64_t> unsigned_value(const json& v) {
  // Unsigned values are taken first, because is_number_integer is true for them as well and a
  // value beyond the signed range would turn negative as int64_t. The number 5 gives 5, while -1,
  // 5.0 and the text "5" give none.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// A value that is not an object, a missing key and a member of another type all give an empty
// text. Callers treat that as absent, for example when they turn a reported folder into a path.
std::string text_or_empty(const json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// True needs a boolean true. A missing key, null, the number 1 or the text "true" counts as false,
// so an incomplete answer fails the check that reads it.
bool flag(const json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

json number_or_null(double x) {
  // JSON has no form for NaN or infinity, so such a value becomes null before it enters the
  // report.
  return std::isfinite(x) ? json(x) : json(nullptr);
}

json opt_int(const std::optional<int64_t>& v) {
  return v ? json(*v) : json(nullptr);
}

// The error text of an operation whose refusal is what is observed; empty when it succeeds.
std::string error_of(const std::function<void()>& op) {
  // Catches whatever derives from std::exception, and the caller judges the text. An exception
  // with an empty text would look like success, which is why the checks search for a fragment or
  // count the texts that are not empty.
  try {
    op();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

// ---------------------------------------------------------------- catalogue helpers

// One integer of a statement bound to the given texts and integers; none on any failure.
template <typename... A>
std::optional<int64_t> try_count(Db& db, std::string_view sql, const A&... args) {
  try {
    // Callers compare the result with the number they expect. An empty optional is not equal to 1,
    // so a failed statement makes such a check false without ending the run.
    return db.query_int(sql, args...);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The first text column of a statement, or null when there is no row or it fails.
template <typename... A>
json try_text(Db& db, std::string_view sql, const A&... args) {
  try {
    Stmt s = db.prepare(sql);
    // The comma fold below runs from left to right, so the first argument is bound to ?1, the
    // second to ?2 and so on. The arguments must stand in the order of the placeholders.
    int i = 0;
    (s.bind(++i, args), ...);
    // A NULL or a number in the column also gives null, so a caller that sees a JSON string knows
    // the row held text.
    if (!s.step() || s.column_type(0) != SQLITE_TEXT) return nullptr;
    return s.get_text(0);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// [x, y] of a two-column statement, or null when there is no row or it fails.
template <typename... A>
json try_pair_xy(Db& db, std::string_view sql, const A&... args) {
  try {
    Stmt s = db.prepare(sql);
    int i = 0;
    (s.bind(++i, args), ...);
    if (!s.step()) return nullptr;
    // Each column is judged alone: a NULL x beside a y of 8.5 gives [null, 8.5], which pair_is
    // then refuses.
    const auto number = [&](int col) { return s.is_null(col) ? json(nullptr) : number_or_null(s.get_double(col)); };
    return json::array({number(0), number(1)});
  } catch (const std::exception&) {
    return nullptr;
  }
}

bool pair_is(const json& pair, double x, double y) {
  // The type tests come first because get<double> throws on null. The numbers are compared without
  // tolerance, which suits positions such as 12.5 and 34.5 that a double holds exactly and that
  // are expected back unchanged.
  return pair.is_array() && pair.size() == 2 && pair[0].is_number() && pair[1].is_number() &&
         pair[0].get<double>() == x && pair[1].get<double>() == y;
}

json rule(const char* field, const char* op, json value) {
  return json{{"field", field}, {"op", op}, {"value", std::move(value)}};
}
// Wraps a single rule in the group form that query_assets_by_rules takes. With one rule there is
// nothing to combine, so no match member is given.
json one_rule(json r) {
  return json{{"rules", json::array({std::move(r)})}};
}
size_t count_matching(Db& db, int64_t library_id, const json& group) {
  // Fetches the records and counts them, so the checks exercise the rule query itself and not a
  // separate COUNT statement.
  return query_assets_by_rules(db, library_id, &group).size();
}

json tags_json(const std::vector<TagRecord>& tags) {
  json out = json::array();
  for (const auto& t : tags) {
    // Colour is optional in a tag, and an absent one is written as null so that each row has the
    // same four keys.
    out.push_back(
        {{"color", t.color ? json(*t.color) : json(nullptr)}, {"count", t.count}, {"id", t.id}, {"name", t.name}});
  }
  return out;
}

json summary_json(const ScanSummary& s) {
  // Parsing into the plain json type sorts the keys of the summary, in line with the rest of this
  // report.
  return json::parse(scan_summary_json(s));
}

// A sample folder's library: registered (the existing one when known) and scanned.
struct SampleLibrary {
  int64_t id = 0;
  fs::path root;
  ScanSummary scan;
};

SampleLibrary register_and_scan(Db& db, const fs::path& folder) {
  const LibraryRecord lib = add_library_folder(db, folder.string());
  SampleLibrary out;
  out.id = lib.id;
  // The root is taken from the library record and not from the argument, so paths built on it
  // later follow the spelling the catalogue holds.
  out.root = text_path(lib.path);
  out.scan = scan_library_folder(db, lib.id, no_progress);
  return out;
}

// ---------------------------------------------------------------- the run's state

struct Run {
  explicit Run(Db& connection) : db(connection) {}
  // A reference, so the connection must outlive the Run. In run_selftest the connection is
  // declared first and is therefore destroyed last.
  Db& db;
  json report = json::object();
  int64_t main_id = 0;
  fs::path main_root;
  // Filled once, right after the main scan. The records show the library as it was then: the tag
  // links and the favourite that organisation_checks writes later are not in them. probed_videos
  // is a subset of videos.
  std::vector<AssetRecord> assets, images, videos, probed_videos, pdfs, docs;
  // Set by organisation_checks and needed by search_checks, so those two sections cannot swap
  // places.
  std::string tag_id;
  // Holds a value once dragdrop_check has registered its library; tear_down deletes catalogue rows
  // only in that case.
  std::optional<int64_t> drag_library;
};

std::string lower(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for negative values, and bytes of
  // UTF-8 text are negative where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

void split_assets(Run& run) {
  for (const auto& a : run.assets) {
    if (a.kind == "image") run.images.push_back(a);
    if (a.kind == "video") {
      run.videos.push_back(a);
      // Lowering the extension lets MOV count like mov. An mp4 file lands in both video lists, an
      // mkv file in videos alone. duration_checks repeats this extension list, and the two must
      // stay the same.
      const std::string ext = lower(a.ext);
      if (ext == "mp4" || ext == "m4v" || ext == "mov") run.probed_videos.push_back(a);
    }
    if (a.kind == "pdf") run.pdfs.push_back(a);
    if (a.kind == "doc") run.docs.push_back(a);
  }
}

// ---------------------------------------------------------------- catalogue and query checks

constexpr const char* kSelftestTag = "自检标签";
constexpr const char* kRenamedTag = "自检标签-已改名";
// When the node is already stored, the update replaces x and y and leaves collapsed and updated_at
// as they were. The statement can therefore be repeated for the same node.
constexpr const char* kCanvasUpsert =
    "INSERT INTO canvas_state(library_id, node_key, x, y, collapsed, updated_at) VALUES(?1, ?2, ?3, ?4, 0, ?5)\n"
    "         ON CONFLICT(library_id, node_key) DO UPDATE SET x = excluded.x, y = excluded.y";

void organisation_checks(Run& run) {
  Db& db = run.db;
  const int64_t lib = run.main_id;
  json& r = run.report;

  db.prepare("INSERT OR IGNORE INTO tag(id, name, color, created_at) VALUES(?1, ?2, ?3, ?4)")
      .bind(1, "t_" + new_uuid_v4())
      .bind(2, kSelftestTag)
      .bind(3, "#4f6ef7")
      .bind(4, now_ms())
      .run();
  {
    // The id is read back by name and not taken from the insert above, because INSERT OR IGNORE
    // may have kept a row that was there before with another id.
    Stmt s = db.prepare("SELECT id, name FROM tag WHERE name = ?1");
    s.bind(1, kSelftestTag);
    require_row(s);
    run.tag_id = s.get_text(0);
  }
  for (const auto& image : run.images) {
    db.prepare("INSERT OR IGNORE INTO asset_tag(asset_id, tag_id, added_at) VALUES(?1, ?2, ?3)")
        .bind(1, image.id)
        .bind(2, run.tag_id)
        .bind(3, now_ms())
        .run();
  }
  // Asks by tag name, while search_checks filters by tag id, so the two sections cover both ways
  // of naming a tag.
  const size_t tagged = count_matching(db, lib, one_rule(rule("tag", "has_any", json::array({kSelftestTag}))));
  r["tag_filter_count"] = tagged;
  // Without the test for images, an empty sample would compare 0 with 0 and pass. With 12 images
  // the filter has to return exactly 12.
  r["tag_filter_ok"] = !run.images.empty() && tagged == run.images.size();

  // The first image is touched only when there is one; indexing an empty vector would be
  // undefined.
  if (!run.images.empty()) db.prepare("UPDATE asset SET favorite = 1 WHERE id = ?1").bind(1, run.images[0].id).run();
  r["favorite_filter_count"] = count_matching(db, lib, one_rule(rule("favorite", "eq", true)));

  // The same object is written to the catalogue as text and used for the count below, so the count
  // does not depend on reading the row back. search_checks later uses the stored row for its
  // switch test.
  json smart = one_rule(rule("kind", "in", json::array({"image", "video"})));
  smart["sort"] = {{"field", "name"}, {"dir", "asc"}};
  db.prepare(
        "INSERT INTO smart_folder(id, name, icon, rules_json, created_at, updated_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6)")
      .bind(1, "sf_selftest")
      .bind(2, "图片和视频")
      .bind(3, "🧠")
      .bind(4, dump_compact(smart))
      .bind(5, now_ms())
      .bind(6, now_ms())
      .run();
  const size_t in_smart = count_matching(db, lib, smart);
  r["smart_folder_count"] = in_smart;
  // An asset has one kind, so the two lists do not overlap and their sizes can be added: 12 images
  // and 3 videos must give 15.
  r["smart_folder_ok"] = in_smart == run.images.size() + run.videos.size();

  // The number depends on the dates of the sample files, so it is reported without a verdict.
  r["recent_7d_count"] = count_matching(db, lib, one_rule(rule("mtime", "within_days", 7)));
  // Asked after the loop that tags the images, so the order of these steps decides the figure in
  // the report.
  r["untagged_count"] = count_matching(db, lib, one_rule(rule("untagged", "eq", true)));

  // Written and then read back through a separate query. The report shows the pair that was
  // stored, or null when the read fails.
  db.prepare(kCanvasUpsert).bind(1, lib).bind(2, "root").bind(3, 123.5).bind(4, 45.25).bind(5, now_ms()).run();
  r["canvas_position_saved"] =
      try_pair_xy(db, "SELECT x, y FROM canvas_state WHERE library_id = ?1 AND node_key = 'root'", lib);
}

void tag_list_check(Run& run) {
  // run_selftest calls this before search_checks, which renames the selftest tag. The list
  // therefore shows the tag under its first name, and moving the call would change the report.
  run.report["tags"] = tags_json(tags_with_counts(run.db, run.main_id));
}

bool carries_tag(const AssetRecord& a, const std::string& tag_id) {
  return std::any_of(a.tags.begin(), a.tags.end(), [&](const TagRecord& t) { return t.id == tag_id; });
}

void search_checks(Run& run) {
  Db& db = run.db;
  const int64_t lib = run.main_id;
  json& r = run.report;

  std::string query;
  if (!run.images.empty()) {
    const std::string& name = run.images[0].name;
    // Takes the name up to its first dot: "a.b.png" gives "a". Without a dot, find returns npos
    // and substr keeps the whole name; a name that starts with a dot gives an empty query.
    query = name.substr(0, name.find('.'));
  }
  const std::vector<std::string> kinds{"image"};
  const SearchResult found = search_assets_in(db, lib, query, kinds, {run.tag_id}, nullptr);
  r["search_combination"] = {{"count", found.total},
                             {"elapsed_ms", number_or_null(found.elapsed_ms)},
                             {"kinds", kinds},
                             {"query", query},
                             {"tag", kSelftestTag}};
  // The total must be above 0 because all_of is true for an empty list. Each asset returned must
  // then be an image and carry the tag, so the kind filter and the tag filter are checked
  // together.
  r["search_combination_ok"] = !run.images.empty() && found.total > 0 &&
                               std::all_of(found.assets.begin(), found.assets.end(),
                                           [&](auto& a) { return a.kind == "image" && carries_tag(a, run.tag_id); });
  r["search_empty_count"] = search_assets_in(db, lib, "绝对不存在的关键词XYZ", {}, {}, nullptr).total;

  // Has to follow the checks that use the first name, such as the filter in organisation_checks.
  // From here on rules must use the new name, while the id in run.tag_id is still the one passed
  // on.
  const TagRecord renamed = rename_tag_to(db, run.tag_id, kRenamedTag);
  // Both the count in the returned record and a new query by the new name must equal the number of
  // images, so links lost in the rename would show in either place.
  const size_t after = count_matching(db, lib, one_rule(rule("tag", "has_any", json::array({kRenamedTag}))));
  const size_t images = run.images.size();
  r["tag_rename"] = {
      {"count", renamed.count},
      {"filter_after_rename", after},
      {"name", renamed.name},
      {"ok", renamed.name == kRenamedTag && static_cast<size_t>(renamed.count) == images && after == images}};

  db.prepare("UPDATE smart_folder SET enabled = 0 WHERE id = 'sf_selftest'").run();
  // Read between the two updates, so it shows whether switching off reached the row. The second
  // update switches the folder on again and leaves it enabled for whoever opens this data folder.
  const int64_t enabled = db.query_int("SELECT enabled FROM smart_folder WHERE id = 'sf_selftest'");
  db.prepare("UPDATE smart_folder SET enabled = 1 WHERE id = 'sf_selftest'").run();
  r["smart_folder_enabled_toggle_ok"] = enabled == 0;
}

// ---------------------------------------------------------------- previews, documents, durations, colours

void preview_checks(Run& run) {
  Db& db = run.db;
  // The first asset of a kind stands for the rest. An empty list gives false, so a sample without
  // a PDF reports false for it just as a failed preview does.
  const auto thumb = [&](const std::vector<AssetRecord>& list) {
    return !list.empty() && thumbnail_path(db, list[0].id).has_value();
  };
  run.report["previews"] = {{"image_thumb", thumb(run.images)},
                            {"pdf_preview", !run.pdfs.empty() && preview_image_path(db, run.pdfs[0].id).has_value()},
                            {"pdf_thumb", thumb(run.pdfs)},
                            {"video_poster", thumb(run.probed_videos)}};

  json texts = json::array();
  // Looks at no more than four documents, which bounds the time and the size of the report when
  // the sample holds many.
  for (size_t i = 0; i < run.docs.size() && i < 4; ++i) {
    const AssetRecord& doc = run.docs[i];
    // An exception becomes the row of that document, so a file that cannot be read does not stop
    // the documents after it.
    try {
      const DocText text = doc_text_for(db, doc.id, 200);
      // Asks for a limit of 200 and keeps 80 characters as the excerpt, while chars counts what
      // doc_text_for returned and not the length of the whole document.
      texts.push_back({{"chars", utf8_length(text.text)}, {"excerpt", utf8_prefix(text.text, 80)}, {"name", doc.name}});
    } catch (const std::exception& e) {
      texts.push_back({{"error", e.what()}, {"name", doc.name}});
    }
  }
  run.report["doc_texts"] = texts;
}

void duration_checks(Run& run) {
  json list = json::array();
  for (const auto& v : run.videos) list.push_back({{"duration_ms", opt_int(v.duration_ms)}, {"name", v.name}});
  run.report["video_durations"] = list;

  // Must name the same extensions as split_assets, because the fallback and probed counts below
  // come from the lists made there.
  const auto probed = [](const AssetRecord& a) {
    const std::string ext = lower(a.ext);
    return ext == "mp4" || ext == "m4v" || ext == "mov";
  };
  // Starts as false when the sample has no video that should have a duration, since the loop would
  // then have little to prove.
  bool ok = !run.probed_videos.empty();
  for (const auto& v : run.videos) {
    // The two kinds of video are held to opposite rules. An mp4 needs a duration of at least 1 ms,
    // so 0 or none fails; an mkv must have no duration, so none passes and 5000 fails.
    if (probed(v) ? !(v.duration_ms && *v.duration_ms >= 1) : v.duration_ms.has_value()) ok = false;
  }
  run.report["video_duration_ok"] = {
      {"fallback", run.videos.size() - run.probed_videos.size()}, {"ok", ok}, {"probed", run.probed_videos.size()}};
}

void colour_checks(Run& run) {
  Db& db = run.db;
  const int64_t lib = run.main_id;
  json families = json::object();
  {
    Stmt s = db.prepare(
        "SELECT color_family, COUNT(*) FROM asset WHERE library_id = ?1 AND kind = 'image' AND missing = 0 GROUP BY "
        "color_family");
    s.bind(1, lib);
    while (s.step()) {
      if (s.column_type(1) != SQLITE_INTEGER) continue;
      // Images without a family are counted under the key "null". The family 'unknown' is ordinary
      // text and gets a key of its own, although the count below leaves it out.
      if (s.is_null(0)) {
        families["null"] = s.get_int(1);
      } else if (s.column_type(0) == SQLITE_TEXT) {
        families[s.get_text(0)] = s.get_int(1);
      }
    }
  }
  // Both NULL and 'unknown' count as having no colour. The check wants the number of coloured
  // images to equal the number of images: 10 images with 9 colours fail, and so does a sample with
  // none.
  const int64_t colored = db.query_int(
      "SELECT COUNT(*) FROM asset WHERE library_id = ?1 AND kind = 'image' AND missing = 0 AND color_family IS NOT "
      "NULL AND color_family <> 'unknown'",
      lib);
  const auto images = static_cast<int64_t>(run.images.size());
  run.report["color_extract"] = {
      {"colored", colored}, {"families", families}, {"images", images}, {"ok", colored == images && images > 0}};

  // Takes a family that is known to occur, so the filter below has at least this image to find.
  // When no image has a usable family there is nothing to filter by, and the check is reported as
  // failed.
  const auto first = std::find_if(run.images.begin(), run.images.end(),
                                  [](const AssetRecord& a) { return a.color_family && *a.color_family != "unknown"; });
  if (first == run.images.end()) {
    run.report["color_filter"] = {{"count", 0}, {"family", nullptr}, {"ok", false}};
    return;
  }
  const size_t n = count_matching(db, lib, one_rule(rule("color", "in", json::array({*first->color_family}))));
  run.report["color_filter"] = {{"count", n}, {"family", *first->color_family}, {"ok", n > 0}};
}

// ---------------------------------------------------------------- damaged videos

void video_sample_check(Run& run) {
  // A sample without a suitable video cannot supply a copy, so the section counts as passed and
  // the reason is put in the report.
  if (run.probed_videos.empty()) {
    run.report["video_samples"] = {{"ok", true}, {"reason", "no source video"}};
    return;
  }
  const AssetRecord& source = run.probed_videos[0];
  const fs::path dir = data_dir() / "selftest-extra-media";
  // Removing the folder first clears what an earlier run left, because the check below counts
  // exactly three videos.
  remove_tree(dir);
  make_dirs(dir);
  // Reads from the sample folder and writes into the data folder, so the user's sample stays as it
  // is. The stored relative path has to be joined to the root of the main library.
  const std::string head =
      copy_file_keeping_head(run.main_root / text_path(source.rel_path), dir / "正常-副本.mp4", 512);
  // The first 512 bytes of the source stand for a video that was cut off. The next file has a
  // video extension and plain text inside.
  write_bytes(dir / "损坏-截断.mp4", head);
  write_bytes(dir / "无时长-文本伪装.mp4", "this is not a video file");

  const SampleLibrary sample = register_and_scan(run.db, dir);
  const std::vector<AssetRecord> listed = query_assets_by_rules(run.db, sample.id, nullptr);
  json durations = json::array();
  int64_t videos = 0, with_duration = 0;
  for (const auto& a : listed) {
    if (a.kind != "video") continue;
    ++videos;
    if (a.duration_ms && *a.duration_ms > 0) ++with_duration;
    durations.push_back({{"duration_ms", opt_int(a.duration_ms)}, {"name", a.name}});
  }
  std::optional<int64_t> copy_duration;
  // Finds the whole copy by name, because the order of the listing is not something this check
  // relies on.
  for (const auto& a : listed) {
    if (a.name == "正常-副本.mp4") {
      copy_duration = a.duration_ms;
      break;
    }
  }
  // Files are classed by extension, so all three must be listed as videos, the two damaged ones
  // included. Just one of them, the whole copy, may have a duration.
  bool ok = videos == 3 && with_duration == 1;
  // Copy and source hold the same bytes, so they must agree: 4200 and 4200 pass, 4200 and 4100 do
  // not. When the copy has no duration, the source must have none either.
  if (ok) ok = copy_duration ? source.duration_ms == copy_duration : !source.duration_ms.has_value();
  run.report["video_samples"] = {{"dir", display_text(dir)},
                                 {"durations", durations},
                                 {"ok", ok},
                                 {"scanned", sample.scan.total},
                                 {"valid_copy_duration_ms", opt_int(copy_duration)},
                                 {"videos", videos},
                                 {"with_duration", with_duration}};
}

// ---------------------------------------------------------------- duplicates and the trash

void duplicate_check(Run& run) {
  Db& db = run.db;
  // 34 bytes by 64 lines make 2176 bytes. Two equal files waste one copy, so total_wasted must be
  // 2176 and not 4352.
  const std::string payload = repeated("Corvel duplicate selftest payload\n", 64);
  const fs::path dir = data_dir() / "selftest-dup-media";
  remove_tree(dir);
  make_dirs(dir);
  write_bytes(dir / "副本A.bin", payload);
  write_bytes(dir / "副本B.bin", payload);
  write_bytes(dir / "唯一.bin", "unique content");
  const SampleLibrary sample = register_and_scan(db, dir);

  const DuplicateReport first = find_duplicate_groups(db, sample.id);
  const fs::path trash = data_dir() / "selftest-trash";
  remove_tree(trash);
  // Must be set before the move below, so the discarded copy goes into a folder of this test,
  // where count_entries can find it.
  set_env("CORVEL_TRASH_DIR", trash);
  std::string chosen;
  // Takes the second item so that one copy of the pair stays in the folder. When no group was
  // found the id stays empty, and the test for one group already makes the section fail.
  if (!first.groups.empty() && first.groups[0].items.size() > 1) chosen = first.groups[0].items[1].id;
  const json trashed = move_assets_to_trash(db, {chosen});
  const json moved = trashed.is_object() && trashed.contains("moved") ? trashed["moved"] : json();
  const int64_t in_trash = count_entries(trash);
  // One copy left on its own is no duplicate, so the second search must find 0 groups where the
  // first found 1.
  const DuplicateReport second = find_duplicate_groups(db, sample.id);
  // The row of a discarded asset is expected to stay and to be marked as missing, not to be
  // deleted.
  const bool marked = try_count(db, "SELECT COUNT(*) FROM asset WHERE id = ?1 AND missing = 1", chosen) == 1;
  // Removed again so that the sections after this one do not send files into this test's trash.
  unset_env("CORVEL_TRASH_DIR");

  run.report["duplicates"] = {
      {"candidate_files", first.candidate_files},
      {"duplicate_files_before", first.duplicate_files},
      {"elapsed_ms", number_or_null(first.elapsed_ms)},
      {"groups_after_trash", second.group_count},
      {"groups_before", first.group_count},
      {"in_trash_dir", in_trash},
      {"item_marked_missing", marked},
      {"moved", moved.is_number_integer() ? moved : json(-1)},
      {"ok", first.group_count == 1 && first.duplicate_files == 2 && marked && second.group_count == 0 &&
                 first.total_wasted == static_cast<int64_t>(payload.size()) && in_trash == 1},
      {"wasted_before", first.total_wasted}};
}

// ---------------------------------------------------------------- staged cleanup

const char* const kCleanupFiles[] = {"组A-短.bin", "组A-副本2-较长名字.bin", "组A-副本3-更长名字的副本.bin",
                                     "组B-1.bin",  "组B-2-副本.bin",         "唯一文件.bin"};

// The folder and library of the cleanup test, with the questions asked again after each attempt.
// The methods keep no state: each call looks at the disk or the catalogue anew, so an answer
// describes the moment of the call.
struct CleanupSample {
  Db& db;
  SampleLibrary lib;
  fs::path dir;

  bool six_files_exist() const {
    // Looks for the names in their places and not at the contents; after the restore the digests
    // are checked separately.
    return std::all_of(std::begin(kCleanupFiles), std::end(kCleanupFiles),
                       [&](const char* name) { return entry_at(dir / name); });
  }
  bool no_missing_rows() const {
    return try_count(db, "SELECT COUNT(*) FROM asset WHERE library_id = ?1 AND missing = 1", lib.id).value_or(0) == 0;
  }
  int64_t missing_rows() const {
    return try_count(db, "SELECT COUNT(*) FROM asset WHERE library_id = ?1 AND missing = 1", lib.id).value_or(0);
  }
  // Runs the whole duplicate search again. The unchanged sample has 2 groups, three copies of A
  // and two of B, and the unique file belongs to neither.
  uint64_t groups() const { return find_duplicate_groups(db, lib.id).group_count; }
};

int64_t batch_folder_count() {
  std::error_code ec;
  int64_t n = 0;
  // The trash may hold batches from earlier runs, so the number means something only in comparison
  // with another one, as batches_before is used.
  for (fs::directory_iterator it(safe_trash_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    if (is_dir(it->path())) ++n;
  }
  return n;
}

// The relative path kept for the plan's group of `count` copies; empty when there is none.
std::string kept_in_group(const json& plan, uint64_t count) {
  if (!plan.contains("groups") || !plan["groups"].is_array()) return {};
  for (const auto& g : plan["groups"]) {
    // Groups are told apart by their number of copies. This works because the sample has one group
    // of 3 and one of 2; with two groups of the same size the first would be taken.
    if (g.is_object() && unsigned_value(g.value("count", json())) == count) {
      return text_or_empty(g.value("kept", json()), "rel_path");
    }
  }
  return {};
}

json member(const json& object, const char* key) {
  // Gives null for whatever is absent, so calls can be nested without a test at each level. The
  // contains test is needed because reading a missing key of a const object with [] is undefined.
  return object.is_object() && object.contains(key) ? object[key] : json(nullptr);
}

bool has_failed_check(const json& precheck, const char* id) {
  const json checks = member(precheck, "checks");
  if (!checks.is_array()) return false;
  return std::any_of(checks.begin(), checks.end(), [&](const json& c) {
    // The check must be present and say false outright. A check that is missing, or has no ok
    // member, does not count as failed.
    return text_or_empty(c, "id") == id && c.is_object() && c.contains("ok") && c["ok"] == false;
  });
}

// A batch listed with this id, and its restored flag.
std::optional<bool> listed_batch_restored(const std::string& batch_id) {
  try {
    const json list = collect_cleanup_batches();
    for (const auto& b : member(list, "batches")) {
      // There are three answers: none when the batch is not listed, otherwise its restored flag. A
      // caller that compares with false gets true only for a listed batch that is not restored
      // yet, since none differs from false.
      if (text_or_empty(b, "batch_id") == batch_id) return flag(b, "restored");
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Sets the variable for the length of one call. It is removed before the result is returned, so
// the real cleanup later on runs without a simulated fault.
json simulated_run(const char* mode, const std::function<json()>& body) {
  ::setenv("CORVEL_CLEANUP_SIMULATE", mode, 1);
  json result = body();
  unset_env("CORVEL_CLEANUP_SIMULATE");
  return result;
}

void cleanup_check(Run& run) {
  Db& db = run.db;
  const std::string payload_a = repeated("Corvel cleanup selftest payload A\n", 48);
  const std::string payload_b = repeated("Corvel cleanup selftest payload B unique\n", 16);
  // Payload A has 34 bytes by 48 lines, 1632 in all, and payload B 41 by 16, which is 656.
  // Dropping two copies of A and one of B frees 2 x 1632 + 656 = 3920 bytes.
  const int64_t expected_freed = 2 * static_cast<int64_t>(payload_a.size()) + static_cast<int64_t>(payload_b.size());
  const fs::path dir = data_dir() / "selftest-cleanup-media";
  remove_tree(dir);
  make_dirs(dir);
  // Matches kCleanupFiles by index: three copies of A, two of B and one unique file. Both arrays
  // must keep the same length and order.
  const std::string contents[] = {payload_a, payload_a, payload_a, payload_b, payload_b, "unique content"};
  for (size_t i = 0; i < std::size(kCleanupFiles); ++i) write_bytes(dir / kCleanupFiles[i], contents[i]);
  // Taken once, so the gaps between the files are exact and do not depend on how long the loop
  // takes.
  const auto start = fs::file_time_type::clock::now();
  for (int i = 0; i < 3; ++i) {
    std::error_code ec;
    // Gives the copies of A ages of 300, 200 and 100 seconds. The first is the oldest and the
    // third the newest, which lets the two age policies choose different files. This comes before
    // the scan so that the catalogue sees these times.
    fs::last_write_time(dir / kCleanupFiles[i], start - std::chrono::seconds(300 - 100 * i), ec);
    if (ec) throw Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  }
  CleanupSample sample{db, register_and_scan(db, dir), dir};
  const int64_t lib = sample.lib.id;
  const uint64_t groups_before = sample.groups();
  // The number that the simulated faults are compared with; a larger count afterwards would mean
  // that a batch folder was left behind.
  const int64_t batches_before = batch_folder_count();

  const json shortest = build_cleanup_plan(db, lib, "keep_shortest", std::nullopt);
  const json oldest = build_cleanup_plan(db, lib, "keep_oldest", std::nullopt);
  const json newest = build_cleanup_plan(db, lib, "keep_newest", std::nullopt);
  std::vector<std::string> remove_ids;
  // A plan without items gives null here, and looping over null runs zero times, so an incomplete
  // plan leads to an empty list and not to an exception.
  for (const auto& item : member(shortest, "items")) {
    if (item.is_object() && item.contains("asset_id") && item["asset_id"].is_string()) {
      remove_ids.push_back(item["asset_id"]);
    }
  }
  const json precheck = member(shortest, "precheck");
  // The short name wins under keep_shortest and, as the oldest copy, under keep_oldest;
  // keep_newest must choose the third copy. Three files go and two stay, which makes five, because
  // the unique file belongs to no group.
  const bool plan_ok = kept_in_group(shortest, 3) == "组A-短.bin" && kept_in_group(shortest, 2) == "组B-1.bin" &&
                       kept_in_group(oldest, 3) == "组A-短.bin" &&
                       kept_in_group(newest, 3) == "组A-副本3-更长名字的副本.bin" && flag(precheck, "ok") &&
                       unsigned_value(member(shortest, "remove_count")) == 3u &&
                       unsigned_value(member(shortest, "keep_count")) == 2u &&
                       unsigned_value(member(shortest, "freed_bytes")) == static_cast<uint64_t>(expected_freed);
  json plan = {{"elapsed_ms", member(shortest, "elapsed_ms")},
               {"free_bytes", member(precheck, "free_bytes")},
               {"freed_bytes", member(shortest, "freed_bytes")},
               {"keep_count", member(shortest, "keep_count")},
               {"kept_newest", kept_in_group(newest, 3)},
               {"kept_oldest", kept_in_group(oldest, 3)},
               {"kept_shortest", kept_in_group(shortest, 3)},
               {"needed_bytes", member(precheck, "needed_bytes")},
               {"policy", member(shortest, "policy")},
               {"policy_label", member(shortest, "policy_label")},
               {"precheck_checks", member(precheck, "checks")},
               {"precheck_ok", member(precheck, "ok")},
               {"remove_count", member(shortest, "remove_count")},
               {"same_volume", member(precheck, "same_volume")},
               {"selected_groups", member(shortest, "selected_groups")}};

  // Each attempt uses the same policy and the same ids, so the results differ only through the
  // simulated fault. The faults come before the real run, because each must leave the six files in
  // place for the next attempt.
  const auto execute = [&] { return execute_cleanup(db, lib, "keep_shortest", remove_ids); };
  const auto stopped_at = [](const json& result, const char* stage) {
    // A run that failed at another stage does not pass, so the check shows where the cleanup
    // stopped and not merely that it did.
    return result.is_object() && result.contains("ok") && result["ok"] == false &&
           text_or_empty(result, "stage") == stage;
  };
  json low_plan;
  const json low = simulated_run("space_low", [&] {
    // Built inside the simulated call, so the plan's own check sees the low space as well. Both
    // the plan and the execution have to refuse.
    low_plan = build_cleanup_plan(db, lib, "keep_shortest", std::nullopt);
    return execute();
  });
  const json low_precheck = member(low_plan, "precheck");
  const bool space_low_blocked = !flag(low_precheck, "ok") && has_failed_check(low_precheck, "disk_space") &&
                                 stopped_at(low, "precheck") && sample.six_files_exist() && sample.no_missing_rows();
  const json manifest_fail = simulated_run("manifest_fail", execute);
  // The stop at the manifest must come before files move: the six files, the rows and the number
  // of batch folders are all as they were.
  const bool manifest_fail_blocked = stopped_at(manifest_fail, "manifest") && sample.six_files_exist() &&
                                     sample.no_missing_rows() && batch_folder_count() == batches_before;
  const json fail_second = simulated_run("fail_second", execute);
  const json moved_on_failure = member(fail_second, "moved");
  // Here the failure comes during the move, so the files that had already moved must be back. The
  // report has to say rolled_back with 0 moved, and the disk and the catalogue must agree with it.
  const bool fail_second_rolled_back = stopped_at(fail_second, "move") && flag(fail_second, "rolled_back") &&
                                       moved_on_failure.is_number_integer() && moved_on_failure == 0 &&
                                       sample.six_files_exist() && sample.no_missing_rows() &&
                                       batch_folder_count() == batches_before;

  const json done = execute();
  const std::string batch_id = text_or_empty(done, "batch_id");
  const fs::path batch_dir = text_path(text_or_empty(done, "trash_dir"));
  // Counts the .bin files alone, so the manifest in the same folder does not raise the number
  // above 3. The test for an empty path keeps the count from running without a folder.
  const int64_t trash_files = batch_dir.empty() ? 0 : count_entries(batch_dir, ".bin");
  const bool manifest_written = !batch_dir.empty() && entry_at(batch_dir / "manifest.json");
  const uint64_t groups_after = sample.groups();
  const int64_t missing_after = sample.missing_rows();
  // Must be asked before the restore below, while the batch is still expected to be listed as not
  // restored.
  const bool batch_listed = listed_batch_restored(batch_id) == false;
  // Compares what the cleanup reports with what can be seen: 3 files in the batch, 3 rows marked
  // missing and no groups left. One kept file and one removed file are looked up by name as well.
  const bool execute_ok = flag(done, "ok") && unsigned_value(member(done, "moved")) == 3u &&
                          unsigned_value(member(done, "freed_bytes")) == static_cast<uint64_t>(expected_freed) &&
                          trash_files == 3 && manifest_written && missing_after == 3 && groups_after == 0 &&
                          entry_at(dir / "组A-短.bin") && !entry_at(dir / "组A-副本2-较长名字.bin");

  const json restored = restore_batch(db, batch_id);
  // The expected digests come from the texts in memory, not from files, so they do not depend on
  // the cleanup having left the contents alone.
  const std::string digest_a = sha256_hex(payload_a), digest_b = sha256_hex(payload_b);
  // A file that cannot be read gives no digest, and an empty optional is not equal to a text, so a
  // missing file fails here as well.
  const bool hashes_ok = sha256_file(dir / "组A-副本2-较长名字.bin") == digest_a &&
                         sha256_file(dir / "组A-副本3-更长名字的副本.bin") == digest_a &&
                         sha256_file(dir / "组B-2-副本.bin") == digest_b;
  // With the three copies back in place, the search must find the 2 groups again that were there
  // at the start.
  const uint64_t groups_after_restore = sample.groups();
  const bool restored_flag = listed_batch_restored(batch_id) == true;
  const bool restore_ok = flag(restored, "ok") && unsigned_value(member(restored, "restored")) == 3u &&
                          unsigned_value(member(restored, "verified")) == 3u && hashes_ok && sample.six_files_exist() &&
                          sample.no_missing_rows() && groups_after_restore == 2 && batch_listed && restored_flag;

  run.report["cleanup"] = {{"execute",
                            {{"batch_id", batch_id},
                             {"batch_listed", batch_listed},
                             {"freed_bytes", member(done, "freed_bytes")},
                             {"groups_after", groups_after},
                             {"manifest_written", manifest_written},
                             {"missing_after", missing_after},
                             {"moved", member(done, "moved")},
                             {"ok", member(done, "ok")},
                             {"trash_files", trash_files}}},
                           {"groups_before", groups_before},
                           {"ok", plan_ok && space_low_blocked && manifest_fail_blocked && fail_second_rolled_back &&
                                      execute_ok && restore_ok},
                           {"plan", plan},
                           {"restore",
                            {{"batch_restored_flag", restored_flag},
                             {"groups_after_restore", groups_after_restore},
                             {"hashes_ok", hashes_ok},
                             {"ok", member(restored, "ok")},
                             {"restored", member(restored, "restored")},
                             {"verified", member(restored, "verified")}}},
                           {"safety",
                            {{"fail_second_rolled_back", fail_second_rolled_back},
                             {"manifest_fail_blocked", manifest_fail_blocked},
                             {"space_low_blocked", space_low_blocked}}}};
}

// ---------------------------------------------------------------- diagnostics export

bool version_file_ok(const fs::path& folder) {
  const auto text = read_text(folder / "version.json");
  const auto v = text ? parse_json_no_duplicates(*text) : std::nullopt;
  // The version and the name are written out here, so they have to change together with what the
  // export puts into version.json. A file that is missing or does not parse gives false.
  return v && v->is_object() && member(*v, "version") == "0.2.1" && member(*v, "app") == "Corvel";
}

bool manifest_digests_ok(const fs::path& folder) {
  const auto text = read_text(folder / "manifest.json");
  const auto m = text ? parse_json_no_duplicates(*text) : std::nullopt;
  if (!m) return false;
  const json files = member(*m, "files");
  // An empty list is refused, since the loop below would otherwise have no entry to test.
  if (!files.is_array() || files.empty()) return false;
  bool has_version = false;
  for (const auto& entry : files) {
    const std::string path = text_or_empty(entry, "path");
    if (path == "version.json") has_version = true;
    const json want = member(entry, "sha256");
    const auto got = sha256_file(folder / text_path(path));
    // One wrong entry is enough to fail. A listed file that is absent gives no digest and fails in
    // the same way as one whose contents differ.
    if (!want.is_string() || !got || *got != want.get<std::string>()) return false;
  }
  // Correct digests alone do not suffice: the list must also name version.json, so a manifest that
  // leaves it out is refused.
  return has_version;
}

void diagnostics_export_check(Run& run) {
  // Written before the export so that there is a client error log to copy; the check below looks
  // for that file in the package.
  append_client_error("selftest-client-error-probe", "selftest stack");
  const fs::path target = data_dir() / "selftest-export-target";
  // The target is removed and not created again, so the export is handed the path of a folder that
  // is not there.
  remove_tree(target);
  const json result = export_diagnostics_package(display_text(target), run.db);
  const fs::path folder = text_path(text_or_empty(result, "folder"));
  const fs::path zip = text_path(text_or_empty(result, "zip"));
  // An empty folder name has to be ruled out first. Joined to an empty path, version.json would be
  // looked up in the current directory.
  const bool version_ok = !folder.empty() && version_file_ok(folder);
  const bool manifest_ok = !folder.empty() && manifest_digests_ok(folder);
  const bool client_errors = !folder.empty() && is_file(folder / "diagnostics" / "client-errors.log");
  const auto zip_bytes = unsigned_value(member(result, "zip_bytes"));
  // Both counts are read through unsigned_value, so a missing or negative number gives none and
  // makes the result false where it is tested.
  const auto files_count = unsigned_value(member(result, "files_count"));
  run.report["diagnostics_export"] = {
      {"client_errors_copied", client_errors},
      {"diagnostics_files", member(result, "diagnostics_files")},
      {"files_count", member(result, "files_count")},
      {"folder", member(result, "folder")},
      {"manifest_sha256_ok", manifest_ok},
      {"ok", flag(result, "ok") && !folder.empty() && is_dir(folder) && !zip.empty() && is_file(zip) && zip_bytes &&
                 *zip_bytes > 0 && version_ok && manifest_ok && client_errors && files_count && *files_count >= 4},
      {"package", member(result, "package")},
      {"version_json_ok", version_ok},
      {"zip", member(result, "zip")},
      {"zip_bytes", member(result, "zip_bytes")}};
}

// ---------------------------------------------------------------- folders against the catalogue

json folder_paths(Db& db, int64_t library_id) {
  json out = json::array();
  for (const auto& f : list_folder_tree(db, library_id)) out.push_back(f.rel_path);
  return out;
}

bool holds(const json& list, const std::string& text) {
  // Compares whole entries, so 项目A does not match an entry 项目A/子层.
  return std::find(list.begin(), list.end(), json(text)) != list.end();
}

bool contains(const std::string& text, const char* fragment) {
  return text.find(fragment) != std::string::npos;
}

// Finds the asset by its path and not by an id, so the same statement works after each rename or
// move. A result of 1 means that the row at the new path has the tag.
constexpr const char* kSyncTagCount =
    "SELECT COUNT(*) FROM asset_tag at JOIN asset a ON a.id = at.asset_id WHERE a.library_id = ?1 AND a.rel_path = ?2 "
    "AND at.tag_id = 't_folder_sync'";

// Follows one file through three changes: a rename, a move, and a rename made behind the program's
// back. Its folder goes from 项目A/子层 to 项目A/子层改名, then 项目B/子层改名, then 项目B-本地改名/子层改名. Each step
// starts from the path the last one left, so the order is fixed, and after each the tag must still
// be there.
void folders_sync_check(Run& run) {
  Db& db = run.db;
  const fs::path dir = data_dir() / "selftest-folders";
  remove_tree(dir);
  make_dirs(dir / "项目A" / "子层");
  make_dirs(dir / "项目B");
  write_bytes(dir / "项目A" / "子层" / "素材1.bin", repeated("Corvel folder sync payload A\n", 24));
  write_bytes(dir / "项目B" / "素材2.bin", "payload B unique content");
  const LibraryRecord registered = add_library_folder(db, dir.string());
  const int64_t lib = registered.id;
  const fs::path root = text_path(registered.path);
  try {
    // A failed scan is not recorded at this point; the lookup of the asset row further down
    // depends on what the scan wrote.
    scan_library_folder(db, lib, no_progress);
  } catch (const std::exception&) {
  }
  const json initial = folder_paths(db, lib);
  const auto tag_kept = [&](const char* rel) { return try_count(db, kSyncTagCount, lib, rel) == 1; };

  const std::string created = create_folder_in(db, lib, "", "新建空文件夹");
  const bool created_on_disk = is_dir(root / text_path(created));
  // The new folder holds no files, so it must be listed for its own sake and not because an asset
  // lies in it.
  const bool listed = holds(folder_paths(db, lib), "新建空文件夹");
  const std::string duplicate_error = error_of([&] { create_folder_in(db, lib, "", "新建空文件夹"); });
  json invalid_errors = json::array();
  // Five names that must be refused: an empty one, one with a slash, one that starts with a dot,
  // one with a colon and one of blanks. A name that is accepted adds no text, so a list of fewer
  // than 5 shows it.
  for (const char* name : {"", "a/b", ".隐藏", "带:冒号", "   "}) {
    const std::string e = error_of([&] { create_folder_in(db, lib, "", name); });
    if (!e.empty()) invalid_errors.push_back(e);
  }
  const std::string sub = create_folder_in(db, lib, "项目A", "子层旁新建");
  const bool sub_on_disk = is_dir(root / text_path(sub));

  // The statement lives inside the lambda and is destroyed when it returns, so this read is
  // finished before the folder is renamed.
  const std::string asset_id = [&] {
    Stmt s = db.prepare("SELECT id FROM asset WHERE library_id = ?1 AND rel_path = ?2");
    s.bind(1, lib).bind(2, "项目A/子层/素材1.bin");
    require_row(s);
    return s.get_text(0);
  }();
  db.prepare(
        "INSERT OR IGNORE INTO tag(id, name, color, created_at) VALUES('t_folder_sync', '文件夹同步标签', '#c8f542', "
        "?1)")
      .bind(1, now_ms())
      .run();
  // The tag link here and the canvas position below are set on the old path, before the rename.
  // They are what the rename and the moves must carry along.
  db.prepare("INSERT OR IGNORE INTO asset_tag(asset_id, tag_id, added_at) VALUES(?1, 't_folder_sync', ?2)")
      .bind(1, asset_id)
      .bind(2, now_ms())
      .run();
  db.prepare(
        "INSERT INTO canvas_state(library_id, node_key, x, y, collapsed, updated_at) VALUES(?1, 'dir:项目A/子层', "
        "12.5, "
        "34.5, 0, ?2)\n"
        "         ON CONFLICT(library_id, node_key) DO UPDATE SET x = excluded.x, y = excluded.y")
      .bind(1, lib)
      .bind(2, now_ms())
      .run();

  const std::string renamed = rename_folder_in(db, lib, "项目A/子层", "子层改名");
  // Checks both ends: the new folder is there and the old one is gone, so a copy that leaves the
  // source behind does not pass.
  const bool rename_disk_ok = is_dir(root / text_path(renamed)) && !entry_at(root / "项目A" / "子层");
  // Stays null when the query fails or finds no row, and the verdict below requires that it is not
  // null.
  json asset_row = nullptr;
  try {
    Stmt s = db.prepare("SELECT id, rel_path FROM asset WHERE library_id = ?1 AND rel_path LIKE '项目A/子层改名/%'");
    s.bind(1, lib);
    if (s.step()) asset_row = json::array({s.get_text(0), s.get_text(1)});
  } catch (const std::exception&) {
  }
  const bool rename_tag_kept = tag_kept("项目A/子层改名/素材1.bin");
  // The node key contains the folder's path, so a rename has to rewrite it. The position must be
  // found under the new key with the values 12.5 and 34.5.
  const json canvas_migrated =
      try_pair_xy(db, "SELECT x, y FROM canvas_state WHERE library_id = ?1 AND node_key = 'dir:项目A/子层改名'", lib);

  const std::string moved = move_folder_to(db, lib, "项目A/子层改名", "项目B");
  const bool move_disk_ok = is_dir(root / text_path(moved)) && !entry_at(root / "项目A" / "子层改名");
  const json asset_rel =
      try_text(db, "SELECT rel_path FROM asset WHERE library_id = ?1 AND rel_path LIKE '项目B/子层改名/%'", lib);
  const bool move_tag_kept = tag_kept("项目B/子层改名/素材1.bin");
  // Tries to move a folder into its own subfolder, which would cut it off from the tree, so a
  // refusal is what is expected.
  const std::string cycle_error = error_of([&] { move_folder_to(db, lib, "项目B", "项目B/子层改名"); });
  // Makes a folder of the same name in the target and at the root, directly on disk. The move
  // below would have to merge or replace them, and must be refused.
  make_dirs(root / "项目B" / "子层改名" / "重名");
  make_dirs(root / "重名");
  const std::string clash_error = error_of([&] { move_folder_to(db, lib, "重名", "项目B/子层改名"); });

  std::error_code ec;
  // Renames on disk without the program, as a user might in a file manager, so the catalogue
  // learns of it from the scan that follows.
  fs::rename(root / "项目B", root / "项目B-本地改名", ec);
  if (ec) throw Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  // Two files lie under the renamed folder, 素材1.bin and 素材2.bin, so the scan must report at least
  // 2 as moved rather than treat them as lost and new.
  const ScanSummary rescan = scan_library_folder(db, lib, no_progress);
  const json local_renamed =
      try_text(db, "SELECT rel_path FROM asset WHERE library_id = ?1 AND rel_path LIKE '项目B-本地改名/%'", lib);
  const bool local_tag_kept = tag_kept("项目B-本地改名/子层改名/素材1.bin");
  // Created after the last scan, so it is listed only if list_folder_tree looks at the disk and
  // does not rely on scanned rows.
  make_dirs(root / "本地新建文件夹");
  const json folders_now = folder_paths(db, lib);
  const bool new_folder_visible = holds(folders_now, "本地新建文件夹");

  // The error texts are compared by fragment, so the words around the fragment may change, but a
  // message that loses it fails here. The five invalid names must each have produced a text.
  const bool ok = created_on_disk && listed && sub_on_disk && contains(duplicate_error, "已存在同名") &&
                  invalid_errors.size() == 5 && rename_disk_ok && rename_tag_kept && !asset_row.is_null() &&
                  pair_is(canvas_migrated, 12.5, 34.5) && move_disk_ok && asset_rel == "项目B/子层改名/素材1.bin" &&
                  move_tag_kept && contains(cycle_error, "不能把文件夹移动到它自己") &&
                  contains(clash_error, "已存在同名文件夹") && rescan.moved >= 2 &&
                  local_renamed == "项目B-本地改名/子层改名/素材1.bin" && local_tag_kept && new_folder_visible;
  run.report["folders_sync"] = {{"create",
                                 {{"duplicate_error", duplicate_error},
                                  {"invalid_errors", invalid_errors},
                                  {"listed", listed},
                                  {"on_disk", created_on_disk},
                                  {"rel", created},
                                  {"sub_on_disk", sub_on_disk},
                                  {"sub_rel", sub}}},
                                {"initial_folders", initial},
                                {"library", registered.path},
                                {"move",
                                 {{"asset_rel", asset_rel},
                                  {"clash_error", clash_error},
                                  {"cycle_error", cycle_error},
                                  {"disk_ok", move_disk_ok},
                                  {"new_rel", moved},
                                  {"tag_kept", move_tag_kept}}},
                                {"ok", ok},
                                {"rename",
                                 {{"asset_row", asset_row},
                                  {"canvas_state_migrated", canvas_migrated},
                                  {"disk_ok", rename_disk_ok},
                                  {"new_rel", renamed},
                                  {"tag_kept", rename_tag_kept}}},
                                {"reverse",
                                 {{"folders_now", folders_now},
                                  {"local_new_folder_visible", new_folder_visible},
                                  {"local_renamed_asset", local_renamed},
                                  {"rescan", summary_json(rescan)},
                                  {"tag_kept", local_tag_kept}}}};
}

// ---------------------------------------------------------------- formats

constexpr std::pair<const char*, const char*> kClassification[] = {
    {"js", "code"},   {"ts", "code"},     {"tsx", "code"},    {"py", "code"},    {"rs", "code"},     {"css", "code"},
    {"sh", "code"},   {"zip", "archive"}, {"rar", "archive"}, {"7z", "archive"}, {"tar", "archive"}, {"gz", "archive"},
    {"gif", "image"}, {"svg", "image"},   {"heic", "image"},  {"mov", "video"},  {"mkv", "video"},   {"flac", "audio"}};

// Sets the order of the rows in the report. An extension appears there only when the sample has a
// file of that type.
constexpr const char* kFormatList[] = {"jpg", "png",  "webp", "gif",  "svg",  "heic", "avif", "ico", "tiff", "mp4",
                                       "mov", "mkv",  "webm", "avi",  "flv",  "wmv",  "mp3",  "wav", "m4a",  "flac",
                                       "ogg", "pdf",  "docx", "xlsx", "pptx", "xls",  "ppt",  "odt", "txt",  "md",
                                       "csv", "json", "js",   "py",   "rs",   "ts",   "css",  "sh",  "zip",  "rar",
                                       "7z",  "rar",  "tar",  "gz",   "psd",  "ai",   "ttf",  "dng"};

bool one_of(std::string_view ext, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), ext) != list.end();
}

json format_row(Db& db, const std::string& ext, const AssetRecord& a) {
  const std::optional<json> info = describe_asset(db, a.id);
  // When describe_asset has no answer, each detail becomes null and the row keeps its shape.
  const auto info_member = [&](const char* key) { return info ? member(*info, key) : json(nullptr); };
  const bool thumb = thumbnail_path(db, a.id).has_value();
  json row = {{"duration_ms", opt_int(a.duration_ms)},
              {"ext", ext},
              {"height", opt_int(a.height)},
              {"kind", a.kind},
              {"name", a.name},
              {"preview_image", preview_image_path(db, a.id).has_value()},
              {"rel_path", a.rel_path},
              {"thumb", thumb},
              {"width", opt_int(a.width)}};
  // The kind decides which members are added. The expectations in formats_check read those members
  // by name, so a renamed member would look like a failed format.
  if (a.kind == "doc" || a.kind == "code") {
    try {
      const DocText text = doc_text_for(db, a.id, 4000);
      row["text_preview"] = {{"chars", utf8_length(text.text)}, {"ok", true}, {"sample", utf8_prefix(text.text, 60)}};
    } catch (const std::exception& e) {
      row["text_preview"] = {{"error", e.what()}, {"ok", false}};
    }
  } else if (a.kind == "image") {
    // Image types outside this list are marked: a heic image gets the member, while a png row does
    // not have it at all.
    if (!one_of(ext, {"jpg", "png", "webp", "gif", "bmp", "tiff", "tif", "svg", "ico"})) {
      row["big_preview_expected"] = true;
    }
  } else if (a.kind == "video") {
    row["codec"] = info_member("codec");
    row["meta"] = nullptr;
    // The opposite of thumb: a video without a thumbnail is taken to fall back to an information
    // card.
    row["fallback_info_card"] = !thumb;
  } else if (a.kind == "audio") {
    row["cover"] = cover_path(db, a.id).has_value();
    row["sample_rate"] = info_member("sample_rate");
    row["bitrate_kbps"] = info_member("bitrate");
  } else if (a.kind == "archive") {
    row["archive"] = info_member("archive");
  } else if (a.kind == "font") {
    row["font_info"] = info_member("font");
  }
  return row;
}

struct Expectation {
  // An initializer_list does not own its elements. They live as long as the table inside
  // formats_check, so an Expectation must not be copied out of that function.
  std::initializer_list<const char*> exts;
  const char* label;
  std::function<bool(const json& row)> holds;
};

// First checks kinds by extension alone, which needs no files, and then describes one asset for
// each extension found in the sample. A format that the sample lacks has no row and is not counted
// as a failure.
void formats_check(Run& run) {
  Db& db = run.db;
  json checks = json::array();
  bool classify_ok = true;
  for (const auto& [ext, want] : kClassification) {
    const std::string got = kind_for_extension(ext);
    checks.push_back({{"ext", ext}, {"got", got}, {"ok", got == want}, {"want", want}});
    // Keeps comparing after a mismatch, so the report shows each wrong extension and not just the
    // first.
    classify_ok = classify_ok && got == want;
  }

  json rows = json::array();
  std::map<std::string, json> by_ext;
  for (const char* ext : kFormatList) {
    // An extension already handled is passed over, so an entry repeated in the list, such as rar,
    // gives one row.
    if (by_ext.count(ext) != 0) continue;
    const auto it = std::find_if(run.assets.begin(), run.assets.end(),
                                 [&](const AssetRecord& a) { return a.ext == ext && !a.missing; });
    if (it == run.assets.end()) continue;
    json row = format_row(db, ext, *it);
    // The row is kept twice: the map finds it by extension for the expectations, while the array
    // keeps the order of kFormatList.
    by_ext[ext] = row;
    rows.push_back(std::move(row));
  }

  json formats = {{"classify", {{"checks", checks}, {"ok", classify_ok}}}, {"rows", rows}};
  const auto cover = std::find_if(run.assets.begin(), run.assets.end(), [](const AssetRecord& a) {
    return a.kind == "audio" && a.name.find("cover") != std::string::npos;
  });
  // The file is recognised by "cover" in its name. The m4a expectation below reads this member and
  // not the row, so it fails when the sample has an m4a file but no such audio file.
  if (cover != run.assets.end()) {
    formats["cover_art"] = {{"cover_ok", cover_path(db, cover->id).has_value()}, {"name", cover->name}};
  }

  const auto text_ok = [](const json& row) { return flag(member(row, "text_preview"), "ok"); };
  // An extension may stand in several entries, and each is judged separately: heic needs a
  // thumbnail, a large preview and a width. A failure is recorded as label plus extension, for
  // example "thumb:heic".
  const Expectation expectations[] = {
      {{"svg", "heic", "avif", "ico", "psd", "ai", "ttf", "dng"},
       "thumb:",
       [](const json& r) { return flag(r, "thumb"); }},
      {{"heic", "avif", "psd", "ai", "dng"}, "preview:", [](const json& r) { return flag(r, "preview_image"); }},
      {{"js", "ts", "py", "rs", "css", "sh"}, "code:", text_ok},
      {{"mp4", "mov"}, "video:", [](const json& r) { return flag(r, "thumb") && !member(r, "duration_ms").is_null(); }},
      {{"mkv", "avi", "flv", "wmv"}, "fallback:", [](const json& r) { return flag(r, "fallback_info_card"); }},
      {{"mp3", "wav", "m4a", "flac", "ogg"},
       "audio_dur:",
       [](const json& r) { return !member(r, "duration_ms").is_null(); }},
      {{"zip", "rar", "7z", "tar", "gz"},
       "archive:",
       [](const json& r) {
         // The total must be a whole number above 0, so an archive that was opened but listed as
         // empty fails like one without any details.
         const auto total = unsigned_value(member(member(r, "archive"), "total"));
         return total && *total > 0;
       }},
      {{"xls", "ppt", "odt"},
       "legacy_info:",
       [](const json& r) { return member(member(r, "text_preview"), "error") == "LEGACY_OFFICE"; }},
      {{"heic"}, "dims:", [](const json& r) { return !member(r, "width").is_null(); }},
      {{"svg"}, "dims:", [](const json& r) { return !member(r, "width").is_null(); }},
      {{"m4a"},
       "cover:",
       [&](const json&) { return formats.contains("cover_art") && flag(formats["cover_art"], "cover_ok"); }},
  };
  json fails = json::array();
  for (const auto& e : expectations) {
    for (const char* ext : e.exts) {
      auto it = by_ext.find(ext);
      // Calls the test only for an extension that has a row, so absent formats pass without a
      // mark.
      if (it != by_ext.end() && !e.holds(it->second)) fails.push_back(std::string(e.label) + ext);
    }
  }
  formats["ok"] = classify_ok && fails.empty();
  formats["fails"] = fails;
  run.report["formats"] = formats;
}

// ---------------------------------------------------------------- drag and drop, file operations

constexpr const char* kDragNote =
    "拖出到系统文件管理器是外壳拖出功能的原生拖放操作，由页面自身的测试验证；本节只检查落到文件系统里的结果。";
constexpr const char* kDragTagCount = "SELECT COUNT(*) FROM asset_tag WHERE asset_id = ?1 AND tag_id = 'tag-drag'";

// Imports, moves, renames, creates and deletes in one small library, where later steps use what
// earlier ones left. For example 素材-一.txt goes from 项目A to 收件箱 and is then renamed to 素材-一-改名.txt.
// New steps are best added where they do not disturb these names.
void dragdrop_check(Run& run) {
  Db& db = run.db;
  const fs::path base = data_dir() / "selftest-drag";
  const fs::path trash = data_dir() / "selftest-drag-trash";
  remove_tree(base);
  remove_tree(trash);
  // Stays set when this section returns; tear_down removes the variable together with the folders.
  set_env("CORVEL_TRASH_DIR", trash);
  const fs::path lib_dir = base / "素材库";
  const fs::path outside = base / "外部源";
  make_dirs(lib_dir / "项目A");
  make_dirs(lib_dir / "收件箱");
  make_dirs(outside / "拖入文件夹" / "子层");
  make_dirs(outside / "拖入文件夹" / "空目录");
  std::string numbers;
  // Writes the numbers 0 to 255 as four bytes each, lowest byte first: 1 becomes 01 00 00 00. The
  // 1024 bytes include zeros and bytes that are not text, which a copy in text mode could damage.
  for (uint32_t i = 0; i < 256; ++i) {
    for (int b = 0; b < 4; ++b) numbers.push_back(static_cast<char>((i >> (8 * b)) & 0xff));
  }
  // Each conflict file exists twice, with OLD contents in the library and NEW contents outside.
  // Reading the file afterwards shows which side won.
  const std::pair<fs::path, std::string> files[] = {
      {lib_dir / "项目A/素材-一.txt", "AAA-001-corvel"}, {lib_dir / "项目A/素材-二.txt", "BBB-002-corvel"},
      {lib_dir / "收件箱/冲突-保留.txt", "OLD-keep"},    {lib_dir / "收件箱/冲突-替换.txt", "OLD-replace"},
      {lib_dir / "收件箱/冲突-取消.txt", "OLD-cancel"},  {outside / "拖入文件.bin", numbers},
      {outside / "拖入文件夹/顶层.txt", "tree-top"},     {outside / "拖入文件夹/子层/深层.txt", "tree-deep"},
      {outside / "外部可移动.dat", "move-me-please"},    {outside / "冲突-保留.txt", "NEW-keep"},
      {outside / "冲突-替换.txt", "NEW-replace"},        {outside / "冲突-取消.txt", "NEW-cancel"}};
  for (const auto& [path, content] : files) write_bytes(path, content);
  // Registers the library folder alone. The folder beside it stays outside, so the imports below
  // bring in files the catalogue does not know.
  const SampleLibrary sample = register_and_scan(db, lib_dir);
  const int64_t lib = sample.id;
  // Noted right after the registration, so tear_down knows which rows to delete.
  run.drag_library = lib;
  const fs::path& root = sample.root;
  // The id is worked out from the library and the relative path. A file that moves therefore gets
  // a new id, and the checks below compute it again for each new path.
  const std::string id1 = asset_id_for(lib, "项目A/素材-一.txt");
  const std::string id2 = asset_id_for(lib, "项目A/素材-二.txt");
  db.prepare("INSERT OR IGNORE INTO tag(id, name, color, created_at) VALUES('tag-drag', '拖拽测试', '#c8f542', 1)")
      .run();
  for (const auto& id : {id1, id2}) {
    db.prepare("INSERT OR IGNORE INTO asset_tag(asset_id, tag_id, added_at) VALUES(?1, 'tag-drag', 1)")
        .bind(1, id)
        .run();
  }
  db.prepare(
        "INSERT OR REPLACE INTO canvas_state(library_id, node_key, x, y, collapsed, updated_at) VALUES(?1, ?2, 7.5, "
        "8.5, "
        "0, 1)")
      .bind(1, lib)
      .bind(2, "asset:" + id1)
      .run();
  const auto reads = [&](const fs::path& p, const char* text) {
    // A file that cannot be read gives none, which differs from the expected text, so a missing
    // file counts as a mismatch.
    return read_text(p) == std::optional<std::string>(text);
  };

  // Copy import of a file and a tree with an empty folder.
  const json copied = import_paths_into(
      db, lib, {(outside / "拖入文件.bin").string(), (outside / "拖入文件夹").string()}, "收件箱", "copy", "both");
  const json copied_items = member(copied, "items");
  const bool copy_bytes_equal = digest_of(root / "收件箱/拖入文件.bin") == digest_of(outside / "拖入文件.bin");
  const bool copy_source_kept = entry_at(outside / "拖入文件.bin");
  // The empty folder is tested by itself, because no file inside it would bring it along if the
  // import copied files alone.
  const bool tree_ok =
      entry_at(root / "收件箱/拖入文件夹/顶层.txt") && entry_at(root / "收件箱/拖入文件夹/子层/深层.txt") &&
      is_dir(root / "收件箱/拖入文件夹/空目录") &&
      digest_of(root / "收件箱/拖入文件夹/子层/深层.txt") == digest_of(outside / "拖入文件夹/子层/深层.txt");
  int64_t db_rows = 0;
  try {
    db_rows = static_cast<int64_t>(query_assets_by_rules(db, lib, nullptr).size());
  } catch (const std::exception&) {
  }

  // Move import.
  import_paths_into(db, lib, {(outside / "外部可移动.dat").string()}, "项目A", "move", "both");
  const bool source_gone = !entry_at(outside / "外部可移动.dat");
  // The source no longer exists after a move, so the digest is compared with that of the known
  // text. A source that is still there makes this false as well.
  const bool move_bytes_equal = source_gone && digest_of(root / "项目A/外部可移动.dat") == sha256_hex("move-me-please");

  // Conflict modes.
  import_paths_into(db, lib, {(outside / "冲突-保留.txt").string()}, "收件箱", "copy", "both");
  // In this mode both files survive: the old one keeps its name and the new one gets a 2 before
  // the extension, as in 冲突-保留 2.txt.
  const bool both_old_kept = reads(root / "收件箱/冲突-保留.txt", "OLD-keep");
  const bool both_new_as_2 = reads(root / "收件箱/冲突-保留 2.txt", "NEW-keep");
  import_paths_into(db, lib, {(outside / "冲突-替换.txt").string()}, "收件箱", "copy", "replace");
  const bool replace_new = reads(root / "收件箱/冲突-替换.txt", "NEW-replace");
  // With cancel nothing may change on either side: the library keeps the old text and the file
  // outside stays where it was.
  const json cancelled = import_paths_into(db, lib, {(outside / "冲突-取消.txt").string()}, "收件箱", "copy", "cancel");
  const bool cancel_old_kept = reads(root / "收件箱/冲突-取消.txt", "OLD-cancel");
  const bool cancel_source_kept = entry_at(outside / "冲突-取消.txt");

  // Moving assets, into their own folder, and onto a name that is taken.
  const json moved = move_assets_to(db, lib, {id1, id2}, "收件箱", "both");
  const json moved_list = member(moved, "moved");
  const bool old_path_gone = !entry_at(root / "项目A/素材-一.txt");
  const bool moved_digest_ok = digest_of(root / "收件箱/素材-一.txt") == sha256_hex("AAA-001-corvel");
  // The id that belongs to the path after the move. The tag and the canvas position are looked up
  // under it, which shows that both followed the file.
  const std::string nid = asset_id_for(lib, "收件箱/素材-一.txt");
  const bool move_tag_kept = try_count(db, kDragTagCount, nid) == 1;
  const json canvas_kept =
      try_pair_xy(db, "SELECT x, y FROM canvas_state WHERE library_id = ?1 AND node_key = ?2", lib, "asset:" + nid);
  const bool second_moved = entry_at(root / "收件箱/素材-二.txt") && !entry_at(root / "项目A/素材-二.txt");
  const json new_rel = try_text(db, "SELECT rel_path FROM asset WHERE id = ?1", nid);
  // The asset is already in this folder, so the move must be reported as skipped, with a reason,
  // and not produce a second copy.
  const json same_dir = move_assets_to(db, lib, {nid}, "收件箱", "both");
  const json skipped = member(same_dir, "skipped");
  const bool same_dir_skipped =
      skipped.is_array() && !skipped.empty() && contains(text_or_empty(skipped[0], "reason"), "已在该文件夹");
  // Puts a new file under the name that the second asset left in 项目A, and the scan makes the
  // catalogue aware of it. Moving the asset back then meets a name that is taken.
  write_bytes(root / "项目A/素材-二.txt", "occupant");
  scan_library_folder(db, lib, no_progress);
  bool clash_kept_both = false;
  const json clash_id =
      try_text(db, "SELECT id FROM asset WHERE library_id = ?1 AND rel_path = '收件箱/素材-二.txt'", lib);
  if (clash_id.is_string()) {
    const json clash = move_assets_to(db, lib, {clash_id.get<std::string>()}, "项目A", "both");
    const json list = member(clash, "moved");
    // The action must say kept_both, and the returning file must be on disk as 素材-二 2.txt beside
    // the one that took its name.
    clash_kept_both = list.is_array() && !list.empty() && text_or_empty(list[0], "action") == "kept_both" &&
                      entry_at(root / "项目A/素材-二 2.txt");
  }

  // Renaming.
  const std::string rename_id = new_rel.is_string() ? asset_id_for(lib, new_rel.get<std::string>()) : nid;
  const json renamed = rename_asset_file(db, lib, rename_id, "素材-一-改名.txt");
  const bool rename_old_gone = !entry_at(root / "收件箱/素材-一.txt");
  const bool rename_on_disk = entry_at(root / "收件箱/素材-一-改名.txt");
  // The name is part of the path, so the rename gives a new id too; the tag is looked up under
  // that one.
  const std::string renamed_id = asset_id_for(lib, "收件箱/素材-一-改名.txt");
  const bool rename_tag_kept = try_count(db, kDragTagCount, renamed_id) == 1;
  // 冲突-保留.txt is in this folder since the conflict checks above, so the name is taken. The next
  // call tries a name without an extension, which must be refused too.
  const std::string rename_duplicate = error_of([&] { rename_asset_file(db, lib, renamed_id, "冲突-保留.txt"); });
  const std::string rename_bad = error_of([&] { rename_asset_file(db, lib, renamed_id, "没有扩展名"); });

  // Creating a file.
  const json created = create_file_in(db, lib, "收件箱", "新建记录.md");
  const bool created_on_disk = is_file(root / "收件箱/新建记录.md");
  // Checked without a scan in between, so creating the file must also have added its row.
  const bool created_in_db =
      try_count(db, "SELECT COUNT(*) FROM asset WHERE library_id = ?1 AND rel_path = '收件箱/新建记录.md'", lib) == 1;
  const std::string create_duplicate = error_of([&] { create_file_in(db, lib, "收件箱", "新建记录.md"); });
  const std::string create_bad = error_of([&] { create_file_in(db, lib, "收件箱", "缺扩展名"); });

  // Deleting a folder into the trash and restoring it.
  make_dirs(root / "待删文件夹" / "子层");
  write_bytes(root / "待删文件夹/子层/将被删除.txt", "trash-me");
  // The scan gives the new file a row, which the tag link below refers to.
  scan_library_folder(db, lib, no_progress);
  const std::string did = asset_id_for(lib, "待删文件夹/子层/将被删除.txt");
  // The tag link and the canvas position give the deletion something to clear. The counts of 0
  // further down have meaning only because these rows were written first.
  db.prepare("INSERT OR IGNORE INTO asset_tag(asset_id, tag_id, added_at) VALUES(?1, 'tag-drag', 1)")
      .bind(1, did)
      .run();
  db.prepare(
        "INSERT OR REPLACE INTO canvas_state(library_id, node_key, x, y, collapsed, updated_at) VALUES(?1, ?2, 1.0, "
        "2.0, "
        "0, 1)")
      .bind(1, lib)
      .bind(2, "dir:待删文件夹")
      .run();
  const json deleted = delete_folder_to_trash(db, lib, "待删文件夹");
  const std::string trash_path = text_or_empty(deleted, "trash_path");
  const bool removed_from_disk = !entry_at(root / "待删文件夹");
  // Looks inside the trashed folder for the deep file, so the folder must have been moved with its
  // contents.
  const bool in_trash = !trash_path.empty() && entry_at(text_path(trash_path) / "子层/将被删除.txt");
  const int64_t asset_rows_left = try_count(db, "SELECT COUNT(*) FROM asset WHERE id = ?1", did).value_or(0);
  const int64_t tag_rows_left = try_count(db, "SELECT COUNT(*) FROM asset_tag WHERE asset_id = ?1", did).value_or(0);
  const int64_t canvas_rows_left =
      try_count(db, "SELECT COUNT(*) FROM canvas_state WHERE library_id = ?1 AND node_key = 'dir:待删文件夹'", lib)
          .value_or(0);
  // Uses the trash path that the deletion reported, so the two operations are tested as a pair.
  const json restored = restore_folder_from_trash(db, lib, trash_path);
  // The flag in the answer is not enough; the deep file must be back in its old place as well.
  const bool restored_ok = entry_at(root / "待删文件夹/子层/将被删除.txt") && flag(restored, "restored");

  const bool ok = tree_ok && copy_bytes_equal && copy_source_kept && source_gone && move_bytes_equal && old_path_gone &&
                  moved_digest_ok && both_new_as_2 && both_old_kept && replace_new && cancel_source_kept &&
                  cancel_old_kept && move_tag_kept && pair_is(canvas_kept, 7.5, 8.5) && second_moved &&
                  rename_tag_kept && rename_old_gone && rename_on_disk && same_dir_skipped &&
                  contains(rename_duplicate, "已存在同名文件") && contains(rename_bad, "扩展名") && created_on_disk &&
                  created_in_db && contains(create_duplicate, "已存在同名文件") && contains(create_bad, "扩展名") &&
                  asset_rows_left == 0 && tag_rows_left == 0 && canvas_rows_left == 0 && restored_ok &&
                  removed_from_disk && in_trash;
  run.report["dragdrop"] = {{"conflict",
                             {{"both_new_as_2", both_new_as_2},
                              {"both_old_kept", both_old_kept},
                              {"cancel_old_kept", cancel_old_kept},
                              {"cancel_result", member(cancelled, "cancelled")},
                              {"cancel_source_kept", cancel_source_kept},
                              {"replace_content_new", replace_new}}},
                            {"create_file",
                             {{"bad_name_error", create_bad},
                              {"duplicate_error", create_duplicate},
                              {"in_db", created_in_db},
                              {"on_disk", created_on_disk},
                              {"rel_path", member(created, "rel_path")}}},
                            {"delete_folder",
                             {{"asset_rows_left", asset_rows_left},
                              {"canvas_rows_left", canvas_rows_left},
                              {"in_trash", in_trash},
                              {"rel_path", member(deleted, "rel_path")},
                              {"removed_from_disk", removed_from_disk},
                              {"restored", restored_ok},
                              {"tag_rows_left", tag_rows_left},
                              {"trash_path", trash_path}}},
                            {"import_copy",
                             {{"bytes_equal", copy_bytes_equal},
                              {"db_rows", db_rows},
                              {"items", copied_items.is_array() ? copied_items.size() : 0},
                              {"source_kept", copy_source_kept},
                              {"tree_with_empty_dir", tree_ok}}},
                            {"import_move", {{"bytes_equal", move_bytes_equal}, {"source_gone", source_gone}}},
                            {"move_assets",
                             {{"canvas_kept", canvas_kept},
                              {"clash_kept_both", clash_kept_both},
                              {"moved", moved_list.is_array() ? moved_list.size() : 0},
                              {"new_rel", new_rel},
                              {"old_path_gone", old_path_gone},
                              {"same_dir_skipped", same_dir_skipped},
                              {"second_asset_moved", second_moved},
                              {"tag_kept", move_tag_kept}}},
                            {"note", kDragNote},
                            {"ok", ok},
                            {"rename_asset",
                             {{"bad_name_error", rename_bad},
                              {"duplicate_error", rename_duplicate},
                              {"new_on_disk", rename_on_disk},
                              {"old_gone", rename_old_gone},
                              {"rel_path", member(renamed, "rel_path")},
                              {"tag_kept", rename_tag_kept}}}};
}

// ---------------------------------------------------------------- the frame

struct SnapshotRecord {
  std::string rel;
  uint64_t size = 0;
  int64_t mtime_ms = 0;
};

bool readonly_equal(const json& before, const json& after) {
  for (const char* key : {"file_count", "size_sum", "digest"}) {
    // A key missing on one side becomes null and differs from a value on the other. The three
    // figures are compared with their types, through json_values_equal.
    const json a = before.contains(key) ? before[key] : json(nullptr);
    const json b = after.contains(key) ? after[key] : json(nullptr);
    if (!json_values_equal(a, b)) return false;
  }
  return true;
}

void tear_down(Run& run) {
  unset_env("CORVEL_TRASH_DIR");
  remove_tree(data_dir() / "selftest-drag");
  remove_tree(data_dir() / "selftest-drag-trash");
  if (run.drag_library) {
    // The order matters: tag links are found through the asset rows, so they must go before the
    // assets are deleted. The library row comes last.
    for (const char* sql : {"DELETE FROM asset_tag WHERE asset_id IN (SELECT id FROM asset WHERE library_id = ?1)",
                            "DELETE FROM asset WHERE library_id = ?1", "DELETE FROM canvas_state WHERE library_id = ?1",
                            "DELETE FROM library WHERE id = ?1"}) {
      // Each statement has its own guard, so one that fails does not keep the others from running.
      try {
        run.db.prepare(sql).bind(1, *run.drag_library).run();
      } catch (const std::exception&) {
      }
    }
  }
  // The drag-and-drop library was the last one registered and so the active one: the catalogue
  // must not be left pointing at the library just deleted.
  try {
    set_active_library(run.db, run.main_id);
  } catch (const std::exception&) {
  }
}

}  // namespace

json snapshot_dir(const std::string& root_text) {
  const fs::path root(root_text);
  std::vector<SnapshotRecord> records;
  std::error_code ec;
  // Folders without read permission are passed over and do not end the walk, so their files are
  // missing from the snapshot.
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // Does not follow links, so a symbolic link to a file is not a regular file here and is left
    // out. Folders are left out too; their contents are visited by the iterator.
    const fs::file_status status = it->symlink_status(type_ec);
    if (type_ec || !fs::is_regular_file(status)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) throw_io(errno);
    SnapshotRecord rec;
    const fs::path rel = it->path().lexically_relative(root);
    rec.rel = rel.empty() || *rel.begin() == ".." ? std::string() : display_text(rel);
    rec.size = static_cast<uint64_t>(st.st_size);
    // Gives milliseconds: 5 seconds and 250000000 nanoseconds become 5250. Times before 1970 are
    // stored as 0.
    rec.mtime_ms = st.st_mtim.tv_sec < 0 ? 0 : st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    records.push_back(std::move(rec));
  }
  // The order in which a folder is listed is not specified, so the records are sorted before
  // hashing. Size and time break ties between equal names, which makes the digest the same for the
  // same set of records.
  std::stable_sort(records.begin(), records.end(), [](const SnapshotRecord& a, const SnapshotRecord& b) {
    if (a.rel != b.rel) return a.rel < b.rel;
    if (a.size != b.size) return a.size < b.size;
    return a.mtime_ms < b.mtime_ms;
  });
  Sha256 digest;
  uint64_t size_sum = 0;
  for (const auto& r : records) {
    // One line for each file, such as "a/b.png|1024|5250" and a line break. The digest covers
    // names, sizes and times; the contents of the files are not read.
    const std::string line = r.rel + "|" + std::to_string(r.size) + "|" + std::to_string(r.mtime_ms) + "\n";
    digest.update(line.data(), line.size());
    size_sum += r.size;
  }
  return json{{"digest", digest.hex_digest()}, {"file_count", records.size()}, {"size_sum", size_sum}};
}

bool json_values_equal(const json& a, const json& b) {
  // Types must match before values are compared. The library's own operator treats 1 and 1.0 as
  // equal, and here they differ.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::array:
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!json_values_equal(a[i], b[i])) return false;
      }
      return true;
    case json::value_t::object:
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        // Equal sizes were checked above and keys are unique within an object, so finding each key
        // of one side in the other is enough; the order of the keys plays no part.
        auto other = b.find(it.key());
        if (other == b.end() || !json_values_equal(*it, *other)) return false;
      }
      return true;
    default:
      return a == b;
  }
}

std::string run_selftest(const std::string& sample_dir) {
  // Taken before the database is opened and the folder registered, so it shows the sample as it
  // was before the program touched it.
  const json before = snapshot_dir(sample_dir);
  std::unique_ptr<Db> db;
  try {
    db = open_db();
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  Run run(*db);
  const SampleLibrary main = register_and_scan(*db, sample_dir);
  run.main_id = main.id;
  run.main_root = main.root;
  // Taken right after the scan, so the comparison covers registering and scanning the sample
  // folder.
  const json after = snapshot_dir(sample_dir);
  run.report["readonly_before"] = before;
  run.report["readonly_after"] = after;
  run.report["readonly_ok"] = readonly_equal(before, after);
  run.report["scan"] = summary_json(main.scan);

  // Must come before split_assets, which sorts these records into the lists that the sections use.
  run.assets = query_assets_by_rules(*db, run.main_id, nullptr);
  run.report["assets_total"] = run.assets.size();
  split_assets(run);

  // Comes first because it creates the tag that search_checks needs. dragdrop_check comes last:
  // its library is the one registered most recently, and it leaves the trash variable for
  // tear_down to remove.
  organisation_checks(run);
  preview_checks(run);
  tag_list_check(run);
  duration_checks(run);
  search_checks(run);
  colour_checks(run);
  video_sample_check(run);
  duplicate_check(run);
  cleanup_check(run);
  diagnostics_export_check(run);
  folders_sync_check(run);
  formats_check(run);
  dragdrop_check(run);

  tear_down(run);
  // Counted after the tear-down, so rows that were logged during the whole run are included.
  run.report["op_log_rows"] = count_query(*db, "SELECT COUNT(*) FROM op_log");
  run.report["data_dir"] = display_text(data_dir());
  run.report["portable"] = portable_info_json();
  return dump_pretty(run.report);
}

void crash_probe() {
  // The hook has to be installed before the failure below, or it would have no part in recording
  // it.
  install_crash_hook();
  fatal_failure("CORVEL 崩溃探针：故意触发的 panic（验证崩溃日志本地落盘）");
}

std::string cli_add_library(const std::string& folder) {
  std::error_code ec;
  // Both tests come before the database is opened, so a wrong path changes nothing in the
  // catalogue. The error code keeps is_directory from throwing when the path cannot be examined.
  if (folder.empty() || !std::filesystem::is_directory(folder, ec)) throw Error("文件夹不存在：" + folder);
  std::unique_ptr<Db> db;
  try {
    db = open_db();
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  const LibraryRecord library = add_library_folder(*db, folder);
  const ScanSummary summary = scan_library_folder(*db, library.id, no_progress);
  json report;
  report["data_dir"] = display_text(data_dir());
  report["library"] = json::parse(to_json_text(library));
  // A fixed value: a step that fails throws, so this line is reached only when registering and
  // scanning went through.
  report["ok"] = true;
  report["scan"] = summary_json(summary);  // keys in byte order here
  return dump_pretty(report);
}

}  // namespace corvel

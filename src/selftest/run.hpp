#pragma once
// The self-test's shared state and helpers: the run every section reads and writes, and the
// small file, JSON and catalogue helpers the sections share.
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

namespace corvel::selftest {

namespace fs = std::filesystem;
using platform::EntryType;

// ---------------------------------------------------------------- small helpers

inline void no_progress(uint64_t) {}

[[noreturn]] inline void throw_io(int err) {
  throw Error(platform::os_error_text(err));
}

inline void make_dirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) throw Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
}

inline void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Writes (replacing) a whole file; throws the system's text.
inline void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  if (!f) throw_io(errno != 0 ? errno : EIO);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  f.close();
  if (!f) throw_io(errno != 0 ? errno : EIO);
}

// Copies a regular file block by block, so a long video is never held in memory whole; answers
// its first `head` bytes. Throws the system's text.
inline std::string copy_file_keeping_head(const fs::path& from, const fs::path& to, size_t head) {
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
    if (first.size() < head) first.append(block.data(), std::min(static_cast<size_t>(n), head - first.size()));
    out.write(block.data(), n);
    if (!out) throw_io(errno != 0 ? errno : EIO);
  }
  out.close();
  if (!out) throw_io(errno != 0 ? errno : EIO);
  return first;
}

inline std::optional<std::string> read_text(const fs::path& p) {
  std::string out;
  if (platform::read_regular_file(p, out) != 0) return std::nullopt;
  return out;
}

inline bool entry_at(const fs::path& p) {
  return platform::entry_exists(p);
}
inline bool is_dir(const fs::path& p) {
  return platform::entry_type(p) == EntryType::kDir;
}
inline bool is_file(const fs::path& p) {
  return platform::entry_type(p) == EntryType::kFile;
}

// The file's digest, or "missing" when it cannot be read.
inline std::string digest_of(const fs::path& p) {
  return sha256_file(p).value_or("missing");
}

inline std::string repeated(std::string_view line, int times) {
  std::string out;
  out.reserve(line.size() * times);
  for (int i = 0; i < times; ++i) out += line;
  return out;
}

// Entries of a folder whose names do not begin with "." (and end with `suffix`); 0 when unreadable.
inline int64_t count_entries(const fs::path& dir, std::string_view suffix = {}) {
  std::error_code ec;
  int64_t n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    if (!suffix.empty() && !name.ends_with(suffix)) continue;
    ++n;
  }
  return n;
}

inline void set_env(const char* name, const fs::path& value) {
  ::setenv(name, value.c_str(), 1);
}
inline void unset_env(const char* name) {
  ::unsetenv(name);
}

inline size_t utf8_length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += read_utf8(s, i).len) ++n;
  return n;
}

inline std::string utf8_prefix(std::string_view s, size_t chars) {
  size_t i = 0;
  for (size_t n = 0; i < s.size() && n < chars; ++n) i += read_utf8(s, i).len;
  return std::string(s.substr(0, i));
}

// A non-negative integer of a JSON value, as an unsigned reader takes it.
inline std::optional<uint64_t> unsigned_value(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

inline std::string text_or_empty(const json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

inline bool flag(const json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

inline json number_or_null(double x) {
  return std::isfinite(x) ? json(x) : json(nullptr);
}

inline json opt_int(const std::optional<int64_t>& v) {
  return v ? json(*v) : json(nullptr);
}

inline json member(const json& object, const char* key) {
  return object.is_object() && object.contains(key) ? object[key] : json(nullptr);
}

inline bool holds(const json& list, const std::string& text) {
  return std::find(list.begin(), list.end(), json(text)) != list.end();
}

inline bool contains(const std::string& text, const char* fragment) {
  return text.find(fragment) != std::string::npos;
}

// The error text of an operation whose refusal is what is observed; empty when it succeeds.
inline std::string error_of(const std::function<void()>& op) {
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
    int i = 0;
    (s.bind(++i, args), ...);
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
    const auto number = [&](int col) { return s.is_null(col) ? json(nullptr) : number_or_null(s.get_double(col)); };
    return json::array({number(0), number(1)});
  } catch (const std::exception&) {
    return nullptr;
  }
}

inline bool pair_is(const json& pair, double x, double y) {
  return pair.is_array() && pair.size() == 2 && pair[0].is_number() && pair[1].is_number() &&
         pair[0].get<double>() == x && pair[1].get<double>() == y;
}

inline json rule(const char* field, const char* op, json value) {
  return json{{"field", field}, {"op", op}, {"value", std::move(value)}};
}
inline json one_rule(json r) {
  return json{{"rules", json::array({std::move(r)})}};
}
inline size_t count_matching(Db& db, int64_t library_id, const json& group) {
  return query_assets_by_rules(db, library_id, &group).size();
}

inline json tags_json(const std::vector<TagRecord>& tags) {
  json out = json::array();
  for (const auto& t : tags) {
    out.push_back(
        {{"color", t.color ? json(*t.color) : json(nullptr)}, {"count", t.count}, {"id", t.id}, {"name", t.name}});
  }
  return out;
}

inline json summary_json(const ScanSummary& s) {
  return json::parse(scan_summary_json(s));
}

// A sample folder's library: registered (the existing one when known) and scanned.
struct SampleLibrary {
  int64_t id = 0;
  fs::path root;
  ScanSummary scan;
};

inline SampleLibrary register_and_scan(Db& db, const fs::path& folder) {
  const LibraryRecord lib = add_library_folder(db, folder.string());
  SampleLibrary out;
  out.id = lib.id;
  out.root = text_path(lib.path);
  out.scan = scan_library_folder(db, lib.id, no_progress);
  return out;
}

// ---------------------------------------------------------------- the run's state

struct Run {
  explicit Run(Db& connection) : db(connection) {}
  Db& db;
  json report = json::object();
  int64_t main_id = 0;
  fs::path main_root;
  std::vector<AssetRecord> assets, images, videos, probed_videos, pdfs, docs;
  std::string tag_id;
  std::optional<int64_t> drag_library;
};

inline std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

inline void split_assets(Run& run) {
  for (const auto& a : run.assets) {
    if (a.kind == "image") run.images.push_back(a);
    if (a.kind == "video") {
      run.videos.push_back(a);
      const std::string ext = lower(a.ext);
      if (ext == "mp4" || ext == "m4v" || ext == "mov") run.probed_videos.push_back(a);
    }
    if (a.kind == "pdf") run.pdfs.push_back(a);
    if (a.kind == "doc") run.docs.push_back(a);
  }
}

// ---------------------------------------------------------------- the sections

// catalogue.cpp
void organisation_checks(Run& run);
void tag_list_check(Run& run);
void search_checks(Run& run);

// previews.cpp
void preview_checks(Run& run);
void duration_checks(Run& run);
void colour_checks(Run& run);

// videos.cpp
void video_sample_check(Run& run);

// duplicates.cpp
void duplicate_check(Run& run);

// cleanup.cpp
void cleanup_check(Run& run);

// diagnostics.cpp
void diagnostics_export_check(Run& run);

// folders.cpp
void folders_sync_check(Run& run);

// formats.cpp
void formats_check(Run& run);

// dragdrop.cpp
void dragdrop_check(Run& run);

}  // namespace corvel::selftest

#include "records.hpp"

#include <algorithm>
#include <charconv>

#include "platform/parallel.hpp"
#include "util/json.hpp"

namespace corvel {

namespace {

void key(std::string& out, const char* name, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out.append(name);
  out.append("\":");
}

void int_value(std::string& out, int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void int_member(std::string& out, const char* name, int64_t v, bool first = false) {
  key(out, name, first);
  int_value(out, v);
}

void opt_int_member(std::string& out, const char* name, const std::optional<int64_t>& v) {
  key(out, name);
  if (v)
    int_value(out, *v);
  else
    out.append("null");
}

void text_member(std::string& out, const char* name, const std::string& v, bool first = false) {
  key(out, name, first);
  append_json_string(out, v);
}

void opt_text_member(std::string& out, const char* name, const std::optional<std::string>& v) {
  key(out, name);
  if (v)
    append_json_string(out, *v);
  else
    out.append("null");
}

void bool_member(std::string& out, const char* name, bool v) {
  key(out, name);
  out.append(v ? "true" : "false");
}

// Writes the records of [begin, end), each after a comma but the list's first.
template <typename T, typename F>
void append_items(std::string& out, const std::vector<T>& list, size_t begin, size_t end, F write) {
  for (size_t i = begin; i < end; ++i) {
    if (i > 0) out.push_back(',');
    write(out, list[i]);
  }
}

// Long lists (every asset of a library) are written in chunks on every core and joined in order,
// which gives the same text as writing them one after the other.
template <typename T, typename F>
void append_list(std::string& out, const std::vector<T>& list, F write, size_t per_item) {
  constexpr size_t kChunk = 2048;
  out.push_back('[');
  if (list.size() <= kChunk) {
    out.reserve(out.size() + list.size() * per_item + 1);
    append_items(out, list, 0, list.size(), write);
  } else {
    std::vector<std::string> parts((list.size() + kChunk - 1) / kChunk);
    platform::parallel_for(parts.size(), [&](size_t c) {
      parts[c].reserve(kChunk * per_item);
      append_items(parts[c], list, c * kChunk, std::min(list.size(), (c + 1) * kChunk), write);
    });
    size_t total = 0;
    for (const auto& p : parts) total += p.size();
    out.reserve(out.size() + total + 1);
    for (const auto& p : parts) out.append(p);
  }
  out.push_back(']');
}

template <typename T, typename F>
std::string list_json(const std::vector<T>& list, F write, size_t per_item) {
  std::string out;
  append_list(out, list, write, per_item);
  return out;
}

}  // namespace

void serialize_tag_record(std::string& out, const TagRecord& r) {
  out.push_back('{');
  text_member(out, "id", r.id, true);
  text_member(out, "name", r.name);
  opt_text_member(out, "color", r.color);
  int_member(out, "count", r.count);
  out.push_back('}');
}

void serialize_asset_record(std::string& out, const AssetRecord& r) {
  out.push_back('{');
  text_member(out, "id", r.id, true);
  int_member(out, "library_id", r.library_id);
  text_member(out, "rel_path", r.rel_path);
  text_member(out, "name", r.name);
  text_member(out, "ext", r.ext);
  text_member(out, "kind", r.kind);
  int_member(out, "size", r.size);
  int_member(out, "mtime", r.mtime);
  int_member(out, "ctime", r.ctime);
  opt_int_member(out, "width", r.width);
  opt_int_member(out, "height", r.height);
  opt_int_member(out, "duration_ms", r.duration_ms);
  bool_member(out, "favorite", r.favorite);
  bool_member(out, "missing", r.missing);
  int_member(out, "created_at", r.created_at);
  key(out, "tags");
  out.push_back('[');
  for (size_t i = 0; i < r.tags.size(); ++i) {
    if (i > 0) out.push_back(',');
    serialize_tag_record(out, r.tags[i]);
  }
  out.push_back(']');
  opt_text_member(out, "color", r.color);
  opt_text_member(out, "color_family", r.color_family);
  out.push_back('}');
}

void serialize_library_record(std::string& out, const LibraryRecord& r) {
  out.push_back('{');
  int_member(out, "id", r.id, true);
  text_member(out, "path", r.path);
  text_member(out, "name", r.name);
  int_member(out, "added_at", r.added_at);
  opt_int_member(out, "last_scanned_at", r.last_scanned_at);
  bool_member(out, "active", r.active);
  int_member(out, "asset_count", r.asset_count);
  out.push_back('}');
}

std::string json_tag_list(const std::vector<TagRecord>& list) {
  return list_json(list, serialize_tag_record, 64);
}
std::string json_asset_list(const std::vector<AssetRecord>& list) {
  return list_json(list, serialize_asset_record, 480);
}
void append_asset_list(std::string& out, const std::vector<AssetRecord>& list) {
  append_list(out, list, serialize_asset_record, 480);
}
std::string json_library_list(const std::vector<LibraryRecord>& list) {
  return list_json(list, serialize_library_record, 160);
}

std::string to_json_text(const TagRecord& r) {
  std::string out;
  serialize_tag_record(out, r);
  return out;
}
std::string to_json_text(const AssetRecord& r) {
  std::string out;
  serialize_asset_record(out, r);
  return out;
}
std::string to_json_text(const LibraryRecord& r) {
  std::string out;
  serialize_library_record(out, r);
  return out;
}

}  // namespace corvel

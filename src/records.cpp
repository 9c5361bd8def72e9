/*
 * Turns catalogue records into compact JSON by appending text straight to a caller's string, with
 * no document tree in between. Small helpers write one key or one value each, the three record
 * serializers string them together, and the list functions hand a serializer to append_list. That
 * function decides by length whether to write on the calling thread or in parallel chunks, and
 * both ways give the same bytes. Nothing here clears the output string, so a list can be appended
 * in the middle of a larger answer.
 */
#include "records.hpp"

#include <algorithm>
#include <charconv>

#include "platform/parallel.hpp"
#include "util/json.hpp"

namespace corvel {

namespace {

// The name goes out unescaped, so it must be plain text without quotes or backslashes. The comma
// belongs to the member that follows it, so just the opening member of an object passes `first`.
void key(std::string& out, const char* name, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out.append(name);
  out.append("\":");
}

// The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of room
// in 24. It writes no terminator, which is why the end comes from res.ptr.
void int_value(std::string& out, int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// N counts the terminating NUL of the literal, so N - 1 characters are copied: "null" is an array
// of 5 and adds 4.
template <size_t N>
void literal(std::string& out, const char (&text)[N]) {
  out.append(text, N - 1);
}

void opt_int_value(std::string& out, const std::optional<int64_t>& v) {
  if (v)
    int_value(out, *v);
  else
    literal(out, "null");
}

void opt_text_value(std::string& out, const std::optional<std::string>& v) {
  if (v)
    append_json_string(out, *v);
  else
    literal(out, "null");
}

void int_member(std::string& out, const char* name, int64_t v, bool first = false) {
  key(out, name, first);
  int_value(out, v);
}

void opt_int_member(std::string& out, const char* name, const std::optional<int64_t>& v) {
  key(out, name);
  opt_int_value(out, v);
}

void text_member(std::string& out, const char* name, const std::string& v, bool first = false) {
  key(out, name, first);
  append_json_string(out, v);
}

void bool_member(std::string& out, const char* name, bool v) {
  key(out, name);
  out.append(v ? "true" : "false");
}

// Writes the records of [begin, end), each after a comma but the list's first.
template <typename List, typename F>
void append_items(std::string& out, const List& list, size_t begin, size_t end, F write) {
  // The comma depends on the index in the whole list, not on `begin`. A chunk that starts at
  // record 2048 therefore opens with its own comma, and the chunks can be joined with nothing
  // between them.
  for (size_t i = begin; i < end; ++i) {
    if (i > 0) out.push_back(',');
    write(out, list[i]);
  }
}

// Long lists (every asset of a library) are written in chunks on every core and joined in order,
// which gives the same text as writing them one after the other. The chunks are made a group at a
// time and appended as each group is done, so the text is never held twice over.
template <typename List, typename F>
void append_list(std::string& out, const List& list, F write, size_t per_item) {
  constexpr size_t kChunk = 2048;
  constexpr size_t kGroup = 64;  // chunks per group
  const size_t n = list.size();
  out.push_back('[');
  // Up to 2048 records are written directly into `out`. Here per_item is just a guess at the bytes
  // per record: a low one costs a regrowth, never a wrong text.
  if (n <= kChunk) {
    out.reserve(out.size() + n * per_item + 1);
    append_items(out, list, 0, n, write);
  } else {
    // Rounded up so that the tail gets a chunk: 5000 records make 3 chunks, the last holding
    // records 4096 to 4999.
    const size_t chunks = (n + kChunk - 1) / kChunk;
    std::vector<std::string> parts(std::min(chunks, kGroup));
    for (size_t first = 0; first < chunks; first += kGroup) {
      const size_t count = std::min(kGroup, chunks - first);
      // Each task writes to its own parts[g] and merely reads the list, so no lock is needed.
      // `write` runs on several threads at once and must not touch shared state. The strings are
      // cleared and used again by the next group.
      platform::parallel_for(count, [&](size_t g) {
        const size_t c = first + g;
        parts[g].clear();
        parts[g].reserve(kChunk * per_item);
        append_items(parts[g], list, c * kChunk, std::min(n, (c + 1) * kChunk), write);
      });
      size_t bytes = 0;
      for (size_t g = 0; g < count; ++g) bytes += parts[g].size();
      if (first == 0) {
        // Room for the rest at this group's rate and for the few members an answer writes after
        // the list; pages reserved but never written take no memory.
        const size_t estimate = bytes / std::min(n, count * kChunk) * n + bytes / 8;
        // The first group sets the rate for the whole list. With 200000 records the group covers
        // 64 * 2048 = 131072; if they took 52428800 bytes, that is 400 each, so the estimate is
        // 80000000 plus an eighth of the group, 6553600. The eighth makes up for the rounded-down
        // division and for longer records later on. A low estimate just makes the string grow
        // again.
        out.reserve(out.size() + std::max(bytes, estimate) + 1 + 4096);
      }
      for (size_t g = 0; g < count; ++g) out.append(parts[g]);
    }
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

// A tag without a colour still gets the member, as null, so the set of keys is the same for each
// tag.
void serialize_tag_record(std::string& out, const TagRecord& r) {
  literal(out, "{\"id\":");
  append_json_string(out, r.id);
  literal(out, ",\"name\":");
  append_json_string(out, r.name);
  literal(out, ",\"color\":");
  opt_text_value(out, r.color);
  literal(out, ",\"count\":");
  int_value(out, r.count);
  out.push_back('}');
}

// Each literal closes the previous value with its comma and opens the next key, so a member added
// or removed must keep that pattern. The order has to stay that of the struct's fields.
void serialize_asset_record(std::string& out, const AssetRecord& r) {
  // Written with whole literals between the values: this record is the bulk of every list answer.
  literal(out, "{\"id\":");
  append_json_string(out, r.id);
  literal(out, ",\"library_id\":");
  int_value(out, r.library_id);
  literal(out, ",\"rel_path\":");
  append_json_string(out, r.rel_path);
  literal(out, ",\"name\":");
  append_json_string(out, r.name);
  literal(out, ",\"ext\":");
  append_json_string(out, r.ext);
  literal(out, ",\"kind\":");
  append_json_string(out, r.kind);
  literal(out, ",\"size\":");
  int_value(out, r.size);
  literal(out, ",\"mtime\":");
  int_value(out, r.mtime);
  literal(out, ",\"ctime\":");
  int_value(out, r.ctime);
  literal(out, ",\"width\":");
  opt_int_value(out, r.width);
  literal(out, ",\"height\":");
  opt_int_value(out, r.height);
  literal(out, ",\"duration_ms\":");
  opt_int_value(out, r.duration_ms);
  if (r.favorite)
    literal(out, ",\"favorite\":true");
  else
    literal(out, ",\"favorite\":false");
  if (r.missing)
    literal(out, ",\"missing\":true");
  else
    literal(out, ",\"missing\":false");
  literal(out, ",\"created_at\":");
  int_value(out, r.created_at);
  literal(out, ",\"tags\":[");
  // Tags keep the order they have in the record, and an asset without tags gives an empty array,
  // not null.
  for (size_t i = 0; i < r.tags.size(); ++i) {
    if (i > 0) out.push_back(',');
    serialize_tag_record(out, r.tags[i]);
  }
  literal(out, "],\"color\":");
  opt_text_value(out, r.color);
  literal(out, ",\"color_family\":");
  opt_text_value(out, r.color_family);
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
std::string json_asset_refs(const std::vector<const AssetRecord*>& list) {
  std::string out;
  // The pointers are followed without a test, so none may be null, and the records must stay alive
  // and unchanged until the call returns, since a long list is read from several threads.
  append_list(
      out, list, [](std::string& o, const AssetRecord* r) { serialize_asset_record(o, *r); }, 480);
  return out;
}
std::string json_library_list(const std::vector<LibraryRecord>& list) {
  return list_json(list, serialize_library_record, 160);
}

// Builds the one long text that append_rows lets a caller avoid, by asking for all rows in a
// single run. The brackets are added here because append_rows leaves them out.
std::string ListAnswer::text() const {
  std::string out = "[";
  append_rows(out, 0, size());
  out.push_back(']');
  return out;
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

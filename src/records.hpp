#pragma once
// Catalogue records and their JSON form (declared field order, nulls written, compact).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvel {

struct TagRecord {
  std::string id;
  std::string name;
  std::optional<std::string> color;
  int64_t count = 0;
};

struct AssetRecord {
  std::string id;
  int64_t library_id = 0;
  std::string rel_path;
  std::string name;
  std::string ext;
  std::string kind;
  int64_t size = 0;
  int64_t mtime = 0;
  int64_t ctime = 0;
  std::optional<int64_t> width;
  std::optional<int64_t> height;
  std::optional<int64_t> duration_ms;
  bool favorite = false;
  bool missing = false;
  int64_t created_at = 0;
  std::vector<TagRecord> tags;
  std::optional<std::string> color;
  std::optional<std::string> color_family;
};

struct LibraryRecord {
  int64_t id = 0;
  std::string path;
  std::string name;
  int64_t added_at = 0;
  std::optional<int64_t> last_scanned_at;
  bool active = false;
  int64_t asset_count = 0;
};

void serialize_tag_record(std::string& out, const TagRecord& r);
void serialize_asset_record(std::string& out, const AssetRecord& r);
void serialize_library_record(std::string& out, const LibraryRecord& r);

std::string json_tag_list(const std::vector<TagRecord>& list);
std::string json_asset_list(const std::vector<AssetRecord>& list);
// The same text for records held elsewhere, in the order of the list.
std::string json_asset_refs(const std::vector<const AssetRecord*>& list);
// The same list appended to `out`.
void append_asset_list(std::string& out, const std::vector<AssetRecord>& list);
std::string json_library_list(const std::vector<LibraryRecord>& list);

// A list answer held as its records and written out a run of rows at a time, so a long one is
// never held as one text.
class ListAnswer {
 public:
  virtual ~ListAnswer() = default;
  virtual size_t size() const = 0;
  // The text of rows [from, to) as the whole list's text has them, commas between, none around.
  virtual void append_rows(std::string& out, size_t from, size_t to) const = 0;
  // The whole list's text.
  std::string text() const;
};

std::string to_json_text(const TagRecord& r);
std::string to_json_text(const AssetRecord& r);
std::string to_json_text(const LibraryRecord& r);

}  // namespace corvel

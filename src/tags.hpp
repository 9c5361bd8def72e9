#pragma once
// Tags and favourites, smart folders and the saved canvas layout: the user's own organisation
// of the catalogue, every change recorded in the change log.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db.hpp"
#include "records.hpp"
#include "util/json.hpp"

namespace corvel {

// ---------------------------------------------------------------- shared helpers

// A random version-4 UUID: 36 lower-case hex digits and hyphens (8-4-4-4-12).
std::string new_uuid_v4();
// `text` without leading and trailing Unicode white space (the White_Space property).
std::string trim_white_space(std::string_view text);

// ---------------------------------------------------------------- tags and favourites

// Colours given in turn to tags created without one.
extern const std::array<const char*, 8> TAG_PALETTE;

// Every tag, ordered by name without regard to ASCII case, counting the library's present assets.
std::vector<TagRecord> tags_with_counts(Db& db, int64_t library_id);
// Creates a tag, or answers the existing tag of that (trimmed) name with count 0.
TagRecord create_tag(Db& db, const std::string& name, const std::optional<std::string>& color);
// Renames a tag; its count is the number of all its links.
TagRecord rename_tag_to(Db& db, const std::string& tag_id, const std::string& name);
// Removes a tag and its links together; an unknown id is no error.
void delete_tag(Db& db, const std::string& tag_id);
// Attaches (add) or detaches the tag on every given asset, all or nothing.
void set_tag_on_assets(Db& db, const std::vector<std::string>& asset_ids, const std::string& tag_id, bool add);
// Sets or clears the favourite flag of every given asset, all or nothing.
void set_favorite(Db& db, const std::vector<std::string>& asset_ids, bool favorite);
// The number of links of a tag in every library; throws DbError.
int64_t tag_use_count(Db& db, const std::string& tag_id);
// The tag's colour; none when absent or unreadable.
std::optional<std::string> tag_color(Db& db, const std::string& tag_id);

// ---------------------------------------------------------------- smart folders

struct SmartFolder {
  std::string id;
  std::string name;
  std::optional<std::string> icon;
  std::string rules_json;
  bool enabled = true;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

ordered_json to_json(const SmartFolder& folder);
std::string to_json_text(const SmartFolder& folder);
std::string json_smart_folder_list(const std::vector<SmartFolder>& list);

// Every smart folder, oldest first.
std::vector<SmartFolder> list_smart_folders(Db& db);
// Creates (without an id, or with an id that has no row) or updates a smart folder.
SmartFolder upsert_smart_folder(Db& db, const std::optional<std::string>& id, const std::string& name,
                                const std::string& rules_json, std::optional<bool> enabled);
SmartFolder set_smart_folder_enabled(Db& db, const std::string& id, bool enabled);
void delete_smart_folder(Db& db, const std::string& id);
// The stored enabled flag; throws DbError ("Query returned no rows" for an unknown id).
bool smart_folder_enabled(Db& db, const std::string& id);
// One smart folder; throws DbError ("Query returned no rows" for an unknown id).
SmartFolder get_smart_folder(Db& db, const std::string& id);

// ---------------------------------------------------------------- canvas state

struct NodePosUpdate {
  std::string node_key;
  double x = 0;
  double y = 0;
};

struct CanvasNodeState {
  std::string node_key;
  std::optional<double> x;
  std::optional<double> y;
  bool collapsed = false;
};

// For each element index of the top-level "updates" array in the raw argument text, the first
// of node_key, x or y that the element object gives twice. Unparsable text gives none.
std::map<size_t, std::string> node_pos_duplicate_fields(std::string_view raw_args);
// Decodes the `updates` value. On a bad element answers the decoder's message and leaves `out`
// incomplete; `duplicates` comes from node_pos_duplicate_fields.
std::optional<std::string> decode_node_pos_updates(const json& value, const std::map<size_t, std::string>& duplicates,
                                                   std::vector<NodePosUpdate>& out);

std::vector<CanvasNodeState> get_canvas_state(Db& db, int64_t library_id);
std::string json_canvas_state(const std::vector<CanvasNodeState>& list);
// Upserts every position in one transaction; collapsed flags of existing nodes stay.
void save_canvas_positions(Db& db, int64_t library_id, const std::vector<NodePosUpdate>& updates);
// Upserts the collapsed flag; positions of existing nodes stay.
void set_canvas_collapsed(Db& db, int64_t library_id, const std::string& node_key, bool collapsed);
// Forgets every position of the library; the rows and their collapsed flags stay.
void clear_canvas_positions(Db& db, int64_t library_id);

}  // namespace corvel

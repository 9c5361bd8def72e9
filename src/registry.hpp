#pragma once
// The library registry (the folders the catalogue knows) and the application information.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db.hpp"
#include "records.hpp"
#include "util/json.hpp"

namespace corvel {

// ---- library registry
std::vector<LibraryRecord> list_library_rows(Db& db);
// The library the page opens first: the active one, else the first added; none without libraries.
std::optional<int64_t> active_library_id(Db& db);
LibraryRecord add_library_folder(Db& db, const std::string& path);
void set_active_library(Db& db, int64_t library_id);
// The registered library folders on disk (stored "@pkg/" paths resolved).
std::vector<std::filesystem::path> library_folders(Db& db);

// ---- application information
json portable_info_json();
ordered_json app_info_json();

}  // namespace corvel

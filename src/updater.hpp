#pragma once
// The self-updater: the manifest check and its cache, the package download, the installation and
// restart, and the process-wide state the update commands share.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "version.hpp"

namespace corvel {

namespace fs = std::filesystem;

fs::path update_dir();
fs::path check_cache_path();
fs::path download_dir();
fs::path stage_dir();
// Written by the replace script when it fails, read once by the program it starts again.
fs::path install_failure_path();

// ---------------------------------------------------------------- manifest and cache

struct Asset {
  std::string url;
  std::string sha256;
  uint64_t size = 0;  // 0 = unknown
  std::string format = "zip";
};

struct UpdateManifest {
  std::string version;
  std::string released;
  std::vector<std::string> notes;
  std::map<std::string, Asset> platforms;  // byte order of the keys
};

struct CacheFile {
  std::optional<std::string> etag;
  int64_t checked_at = 0;
  int64_t error_at = 0;
  std::optional<std::string> last_error;
  std::optional<UpdateManifest> manifest;
};

// Strict: a key given twice, a value of another type (null included), a fractional or negative
// size, or text after the document refuses the whole manifest.
std::optional<UpdateManifest> parse_manifest(std::string_view text);
std::optional<Asset> asset_from_json(const json& value);
ordered_json manifest_json(const UpdateManifest& m);

CacheFile read_check_cache();
// Replaces the cache file whole (a torn write never loses it); failures are ignored.
void write_check_cache(const CacheFile& cache);

// The check's answer object; CheckResult keys are in byte order.
using CheckResult = json;
CheckResult build_check_result(const std::optional<UpdateManifest>& manifest, bool from_cache,
                               const std::optional<std::string>& error, int64_t checked_at);
// The platform's package: the exact key, else the first key with the same word before "-".
std::optional<Asset> choose_asset(const std::map<std::string, Asset>& platforms, std::string_view platform_key);

std::vector<std::string> split_version(std::string_view text);
int compare_versions(std::string_view a, std::string_view b);
// One line, at most 60 characters and "…".
std::string truncate_error_detail(std::string_view text);

// Never fails: a failed check is the result's `error`, recorded in the cache.
CheckResult check_for_update(bool force);
void remember_last_check(const CheckResult& result);
std::optional<CheckResult> last_check();
// The last check of this run, else the cached state without network access.
CheckResult last_check_or_cached();
// The reason the last installation's script gave for failing, once: the note is removed.
std::optional<std::string> take_install_failure();

// The start-up thread's body: cleans the updater's folders and checks when the cache is stale.
void startup_update_check();

// ---------------------------------------------------------------- background threads

// Starts one of the updater's threads. The HTTPS client's process-wide set-up runs first, on the
// caller's thread, so that no thread is inside it when the process ends. Throws std::system_error
// when no thread can be made, and corvel::Error once the process is ending.
void start_update_worker(std::function<void()> body);
// Stops every transfer and waits for the updater's threads; also run by exit handlers.
void stop_update_workers();
// Deletes downloads older than seven days (files only), the stage folder and update scripts left
// behind.
void clean_update_folders(int64_t now);
// False within a day of a successful contact or six hours of a failed one.
bool startup_check_due(const CacheFile& cache, int64_t now);

// ---------------------------------------------------------------- download

struct PendingUpdate {
  std::string path;
  std::string sha256;
  uint64_t size = 0;
  std::string version;
  std::string format;
};

inline std::atomic<bool> DOWNLOADING{false};
inline std::atomic<bool> DOWNLOAD_CANCEL{false};

std::string sanitize_download_name(std::string_view name);
// The package's file name inside the download folder.
std::string download_file_name(const Asset& asset, const std::string& version);
// round(downloaded * 100 / total), 0 when the total is unknown.
int64_t download_percent(uint64_t downloaded, uint64_t total);

struct DownloadOutcome {
  std::optional<PendingUpdate> pending;
  std::string error;  // when no pending
};

// The command line's download: progress lines on standard error every 2 MiB.
DownloadOutcome download_update_cli(const Asset& asset, const std::string& version, uint64_t& last_reported);
// The worker body: checks, downloads, publishes events and the pending record, clears DOWNLOADING.
void download_update();
// `update_download`: admits one download at a time and starts its thread. Throws corvel::Error.
void start_update_download();

std::optional<PendingUpdate> pending_update();
ordered_json pending_update_ordered(const PendingUpdate& p);  // path, sha256, size, version, format
std::string pending_update_json(const PendingUpdate& p);      // two-space indent, no final line feed
json pending_update_object(const PendingUpdate& p);           // keys in byte order

// ---------------------------------------------------------------- installation

// Verifies and hands over to the package: on success the process ends with status 0; otherwise
// the answer is the failure message and the running program is unchanged.
std::string install_pending_update(const PendingUpdate& record);
// `update_install`: installs the pending record of this run. Throws corvel::Error.
json install_downloaded_update();

// The entry's path below the work folder, or none when it must be skipped (absolute, drive
// prefix, backslash, control character, climbing above the top through "..").
std::optional<fs::path> safe_entry_path(std::string_view name);
// The first regular executable whose lower-cased name begins "corvel": files before subfolders.
std::optional<fs::path> find_product_exe(const fs::path& folder);
// The replace-and-restart script's fixed text; arguments: package folder, program folder,
// program file, log file, stage folder, failure note; descriptor 3 is the pipe it waits on.
const char* update_script_text();
// Unpacks a zip package into `work`; answers the failure message or none.
std::optional<std::string> unpack_package(const fs::path& zip_path, const fs::path& work);

}  // namespace corvel

#include "selftest/run.hpp"

namespace corvel::selftest {

// ---------------------------------------------------------------- diagnostics export

bool version_file_ok(const fs::path& folder) {
  const auto text = read_text(folder / "version.json");
  const auto v = text ? parse_json_no_duplicates(*text) : std::nullopt;
  return v && v->is_object() && member(*v, "version") == "0.2.1" && member(*v, "app") == "Corvel";
}

bool manifest_digests_ok(const fs::path& folder) {
  const auto text = read_text(folder / "manifest.json");
  const auto m = text ? parse_json_no_duplicates(*text) : std::nullopt;
  if (!m) return false;
  const json files = member(*m, "files");
  if (!files.is_array() || files.empty()) return false;
  bool has_version = false;
  for (const auto& entry : files) {
    const std::string path = text_or_empty(entry, "path");
    if (path == "version.json") has_version = true;
    const json want = member(entry, "sha256");
    const auto got = sha256_file(folder / text_path(path));
    if (!want.is_string() || !got || *got != want.get<std::string>()) return false;
  }
  return has_version;
}

void diagnostics_export_check(Run& run) {
  append_client_error("selftest-client-error-probe", "selftest stack");
  const fs::path target = data_dir() / "selftest-export-target";
  remove_tree(target);
  const json result = export_diagnostics_package(display_text(target), run.db);
  const fs::path folder = text_path(text_or_empty(result, "folder"));
  const fs::path zip = text_path(text_or_empty(result, "zip"));
  const bool version_ok = !folder.empty() && version_file_ok(folder);
  const bool manifest_ok = !folder.empty() && manifest_digests_ok(folder);
  const bool client_errors = !folder.empty() && is_file(folder / "diagnostics" / "client-errors.log");
  const auto zip_bytes = unsigned_value(member(result, "zip_bytes"));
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

}  // namespace corvel::selftest

/*
 * Checks how file formats are classified and what the catalogue can show for them. The first part
 * compares the kind derived from an extension with a fixed table; the second takes one present
 * asset per extension from the shared Run, turns it into a row of observations, and tests the rows
 * against a table of expectations. An extension without a sample produces no row and is not
 * tested, so the result depends on what the sample folder contains.
 */
#include "selftest/run.hpp"

namespace corvel::selftest {

// ---------------------------------------------------------------- formats

constexpr std::pair<const char*, const char*> kClassification[] = {
    {"js", "code"},   {"ts", "code"},     {"tsx", "code"},    {"py", "code"},    {"rs", "code"},     {"css", "code"},
    {"sh", "code"},   {"zip", "archive"}, {"rar", "archive"}, {"7z", "archive"}, {"tar", "archive"}, {"gz", "archive"},
    {"gif", "image"}, {"svg", "image"},   {"heic", "image"},  {"mov", "video"},  {"mkv", "video"},   {"flac", "audio"}};

// Sets the order of the rows in the report. An extension may appear more than once, as rar does;
// the loop over this list skips one that already has a row.
constexpr const char* kFormatList[] = {"jpg", "png",  "webp", "gif",  "svg",  "heic", "avif", "ico", "tiff", "mp4",
                                       "mov", "mkv",  "webm", "avi",  "flv",  "wmv",  "mp3",  "wav", "m4a",  "flac",
                                       "ogg", "pdf",  "docx", "xlsx", "pptx", "xls",  "ppt",  "odt", "txt",  "md",
                                       "csv", "json", "js",   "py",   "rs",   "ts",   "css",  "sh",  "zip",  "rar",
                                       "7z",  "rar",  "tar",  "gz",   "psd",  "ai",   "ttf",  "dng"};

// The comparison is exact, so the extension must be in the same lower-case form as the list.
bool one_of(std::string_view ext, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), ext) != list.end();
}

// Fields common to all kinds come first, then a block chosen by kind. Which optional keys exist
// thus depends on the kind, and the expectations read them through helpers that cope with absent
// ones.
json format_row(Db& db, const std::string& ext, const AssetRecord& a) {
  const std::optional<json> info = describe_asset(db, a.id);
  // Yields null when the asset has no description, so the row still gets its key.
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
  if (a.kind == "doc" || a.kind == "code") {
    // A failure is recorded as data instead of ending the section. The message must be kept word
    // for word, because the legacy_info expectation compares it with LEGACY_OFFICE.
    try {
      const DocText text = doc_text_for(db, a.id, 4000);
      row["text_preview"] = {{"chars", utf8_length(text.text)}, {"ok", true}, {"sample", utf8_prefix(text.text, 60)}};
    } catch (const std::exception& e) {
      row["text_preview"] = {{"error", e.what()}, {"ok", false}};
    }
  } else if (a.kind == "image") {
    // Marks image formats outside this list for the reader of the report; heic gets the mark and
    // png does not. No expectation reads it.
    if (!one_of(ext, {"jpg", "png", "webp", "gif", "bmp", "tiff", "tif", "svg", "ico"})) {
      row["big_preview_expected"] = true;
    }
  } else if (a.kind == "video") {
    row["codec"] = info_member("codec");
    row["meta"] = nullptr;
    // The reverse of having a thumbnail, so the fallback expectation for mkv, avi, flv and wmv
    // holds exactly when no thumbnail exists.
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

// One rule for several extensions. The list does not own its elements: they live as long as the
// object it was brace-initialised in, so an Expectation must not be copied into something that
// outlives the table.
struct Expectation {
  std::initializer_list<const char*> exts;
  const char* label;
  std::function<bool(const json& row)> holds;
};

void formats_check(Run& run) {
  Db& db = run.db;
  json checks = json::array();
  bool classify_ok = true;
  for (const auto& [ext, want] : kClassification) {
    const std::string got = kind_for_extension(ext);
    checks.push_back({{"ext", ext}, {"got", got}, {"ok", got == want}, {"want", want}});
    // Keeps going after a mismatch, so the report lists all the wrong kinds and not just the
    // first.
    classify_ok = classify_ok && got == want;
  }

  json rows = json::array();
  std::map<std::string, json> by_ext;
  for (const char* ext : kFormatList) {
    if (by_ext.count(ext) != 0) continue;
    // The first asset that is not marked missing stands for its whole extension.
    const auto it = std::find_if(run.assets.begin(), run.assets.end(),
                                 [&](const AssetRecord& a) { return a.ext == ext && !a.missing; });
    if (it == run.assets.end()) continue;
    json row = format_row(db, ext, *it);
    // Copied into the map before the move into the array; the other way round the map would hold
    // an emptied row.
    by_ext[ext] = row;
    rows.push_back(std::move(row));
  }

  // Must exist before the expectations are built, since the cover rule captures it by reference
  // and reads cover_art from it.
  json formats = {{"classify", {{"checks", checks}, {"ok", classify_ok}}}, {"rows", rows}};
  // The cover test uses an audio file with "cover" in its name, since an ordinary recording may
  // have no embedded picture. Without such a file cover_art is left out, and the m4a cover rule
  // fails if there is an m4a row.
  const auto cover = std::find_if(run.assets.begin(), run.assets.end(), [](const AssetRecord& a) {
    return a.kind == "audio" && a.name.find("cover") != std::string::npos;
  });
  if (cover != run.assets.end()) {
    formats["cover_art"] = {{"cover_ok", cover_path(db, cover->id).has_value()}, {"name", cover->name}};
  }

  const auto text_ok = [](const json& row) { return flag(member(row, "text_preview"), "ok"); };
  // An extension may stand in several rules, each giving its own failure: heic is tested for a
  // thumbnail, a preview image and a width.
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
         // A missing or unsuitable total gives an empty optional, which fails the rule just as a
         // total of 0 does.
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
      // A failure is named by label and extension, so a py file without readable text shows up as
      // "code:py".
      if (it != by_ext.end() && !e.holds(it->second)) fails.push_back(std::string(e.label) + ext);
    }
  }
  formats["ok"] = classify_ok && fails.empty();
  formats["fails"] = fails;
  run.report["formats"] = formats;
}

}  // namespace corvel::selftest

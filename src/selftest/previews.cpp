/*
 * Fills the report's sections on previews, document text, video durations and image colours. Each
 * function reads the asset lists that split_assets sorted into the Run, asks the catalogue through
 * run.db, and writes its findings to run.report under keys of its own. None reads another's
 * result, so their order is free, but the lists and main_id must be set before they run.
 */
#include "selftest/run.hpp"

namespace corvel::selftest {

// ---------------------------------------------------------------- previews, documents, durations, colours

void preview_checks(Run& run) {
  Db& db = run.db;
  // Tries the first asset of a list only. The empty test must stay first, since list[0] of an
  // empty vector is undefined.
  const auto thumb = [&](const std::vector<AssetRecord>& list) {
    return !list.empty() && thumbnail_path(db, list[0].id).has_value();
  };
  run.report["previews"] = {{"image_thumb", thumb(run.images)},
                            {"pdf_preview", !run.pdfs.empty() && preview_image_path(db, run.pdfs[0].id).has_value()},
                            {"pdf_thumb", thumb(run.pdfs)},
                            {"video_poster", thumb(run.probed_videos)}};

  json texts = json::array();
  // At most four documents are read. The try sits inside the loop, so one that fails leaves an
  // error entry and the rest are still read.
  for (size_t i = 0; i < run.docs.size() && i < 4; ++i) {
    const AssetRecord& doc = run.docs[i];
    try {
      const DocText text = doc_text_for(db, doc.id, 200);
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

  const auto probed = [](const AssetRecord& a) {
    const std::string ext = lower(a.ext);
    return ext == "mp4" || ext == "m4v" || ext == "mov";
  };
  // No probed video at all counts as a failure, since nothing was then shown to work.
  bool ok = !run.probed_videos.empty();
  for (const auto& v : run.videos) {
    // Both directions are checked: an mp4, m4v or mov must have a duration of at least 1 ms, and a
    // video of another type must have none. An mp4 with 0 fails, and so does an avi with 1200.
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
      // A JSON key must be text, so images without a family are counted under the key "null".
      if (s.is_null(0)) {
        families["null"] = s.get_int(1);
      } else if (s.column_type(0) == SQLITE_TEXT) {
        families[s.get_text(0)] = s.get_int(1);
      }
    }
  }
  const int64_t colored = db.query_int(
      "SELECT COUNT(*) FROM asset WHERE library_id = ?1 AND kind = 'image' AND missing = 0 AND color_family IS NOT "
      "NULL AND color_family <> 'unknown'",
      lib);
  const auto images = static_cast<int64_t>(run.images.size());
  // Passes only when every listed image has a known family; 0 of 0 does not pass.
  run.report["color_extract"] = {
      {"colored", colored}, {"families", families}, {"images", images}, {"ok", colored == images && images > 0}};

  // The family is taken from an image already in the list, so the filter below has at least that
  // one to find.
  const auto first = std::find_if(run.images.begin(), run.images.end(),
                                  [](const AssetRecord& a) { return a.color_family && *a.color_family != "unknown"; });
  if (first == run.images.end()) {
    run.report["color_filter"] = {{"count", 0}, {"family", nullptr}, {"ok", false}};
    return;
  }
  const size_t n = count_matching(db, lib, one_rule(rule("color", "in", json::array({*first->color_family}))));
  run.report["color_filter"] = {{"count", n}, {"family", *first->color_family}, {"ok", n > 0}};
}

}  // namespace corvel::selftest

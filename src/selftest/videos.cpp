/*
 * Checks how a scan treats damaged videos. It fills a folder under the data directory with a good
 * copy of the first probed video, a file holding only its first 512 bytes and a text file named as
 * a video, then scans that folder as a library. The result goes to the report as "video_samples",
 * and run.main_root must already be set.
 */
#include "selftest/run.hpp"

namespace corvel::selftest {

// ---------------------------------------------------------------- damaged videos

void video_sample_check(Run& run) {
  // Having nothing to copy counts as a pass here, while duration_checks fails on the same empty
  // list.
  if (run.probed_videos.empty()) {
    run.report["video_samples"] = {{"ok", true}, {"reason", "no source video"}};
    return;
  }
  const AssetRecord& source = run.probed_videos[0];
  const fs::path dir = data_dir() / "selftest-extra-media";
  // Files left by an earlier run would upset the counts below, so the folder is made anew.
  remove_tree(dir);
  make_dirs(dir);
  const std::string head =
      copy_file_keeping_head(run.main_root / text_path(source.rel_path), dir / "正常-副本.mp4", 512);
  write_bytes(dir / "损坏-截断.mp4", head);
  write_bytes(dir / "无时长-文本伪装.mp4", "this is not a video file");

  const SampleLibrary sample = register_and_scan(run.db, dir);
  const std::vector<AssetRecord> listed = query_assets_by_rules(run.db, sample.id, nullptr);
  json durations = json::array();
  int64_t videos = 0, with_duration = 0;
  for (const auto& a : listed) {
    if (a.kind != "video") continue;
    ++videos;
    if (a.duration_ms && *a.duration_ms > 0) ++with_duration;
    durations.push_back({{"duration_ms", opt_int(a.duration_ms)}, {"name", a.name}});
  }
  std::optional<int64_t> copy_duration;
  for (const auto& a : listed) {
    if (a.name == "正常-副本.mp4") {
      copy_duration = a.duration_ms;
      break;
    }
  }
  bool ok = videos == 3 && with_duration == 1;
  // The one duration found must belong to the good copy and equal the source's to the millisecond;
  // a copy without one is accepted only if the source has none either.
  if (ok) ok = copy_duration ? source.duration_ms == copy_duration : !source.duration_ms.has_value();
  run.report["video_samples"] = {{"dir", display_text(dir)},
                                 {"durations", durations},
                                 {"ok", ok},
                                 {"scanned", sample.scan.total},
                                 {"valid_copy_duration_ms", opt_int(copy_duration)},
                                 {"videos", videos},
                                 {"with_duration", with_duration}};
}

}  // namespace corvel::selftest

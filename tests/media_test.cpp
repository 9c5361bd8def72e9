// Video and audio facts, posters and embedded covers, on clips and tones made by the ffmpeg tool and
// on the same files damaged the ways a disk or a download damages them.
#include "media.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <tuple>

#include "commands.hpp"
#include "image.hpp"
#include "sample_files.hpp"
#include "scan.hpp"
#include "test_support.hpp"
#include "util/paths.hpp"

namespace corvel::test {
namespace {

using samples::write_clip;
using samples::write_tone;

// Made once per test process, on first use: encoding is the slow part, and the other suites linked
// into this binary never need it.
class MediaSources {
 public:
  static fs::path at(const std::string& name) {
    static const MediaSources sources;
    return sources.dir_.path() / name;
  }

 private:
  MediaSources() {
    write_jpeg(in("cover.jpg"), 40, 30, uniform(200, 120, 40));
    write_png(in("cover.png"), 24, 24, uniform(40, 120, 200));
    write_clip(in("clip.mp4"), "h264", 2, "160x120");
    write_clip(in("fast.mp4"), "h264", 2, "160x120", {"-movflags", "+faststart"});
    write_clip(in("clip.mov"), "hevc", 2, "160x90");
    write_clip(in("clip.mkv"), "h264", 2, "160x120");
    for (const char* name : {"tone.mp3", "tone.wav", "tone.flac", "tone.ogg", "tone.opus", "tone.aac"}) {
      write_tone(in(name), 2);
    }
    write_tone(in("cover.m4a"), 2, in("cover.jpg"));
    write_tone(in("cover.mp3"), 2, in("cover.png"));
    write_tone(in("cover.flac"), 2, in("cover.png"));
  }
  fs::path in(const std::string& name) const { return dir_.path() / name; }

  TempDir dir_;
};

fs::path source(const std::string& name) {
  return MediaSources::at(name);
}

TEST(MediaFacts, EveryContainerGivesItsMainStreamsFacts) {
  struct Case {
    const char* name;
    MediaKind kind;
    const char* codec;
    int64_t sample_rate;  // 0 for a video
  };
  const Case cases[] = {
      {"clip.mp4", MediaKind::video, "h264", 0},       {"fast.mp4", MediaKind::video, "h264", 0},
      {"clip.mov", MediaKind::video, "hevc", 0},       {"clip.mkv", MediaKind::video, "h264", 0},
      {"tone.mp3", MediaKind::audio, "mp3", 44100},    {"tone.wav", MediaKind::audio, "pcm_s16le", 44100},
      {"tone.flac", MediaKind::audio, "flac", 44100},  {"tone.ogg", MediaKind::audio, "vorbis", 44100},
      {"tone.opus", MediaKind::audio, "opus", 48000},  {"tone.aac", MediaKind::audio, "aac", 44100},
      {"cover.m4a", MediaKind::audio, "aac", 44100},   {"cover.mp3", MediaKind::audio, "mp3", 44100},
      {"cover.flac", MediaKind::audio, "flac", 44100},
  };
  for (const Case& c : cases) {
    const auto facts = probe_media(source(c.name), c.kind);
    ASSERT_TRUE(facts.has_value()) << c.name;
    EXPECT_EQ(facts->codec, c.codec) << c.name;
    ASSERT_TRUE(facts->duration_ms.has_value()) << c.name;
    EXPECT_NEAR(static_cast<double>(*facts->duration_ms), 2000.0, 60.0) << c.name;
    EXPECT_TRUE(facts->bitrate_kbps.has_value() && *facts->bitrate_kbps > 0) << c.name;
    if (c.sample_rate > 0) {
      EXPECT_EQ(facts->sample_rate, c.sample_rate) << c.name;
      EXPECT_EQ(facts->channels, 1) << c.name;
    } else {
      EXPECT_FALSE(facts->sample_rate.has_value()) << c.name;
      EXPECT_FALSE(facts->channels.has_value()) << c.name;
    }
  }
  // A tone asked for as a video answers for its audio; an image is no media file.
  EXPECT_EQ(probe_media(source("cover.m4a"), MediaKind::video)->codec, "aac");
  EXPECT_FALSE(probe_media(source("cover.jpg"), MediaKind::video).has_value());
}

TEST(MediaFacts, PostersOfH264AndHevcFitTheBoxKeepingTheAspect) {
  const std::pair<const char*, std::pair<uint32_t, uint32_t>> cases[] = {
      {"clip.mp4", {512, 384}}, {"fast.mp4", {512, 384}}, {"clip.mov", {512, 288}}, {"clip.mkv", {512, 384}}};
  for (const auto& [name, size] : cases) {
    const auto poster = video_poster(source(name), 512);
    ASSERT_TRUE(poster.has_value()) << name;
    EXPECT_EQ(std::make_pair(poster->width, poster->height), size) << name;
    ASSERT_EQ(poster->pixels.size(), size_t{size.first} * size.second * 4) << name;
    // The test picture is colourful: a frame that failed to convert would be one flat colour.
    std::set<uint32_t> colours;
    for (size_t i = 0; i < poster->pixels.size(); i += 4 * 97) {
      colours.insert(uint32_t{poster->pixels[i]} << 16 | uint32_t{poster->pixels[i + 1]} << 8 | poster->pixels[i + 2]);
    }
    EXPECT_GT(colours.size(), 20u) << name;
  }
  EXPECT_FALSE(video_poster(source("tone.mp3"), 512).has_value());
}

TEST(MediaFacts, CoversAreTheEmbeddedJpegOrAConvertedPicture) {
  const std::string jpeg = read_file(source("cover.jpg"));
  const auto m4a = embedded_cover_jpeg(source("cover.m4a"));
  ASSERT_TRUE(m4a.has_value());
  EXPECT_EQ(std::string(m4a->begin(), m4a->end()), jpeg) << "a JPEG cover is handed out as it is embedded";
  for (const char* name : {"cover.mp3", "cover.flac"}) {
    const auto converted = embedded_cover_jpeg(source(name));
    ASSERT_TRUE(converted.has_value()) << name;
    const fs::path out = source(std::string(name) + ".jpg");
    write_file(out, std::string(converted->begin(), converted->end()));
    const RgbaImage img = decode_image_file(out, "jpg");
    EXPECT_EQ(std::make_pair(img.width, img.height), std::make_pair(24u, 24u)) << name;
    EXPECT_NEAR(img.pixels[2], 200, 8) << name;
  }
  for (const char* name : {"tone.mp3", "tone.flac", "tone.ogg", "clip.mp4"}) {
    EXPECT_FALSE(embedded_cover_jpeg(source(name)).has_value()) << name;
  }
}

// ---------------------------------------------------------------- damaged files

struct Damaged {
  std::string name;    // the file's name in the library
  std::string bytes;   // its content
  std::string origin;  // the intact source, or empty for a file that never was media
  // The longest play time the damaged file can truly hold; a larger answer is wrong.
  int64_t max_ms = 0;
  int64_t min_ms = 0;  // a shorter answer is wrong too (0: any)
};

std::string patched(std::string bytes, const std::function<void(std::string&)>& patch) {
  patch(bytes);
  return bytes;
}

// Sets the 32-bit big-endian duration field of every box of that type.
void set_box_durations(std::string& b, const char* type, size_t offset) {
  for (size_t at = b.find(type); at != std::string::npos; at = b.find(type, at + 4)) {
    for (size_t i = 0; i < 4; ++i) b[at + offset + i] = '\x7f';
  }
}

std::vector<Damaged> damaged_files() {
  std::vector<Damaged> out;
  const char* const sources[] = {"clip.mp4",  "fast.mp4", "clip.mov",  "tone.mp3", "tone.wav",
                                 "tone.flac", "tone.ogg", "tone.opus", "tone.aac", "cover.m4a"};
  for (const char* name : sources) {
    const std::string bytes = read_file(source(name));
    const std::string ext = fs::path(name).extension().string();
    const std::string stem = fs::path(name).stem().string() + "-" + ext.substr(1);
    const auto cut = [&](const std::string& label, size_t keep) {
      const int64_t ms = static_cast<int64_t>(2050.0 * static_cast<double>(keep) / static_cast<double>(bytes.size()));
      out.push_back({stem + "-cut-" + label + ext, bytes.substr(0, keep), name, ms + 150, 0});
    };
    cut("512", 512);
    cut("quarter", bytes.size() / 4);
    cut("half", bytes.size() / 2);
    cut("most", bytes.size() * 9 / 10);
    cut("tail", bytes.size() - 64);
    // Bytes flipped inside the data, away from the headers at either end: whatever still reads
    // keeps about the length the intact file has (a raw AAC stream's is estimated from its bit rate).
    out.push_back({stem + "-flipped" + ext,
                   patched(bytes,
                           [](std::string& b) {
                             for (size_t i = b.size() * 2 / 5; i < b.size() * 3 / 5; i += 7) {
                               b[i] = static_cast<char>(b[i] ^ 0x5a);
                             }
                           }),
                   name, 2100, 1800});
  }
  // Headers claiming hours over two seconds of content.
  const auto huge = [&](const char* name, const std::function<void(std::string&)>& patch) {
    const std::string ext = fs::path(name).extension().string();
    out.push_back({fs::path(name).stem().string() + "-huge-" + ext.substr(1) + ext,
                   patched(read_file(source(name)), patch), name, 2100, 1900});
  };
  huge("clip.mp4", [](std::string& b) {
    set_box_durations(b, "mvhd", 20);
    set_box_durations(b, "tkhd", 24);
    set_box_durations(b, "mdhd", 20);
  });
  huge("tone.flac", [](std::string& b) {  // STREAMINFO's 36-bit sample count
    b[8 + 13] = static_cast<char>(b[8 + 13] | 0x0f);
    for (size_t i = 14; i < 18; ++i) b[8 + i] = '\xff';
  });
  huge("tone.wav", [](std::string& b) {
    const size_t data = b.find("data");
    for (size_t i = 4; i < 8; ++i) b[data + i] = '\x7f';
  });
  huge("tone.mp3", [](std::string& b) {  // the frame count of the encoder's Info header
    const size_t info = b.find("Info");
    if (info != std::string::npos) {
      for (size_t i = 8; i < 12; ++i) b[info + i] = '\x7f';
    }
  });
  // Never media: nothing at all, a text, and headers without content.
  out.push_back({"empty.mp4", "", "", 0, 0});
  out.push_back({"empty.mp3", "", "", 0, 0});
  out.push_back({"text.mp4", "this is not a video file", "", 0, 0});
  out.push_back({"fake.mp4", samples::iso_media_bytes("isom", 2000), "", 0, 0});
  out.push_back({"fake.m4a", samples::iso_media_bytes("M4A ", 1000), "", 0, 0});
  out.push_back({"fake.flac", samples::flac_bytes(), "", 0, 0});
  out.push_back({"fake.ogg", samples::ogg_bytes(), "", 0, 0});
  out.push_back({"fake.mp3", "ID3\x03" + std::string(4000, '\x01'), "", 0, 0});
  out.push_back({"fake.wav", samples::riff("WAVE", std::string(4000, '\x02')), "", 0, 0});
  return out;
}

class DamagedMedia : public AppFixture {};

// Through the commands the page calls: no crash, no hang, no error, and no value rather than a
// wrong one.
TEST_F(DamagedMedia, GiveNoValueRatherThanAWrongOne) {
  const std::vector<Damaged> files = damaged_files();
  for (const Damaged& d : files) write_file(lib_dir() / d.name, d.bytes);
  const auto lib = call("add_library", {{"path", lib_dir().string()}})["id"].get<int64_t>();
  EXPECT_EQ(call("scan_library", {{"libraryId", lib}})["total"], files.size());

  for (const Damaged& d : files) {
    const std::string id = asset_id_for(lib, d.name);
    const auto stored = with_db([&](Db& db) {
      Stmt s = db.prepare("SELECT duration_ms FROM asset WHERE id = ?1");
      s.bind(1, id);
      EXPECT_TRUE(s.step()) << d.name;
      return s.get_opt_int(0);
    });
    const json info = call("asset_info", {{"assetId", id}});
    const json thumb = call("ensure_thumbnail", {{"assetId", id}});
    const json cover = call("ensure_cover", {{"assetId", id}});
    for (const json& duration : {stored ? json(*stored) : json(nullptr), info["duration_ms"]}) {
      if (duration.is_null()) continue;
      EXPECT_FALSE(d.origin.empty()) << d.name << " was never media, yet lasts " << duration;
      EXPECT_LE(duration.get<int64_t>(), d.max_ms) << d.name;
      EXPECT_GE(duration.get<int64_t>(), d.min_ms) << d.name;
    }
    if (d.origin.empty()) {
      EXPECT_FALSE(info.contains("codec")) << d.name;
      EXPECT_TRUE(thumb.is_null()) << d.name;
    }
    if (!thumb.is_null()) {
      EXPECT_EQ(decode_image_file(thumb.get<std::string>(), "jpg").width, 512u) << d.name;
    }
    if (!cover.is_null()) {
      EXPECT_EQ(d.origin, "cover.m4a") << d.name;
      EXPECT_EQ(read_file(cover.get<std::string>()), read_file(source("cover.jpg"))) << d.name;
    }
  }
}

// ---------------------------------------------------------------- the scan and the catch-up

class MediaScan : public AppFixture {
 protected:
  int64_t scan() {
    if (lib_ == 0) lib_ = call("add_library", {{"path", lib_dir().string()}})["id"].get<int64_t>();
    call("scan_library", {{"libraryId", lib_}});
    return lib_;
  }
  json duration(const char* rel) {
    return with_db([&](Db& db) {
      Stmt s = db.prepare("SELECT duration_ms FROM asset WHERE rel_path = ?1");
      s.bind(1, std::string(rel));
      EXPECT_TRUE(s.step()) << rel;
      return s.is_null(0) ? json(nullptr) : json(s.get_int(0));
    });
  }
  void copy(const char* name, const char* rel) {
    fs::create_directories((lib_dir() / rel).parent_path());
    fs::copy_file(source(name), lib_dir() / rel, fs::copy_options::overwrite_existing);
  }
  int64_t lib_ = 0;
};

TEST_F(MediaScan, NewAndChangedFilesAreMeasuredAndOtherContainersAreNot) {
  copy("clip.mp4", "a.mp4");
  copy("clip.mov", "b.MOV");
  copy("clip.mkv", "c.mkv");
  copy("tone.flac", "d.flac");
  copy("cover.m4a", "e.m4a");
  write_file(lib_dir() / "f.mp4", "this is not a video file");
  scan();
  for (const char* rel : {"a.mp4", "b.MOV", "d.flac", "e.m4a"}) {
    ASSERT_TRUE(duration(rel).is_number()) << rel;
    EXPECT_NEAR(duration(rel).get<double>(), 2000.0, 60.0) << rel;
  }
  EXPECT_TRUE(duration("c.mkv").is_null()) << "only the containers the page plays get a play time";
  EXPECT_TRUE(duration("f.mp4").is_null());
  EXPECT_EQ(call("asset_info", {{"assetId", asset_id_for(lib_, "c.mkv")}})["codec"], "h264");

  // An unchanged row keeps what it holds; a changed file is measured again.
  exec("UPDATE asset SET duration_ms = 12345 WHERE rel_path IN ('a.mp4', 'd.flac')");
  copy("cover.flac", "d.flac");
  fs::last_write_time(lib_dir() / "d.flac", fs::file_time_type::clock::now() + std::chrono::hours(1));
  scan();
  EXPECT_EQ(duration("a.mp4"), 12345);
  EXPECT_TRUE(duration("d.flac").is_number());
  EXPECT_NE(duration("d.flac"), 12345);
}

TEST_F(MediaScan, CatchUpFillsTheProbedVideosStillWithout) {
  copy("clip.mp4", "a.mp4");
  copy("fast.mp4", "sub/b.m4v");
  copy("clip.mkv", "c.mkv");
  copy("tone.mp3", "d.mp3");
  write_file(lib_dir() / "e.mov", "this is not a video file");
  const int64_t lib = scan();
  exec("UPDATE asset SET duration_ms = NULL");  // rows scanned before durations were measured
  EXPECT_EQ(call("ensure_video_durations", {{"libraryId", lib}}), 2);
  EXPECT_TRUE(duration("a.mp4").is_number());
  EXPECT_TRUE(duration("sub/b.m4v").is_number());
  for (const char* rel : {"c.mkv", "d.mp3", "e.mov"}) EXPECT_TRUE(duration(rel).is_null()) << rel;
  EXPECT_EQ(call("ensure_video_durations", {{"libraryId", lib}}), 0);
  EXPECT_EQ(call_error("ensure_video_durations", {{"libraryId", 99}}), "Query returned no rows");
}

// The read ahead at start measures the videos; the page's ask to measure then finds nothing to do
// only while the catalogue is as it was read: a play time cleared after it, here or by another
// connection, is measured again.
TEST_F(MediaScan, TheReadAheadMeasuresAndTheAskAfterItWalksOnlyWhenSomethingChanged) {
  copy("clip.mp4", "a.mp4");
  const int64_t lib = scan();
  const auto clear = [&] { exec("UPDATE asset SET duration_ms = NULL"); };
  const auto clear_elsewhere = [&] {
    Db other(catalog_db_path().string(), SQLITE_OPEN_READWRITE);
    other.exec("UPDATE asset SET duration_ms = NULL");
  };
  const std::vector<std::tuple<const char*, std::function<void()>, std::function<void()>, int>> cases = {
      {"cleared before the read", clear, [] {}, 0},
      {"nothing to measure", [] {}, [] {}, 0},
      {"cleared after the read", [] {}, clear, 1},
      {"cleared after the read elsewhere", [] {}, clear_elsewhere, 1},
  };
  for (const auto& [label, before, after, filled] : cases) {
    // Each case starts with the clip measured and no list held.
    call("query_assets", {{"libraryId", lib}});
    call("ensure_video_durations", {{"libraryId", lib}});
    before();
    prefetch_asset_list(*state_);
    after();
    EXPECT_EQ(call("ensure_video_durations", {{"libraryId", lib}}), filled) << label;
    EXPECT_TRUE(duration("a.mp4").is_number()) << label;
  }
  prefetch_asset_list(*state_);
  EXPECT_EQ(call_error("ensure_video_durations", {{"libraryId", 99}}), "Query returned no rows");
}

TEST_F(MediaScan, PostersAndCoversGoThroughTheCache) {
  copy("clip.mov", "v/a.mov");
  copy("clip.mkv", "v/b.mkv");
  copy("cover.m4a", "m/c.m4a");
  copy("tone.ogg", "m/d.ogg");
  const int64_t lib = scan();
  const auto cached = [&](const std::string& name) { return data_path() / "thumbnails" / std::to_string(lib) / name; };
  const std::string mov = asset_id_for(lib, "v/a.mov"), m4a = asset_id_for(lib, "m/c.m4a");
  EXPECT_EQ(call("ensure_thumbnail", {{"assetId", mov}}), display_text(cached(mov + ".jpg")));
  EXPECT_EQ(decode_image_file(cached(mov + ".jpg"), "jpg").height, 288u);
  EXPECT_TRUE(call("ensure_thumbnail", {{"assetId", asset_id_for(lib, "v/b.mkv")}}).is_null());
  EXPECT_EQ(call("ensure_cover", {{"assetId", m4a}}), display_text(cached(m4a + ".cover.jpg")));
  EXPECT_EQ(read_file(cached(m4a + ".cover.jpg")), read_file(source("cover.jpg")));
  EXPECT_TRUE(call("ensure_cover", {{"assetId", asset_id_for(lib, "m/d.ogg")}}).is_null());
  for (const auto& e : fs::directory_iterator(cached("").parent_path())) {
    EXPECT_EQ(e.path().string().find(".tmp."), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace corvel::test

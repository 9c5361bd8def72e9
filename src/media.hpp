#pragma once
// Video and audio facts read with FFmpeg's libraries in the process: play time, codec and rates,
// a poster frame and an attached cover picture. Every file is untrusted input: each reading runs
// against a deadline, probes a bounded number of bytes, opens only ordinary media containers from
// local files, and a file whose content does not bear out what its header declares gives no value
// rather than a wrong one. A file is read as the container its extension names.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image.hpp"

namespace corvel {

enum class MediaKind { video, audio };

struct MediaFacts {
  std::optional<int64_t> duration_ms;
  std::string codec;  // the main stream's codec short name: "h264", "hevc", "aac", "flac"...
  std::optional<int64_t> bitrate_kbps;
  std::optional<int64_t> sample_rate;  // audio only, Hz
  std::optional<int64_t> channels;     // audio only
};

// The videos that get a play time and a poster: those the page plays inline (mp4, m4v, mov).
bool is_probed_video_extension(std::string_view ext);

// Whether the scan measures a file of this kind and lower-case extension: probed videos and every
// audio file.
bool measures_duration(std::string_view kind, std::string_view ext);

// How long one reading of a file may take before it is given up.
inline constexpr std::chrono::milliseconds kMediaReadLimit{3000};

// The facts of the file's main stream of that kind; none when the file is not a readable media
// file holding such a stream, or when its content falls short of what its header declares.
std::optional<MediaFacts> probe_media(const std::filesystem::path& file, MediaKind kind,
                                      std::chrono::milliseconds limit = kMediaReadLimit);

// A frame about a tenth into the clip, else the first one that decodes, reduced to fit into
// box x box (display aspect kept); none when no frame decodes.
std::optional<RgbaImage> video_poster(const std::filesystem::path& file, uint32_t box,
                                      std::chrono::milliseconds limit = kMediaReadLimit);

// The attached cover picture as JPEG bytes: the embedded bytes when they are a JPEG that decodes,
// else the decoded picture encoded as JPEG; none when the file embeds no picture that decodes.
std::optional<std::vector<uint8_t>> embedded_cover_jpeg(const std::filesystem::path& file,
                                                        std::chrono::milliseconds limit = kMediaReadLimit);

}  // namespace corvel

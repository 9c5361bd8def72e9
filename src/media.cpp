#include "media.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "jpeg_writer.hpp"
#include "platform/durable_io.hpp"

namespace corvel {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The container each video and audio extension of the kind table names. A file is read as the
// container its extension names, never sniffed: a text named .mp4 costs one failed header read,
// and nothing else libavformat knows (playlists, concatenation lists, image sequences, network
// formats...), which may open further files or addresses, is ever used.
constexpr std::pair<std::string_view, const char*> kContainerByExtension[] = {
    {"mp4", "mov"},       {"m4v", "mov"}, {"mov", "mov"},  {"m4a", "mov"}, {"mp3", "mp3"},   {"wav", "wav"},
    {"flac", "flac"},     {"ogg", "ogg"}, {"opus", "ogg"}, {"aac", "aac"}, {"aiff", "aiff"}, {"mkv", "matroska"},
    {"webm", "matroska"}, {"avi", "avi"}, {"flv", "flv"},  {"wmv", "asf"}};
constexpr const char* kContainers = "mov,mp3,wav,flac,ogg,aac,aiff,matroska,avi,flv,asf";
constexpr int64_t kProbeBytes = 1 << 20;
constexpr int64_t kAnalyzeMicroseconds = 2 * AV_TIME_BASE;
constexpr int kMaxStreams = 64;
constexpr int64_t kMaxPixels = int64_t{8192} * 8192;
constexpr int kMaxSide = 16384;

// The container's demuxer name, or none for an extension no container has.
const char* container_for(const fs::path& file) {
  std::string ext = file.extension().string();
  if (ext.size() < 2) return nullptr;
  ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  for (const auto& [e, name] : kContainerByExtension) {
    if (e == ext) return name;
  }
  return nullptr;
}

// Whether the file's first bytes can begin that container. A file that cannot is refused before a
// demuxer is set up, so the many files that only wear a media name cost one small read.
bool may_begin(std::string_view container, std::string_view head) {
  const auto at = [&](size_t pos, std::string_view magic) { return head.substr(pos, magic.size()) == magic; };
  if (container == "mov") {
    static constexpr std::string_view kBoxes[] = {"ftyp", "moov", "mdat", "free", "skip", "wide", "pnot",
                                                  "uuid", "junk", "udta", "prfl", "sidx", "styp", "moof"};
    return std::any_of(std::begin(kBoxes), std::end(kBoxes), [&](std::string_view box) { return at(4, box); });
  }
  if (container == "mp3" || container == "aac") {
    if (at(0, "ID3") || at(0, "ADIF")) return true;
    for (size_t i = 0; i + 1 < head.size(); ++i) {  // the sync bits of an MPEG audio or ADTS frame
      if (static_cast<uint8_t>(head[i]) == 0xFF && (static_cast<uint8_t>(head[i + 1]) & 0xE0) == 0xE0) return true;
    }
    return false;
  }
  if (container == "flac") return at(0, "fLaC") || at(0, "ID3");
  if (container == "ogg") return at(0, "OggS");
  if (container == "wav") return at(0, "RIFF") || at(0, "RF64") || at(0, "BW64");
  if (container == "aiff") return at(0, "FORM");
  if (container == "matroska") return at(0, "\x1A\x45\xDF\xA3");
  if (container == "avi") return at(0, "RIFF");
  if (container == "flv") return at(0, "FLV");
  if (container == "asf") return at(0, "\x30\x26\xB2\x75");
  return false;
}

// Looked up once: the search walks every demuxer libavformat has.
const AVInputFormat* demuxer_named(const char* name) {
  static const auto demuxers = [] {
    std::vector<std::pair<std::string_view, const AVInputFormat*>> found;
    for (const auto& [ext, container] : kContainerByExtension)
      found.emplace_back(container, av_find_input_format(container));
    return found;
  }();
  for (const auto& [container, demuxer] : demuxers) {
    if (container == name) return demuxer;
  }
  return nullptr;
}

void quiet_logs() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// A regular file read through our own calls, so that nothing but this one file is ever opened,
// a FIFO standing in its place is refused, and every read after the deadline fails.
struct Source {
  platform::InputFile file;
  int64_t pos = 0;
  Clock::time_point deadline;

  bool expired() const { return Clock::now() > deadline; }

  static int read(void* opaque, uint8_t* buf, int size) {
    auto* s = static_cast<Source*>(opaque);
    if (s->expired()) return AVERROR_EXIT;
    const ssize_t n = s->file.pread(buf, static_cast<size_t>(size), static_cast<uint64_t>(s->pos));
    if (n < 0) return AVERROR(EIO);
    if (n == 0) return AVERROR_EOF;
    s->pos += n;
    return static_cast<int>(n);
  }

  static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* s = static_cast<Source*>(opaque);
    const auto size = static_cast<int64_t>(s->file.size());
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) return size;
    int64_t base = 0;
    if (whence == SEEK_CUR) {
      base = s->pos;
    } else if (whence == SEEK_END) {
      base = size;
    } else if (whence != SEEK_SET) {
      return AVERROR(EINVAL);
    }
    if (offset > INT64_MAX - base || base + offset < 0) return AVERROR(EINVAL);
    s->pos = base + offset;
    return s->pos;
  }

  static int interrupted(void* opaque) { return static_cast<Source*>(opaque)->expired() ? 1 : 0; }
};

// One opened media file: its demuxer over a Source, freed together.
class Input {
 public:
  static std::unique_ptr<Input> open(const fs::path& file, std::chrono::milliseconds limit) {
    quiet_logs();
    const char* container = container_for(file);
    const AVInputFormat* demuxer = container != nullptr ? demuxer_named(container) : nullptr;
    if (demuxer == nullptr) return nullptr;
    auto f = platform::InputFile::open(file);
    if (!f || f->size() == 0) return nullptr;
    std::string head(4096, '\0');
    const ssize_t got = f->pread(head.data(), head.size(), 0);
    if (got <= 0) return nullptr;
    head.resize(static_cast<size_t>(got));
    if (!may_begin(container, head)) return nullptr;
    std::unique_ptr<Input> in(new Input(std::move(*f), Clock::now() + limit));
    if (!in->start(demuxer)) return nullptr;
    return in;
  }
  ~Input() {
    avformat_close_input(&fmt_);
    if (io_ != nullptr) av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  AVFormatContext* fmt() const { return fmt_; }
  int64_t size() const { return static_cast<int64_t>(source_.file.size()); }
  bool expired() const { return source_.expired(); }
  bool is_iso_media() const { return std::string_view(fmt_->iformat->name).rfind("mov", 0) == 0; }

 private:
  Input(platform::InputFile file, Clock::time_point deadline) : source_{std::move(file), 0, deadline} {}

  bool start(const AVInputFormat* container) {
    constexpr int kBuffer = 1 << 16;
    auto* buffer = static_cast<uint8_t*>(av_malloc(kBuffer));
    if (buffer == nullptr) return false;
    io_ = avio_alloc_context(buffer, kBuffer, 0, &source_, &Source::read, nullptr, &Source::seek);
    if (io_ == nullptr) {
      av_free(buffer);
      return false;
    }
    AVFormatContext* fmt = avformat_alloc_context();
    if (fmt == nullptr) return false;
    fmt->pb = io_;
    fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    fmt->interrupt_callback = {&Source::interrupted, &source_};
    fmt->probesize = kProbeBytes;
    fmt->format_probesize = static_cast<int>(kProbeBytes);
    fmt->max_analyze_duration = kAnalyzeMicroseconds;
    fmt->max_streams = kMaxStreams;
    fmt->format_whitelist = av_strdup(kContainers);
    fmt->protocol_whitelist = av_strdup("none");  // no nested opens of any kind
    if (fmt->format_whitelist == nullptr || fmt->protocol_whitelist == nullptr) {
      avformat_free_context(fmt);
      return false;
    }
    if (avformat_open_input(&fmt, nullptr, container, nullptr) < 0) return false;  // frees fmt
    fmt_ = fmt;
    return true;
  }

  Source source_;
  AVIOContext* io_ = nullptr;
  AVFormatContext* fmt_ = nullptr;
};

struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using Codec = std::unique_ptr<AVCodecContext, CodecFree>;
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using Packet = std::unique_ptr<AVPacket, PacketFree>;
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using Frame = std::unique_ptr<AVFrame, FrameFree>;

bool is_attached_picture(const AVStream* st) {
  return (st->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
}

// A stream of that type that a decoder of this build reads, with sane parameters.
bool usable(const AVStream* st, AVMediaType type) {
  const AVCodecParameters* p = st->codecpar;
  if (p->codec_type != type || is_attached_picture(st) || avcodec_find_decoder(p->codec_id) == nullptr) return false;
  if (type == AVMEDIA_TYPE_VIDEO) return p->width > 0 && p->height > 0 && p->width <= kMaxSide && p->height <= kMaxSide;
  return p->sample_rate > 0 && p->sample_rate <= 768000 && p->ch_layout.nb_channels > 0 &&
         p->ch_layout.nb_channels <= 64;
}

AVStream* first_usable(AVFormatContext* fmt, AVMediaType type) {
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    if (usable(fmt->streams[i], type)) return fmt->streams[i];
  }
  return nullptr;
}

// Every sample of the stream lies inside the file: a file cut short keeps its header's sample
// table while the samples it lists are gone.
bool samples_inside_file(AVStream* st, int64_t file_size) {
  const int n = avformat_index_get_entries_count(st);
  if (n <= 0) return false;
  for (int i = 0; i < n; ++i) {
    const AVIndexEntry* e = avformat_index_get_entry(st, i);
    if (e == nullptr || e->pos < 0 || e->size < 0 || e->pos > file_size - e->size) return false;
  }
  return true;
}

Codec open_decoder(const AVStream* st, int threads) {
  const AVCodec* dec = avcodec_find_decoder(st->codecpar->codec_id);
  if (dec == nullptr) return nullptr;
  Codec ctx(avcodec_alloc_context3(dec));
  if (!ctx || avcodec_parameters_to_context(ctx.get(), st->codecpar) < 0) return nullptr;
  ctx->max_pixels = kMaxPixels;
  ctx->thread_count = threads;
  ctx->thread_type = FF_THREAD_SLICE;  // frame threads would hold frames back
  if (avcodec_open2(ctx.get(), dec, nullptr) < 0) return nullptr;
  return ctx;
}

bool clean_frame(const AVFrame* f) {
  const bool content = f->nb_samples > 0 || (f->width > 0 && f->height > 0);
  return content && f->decode_error_flags == 0 && (f->flags & AV_FRAME_FLAG_CORRUPT) == 0;
}

// Feeds the stream's packets from the demuxer's position to the decoder until a clean frame comes
// out (true, the frame in `out`), or the packets, the patience or the time run out.
bool decode_first_frame(Input& in, AVStream* st, AVCodecContext* ctx, AVFrame* out, int max_packets) {
  Packet pkt(av_packet_alloc());
  if (!pkt) return false;
  const auto receive = [&] {
    while (avcodec_receive_frame(ctx, out) == 0) {
      if (clean_frame(out)) return true;
      av_frame_unref(out);
    }
    return false;
  };
  int fed = 0, read = 0;
  while (fed < max_packets && read < 16 * max_packets && !in.expired()) {
    if (av_read_frame(in.fmt(), pkt.get()) < 0) break;
    ++read;
    if (pkt->stream_index == st->index) {
      ++fed;
      const int sent = avcodec_send_packet(ctx, pkt.get());
      av_packet_unref(pkt.get());
      if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_INVALIDDATA) return false;
      if (receive()) return true;
    } else {
      av_packet_unref(pkt.get());
    }
  }
  if (in.expired()) return false;
  avcodec_send_packet(ctx, nullptr);  // drain what the decoder holds back
  return receive();
}

bool audio_decodes(Input& in, AVStream* st) {
  Codec ctx = open_decoder(st, 1);
  Frame frame(av_frame_alloc());
  return ctx && frame && decode_first_frame(in, st, ctx.get(), frame.get(), 64);
}

// The stream's duration in its own time base, from the stream or else from the container.
int64_t stream_duration(const AVFormatContext* fmt, const AVStream* st, bool container_may_answer) {
  if (st->duration != AV_NOPTS_VALUE && st->duration > 0) return st->duration;
  if (!container_may_answer || fmt->duration == AV_NOPTS_VALUE || fmt->duration <= 0) return 0;
  return av_rescale_q(fmt->duration, AV_TIME_BASE_Q, st->time_base);
}

// The content goes on to about the declared end: a packet ending that far in can be read. A
// header's claim (a FLAC stream's sample count, an MP3's frame count) survives a cut.
bool reaches_declared_end(Input& in, AVStream* st, int64_t duration) {
  const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
  const int64_t margin = std::min(duration / 32, av_rescale_q(2, AVRational{1, 1}, st->time_base));
  const int64_t target = start + duration - margin;
  if (av_seek_frame(in.fmt(), st->index, target, AVSEEK_FLAG_BACKWARD) < 0) return false;
  Packet pkt(av_packet_alloc());
  if (!pkt) return false;
  int fed = 0, read = 0;
  while (fed < 1024 && read < 8192 && !in.expired()) {
    if (av_read_frame(in.fmt(), pkt.get()) < 0) return false;
    ++read;
    if (pkt->stream_index == st->index) {
      ++fed;
      const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
      if (ts != AV_NOPTS_VALUE && ts + std::max<int64_t>(pkt->duration, 0) >= target) return true;
    }
    av_packet_unref(pkt.get());
  }
  return false;
}

int64_t to_ms(int64_t value, AVRational time_base) {
  return av_rescale_q_rnd(value, time_base, AVRational{1, 1000},
                          static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
}

std::optional<int64_t> kbps(int64_t bits_per_second) {
  if (bits_per_second <= 0) return std::nullopt;
  return (bits_per_second + 500) / 1000;
}

std::optional<MediaFacts> probe(Input& in, MediaKind kind) {
  AVFormatContext* fmt = in.fmt();
  const bool iso = in.is_iso_media();
  // An ISO file's header already holds every stream's parameters and whole sample table.
  if (!iso && avformat_find_stream_info(fmt, nullptr) < 0) return std::nullopt;
  if (in.expired()) return std::nullopt;
  AVStream* main = kind == MediaKind::video ? first_usable(fmt, AVMEDIA_TYPE_VIDEO) : nullptr;
  if (main == nullptr) main = first_usable(fmt, AVMEDIA_TYPE_AUDIO);
  if (main == nullptr) return std::nullopt;

  // The play time of the longest stream that is played; each must be whole.
  int64_t duration_ms = 0;
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    AVStream* st = fmt->streams[i];
    if (!usable(st, AVMEDIA_TYPE_VIDEO) && !usable(st, AVMEDIA_TYPE_AUDIO)) continue;
    if (iso && !samples_inside_file(st, in.size())) return std::nullopt;
    // An ISO container's own header duration is not trusted: its tracks' sample tables say it.
    const int64_t d = stream_duration(fmt, st, !iso);
    if (d > 0) duration_ms = std::max(duration_ms, to_ms(d, st->time_base));
  }
  if (main->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && !audio_decodes(in, main)) return std::nullopt;
  const bool declared = fmt->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE;
  if (!iso && declared && duration_ms > 0 && !reaches_declared_end(in, main, stream_duration(fmt, main, true))) {
    return std::nullopt;
  }
  if (in.expired()) return std::nullopt;

  MediaFacts facts;
  if (duration_ms > 0) facts.duration_ms = duration_ms;
  const AVCodecParameters* p = main->codecpar;
  facts.codec = avcodec_get_name(p->codec_id);
  facts.bitrate_kbps = kbps(p->bit_rate > 0 ? p->bit_rate : fmt->bit_rate);
  if (p->codec_type == AVMEDIA_TYPE_AUDIO) {
    facts.sample_rate = p->sample_rate;
    facts.channels = p->ch_layout.nb_channels;
  }
  return facts;
}

// The frame converted to RGBA at the given size, colours by the frame's own matrix and range.
std::optional<RgbaImage> to_rgba(const AVFrame* f, uint32_t width, uint32_t height) {
  SwsContext* sws = sws_getContext(f->width, f->height, static_cast<AVPixelFormat>(f->format), static_cast<int>(width),
                                   static_cast<int>(height), AV_PIX_FMT_RGBA, SWS_AREA, nullptr, nullptr, nullptr);
  if (sws == nullptr) return std::nullopt;
  int space = f->colorspace;
  if (space == AVCOL_SPC_UNSPECIFIED || space == AVCOL_SPC_RGB)
    space = f->height >= 720 ? SWS_CS_ITU709 : SWS_CS_DEFAULT;
  const int full_range = f->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
  sws_setColorspaceDetails(sws, sws_getCoefficients(space), full_range, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0,
                           1 << 16, 1 << 16);
  RgbaImage img;
  img.width = width;
  img.height = height;
  img.source_width = static_cast<uint32_t>(f->width);
  img.source_height = static_cast<uint32_t>(f->height);
  img.source_channels = 3;
  img.pixels.assign(size_t{width} * height * 4, 0);
  uint8_t* dst[4] = {img.pixels.data(), nullptr, nullptr, nullptr};
  const int dst_stride[4] = {static_cast<int>(width * 4), 0, 0, 0};
  const int rows = sws_scale(sws, f->data, f->linesize, 0, f->height, dst, dst_stride);
  sws_freeContext(sws);
  if (rows != static_cast<int>(height)) return std::nullopt;
  return img;
}

// The picture's width as shown, its pixels' aspect ratio applied.
uint32_t display_width(const AVFrame* f, AVRational sar) {
  if (sar.num <= 0 || sar.den <= 0) sar = f->sample_aspect_ratio;
  if (sar.num <= 0 || sar.den <= 0) return static_cast<uint32_t>(f->width);
  const double w = std::round(f->width * static_cast<double>(sar.num) / sar.den);
  return static_cast<uint32_t>(std::clamp(w, 1.0, static_cast<double>(kMaxSide)));
}

}  // namespace

bool is_probed_video_extension(std::string_view ext) {
  return ext == "mp4" || ext == "m4v" || ext == "mov";
}

bool measures_duration(std::string_view kind, std::string_view ext) {
  return kind == "audio" || (kind == "video" && is_probed_video_extension(ext));
}

std::optional<MediaFacts> probe_media(const fs::path& file, MediaKind kind, std::chrono::milliseconds limit) {
  try {
    auto in = Input::open(file, limit);
    if (!in) return std::nullopt;
    return probe(*in, kind);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<RgbaImage> video_poster(const fs::path& file, uint32_t box, std::chrono::milliseconds limit) {
  try {
    auto in = Input::open(file, limit);
    if (!in) return std::nullopt;
    AVFormatContext* fmt = in->fmt();
    if (!in->is_iso_media() && avformat_find_stream_info(fmt, nullptr) < 0) return std::nullopt;
    AVStream* st = first_usable(fmt, AVMEDIA_TYPE_VIDEO);
    if (st == nullptr) return std::nullopt;
    Codec ctx = open_decoder(st, 0);
    Frame frame(av_frame_alloc());
    if (!ctx || !frame) return std::nullopt;
    ctx->skip_frame = AVDISCARD_NONKEY;  // a poster is one key frame; the frames between are never needed

    const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    const int64_t duration = stream_duration(fmt, st, true);
    bool got = false;
    if (duration > 0 && av_seek_frame(fmt, st->index, start + duration / 10, AVSEEK_FLAG_BACKWARD) >= 0) {
      got = decode_first_frame(*in, st, ctx.get(), frame.get(), 64);
    }
    if (!got && !in->expired()) {
      avcodec_flush_buffers(ctx.get());
      if (av_seek_frame(fmt, st->index, start, AVSEEK_FLAG_BACKWARD) < 0) return std::nullopt;
      got = decode_first_frame(*in, st, ctx.get(), frame.get(), 256);
    }
    if (!got || in->expired()) return std::nullopt;
    const auto [w, h] =
        fit_inside(display_width(frame.get(), st->sample_aspect_ratio), static_cast<uint32_t>(frame->height), box, box);
    return to_rgba(frame.get(), w, h);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::vector<uint8_t>> embedded_cover_jpeg(const fs::path& file, std::chrono::milliseconds limit) {
  try {
    auto in = Input::open(file, limit);
    if (!in) return std::nullopt;
    AVFormatContext* fmt = in->fmt();
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
      AVStream* st = fmt->streams[i];
      AVPacket& pic = st->attached_pic;
      if (!is_attached_picture(st) || pic.data == nullptr || pic.size <= 0) continue;
      Codec ctx = open_decoder(st, 1);
      Frame frame(av_frame_alloc());
      if (!ctx || !frame || avcodec_send_packet(ctx.get(), &pic) < 0) continue;
      avcodec_send_packet(ctx.get(), nullptr);
      if (avcodec_receive_frame(ctx.get(), frame.get()) < 0 || !clean_frame(frame.get()) || in->expired()) continue;
      if (st->codecpar->codec_id == AV_CODEC_ID_MJPEG) return std::vector<uint8_t>(pic.data, pic.data + pic.size);
      const auto img = to_rgba(frame.get(), static_cast<uint32_t>(frame->width), static_cast<uint32_t>(frame->height));
      std::vector<uint8_t> jpeg;
      if (img && encode_jpeg_rgba(img->pixels.data(), img->width, img->height, 75, jpeg)) return jpeg;
    }
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace corvel

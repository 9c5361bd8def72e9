#pragma once
// The loopback HTTP route for audio and video: WebKitGTK's media player cannot read the page's own
// scheme, so these files are served from 127.0.0.1 on a port the system picks. Every path starts
// with a random per-run token; only regular files of the libraries and dropped paths are reachable.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/bridge.hpp"

typedef struct _SoupServer SoupServer;

namespace corvel::shell {

// The local file named by a decoded media URL path ("/" + token + "/" + absolute path), or
// nothing when the token is missing or wrong or the path is not absolute.
std::optional<fs::path> media_request_path(std::string_view url_path, std::string_view token);

// `csp` with `origin` added to its media-src directive (one is added when it has none).
std::string csp_with_media_origin(std::string_view csp, std::string_view origin);

class MediaServer {
 public:
  // Reads the scope at every request; `scope` must outlive the server.
  explicit MediaServer(const FileScope& scope);
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  // Listens on 127.0.0.1 through the default main context. Throws std::runtime_error when no
  // socket can be opened.
  void start();

  // "http://127.0.0.1:PORT" once started.
  const std::string& origin() const { return origin_; }
  // origin + "/" + token + "/": a percent-encoded absolute path follows.
  std::string base_url() const { return origin_ + "/" + token_ + "/"; }

 private:
  const FileScope& scope_;
  std::string token_;
  std::string origin_;
  SoupServer* server_ = nullptr;
};

}  // namespace corvel::shell

#pragma once
// The updater's HTTPS client (libcurl): https only, redirects included, certificates always
// checked; CORVEL_UPDATE_CA_FILE adds a certificate authority for a company proxy.
#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace corvel {

struct UpdateAgent {
  long connect_seconds = 0;
  long io_seconds = 0;       // a transfer that stalls this long fails
  long overall_seconds = 0;  // 0 = no limit for the whole request
};

UpdateAgent make_update_agent(long connect_seconds, long io_seconds);

// The client library's process-wide set-up; idempotent, and done before any transfer.
void init_http_client();

struct HttpHead {
  long status = 0;
  std::optional<std::string> etag;
  std::optional<std::string> content_length;
};

// Receives the final answer (redirects already followed). Any callback answering false stops
// the transfer.
class HttpReceiver {
 public:
  virtual ~HttpReceiver() = default;
  virtual bool on_head(const HttpHead& head) = 0;
  virtual bool on_body(const char* data, size_t n) = 0;
  // Polled during the transfer, also while nothing arrives; the process's end stops it as well.
  virtual bool keep_going() { return true; }
};

struct HttpOutcome {
  bool ok = false;         // the transfer completed
  bool head_seen = false;  // the final answer's head arrived
  bool stopped = false;    // a receiver callback stopped it
  bool partial = false;    // the connection ended before the announced length
  std::string error;       // the client's description when not ok
};

// Set once the process is ending: transfers stop at their next poll and nothing new starts.
inline std::atomic<bool> UPDATE_STOPPING{false};

HttpOutcome http_get(const UpdateAgent& agent, const std::string& url, const std::vector<std::string>& headers,
                     HttpReceiver& receiver);

}  // namespace corvel

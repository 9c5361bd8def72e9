/*
 * Runs one blocking GET through libcurl and passes the final answer to the caller's HttpReceiver.
 * http_get keeps a Transfer on its stack and gives its address to three callbacks: on_header
 * gathers the head and announces it at the blank line, on_write forwards the body once the head
 * was accepted, and on_progress polls for a stop. A callback that refuses marks the Transfer as
 * stopped and makes curl end with an error. When curl returns, the marks and the error text become
 * the HttpOutcome.
 */
#include "update_http.hpp"

#include <curl/curl.h>

#include <cstring>
#include <mutex>

#include "platform/os.hpp"
#include "util/text.hpp"
#include "version.hpp"

namespace corvel {

namespace {

// One redirect more than this makes the request fail without a final head.
constexpr long kMaxRedirects = 5;
// Bodies arrive in blocks of up to 64 KiB, as the download writes and hashes them.
constexpr long kBodyBlock = 65536;

std::string trim_line(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return std::string(s);
}

// State shared by the callbacks of one request. The head, has_location and head_ready belong to
// the current answer and start over at its status line; head_seen and stopped hold for the whole
// request.
struct Transfer {
  CURL* curl = nullptr;
  HttpReceiver* receiver = nullptr;
  HttpHead head;
  bool has_location = false;
  bool head_ready = false;
  bool head_seen = false;
  bool stopped = false;
};

// Called by curl with one header line at a time, not zero-terminated. Returning anything but the
// given length aborts the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // Each answer of a redirect chain starts over.
    t->head = HttpHead{};
    t->has_location = false;
    t->head_ready = false;
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    // The blank line ends a head. A 100 or a 302 with a Location is passed over here; a 304
    // without one counts as the final answer.
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // Interim answers and the redirects the client follows itself are not the final answer.
    if (status < 200 || (status >= 300 && status < 400 && t->has_location)) return n;
    t->head.status = status;
    t->head_ready = true;
    t->head_seen = true;
    if (!t->receiver->on_head(t->head)) {
      t->stopped = true;
      return 0;
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  // Lower-cased because header names have no fixed case.
  const std::string name = ascii_lower(line.substr(0, colon));
  // Split at the first colon only, so a value containing colons stays whole. A repeated header
  // leaves its last value.
  const std::string value = trim_line(line.substr(colon + 1));
  if (name == "etag")
    t->head.etag = value;
  else if (name == "content-length")
    t->head.content_length = value;
  else if (name == "location")
    t->has_location = true;
  return n;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->head_ready) return n;  // the body of a followed redirect
  if (!t->receiver->on_body(data, n)) {
    t->stopped = true;
    return 0;
  }
  return n;
}

// Curl calls this also while the connection is silent; a non-zero answer aborts. When the process
// is ending the receiver is not asked, so it records no reason of its own.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (!UPDATE_STOPPING.load() && t->receiver->keep_going()) return 0;
  t->stopped = true;
  return 1;
}

}  // namespace

// No overall limit, so a large package on a slow line may take as long as it needs while bytes
// keep coming.
UpdateAgent make_update_agent(long connect_seconds, long io_seconds) {
  return UpdateAgent{connect_seconds, io_seconds, 0};
}

// call_once makes simultaneous first requests wait until the one set-up is finished.
void init_http_client() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpOutcome http_get(const UpdateAgent& agent, const std::string& url, const std::vector<std::string>& headers,
                     HttpReceiver& receiver) {
  init_http_client();
  HttpOutcome out;
  // Ends before any callback, so the receiver sees nothing and head_seen stays false.
  if (UPDATE_STOPPING.load()) {
    out.stopped = true;
    out.error = "the program is ending";
    return out;
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    out.error = "cannot start the HTTPS client";
    return out;
  }
  Transfer t;
  t.curl = curl;
  t.receiver = &receiver;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* list = nullptr;
  // Curl does not copy this list; it has to live until the transfer is over and is freed below.
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  const std::string agent_text = std::string("Corvel-Updater/") + kCurrentVersion + " (" + platform::kPlatformKey + ")";

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Plain http, in the address or in a redirect, fails before anything is sent.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent_text.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, agent.connect_seconds);
  // Together with the next option: less than one byte a second for io_seconds counts as a stall
  // and fails.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, agent.io_seconds);
  if (agent.overall_seconds > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT, agent.overall_seconds);
  // Transfers run on worker threads, where curl's signal-based timeouts must not be used.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075700
  // A transfer stopped while the name is still being resolved does not wait for the resolver.
  curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
#endif
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kBodyBlock);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // Curl leaves the progress callback uncalled unless this is 0, and a silent transfer could then
  // not be stopped.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  // An extra authority is added beside the system's own (which stay in the CA path).
  const auto ca_file = platform::env("CORVEL_UPDATE_CA_FILE");
  if (ca_file && !ca_file->empty()) {
    // CAINFO replaces the default bundle, so the system's certificate folder is named next to it.
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file->c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, "/etc/ssl/certs");
  }

  const CURLcode rc = curl_easy_perform(curl);
  // Tells of the transfer alone: a 404 delivered in full is ok here, and the receiver has to judge
  // the status in on_head.
  out.ok = rc == CURLE_OK;
  out.head_seen = t.head_seen;
  out.stopped = t.stopped;
  out.partial = rc == CURLE_PARTIAL_FILE;
  // The buffer holds curl's detailed text; it can be empty, and then the general text for the code
  // serves.
  if (!out.ok) out.error = errbuf[0] != '\0' ? trim_line(errbuf) : curl_easy_strerror(rc);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return out;
}

}  // namespace corvel

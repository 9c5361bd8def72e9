/*
 * Serves local audio and video over loopback HTTP, whole or by byte range. A request passes the
 * method check, then the token check in media_request_path, then the FileScope lookup, and only
 * then is the file opened and streamed chunk by chunk. The streaming is driven by signals on the
 * main context start() listens on, so nothing here loops over a file. The handler reads the scope
 * through a pointer, so folders added later count from the next request on.
 */
#include "shell/media_server.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <openssl/crypto.h>

#include <stdexcept>

#include "shell/page_table.hpp"

namespace corvel::shell {

namespace {

// Bytes read from the file per body chunk; the next is read once the previous one is written.
constexpr gsize kChunk = 256 * 1024;

// One response body streamed from a file: each written chunk asks for the next, so a long video
// never sits in memory whole and a player that goes away stops the reading.
struct Stream {
  // Holds the one reference to the open file; the "finished" handler releases it.
  GInputStream* input;
  uint64_t left;
};

// Adds at most one chunk per call, or completes the body once nothing is left. With 600 KiB to
// send, three calls add 256, 256 and 88 KiB and the fourth completes.
void append_next(SoupServerMessage* msg, Stream* s) {
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  if (s->left == 0) {
    soup_message_body_complete(body);
    return;
  }
  const gsize want = s->left < kChunk ? static_cast<gsize>(s->left) : kChunk;
  GBytes* bytes = g_input_stream_read_bytes(s->input, want, nullptr, nullptr);
  const gsize got = bytes != nullptr ? g_bytes_get_size(bytes) : 0;
  if (got == 0) {
    // The file shrank or cannot be read: end the body short; the client sees a cut response.
    if (bytes != nullptr) g_bytes_unref(bytes);
    s->left = 0;
    soup_message_body_complete(body);
    return;
  }
  s->left -= got;
  soup_message_body_append_bytes(body, bytes);
  g_bytes_unref(bytes);
}

void stream_file(SoupServerMessage* msg, GInputStream* input, uint64_t length) {
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  // Without this the body would keep the chunks already written, and the whole file would pile up
  // in memory.
  soup_message_body_set_accumulate(body, FALSE);
  auto* s = new Stream{input, length};
  g_signal_connect(msg, "wrote-chunk",
                   G_CALLBACK(+[](SoupServerMessage* m, gpointer data) { append_next(m, static_cast<Stream*>(data)); }),
                   s);
  g_signal_connect(msg, "finished", G_CALLBACK(+[](SoupServerMessage* m, gpointer data) {
                     auto* st = static_cast<Stream*>(data);
                     // Both handlers share this pointer, so both are disconnected before it is
                     // deleted; "finished" also comes when the client drops the connection, which
                     // makes it the one place to free the stream.
                     g_signal_handlers_disconnect_by_data(m, data);
                     g_object_unref(st->input);
                     delete st;
                   }),
                   s);
  // The first chunk is added by hand, because "wrote-chunk" fires only after a chunk was written.
  // For an empty file this call completes the body at once.
  append_next(msg, s);
}

void refuse(SoupServerMessage* msg, guint status) {
  soup_server_message_set_status(msg, status, nullptr);
  const char* text = soup_status_get_phrase(status);
  soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_COPY, text, strlen(text));
}

struct Route {
  const FileScope* scope;
  std::string token;
};

// A wrong token, a path out of scope and a file whose size cannot be read all get the same 404, so
// the answer does not tell them apart.
void handle(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  const auto* route = static_cast<const Route*>(data);
  const std::string method = soup_server_message_get_method(msg);
  const bool head = method == "HEAD";
  if (method != "GET" && !head) {
    soup_message_headers_append(soup_server_message_get_response_headers(msg), "Allow", "GET, HEAD");
    return refuse(msg, SOUP_STATUS_METHOD_NOT_ALLOWED);
  }
  // The server hands the path percent-decoded.
  const char* decoded = g_uri_get_path(soup_server_message_get_uri(msg));
  const auto requested = media_request_path(decoded != nullptr ? decoded : "", route->token);
  if (!requested) return refuse(msg, SOUP_STATUS_NOT_FOUND);
  const auto file = route->scope->media_file(*requested);
  if (!file) return refuse(msg, SOUP_STATUS_NOT_FOUND);
  std::error_code ec;
  const uint64_t size = fs::file_size(*file, ec);
  if (ec) return refuse(msg, SOUP_STATUS_NOT_FOUND);

  SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);
  soup_message_headers_append(out, "Accept-Ranges", "bytes");
  soup_message_headers_append(out, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(out, "Content-Security-Policy", "sandbox");
  soup_message_headers_append(out, "Cache-Control", "no-store");
  soup_message_headers_set_content_type(out, std::string(local_file_content_type(file->string())).c_str(), nullptr);

  const char* range_header = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Range");
  // Without a Range header the default answer is kWhole, which leaves start at 0 and length at the
  // file's size.
  const RangeAnswer range = range_header != nullptr ? parse_range(range_header, size) : RangeAnswer{};
  if (range.kind == RangeAnswer::kUnsatisfiable) {
    soup_message_headers_append(out, "Content-Range", ("bytes */" + std::to_string(size)).c_str());
    soup_server_message_set_status(msg, SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE, nullptr);
    return;
  }
  uint64_t start = 0, length = size;
  guint status = SOUP_STATUS_OK;
  if (range.kind == RangeAnswer::kPartial) {
    start = range.start;
    // Both ends are inclusive, hence the 1: bytes 100-199 are 100 bytes.
    length = range.end - range.start + 1;
    status = SOUP_STATUS_PARTIAL_CONTENT;
    soup_message_headers_append(
        out, "Content-Range",
        ("bytes " + std::to_string(range.start) + "-" + std::to_string(range.end) + "/" + std::to_string(size))
            .c_str());
  }
  soup_message_headers_set_encoding(out, SOUP_ENCODING_CONTENT_LENGTH);
  soup_message_headers_set_content_length(out, static_cast<goffset>(length));
  // HEAD gets the status and headers a GET would get, including the length, but the file is not
  // opened.
  if (head) {
    soup_server_message_set_status(msg, status, nullptr);
    return;
  }
  GFile* gfile = g_file_new_for_path(file->c_str());
  GFileInputStream* input = g_file_read(gfile, nullptr, nullptr);
  g_object_unref(gfile);
  if (input == nullptr) return refuse(msg, SOUP_STATUS_FORBIDDEN);
  // Until stream_file takes `input` over, a failure has to release it here.
  if (start > 0 && !g_seekable_seek(G_SEEKABLE(input), static_cast<goffset>(start), G_SEEK_SET, nullptr, nullptr)) {
    g_object_unref(input);
    return refuse(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR);
  }
  soup_server_message_set_status(msg, status, nullptr);
  stream_file(msg, G_INPUT_STREAM(input), length);
}

}  // namespace

// With the token "ab", "/ab//home/x.mp4" gives "/home/x.mp4": one slash ends the token and the
// next begins the absolute path. The size check comes first, so the compared piece is exactly as
// long as the token.
std::optional<fs::path> media_request_path(std::string_view url_path, std::string_view token) {
  if (token.empty() || url_path.size() < token.size() + 2 || url_path.front() != '/') return std::nullopt;
  const std::string_view given = url_path.substr(1, token.size());
  // Compares in a time that does not depend on where the first difference is, so timing tells
  // nothing about how much of a guess was right.
  if (CRYPTO_memcmp(given.data(), token.data(), token.size()) != 0) return std::nullopt;
  const std::string_view rest = url_path.substr(1 + token.size());
  // A NUL byte is refused because C file calls would end the path there and open another name than
  // the one checked.
  if (rest.size() < 2 || rest[0] != '/' || rest[1] != '/' || rest.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return fs::path(rest.substr(1));
}

// Given "media-src 'self'; font-src data:" and origin O, the result is "media-src 'self' O;
// font-src data:". Given "default-src 'self'", it is "default-src 'self'; media-src O".
std::string csp_with_media_origin(std::string_view csp, std::string_view origin) {
  std::string out(csp);
  const std::string directive = "media-src";
  size_t at = out.find(directive);
  // A match counts only at the start of the text or after a space or semicolon, so the same
  // letters inside a longer word are passed over.
  while (at != std::string::npos && at > 0 && out[at - 1] != ' ' && out[at - 1] != ';') {
    at = out.find(directive, at + 1);
  }
  if (at == std::string::npos) {
    if (!out.empty() && out.back() != ';') out += ';';
    if (!out.empty()) out += ' ';
    return out + directive + " " + std::string(origin);
  }
  const size_t end = out.find(';', at);
  out.insert(end == std::string::npos ? out.size() : end, " " + std::string(origin));
  return out;
}

MediaServer::MediaServer(const FileScope& scope) : scope_(scope), token_(make_request_key()) {}

MediaServer::~MediaServer() {
  if (server_ != nullptr) {
    soup_server_disconnect(server_);
    g_object_unref(server_);
  }
}

void MediaServer::start() {
  if (server_ != nullptr) return;
  server_ = soup_server_new("server-header", "", nullptr);
  // The server owns the route and deletes it through the callback given with the handler. The
  // token is copied into it, the scope only pointed to.
  auto* route = new Route{&scope_, token_};
  soup_server_add_handler(server_, nullptr, handle, route, [](gpointer d) { delete static_cast<Route*>(d); });
  GError* error = nullptr;
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
  g_object_unref(loopback);
  const gboolean ok = soup_server_listen(server_, address, static_cast<SoupServerListenOptions>(0), &error);
  g_object_unref(address);
  if (!ok) {
    const std::string text = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error("media route cannot listen: " + text);
  }
  GSList* uris = soup_server_get_uris(server_);
  // Port 0 was asked for, so the real port is known only after listening and is read back from the
  // server's own address; origin_ stays empty until then.
  const int port = uris != nullptr ? g_uri_get_port(static_cast<GUri*>(uris->data)) : -1;
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  if (port <= 0) throw std::runtime_error("media route has no port");
  origin_ = "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace corvel::shell

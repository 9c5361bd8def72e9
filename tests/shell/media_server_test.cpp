// The loopback media route, asked over real HTTP: the token, the scope, ranges and methods.
#include "shell/media_server.hpp"

#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include "../test_support.hpp"

namespace corvel::shell {
namespace {

using corvel::test::TempDir;
using corvel::test::write_file;

// The status stays 0 when no HTTP answer came, and a header that is absent leaves its text empty.
struct Reply {
  guint status = 0;
  std::string body;
  std::string content_range;
  std::string content_length;
};

// With no characters exempted and FALSE for UTF-8, slashes and non-ASCII bytes are escaped as
// well: /lib/a becomes %2Flib%2Fa, a single path part.
std::string encode(const std::string& path) {
  gchar* e = g_uri_escape_string(path.c_str(), nullptr, FALSE);
  std::string out = e;
  g_free(e);
  return out;
}

// One request, answered while the default main context (the server's) runs.
Reply ask(const std::string& url, const char* method = "GET", const char* range = nullptr) {
  SoupSession* session = soup_session_new();
  SoupMessage* msg = soup_message_new(method, url.c_str());
  if (range != nullptr) soup_message_headers_append(soup_message_get_request_headers(msg), "Range", range);
  // This lives on the stack although an asynchronous callback writes to it; that holds because ask
  // does not return before the callback has ended the loop.
  struct Wait {
    GMainLoop* loop;
    GBytes* bytes = nullptr;
  } wait{g_main_loop_new(nullptr, FALSE)};
  // The request has to be asynchronous: the server answers from the same main context, so a
  // blocking call on this thread would keep it from ever answering.
  soup_session_send_and_read_async(
      session, msg, G_PRIORITY_DEFAULT, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        // A failed request gives null here and its error is not kept; the reply then has an empty
        // body.
        w->bytes = soup_session_send_and_read_finish(SOUP_SESSION(source), res, nullptr);
        g_main_loop_quit(w->loop);
      },
      &wait);
  g_main_loop_run(wait.loop);
  g_main_loop_unref(wait.loop);
  Reply r;
  r.status = soup_message_get_status(msg);
  if (wait.bytes != nullptr) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(wait.bytes, &size));
    // An empty GBytes may return a null pointer, which must not be passed to assign.
    r.body.assign(data != nullptr ? data : "", size);
    g_bytes_unref(wait.bytes);
  }
  SoupMessageHeaders* h = soup_message_get_response_headers(msg);
  // The header texts belong to the message, so they are copied before it is released below.
  if (const char* v = soup_message_headers_get_one(h, "Content-Range")) r.content_range = v;
  if (const char* v = soup_message_headers_get_one(h, "Content-Length")) r.content_length = v;
  g_object_unref(msg);
  g_object_unref(session);
  return r;
}

std::string pattern(size_t from, size_t to) {
  std::string s;
  // Each byte depends on its position and repeats only every 251 bytes, so a body that is shifted,
  // or has a chunk lost or sent twice, normally differs. The end is exclusive, unlike in an HTTP
  // range: bytes 10-19 are pattern(10, 20).
  for (size_t i = from; i < to; ++i) s += static_cast<char>(i % 251);
  return s;
}

class MediaRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(library / "clip.bin", pattern(0, 1000));
    // The space, # and % all need escaping; a bare # would cut the address short.
    write_file(library / "长 片#段%.mp4", "movie");
    write_file(library / "big.bin", pattern(0, 700'000));
    // Each file that must stay out of reach contains the word "secret", which the test of refusals
    // looks for in the bodies.
    write_file(outside / "secret.mp4", "secret");
    write_file(data / "corvel.sqlite", "secret catalogue");
    write_file(data / "diagnostics" / "startup.jsonl", "secret log");
    fs::create_symlink(outside / "secret.mp4", library / "link.mp4");
    scope.set_libraries({library});
    scope.set_data_dir(data);
    server.start();
  }
  // The base address already ends in a slash after the token, and the absolute path follows it as
  // one escaped part.
  std::string url(const fs::path& p) const { return server.base_url() + encode(p.string()); }

  TempDir root;
  fs::path library = root / "lib", outside = root / "outside", data = root / "data";
  FileScope scope;
  // Declared after the scope it is given, so it is built from a finished scope and destroyed
  // before it.
  MediaServer server{scope};
};

TEST_F(MediaRoute, ListensOnLoopbackWithATokenInEveryPath) {
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check.
  EXPECT_EQ(server.origin().rfind("http://127.0.0.1:", 0), 0u) << server.origin();
  const std::string base = server.base_url();
  // The 34 extra characters are a slash, the 32 of the token and a closing slash.
  ASSERT_EQ(base.size(), server.origin().size() + 34);
  const std::string clip = encode((library / "clip.bin").string());
  struct Case {
    std::string name, url;
    guint status;
  };
  // A wrong token, a path outside the scope and a missing file all get the same 404, so the status
  // does not tell them apart. The shortened token takes 31 of the 32 characters, which a
  // comparison by prefix would accept.
  for (const Case& c : std::vector<Case>{
           {"no token", server.origin() + "/" + clip, SOUP_STATUS_NOT_FOUND},
           {"wrong token", server.origin() + "/" + std::string(32, '0') + "/" + clip, SOUP_STATUS_NOT_FOUND},
           {"token cut short", server.origin() + "/" + base.substr(server.origin().size() + 1, 31) + "/" + clip,
            SOUP_STATUS_NOT_FOUND},
           {"root", server.origin() + "/", SOUP_STATUS_NOT_FOUND},
           {"token alone", base, SOUP_STATUS_NOT_FOUND},
           {"relative path", base + "clip.bin", SOUP_STATUS_NOT_FOUND},
           {"outside file", url(outside / "secret.mp4"), SOUP_STATUS_NOT_FOUND},
           {"link out of the library", url(library / "link.mp4"), SOUP_STATUS_NOT_FOUND},
           {"catalogue", url(data / "corvel.sqlite"), SOUP_STATUS_NOT_FOUND},
           {"log", url(data / "diagnostics" / "startup.jsonl"), SOUP_STATUS_NOT_FOUND},
           // The server itself refuses a path with "..".
           {"dot-dot out of the library", url(library / ".." / "outside" / "secret.mp4"), SOUP_STATUS_BAD_REQUEST},
           {"folder", url(library), SOUP_STATUS_NOT_FOUND},
           {"missing file", url(library / "gone.mp4"), SOUP_STATUS_NOT_FOUND},
           {"file in scope", url(library / "clip.bin"), SOUP_STATUS_OK},
           {"name needing escapes", url(library / "长 片#段%.mp4"), SOUP_STATUS_OK},
       }) {
    const Reply r = ask(c.url);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << c.url;
    // The status alone is not enough: a refusal must not carry the file's contents in its body
    // either.
    if (c.status != SOUP_STATUS_OK) {
      EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.name;
    }
  }
  EXPECT_EQ(ask(url(library / "长 片#段%.mp4")).body, "movie");
}

TEST_F(MediaRoute, ServesRangesAndOnlyReads) {
  struct Case {
    const char* range;
    guint status;
    std::string body, content_range;
  };
  for (const Case& c : std::vector<Case>{
           {nullptr, SOUP_STATUS_OK, pattern(0, 1000), ""},
           {"bytes=10-19", SOUP_STATUS_PARTIAL_CONTENT, pattern(10, 20), "bytes 10-19/1000"},
           {"bytes=990-", SOUP_STATUS_PARTIAL_CONTENT, pattern(990, 1000), "bytes 990-999/1000"},
           {"bytes=-5", SOUP_STATUS_PARTIAL_CONTENT, pattern(995, 1000), "bytes 995-999/1000"},
           {"bytes=900-5000", SOUP_STATUS_PARTIAL_CONTENT, pattern(900, 1000), "bytes 900-999/1000"},
           {"bytes=5000-", SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE, "", "bytes */1000"},
       }) {
    const Reply r = ask(url(library / "clip.bin"), "GET", c.range);
    // Building a std::string from a null pointer is not allowed, so the case without a range needs
    // its own label.
    const std::string label = c.range ? c.range : "no range";
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.body, c.body) << label;
    EXPECT_EQ(r.content_range, c.content_range) << label;
  }
  // A body longer than one read chunk arrives whole, from any starting point.
  EXPECT_EQ(ask(url(library / "big.bin")).body, pattern(0, 700'000));
  EXPECT_EQ(ask(url(library / "big.bin"), "GET", "bytes=300000-").body, pattern(300'000, 700'000));

  // HEAD must announce the length that GET would send, but send no body.
  const Reply head = ask(url(library / "clip.bin"), "HEAD");
  EXPECT_EQ(head.status, SOUP_STATUS_OK);
  EXPECT_EQ(head.content_length, "1000");
  EXPECT_TRUE(head.body.empty());
  // The address is valid and in scope, so the method alone is the reason for these refusals.
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    EXPECT_EQ(ask(url(library / "clip.bin"), method).status, SOUP_STATUS_METHOD_NOT_ALLOWED) << method;
  }
}

TEST(MediaRouteText, RequestPathsAndThePolicy) {
  const std::string token(32, 'a');
  struct PathCase {
    std::string url_path;
    std::optional<fs::path> file;
  };
  // The path arrives already decoded, so the %2F in the first row is part of the name and must not
  // be decoded again. After the token and its slash an absolute path has to follow, hence the
  // double slash. The length of 7 keeps the NUL inside the string, where a plain literal would
  // stop at "/a".
  for (const PathCase& c : std::vector<PathCase>{
           {"/" + token + "//a/b c%2F.mp4", fs::path("/a/b c%2F.mp4")},
           {"/" + token + "/a.mp4", std::nullopt},
           {"/" + token + "/", std::nullopt},
           {"/" + token + "/" + std::string("/a\0.mp4", 7), std::nullopt},
           {"/" + token + "x//a.mp4", std::nullopt},
           {"/" + token, std::nullopt},
           {"/" + std::string(32, 'b') + "//a.mp4", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(media_request_path(c.url_path, token), c.file) << c.url_path;
  }
  // With an empty token this path would fit the pattern of slash, token, slash and absolute path,
  // so an empty token has to be refused outright.
  EXPECT_EQ(media_request_path("///a.mp4", ""), std::nullopt);

  const std::string o = "http://127.0.0.1:5";
  struct PolicyCase {
    std::string csp, expected;
  };
  // The origin is added to an existing media-src and leaves the other directives as they were. A
  // name that merely ends in media-src does not count, so a new directive is appended; for an
  // empty policy it comes without a leading semicolon.
  for (const PolicyCase& c : std::vector<PolicyCase>{
           {"default-src 'self'; media-src 'self' blob:; font-src 'self'",
            "default-src 'self'; media-src 'self' blob: " + o + "; font-src 'self'"},
           {"default-src 'self'; media-src 'self'", "default-src 'self'; media-src 'self' " + o},
           {"default-src 'self'; xmedia-src x", "default-src 'self'; xmedia-src x; media-src " + o},
           {"", "media-src " + o},
       }) {
    EXPECT_EQ(csp_with_media_origin(c.csp, o), c.expected) << c.csp;
  }
}

}  // namespace
}  // namespace corvel::shell

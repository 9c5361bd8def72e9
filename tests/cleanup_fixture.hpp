#pragma once
// A library with files on disk and matching asset rows written directly, for the duplicate,
// cleanup-plan and safe-trash tests.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "cleanup_plan.hpp"
#include "test_support.hpp"
#include "util/sha256.hpp"

namespace corvel::test {

// A new folder under /dev/shm when that is another file system than `here`'s; the caller removes it.
inline std::optional<fs::path> folder_on_another_volume(const fs::path& here) {
  struct stat a {
  }, b{};
  if (stat(here.c_str(), &a) != 0 || stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) return std::nullopt;
  std::string tmpl = "/dev/shm/corvel-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return std::nullopt;
  return fs::path(tmpl);
}

// A library with files on disk and matching asset rows written directly.
class DuplicatesTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    lib_id_ = call("add_library", {{"path", lib_dir().string()}})["id"].get<int64_t>();
  }

  // Writes the file and its row; `size` overrides the catalogue size.
  void add(const std::string& rel, const std::string& content, int64_t mtime = 1000,
           std::optional<int64_t> size = std::nullopt, bool missing = false) {
    write_file(lib_dir() / rel, content);
    add_row(rel, size.value_or(static_cast<int64_t>(content.size())), mtime, missing);
  }

  void add_row(const std::string& rel, int64_t size, int64_t mtime = 1000, bool missing = false) {
    with_db([&](Db& db) {
      Stmt s = db.prepare(
          "INSERT INTO asset(id, library_id, rel_path, name, ext, kind, size, mtime, ctime, created_at, missing) "
          "VALUES(?1, ?2, ?3, ?4, 'bin', 'other', ?5, ?6, ?6, 1, ?7)");
      s.bind(1, id_of(rel)).bind(2, lib_id_).bind(3, rel).bind(4, fs::path(rel).filename().string());
      s.bind(5, size).bind(6, mtime).bind(7, missing ? 1 : 0);
      s.run();
    });
  }

  std::string id_of(const std::string& rel) const {
    return sha256_hex(std::to_string(lib_id_) + "|" + rel).substr(0, 24);
  }

  json find() { return call("find_duplicates", {{"libraryId", lib_id_}}); }

  static std::vector<std::string> paths_of(const json& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i["rel_path"].get<std::string>());
    return out;
  }

  int64_t lib_id_ = 0;
};

inline std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7) % 23);
  return s;
}

// A folder put first on PATH holding a `df` of our making.
class FakeDf {
 public:
  FakeDf(EnvGuard& env, const std::string& script, bool executable = true) {
    write_file(dir_ / "df", script);
    fs::permissions(dir_ / "df", executable ? fs::perms::owner_all : fs::perms::owner_read);
    env.set("PATH", dir_.path().string());
  }

 private:
  TempDir dir_;
};

inline RemoveItem remove_item(const std::string& rel, const std::string& content) {
  return RemoveItem{"id-" + rel,
                    rel,
                    fs::path(rel).filename().string(),
                    sha256_hex(content),
                    static_cast<int64_t>(content.size()),
                    0};
}

}  // namespace corvel::test

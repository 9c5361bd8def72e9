#pragma once
// Shared test fixtures: a temporary data folder, environment overrides and small file helpers.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "db.hpp"
#include "registry.hpp"
#include "util/json.hpp"

namespace corvel::test {

namespace fs = std::filesystem;

// A fresh folder under the system temp dir, removed at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "corvel-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

// Sets (or unsets, with nullopt) environment variables for the scope, restoring them after.
class EnvGuard {
 public:
  EnvGuard() = default;
  explicit EnvGuard(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [k, v] : vars) set(k, v);
  }
  void set(const std::string& key, const std::optional<std::string>& value) {
    if (saved_.find(key) == saved_.end()) {
      const char* old = std::getenv(key.c_str());
      saved_[key] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      setenv(key.c_str(), value->c_str(), 1);
    else
      unsetenv(key.c_str());
  }
  ~EnvGuard() {
    for (const auto& [k, v] : saved_) {
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

inline void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << content;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs `exe` with `args`, the environment extended by `env`; collects its output and status.
inline RunResult run_program(const std::string& exe, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env) {
  TempDir io;
  const auto out_file = io / "out";
  const auto err_file = io / "err";
  const pid_t pid = fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    if (!freopen(out_file.c_str(), "w", stdout) || !freopen(err_file.c_str(), "w", stderr)) _exit(126);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    std::string program = exe;
    argv.push_back(program.data());
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  RunResult r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = read_file(out_file);
  r.err = read_file(err_file);
  return r;
}

// A data folder (CORVEL_DATA_DIR) with an open AppState, plus a library folder beside it.
class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("CORVEL_DATA_DIR", (tmp_.path() / "data").string());
    env_.set("CORVEL_PORTABLE", std::nullopt);
    env_.set("CORVEL_TRASH_DIR", (tmp_.path() / "trash").string());
    env_.set("HOME", (tmp_.path() / "home").string());
    env_.set("XDG_DATA_HOME", (tmp_.path() / "xdg").string());
    fs::create_directories(tmp_.path() / "lib");
    state_ = std::make_unique<AppState>(open_db());
  }

  // Runs a command; on failure the test fails with the error text.
  json call(const std::string& name, const json& args = json::object()) {
    auto r = invoke(*state_, name, dump_compact(args));
    EXPECT_TRUE(r.ok) << name << ": " << r.body;
    if (!r.ok) return json();
    return json::parse(r.body);
  }
  // Runs a command that must fail; answers its error text.
  std::string call_error(const std::string& name, const json& args = json::object()) {
    auto r = invoke(*state_, name, dump_compact(args));
    EXPECT_FALSE(r.ok) << name << " unexpectedly answered " << r.body;
    return r.body;
  }
  // Direct access to the catalogue connection under the lock.
  template <typename F>
  auto with_db(F&& f) {
    return state_->locked(std::forward<F>(f));
  }
  // A statement batch, or a one-row count, on the catalogue connection.
  void exec(const std::string& sql) {
    with_db([&](Db& db) {
      db.exec(sql);
      return 0;
    });
  }
  int64_t count(const std::string& sql) {
    return with_db([&](Db& db) { return db.query_int(sql); });
  }
  fs::path lib_dir() const { return tmp_.path() / "lib"; }
  fs::path data_path() const { return tmp_.path() / "data"; }

  TempDir tmp_;
  EnvGuard env_;
  std::unique_ptr<AppState> state_;
};

}  // namespace corvel::test

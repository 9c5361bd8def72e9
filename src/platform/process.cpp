/*
 * Starts programs through posix_spawn and builds the desktop actions on top of that. Opening and
 * revealing go through spawn_detached, whose background thread reaps the child and can run a
 * callback with its wait status. Revealing uses that callback to open the folder when the file
 * manager call fails, so a fallback may come after the caller already has its answer. Start
 * failures are returned as error numbers in Spawned.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/files.hpp"

extern char** environ;

namespace corvel::platform {

namespace {

// Death by a signal counts as failure, as does any nonzero exit code.
bool exited_ok(int status) {
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

Spawned spawn_detached(const std::string& program, const std::vector<std::string>& args, bool quiet,
                       std::function<void(int status)> on_exit) {
  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers lead into the strings of `argv_text`, so it must be complete before they are
  // taken and stay untouched until the spawn returns. The null pointer ends the list.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // The spawn call returns its error number directly and does not report through errno, so `rc` is
  // what goes into `err`.
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Spawned{0, rc};
  // The closure owns its copy of the pid and the callback because this function returns while the
  // child may still be running.
  std::thread([pid, on_exit = std::move(on_exit)] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      // An interrupted wait is repeated; any other error means there is no status to report, so
      // `on_exit` is not called.
      if (errno != EINTR) return;
    }
    // Runs on the background thread, so the callback must own what it uses and not rely on the
    // caller's stack.
    if (on_exit) on_exit(status);
  }).detach();
  return Spawned{static_cast<int>(pid), 0};
}

Spawned spawn_in_new_session(const fs::path& program, const std::vector<std::string>& args, bool exit_pipe) {
  std::vector<std::string> argv_text;
  argv_text.push_back(program.native());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2] = {-1, -1};
  if (exit_pipe) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return Spawned{0, errno};
    // Above 3, so that the child's dup2 onto 3 always clears close-on-exec.
    const int high = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 10);
    // Saved at once, because the close that follows may overwrite errno.
    const int err = errno;
    ::close(fds[0]);
    if (high < 0) {
      ::close(fds[1]);
      return Spawned{0, err};
    }
    fds[0] = high;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The copy on descriptor 3 survives the exec, while both original ends close there. The child
  // therefore never holds the write end, which would keep end of file from arriving.
  if (exit_pipe) posix_spawn_file_actions_adddup2(&actions, fds[0], 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A new session separates the child from the caller's controlling terminal and its signals.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (exit_pipe) {
    ::close(fds[0]);
    // The write end stays open, unreferenced, until the process ends.
    if (rc != 0) ::close(fds[1]);
  }
  if (rc != 0) return Spawned{0, rc};
  return Spawned{static_cast<int>(pid), 0};
}

std::string file_uri(const fs::path& p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (const unsigned char c : p.native()) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> open_with_default_program(const fs::path& p) {
  const Spawned s = spawn_detached("xdg-open", {p.native()});
  // None means only that xdg-open started; its own exit status is not looked at.
  if (s.err != 0) return os_error_text(s.err);
  return std::nullopt;
}

std::optional<std::string> reveal_in_file_manager(const fs::path& p) {
  const std::string folder = p.parent_path().native();
  const std::string uri = file_uri(p);
  // A failed call (no session bus, no file manager service) still shows the folder.
  auto fall_back = [folder](int status) {
    if (!exited_ok(status)) (void)spawn_detached("xdg-open", {folder});
  };
  // Quotes and commas in the path are percent-encoded by file_uri, so they can neither end the
  // quoted string here nor split the array argument of dbus-send below.
  Spawned s = spawn_detached(
      "gdbus",
      {"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path", "/org/freedesktop/FileManager1",
       "--method", "org.freedesktop.FileManager1.ShowItems", "['" + uri + "']", "''"},
      true, fall_back);
  if (s.err == 0) return std::nullopt;
  // Reached only when gdbus could not be started; a gdbus that ran and failed is handled by the
  // callback.
  s = spawn_detached(
      "dbus-send",
      {"--session", "--print-reply", "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
       "org.freedesktop.FileManager1.ShowItems", "array:string:" + uri, "string:"},
      true, fall_back);
  if (s.err == 0) return std::nullopt;
  s = spawn_detached("xdg-open", {folder});
  if (s.err != 0) return os_error_text(s.err);
  return std::nullopt;
}

}  // namespace corvel::platform

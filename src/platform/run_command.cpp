/*
 * Runs a program to its end or to a deadline while collecting its standard output through a pipe.
 * run_command resolves the name, spawns the child, reads until end of file, then polls for its
 * exit; a single deadline covers both reading and waiting. On a timeout the child is killed and
 * handed to reap, which bounds how long the caller can be kept. Failures before the start return
 * the default result, with `started` false.
 */
#include "platform/run_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace corvel::platform {

namespace fs = std::filesystem;

namespace {

// The regular file test matters because folders usually carry execute permission too.
bool is_executable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Reaps the child; one that does not die promptly after SIGKILL (stuck in the kernel on a hung
// mount) is left to a detached waiter so the caller is never held up.
void reap(pid_t pid, int* status) {
  // 200 tries with 10 ms between them give the child about two seconds. A result of 0 means it is
  // still running; an error other than an interruption also ends the wait, as nothing is left to
  // reap.
  for (int i = 0; i < 200; ++i) {
    const pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    ::usleep(10000);
  }
  std::thread([pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

std::optional<fs::path> find_program(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (is_executable_file(name)) return fs::absolute(name);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const size_t colon = rest.find(':');
    // Without a colon the length is npos, which takes the whole remainder. "/usr/bin::/bin" yields
    // "/usr/bin", an empty entry that is skipped, and "/bin".
    const std::string_view dir = rest.substr(0, colon);
    // An empty or relative entry would run whatever lies in the current folder.
    if (!dir.empty() && dir.front() == '/') {
      fs::path candidate = fs::path(std::string(dir)) / name;
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

CommandOutput run_command(const std::string& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds limit, size_t max_output) {
  CommandOutput result;
  const auto exe = find_program(program);
  if (!exe) return result;

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return result;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Comes after the dup2, which still needs the pipe's original descriptor. It keeps the child
  // from inheriting descriptors that were opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::vector<std::string> argv_text;
  argv_text.push_back(exe->string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, exe->c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return result;
  }
  result.started = true;

  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (true) {
    // The cast drops fractions, so less than a whole millisecond left already counts as timed out.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    pollfd pfd{pipe_fds[0], POLLIN, 0};
    // The cap keeps the wait within an int; a longer limit simply goes round the loop again after
    // a poll that returns 0.
    const int pr = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000000)));
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) break;
    if (pr == 0) continue;
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of file: every copy of the write end is closed, this process having closed its
    // own after the spawn.
    if (n <= 0) break;
    // Output past the maximum is still read but dropped, so the child does not block on a full
    // pipe. With a maximum of 10 and 8 bytes held, a read of 4 adds 2.
    const size_t room = max_output - std::min(max_output, result.out.size());
    result.out.append(buf, std::min(room, static_cast<size_t>(n)));
  }
  ::close(pipe_fds[0]);

  int status = 0;
  if (result.timed_out) {
    ::kill(pid, SIGKILL);
    reap(pid, &status);
    return result;
  }
  // Output closed: the program is ending; wait for it, still within the limit.
  while (true) {
    // Polled without blocking, because a program may close its output and keep running, and the
    // deadline must still apply.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return result;
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      reap(pid, &status);
      return result;
    }
    ::usleep(1000);
  }
  // A child ended by a signal leaves `exit_status` at -1.
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  return result;
}

}  // namespace corvel::platform

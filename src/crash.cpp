/*
 * Records how the process dies: an uncaught exception, a fatal signal and an explicit fatal
 * failure all end in one hook that writes a crash log, appends a line to an index and reports on
 * stderr. The terminate and explicit routes then abort with the SIGABRT handler removed, while the
 * signal route raises its signal again. Handlers are process-wide and need installing once, but
 * the spare signal stack belongs to a single thread, so other threads have to set up their own.
 */
#include "crash.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>

#include "util/json.hpp"
#include "util/logs.hpp"
#include "util/paths.hpp"
#include "util/process.hpp"
#include "util/time.hpp"

namespace corvel {

namespace {

// Filled by install_crash_hook from the thread that calls it and compared against in thread_name;
// empty until then.
char g_main_thread_name[32] = "";

std::string thread_name() {
  if (syscall(SYS_gettid) == getpid()) return "main";
  char name[32] = "";
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return "unnamed";
  // Threads inherit the process name; only a name given on purpose counts.
  if (name[0] == '\0' || std::strcmp(name, g_main_thread_name) == 0) return "unnamed";
  return name;
}

std::string quoted_args() {
  std::string out = "[";
  const auto& args = process_args();
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (unsigned char c : args[i]) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u{%x}", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    out += '"';
  }
  return out + "]";
}

std::string backtrace_text() {
  void* frames[128];
  const int n = ::backtrace(frames, 128);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += "  " + std::to_string(i) + ": " + (symbols != nullptr ? symbols[i] : "?") + "\n";
  }
  // The symbol strings live inside this one allocation, so they are copied into `out` first and
  // freed together; a null result is harmless here.
  std::free(symbols);
  return out;
}

// Opens a new crash log; a second failure in the same millisecond gets its own name.
int create_log(const std::filesystem::path& dir, int64_t ts, std::filesystem::path& path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name =
        "crash-" + std::to_string(ts) + (attempt == 0 ? "" : "-" + std::to_string(attempt)) + ".log";
    path = dir / name;
    // O_EXCL makes an existing name fail with EEXIST instead of overwriting an earlier log. For ts
    // 5 the names tried are crash-5.log, crash-5-1.log and so on up to crash-5-99.log; any other
    // error returns at once.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

[[noreturn]] void die_after_log() {
  // Let the platform end the process abnormally without logging a second time.
  signal(SIGABRT, SIG_DFL);
  std::abort();
}

void on_terminate() {
  std::string message = "unknown panic";
  // Terminate can also be reached with no exception in flight; that case, like a thrown type not
  // caught below, keeps the default message.
  if (auto ex = std::current_exception()) {
    try {
      std::rethrow_exception(ex);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (const std::string& s) {
      message = s;
    } catch (const char* s) {
      message = s;
    } catch (...) {
    }
  }
  crash_log_hook(message, "");
  die_after_log();
}

const char* signal_label(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

void on_signal(int sig) {
  // Best effort: the process is going down anyway, so non-reentrant calls are accepted here.
  crash_log_hook(std::string("fatal signal ") + std::to_string(sig) + " (" + signal_label(sig) + ")", "");
  signal(sig, SIG_DFL);
  // The signal is blocked while its handler runs, so this one takes effect on return, with the
  // default action, and the process's exit status still names the original signal.
  raise(sig);
}

}  // namespace

std::string crash_log_hook(const std::string& message, const std::string& location) {
  const auto dir = diagnostics_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const int64_t ts = now_ms();
  std::filesystem::path path = dir / ("crash-" + std::to_string(ts) + ".log");
  const std::string content = "time_ms: " + std::to_string(ts) +
                              "\nversion: " CORVEL_VERSION "\nthread: " + thread_name() + "\nmessage: " + message +
                              "\nlocation: " + location + "\nargs: " + quoted_args() + "\n\nbacktrace:\n" +
                              backtrace_text() + "\n";
  // This may change `path` to a suffixed name, so the index entry and the stderr line are built
  // after it.
  const int fd = create_log(dir, ts, path);
  if (fd >= 0) {
    size_t off = 0;
    while (off < content.size()) {
      // A write may accept only part of the text, so the loop resumes at `off`; an error or zero
      // ends it and leaves a shortened log.
      const ssize_t n = ::write(fd, content.data() + off, content.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  ordered_json index;
  index["file"] = display_text(path);
  index["location"] = location;
  index["message"] = message;
  index["ts"] = ts;
  append_line(dir / "crash-index.jsonl", dump_compact(index));
  const std::string line = "[corvel] panic captured -> " + display_text(path) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  return display_text(path);
}

namespace {

// The spare stack of one thread; it is taken out of use before its memory goes with the thread.
struct ThreadSignalStack {
  std::vector<char> memory = std::vector<char>(1 << 16);
  ThreadSignalStack() {
    stack_t ss{};
    ss.ss_sp = memory.data();
    ss.ss_size = memory.size();
    sigaltstack(&ss, nullptr);
  }
  ~ThreadSignalStack() {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
  }
};

}  // namespace

// The first call on a thread registers its stack, later calls there do nothing, and the thread's
// exit removes it.
void install_thread_signal_stack() {
  thread_local ThreadSignalStack stack;
  (void)stack;
}

void install_crash_hook() {
  pthread_getname_np(pthread_self(), g_main_thread_name, sizeof g_main_thread_name);
  std::set_terminate(on_terminate);
  install_thread_signal_stack();
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  // SA_ONSTACK lets the handler run even when the normal stack is exhausted. SA_RESETHAND restores
  // the default action on entry, so the same signal cannot start the handler again.
  sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
}

void fatal_failure(const std::string& message, std::source_location where) {
  const std::string location =
      std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" + std::to_string(where.column());
  crash_log_hook(message, location);
  die_after_log();
}

}  // namespace corvel

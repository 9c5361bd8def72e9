#pragma once
// Starting desktop programs: directly (never through a shell), not waited for, always reaped.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvel::platform {

namespace fs = std::filesystem;

struct Spawned {
  int pid = 0;
  int err = 0;  // errno when the program could not be started
};

// Starts `program` (looked up on PATH) with `args` after it, inheriting the environment, the
// working folder and standard error; standard output is inherited too unless `quiet`. A
// background thread waits for the child, so it never lingers as a zombie, and then calls
// `on_exit` with its wait status.
Spawned spawn_detached(const std::string& program, const std::vector<std::string>& args, bool quiet = false,
                       std::function<void(int status)> on_exit = {});

// Starts the program file `program` (no PATH lookup) with `args` in a session of its own, its
// standard streams on /dev/null, so it never holds the caller's pipes and outlives it. With
// `exit_pipe`, the child's descriptor 3 reads a pipe whose other end only this process holds:
// end of file there means this process has ended (process ids are reused; a pipe is not).
Spawned spawn_in_new_session(const fs::path& program, const std::vector<std::string>& args, bool exit_pipe = false);

// "file://" and the path with every byte outside [A-Za-z0-9-._~/] percent-encoded.
std::string file_uri(const fs::path& p);

// Opens a path with the desktop's default program (xdg-open). Answers an error text or none.
std::optional<std::string> open_with_default_program(const fs::path& p);

// Shows a file selected in the file manager through org.freedesktop.FileManager1.ShowItems
// (gdbus, else dbus-send); when the call cannot be made or fails, opens the containing folder.
std::optional<std::string> reveal_in_file_manager(const fs::path& p);

}  // namespace corvel::platform

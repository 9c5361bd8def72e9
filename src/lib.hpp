#pragma once
// The windowed application's start: crash handler, catalogue, shell and event loop.

namespace corvel {

// Runs the window until it closes or the application is asked to end, then ends the process with
// that status. A start that cannot be completed ends the process as a fatal failure.
[[noreturn]] void run();

// The setup step: starts the one background thread of the updater's start-up work and returns.
void setup_hook();

}  // namespace corvel

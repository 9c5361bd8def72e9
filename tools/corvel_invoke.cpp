// Developer tool: runs one command against the data folder's catalogue and prints its answer.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "commands.hpp"
#include "util/process.hpp"

int main(int argc, char** argv) {
  corvel::set_process_start();
  corvel::set_process_args(std::vector<std::string>(argv, argv + argc));
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: corvel-invoke NAME ['JSON-ARGS']\n");
    return 2;
  }
  // Declared outside the try block so that the opened state lives on for the call below.
  std::unique_ptr<corvel::AppState> state;
  try {
    state = corvel::open_app_state();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "DB ERROR: %s\n", e.what());
    return 1;
  }
  // Without a second argument the command receives an empty JSON object.
  const std::string args = argc == 3 ? argv[2] : "{}";
  const auto result = corvel::invoke(*state, argv[1], args);
  if (result.ok) {
    std::cout << result.body << "\n";
    return 0;
  }
  // A failed command's answer goes to stderr with exit code 1, which keeps stdout for successful
  // answers; code 2 means wrong usage.
  std::cerr << result.body << "\n";
  return 1;
}

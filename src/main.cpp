#include <cstdio>
#include <string>
#include <vector>

#include "platform/os.hpp"
#include "util/process.hpp"

int main(int argc, char** argv) {
  corvel::set_process_start();
  std::vector<std::string> args(argv, argv + argc);
  corvel::set_process_args(args);
  for (const auto& a : args) {
    if (a == "--version") {
      std::printf("Corvel %s (%s-%s)\n", CORVEL_VERSION, corvel::platform::kPlatformOs, corvel::platform::kPlatformArch);
      return 0;
    }
  }
  std::fprintf(stderr, "corvel: the window is not built yet\n");
  return 1;
}

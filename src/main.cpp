// The entry: command-line jobs, else the window.
#include <cstdio>
#include <string>
#include <vector>

#include "entry.hpp"
#include "platform/os.hpp"
#include "util/json.hpp"
#include "util/process.hpp"
#ifdef CORVEL_HAS_SHELL
#include "lib.hpp"
#endif

namespace {
// Set to any value that is text counts, the empty one included.
bool relaunched() {
  auto v = corvel::platform::env("CORVEL_RELAUNCHED");
  return v && corvel::is_valid_utf8(*v);
}
}  // namespace

int main(int argc, char** argv) {
  corvel::set_process_start();
  std::vector<std::string> args(argv, argv + argc);
  corvel::set_process_args(args);
  const corvel::EntryPlan plan = corvel::plan_entry(args, relaunched());
  if (plan.job != corvel::EntryJob::window) return corvel::run_job(plan);
#ifdef CORVEL_HAS_SHELL
  corvel::run();
  return 0;
#else
  std::fprintf(stderr, "corvel: this build has no window\n");
  return 1;
#endif
}

// Writes the generated sample library that the self-test and its tests run on:
//   corvel-make-samples DEST      (DEST must not exist yet)
#include <cstdio>
#include <exception>
#include <filesystem>

#include "sample_files.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: corvel-make-samples DEST\n");
    return 2;
  }
  if (std::filesystem::exists(argv[1])) {
    std::fprintf(stderr, "corvel-make-samples: %s exists already\n", argv[1]);
    return 2;
  }
  try {
    corvel::test::samples::write_sample_library(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvel-make-samples: %s\n", e.what());
    return 1;
  }
  return 0;
}

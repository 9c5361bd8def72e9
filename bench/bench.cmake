# Every bench/*_bench.cpp becomes one executable bench_<name>; they are built, never run by the tests.
find_package(benchmark QUIET)
file(GLOB BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*_bench.cpp)
foreach(src ${BENCH_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(bench_${name} ${src})
  target_link_libraries(bench_${name} PRIVATE corvel_core)
  # Test-file writers make some benchmarks' data.
  target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  if(name STREQUAL "progressive_jpeg_bench")
    # Runs the window's own picture queue, which needs nothing else of the window.
    target_sources(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src/shell/command_queue.cpp)
  endif()
  if(benchmark_FOUND)
    target_link_libraries(bench_${name} PRIVATE benchmark::benchmark)
  endif()
endforeach()

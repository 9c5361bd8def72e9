# The window (GTK 3 + WebKitGTK 4.1), the page built from ui/ and embedded, and the shell's tests.
if(NOT CORVEL_BUILD_SHELL)
  return()
endif()
pkg_check_modules(SHELL_DEPS REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 libsoup-3.0)

add_executable(embed_files tools/embed_files.cpp)
target_link_libraries(embed_files PRIVATE PkgConfig::CORE_DEPS)

# Writes OUT (a C++ source) holding the files under DIR as page table SYMBOL.
function(corvel_embed_pages symbol dir out)
  add_custom_command(OUTPUT ${out}
    COMMAND embed_files pages ${symbol} ${dir} ${out}
    DEPENDS embed_files ${ARGN}
    COMMENT "Embedding ${dir}" VERBATIM)
endfunction()

file(GLOB SHELL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/*.cpp)
add_library(corvel_shell STATIC ${SHELL_SOURCES})
target_link_libraries(corvel_shell PUBLIC corvel_core PkgConfig::SHELL_DEPS)

# ---- the page
set(PAGE_DIST ${CMAKE_BINARY_DIR}/dist)
set(PAGE_STAMP ${CMAKE_BINARY_DIR}/dist.stamp)
file(GLOB_RECURSE PAGE_INPUTS CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/ui/src/* ${CMAKE_SOURCE_DIR}/ui/public/*)
list(APPEND PAGE_INPUTS ${CMAKE_SOURCE_DIR}/ui/index.html ${CMAKE_SOURCE_DIR}/ui/vite.config.ts
  ${CMAKE_SOURCE_DIR}/ui/tsconfig.json ${CMAKE_SOURCE_DIR}/ui/package.json ${CMAKE_SOURCE_DIR}/ui/package-lock.json)
add_custom_command(OUTPUT ${PAGE_STAMP}
  COMMAND ${CMAKE_COMMAND} -DUI_DIR=${CMAKE_SOURCE_DIR}/ui -DOUT_DIR=${PAGE_DIST} -DSTAMP=${PAGE_STAMP}
          -P ${CMAKE_SOURCE_DIR}/cmake/build_page.cmake
  DEPENDS ${PAGE_INPUTS} ${CMAKE_SOURCE_DIR}/cmake/build_page.cmake
  COMMENT "Building the page (npm ci, vite build)" VERBATIM)
corvel_embed_pages(kPageFiles ${PAGE_DIST} ${CMAKE_BINARY_DIR}/page_files.cpp ${PAGE_STAMP})

add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/window_icon.cpp
  COMMAND embed_files file kWindowIcon ${CMAKE_SOURCE_DIR}/icons/icon.png ${CMAKE_BINARY_DIR}/window_icon.cpp
  DEPENDS embed_files ${CMAKE_SOURCE_DIR}/icons/icon.png VERBATIM)

add_executable(corvel src/main.cpp src/lib.cpp ${CMAKE_BINARY_DIR}/page_files.cpp ${CMAKE_BINARY_DIR}/window_icon.cpp)
target_compile_definitions(corvel PRIVATE CORVEL_HAS_SHELL)
target_link_libraries(corvel PRIVATE corvel_shell)
# At start the dynamic loader finds each symbol by walking the loaded libraries in order, and most
# of its lookups are for the symbols of a few libraries deep in the tree (one speech voice of the
# web engine's makes 31,000 lookups of its own). Named first, they are found at once: the program
# reaches main about 45 ms sooner, out of 130. Every symbol binds where it did before, but for the
# C++ library's templates that many libraries hold the same copies of.
set(CORVEL_LOOKED_UP_MOST
  libflite_cmu_time_awb.so.1 libm.so.6 libc.so.6 libjavascriptcoregtk-4.1.so.0 libcrypto.so.3 libepoxy.so.0
  libglib-2.0.so.0 libstdc++.so.6 libpoppler.so.126 libgio-2.0.so.0 libsqlite3.so.0 libgobject-2.0.so.0
  libwebkit2gtk-4.1.so.0 libyuv.so.0 libsrt-gnutls.so.1.5 libcairo.so.2 libicuuc.so.72 libflite.so.1
  libgnutls.so.30 libnettle.so.8 libpango-1.0.so.0)
set(CORVEL_FIRST_LIBS)
foreach(lib IN LISTS CORVEL_LOOKED_UP_MOST)
  string(MAKE_C_IDENTIFIER "CORVEL_FIRST_${lib}" var)
  find_library(${var} NAMES ${lib})
  if(${var})
    list(APPEND CORVEL_FIRST_LIBS ${${var}})
  endif()
endforeach()
if(CORVEL_FIRST_LIBS)
  # Before the program's own libraries, kept though nothing of ours calls them.
  target_link_libraries(corvel PRIVATE -Wl,--push-state,--no-as-needed ${CORVEL_FIRST_LIBS} -Wl,--pop-state)
endif()
if(CORVEL_DEV_PAGE)
  target_compile_definitions(corvel_shell PRIVATE CORVEL_DEV_PAGE)
endif()

# ---- tests: the bridge's pure parts, and the real window under Xvfb with a page of its own
find_package(GTest REQUIRED)
file(GLOB_RECURSE SMOKE_PAGE CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/shell/page/*)
corvel_embed_pages(kSmokePages ${CMAKE_SOURCE_DIR}/tests/shell/page ${CMAKE_BINARY_DIR}/smoke_pages.cpp ${SMOKE_PAGE})
add_executable(corvel_shell_smoke tests/shell/smoke_host.cpp ${CMAKE_BINARY_DIR}/smoke_pages.cpp)
pkg_check_modules(XTEST REQUIRED IMPORTED_TARGET x11 xtst)
target_link_libraries(corvel_shell_smoke PRIVATE corvel_shell PkgConfig::XTEST)

file(GLOB SHELL_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/shell/*_test.cpp)
add_executable(corvel_shell_tests ${SHELL_TEST_SOURCES})
target_link_libraries(corvel_shell_tests PRIVATE corvel_shell GTest::gtest GTest::gtest_main)
target_compile_definitions(corvel_shell_tests PRIVATE
  CORVEL_SHELL_SMOKE_EXE="$<TARGET_FILE:corvel_shell_smoke>" CORVEL_EXE="$<TARGET_FILE:corvel>")
add_dependencies(corvel_shell_tests corvel_shell_smoke corvel)

# The page in the real window on the generated sample library (Xvfb, XTest through xdotool). These
# tests read pixels and drive the pointer on timings a real user allows: two locks let no more than
# two windows run at once, so a parallel test run does not starve them of the CPU.
add_test(NAME page_window COMMAND ${CMAKE_SOURCE_DIR}/tests/page/window_test.sh $<TARGET_FILE:corvel>)
set_tests_properties(page_window PROPERTIES TIMEOUT 480 LABELS window RESOURCE_LOCK page_window_a)

# Files dragged onto the real window from another program's window (a small GTK drag source).
add_test(NAME page_drag_in COMMAND ${CMAKE_SOURCE_DIR}/tests/page/drag_in_test.sh $<TARGET_FILE:corvel>)
set_tests_properties(page_drag_in PROPERTIES TIMEOUT 480 LABELS window RESOURCE_LOCK page_window_a)

# The library screen on the sample library: switches, XTest clicks, a batch tag and its undo, and a
# card dragged out to another X client.
add_executable(corvel_drop_target tests/page/drop_target.cpp)
target_link_libraries(corvel_drop_target PRIVATE PkgConfig::SHELL_DEPS)
add_dependencies(corvel_shell_tests corvel_drop_target)
add_test(NAME page_assets_window
         COMMAND ${CMAKE_SOURCE_DIR}/tests/page/assets_window_test.sh $<TARGET_FILE:corvel>
                 $<TARGET_FILE:corvel_drop_target> $<TARGET_FILE:corvel-invoke>)
set_tests_properties(page_assets_window PROPERTIES TIMEOUT 600 LABELS window RESOURCE_LOCK page_window_b)
# The toolbar, the search pop-over and the list at three window sizes, read back from the page's box trace.
add_test(NAME page_layout_window
         COMMAND ${CMAKE_SOURCE_DIR}/tests/page/layout_window_test.sh $<TARGET_FILE:corvel> $<TARGET_FILE:corvel-invoke>)
set_tests_properties(page_layout_window PROPERTIES TIMEOUT 480 LABELS window RESOURCE_LOCK page_window_a)
# A library long enough to draw only the rows near the view, scrolled with the wheel.
add_test(NAME page_long_grid COMMAND ${CMAKE_SOURCE_DIR}/tests/page/long_grid_window_test.sh $<TARGET_FILE:corvel>)
set_tests_properties(page_long_grid PROPERTIES TIMEOUT 300 LABELS window RESOURCE_LOCK page_window_a)
add_test(NAME page_canvas COMMAND ${CMAKE_SOURCE_DIR}/tests/page/canvas_test.sh $<TARGET_FILE:corvel>)
set_tests_properties(page_canvas PROPERTIES TIMEOUT 480 LABELS window RESOURCE_LOCK page_window_b)

# The page's self-test and every screen state in the real window on the sample library.
add_test(NAME page_ui_selftest COMMAND ${CMAKE_SOURCE_DIR}/tests/page/ui_selftest_test.sh $<TARGET_FILE:corvel> 840)
set_tests_properties(page_ui_selftest PROPERTIES TIMEOUT 900 LABELS window RESOURCE_LOCK page_window_b)
add_test(NAME page_screen_states COMMAND ${CMAKE_SOURCE_DIR}/tests/page/screen_states_test.sh $<TARGET_FILE:corvel>)
set_tests_properties(page_screen_states PROPERTIES TIMEOUT 900 LABELS window RESOURCE_LOCK page_window_a)

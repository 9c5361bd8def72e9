# Builds the page: npm ci when node_modules is missing or older than the lock file, then the type
# check and the Vite build into OUT_DIR.  cmake -DUI_DIR=... -DOUT_DIR=... -DSTAMP=... -P build_page.cmake
find_program(NPM npm REQUIRED)
set(lock "${UI_DIR}/package-lock.json")
set(installed "${UI_DIR}/node_modules/.package-lock.json")
if(NOT EXISTS "${installed}" OR "${lock}" IS_NEWER_THAN "${installed}")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${UI_DIR}")
  endif()
endif()
execute_process(COMMAND "${UI_DIR}/node_modules/.bin/tsc" --noEmit -p .
                WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the page does not type-check")
endif()
execute_process(COMMAND "${UI_DIR}/node_modules/.bin/vite" build --logLevel warn --outDir "${OUT_DIR}" --emptyOutDir
                WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the page build failed")
endif()
file(TOUCH "${STAMP}")

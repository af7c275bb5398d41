# SPDX-License-Identifier: MIT
# Runs the page's production build into OUT_DIR. Inputs: UI_DIR (the page's sources), OUT_DIR, NPM.
if(NOT EXISTS "${UI_DIR}/node_modules/.bin/vite")
  message(FATAL_ERROR "The page's packages are not installed in ${UI_DIR}/node_modules: run scripts/setup (npm ci).")
endif()
execute_process(
  COMMAND "${NPM}" run --silent build -- --outDir "${OUT_DIR}" --emptyOutDir --logLevel warn
  WORKING_DIRECTORY "${UI_DIR}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "The page build failed (npm run build in ${UI_DIR}).")
endif()

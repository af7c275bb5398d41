# SPDX-License-Identifier: MIT
# Joins the page-side scripts into one C++ string for the injected door script. The files are ES modules so the
# page's tests can import them; inside the injected script they share one function scope, so the leading
# "export " of their declarations is dropped.
# Inputs: OUTPUT (header to write), SCRIPTS (the .js files in order, separated by "|").
set(body "")
string(REPLACE "|" ";" SCRIPTS "${SCRIPTS}")
foreach(script IN LISTS SCRIPTS)
  file(READ ${script} text)
  string(REGEX REPLACE "(^|\n)export " "\\1" text "${text}")
  string(APPEND body "${text}\n")
endforeach()
if(body MATCHES "\\)brisvane_js\"")
  message(FATAL_ERROR "a page-side script contains the raw string delimiter )brisvane_js\"")
endif()
file(WRITE ${OUTPUT}.tmp "// Generated from the page-side scripts of src/shell; do not edit.\n#pragma once\n\n#include <string_view>\n\nnamespace shell::scripts {\ninline constexpr std::string_view door_body = R\"brisvane_js(${body})brisvane_js\";\n}  // namespace shell::scripts\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)

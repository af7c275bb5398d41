# SPDX-License-Identifier: MIT
# Precompiled headers for builds that compile the whole tree from nothing (CI's sanitizer builds above all).
# Most of a translation unit's compile time goes into parsing the JSON library, GoogleTest and the standard
# library's common headers; here they are parsed once per build instead of once per file. Two headers are
# made, one for the launcher and its tools and one, with GoogleTest, for the tests, and every target reuses
# one of them. A file whose flags do not match falls back to including the headers as text (GCC's
# -Winvalid-pch says so), so the result is the same program either way.

set(BRISVANE_PCH_COMMON
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <deque> <expected> <filesystem> <fstream>
    <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread> <vector>
    <nlohmann/json.hpp>)

function(brisvane_use_precompiled_headers)
  # Some libraries' flags bring -pthread (which defines _REENTRANT) and a header precompiled without it does
  # not fit their files, so every file is compiled with it; on glibc it changes nothing else.
  set(BRISVANE_PCH_OPTIONS -pthread)
  # The same for graphene's flags (GTK's files): on x86-64 they name what the processor always has, but clang
  # refuses a precompiled header built without them.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
    list(APPEND BRISVANE_PCH_OPTIONS -msse -msse2 -mfpmath=sse)
  endif()
  file(WRITE ${CMAKE_BINARY_DIR}/generated/pch.cpp "// Compiles the precompiled headers.\n")
  add_library(brisvane_pch_code STATIC ${CMAKE_BINARY_DIR}/generated/pch.cpp)
  target_precompile_headers(brisvane_pch_code PRIVATE ${BRISVANE_PCH_COMMON})
  target_compile_options(brisvane_pch_code PRIVATE ${BRISVANE_PCH_OPTIONS})
  if(TARGET GTest::gtest)
    add_library(brisvane_pch_tests STATIC ${CMAKE_BINARY_DIR}/generated/pch.cpp)
    target_precompile_headers(brisvane_pch_tests PRIVATE ${BRISVANE_PCH_COMMON} <gtest/gtest.h>)
    target_link_libraries(brisvane_pch_tests PRIVATE GTest::gtest)
    separate_arguments(test_flags UNIX_COMMAND "${BRISVANE_TEST_FLAGS}")
    target_compile_options(brisvane_pch_tests PRIVATE ${BRISVANE_PCH_OPTIONS} ${test_flags})
  endif()

  brisvane_targets_below(${CMAKE_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    if(target MATCHES "^brisvane_pch_")
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(opted_out ${target} DISABLE_PRECOMPILE_HEADERS)
    if(opted_out)
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(cpp|cc)$")
    if(NOT sources)
      continue()
    endif()
    target_compile_options(${target} PRIVATE ${BRISVANE_PCH_OPTIONS})
    # GoogleTest's header only fits programs built with its flags: the tests and what they link.
    get_target_property(test_code ${target} BRISVANE_TEST_CODE)
    if(TARGET brisvane_pch_tests AND test_code)
      target_precompile_headers(${target} REUSE_FROM brisvane_pch_tests)
    else()
      target_precompile_headers(${target} REUSE_FROM brisvane_pch_code)
    endif()
  endforeach()
endfunction()

# SPDX-License-Identifier: MIT
# Which targets are test code: the programs and helper libraries that link GoogleTest or the test support
# library (the benchmarks aside). They get the property BRISVANE_TEST_CODE and the flags of BRISVANE_TEST_FLAGS; the
# launcher, its tools and the fuzz targets keep the build's flags.

# Every target defined in `dir` and below.
function(brisvane_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    brisvane_targets_below(${subdir} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(brisvane_use_test_flags)
  brisvane_targets_below(${CMAKE_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(libraries ${target} LINK_LIBRARIES)
    get_target_property(dir ${target} SOURCE_DIR)
    # The benchmarks measure with the build's flags, their own code included.
    if(dir MATCHES "/bench$")
      continue()
    endif()
    if("${libraries}" MATCHES "GTest::|test_support|fake_auth_service")
      set_target_properties(${target} PROPERTIES BRISVANE_TEST_CODE ON)
      if(BRISVANE_TEST_FLAGS)
        separate_arguments(flags UNIX_COMMAND "${BRISVANE_TEST_FLAGS}")
        target_compile_options(${target} PRIVATE ${flags})
      endif()
    endif()
  endforeach()
endfunction()

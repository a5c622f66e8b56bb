# Every subsystem is one static library built from all .cpp files below its
# folder; files named *_test.cpp, *_benchmark.cpp and *_fuzz.cpp are left
# out of the library and picked up by the test, bench and fuzz folders.
function(ks_collect_sources out)
  cmake_parse_arguments(C "" "EXCLUDE" "" ${ARGN})
  set(all)
  foreach(dir IN LISTS C_UNPARSED_ARGUMENTS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    list(APPEND all ${found})
  endforeach()
  list(FILTER all EXCLUDE REGEX "_(test|benchmark|fuzz)\\.(cpp|c)$")
  if(C_EXCLUDE)
    list(FILTER all EXCLUDE REGEX "${C_EXCLUDE}")
  endif()
  if(NOT all)
    # A subsystem with no code yet still gives a library to link.
    set(empty ${CMAKE_BINARY_DIR}/ks_empty.cpp)
    if(NOT EXISTS ${empty})
      file(WRITE ${empty} "namespace { [[maybe_unused]] int ksEmptyUnit; }\n")
    endif()
    set(all ${empty})
  endif()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# One GoogleTest executable per subsystem, from its *_test.cpp files beside the
# code and in tests/<subsystem>/.
function(ks_add_tests name)
  cmake_parse_arguments(T "" "" "DIRS;LIBS" ${ARGN})
  if(NOT KS_TESTS)
    return()
  endif()
  set(all)
  foreach(dir IN LISTS T_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*_test.cpp)
    list(APPEND all ${found})
  endforeach()
  if(NOT all)
    return()
  endif()
  # The library's shared folder goes to a folder of the test process's own
  # (tests/TestTemporaryFolder.cpp), not /tmp/Tessaron.
  add_executable(${name} ${all} ${CMAKE_SOURCE_DIR}/tests/TestTemporaryFolder.cpp)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    KS_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KS_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # GoogleTest's header and the standard headers most tests use are parsed
  # once per test program, not once per test file.
  target_precompile_headers(${name} PRIVATE ${KS_TEST_PRECOMPILED_HEADERS})
  # GCC 12 inlines std::string's `string&& + "text"` from a precompiled
  # header without the system-header mark that otherwise hides its false
  # -Warray-bounds, -Wstringop-overflow and -Wstringop-overread reports on
  # the moved-from buffer, and the same header loss shows its false
  # -Wmaybe-uninitialized on <regex>'s moved std::function (fixed in GCC 13).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-array-bounds> $<$<COMPILE_LANGUAGE:CXX>:-Wno-stringop-overflow>
      $<$<COMPILE_LANGUAGE:CXX>:-Wno-stringop-overread> $<$<COMPILE_LANGUAGE:CXX>:-Wno-maybe-uninitialized>)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

set(KS_TEST_PRECOMPILED_HEADERS
  <gtest/gtest.h> <algorithm> <atomic> <chrono> <fstream> <functional> <map> <memory>
  <set> <sstream> <string> <thread> <vector>)

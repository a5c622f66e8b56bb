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

# The sanitizer build, the one every test runs in and most of CI's time,
# compiles a library eight files at a time: most of each file's compile time
# is the headers they share. The check tessaron_unity_names (top-level
# CMakeLists.txt) reads every group for a file-local name two files share.
function(ks_sanitizer_unity_build target)
  if(KS_SANITIZE)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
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
  # The sanitizer build compiles a test program eight files at a time, as
  # it does the libraries: most of a test file's compile time is the headers
  # and the inline functions of GoogleTest and the standard library that
  # every file compiles again for itself. Files whose file-local helpers
  # share a name with another file's are marked SKIP_UNITY_BUILD_INCLUSION
  # by the caller.
  set(units ${all})
  ks_sanitizer_unity_build(${name})
  if(KS_SANITIZE)
    # A test fixture in an anonymous namespace is a base of the classes
    # TEST_F makes; GCC takes every file but the unity source for a header
    # and warns that they could differ between translation units.
    target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
    set(grouped 0)
    set(units)
    foreach(src IN LISTS all)
      get_source_file_property(alone ${src} SKIP_UNITY_BUILD_INCLUSION)
      if(alone)
        list(APPEND units ${src})
      else()
        math(EXPR grouped "${grouped} + 1")
      endif()
    endforeach()
    math(EXPR groups "(${grouped} + 1 + 7) / 8")  # with TestTemporaryFolder.cpp
    foreach(i RANGE 1 ${groups})
      list(APPEND units group${i})
    endforeach()
  endif()
  # GoogleTest's header and the standard headers most tests use are parsed
  # once per test program, not once per compiled unit. Precompiling them is
  # itself a compile, and each unit loads the 100 MB result: below four
  # units parsing them in each costs less.
  list(LENGTH units unit_count)
  if(unit_count GREATER_EQUAL 4)
    target_precompile_headers(${name} PRIVATE ${KS_TEST_PRECOMPILED_HEADERS})
  endif()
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

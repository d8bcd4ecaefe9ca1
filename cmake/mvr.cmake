# Helpers shared by every folder's CMakeLists.txt.

# A platform library: shared, so that process-wide state (per-thread error
# information, loaded components, the registry cache) exists once per process.
function(mvr_platform_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# A static library compiled into the deliverables that use it (each keeps its own
# copy of the library's process-wide objects).
function(mvr_static_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# An in-process component: a shared library that exports only its entry points
# (DllGetClassObject, DllRegisterServer, ...), so each keeps its own module state. The
# entry points come from component_exports.cpp; the component defines mvr::ThisComponent().
function(mvr_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES}
    ${PROJECT_SOURCE_DIR}/platform/com/component_exports.cpp)
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON PREFIX "lib")
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} Threads::Threads)
endfunction()

# The headers every test program compiles: precompiled once, in one program whose flags
# match the tests', and reused by all of them.
function(mvr_test_pch_target)
  if(TARGET mvr_test_pch)
    return()
  endif()
  # An executable, so that its code model (-fPIE) is the test programs' own.
  add_executable(mvr_test_pch ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
  target_link_libraries(mvr_test_pch PRIVATE GTest::gtest GTest::gmock GTest::gtest_main
    Threads::Threads)
  target_precompile_headers(mvr_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h>
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring>
    <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set>
    <sstream> <string> <string_view> <thread> <unordered_map> <vector>)
endfunction()

# A GoogleTest program registered with CTest under one component label.
# Tests get their own registry and event-log files through the environment.
function(mvr_test name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(MVR_UNITY_TESTS)
    # Test files repeat the same heavy headers; compiling them in batches more than halves
    # the build on a small machine.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  if(MVR_TEST_PCH)
    mvr_test_pch_target()
    target_precompile_headers(${name} REUSE_FROM mvr_test_pch)
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${ARG_LABEL}
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE PRE_TEST)
endfunction()

# A Google Benchmark program.
function(mvr_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

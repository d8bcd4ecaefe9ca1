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

# The components' entry points, compiled once for all of them: each component links its
# own copy of the objects, which call the mvr::ThisComponent() the component defines.
function(mvr_component_exports_target)
  if(TARGET mvr_component_exports)
    return()
  endif()
  add_library(mvr_component_exports OBJECT ${PROJECT_SOURCE_DIR}/platform/com/component_exports.cpp)
  set_target_properties(mvr_component_exports PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(mvr_component_exports PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(mvr_component_exports PRIVATE mvr_com)
endfunction()

# An in-process component: a shared library that exports only its entry points
# (DllGetClassObject, DllRegisterServer, ...), so each keeps its own module state. The
# entry points come from component_exports.cpp; the component defines mvr::ThisComponent().
# A component defined under tests/ is a test component; every other one is a deliverable of
# the product (see mvr_component_lists()).
function(mvr_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  mvr_component_exports_target()
  add_library(${name} SHARED ${ARG_SOURCES} $<TARGET_OBJECTS:mvr_component_exports>)
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON PREFIX "lib")
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} Threads::Threads)
  string(FIND "${CMAKE_CURRENT_SOURCE_DIR}/" "${PROJECT_SOURCE_DIR}/tests/" under_tests)
  if(under_tests EQUAL 0)
    set_property(GLOBAL APPEND PROPERTY MVR_TEST_COMPONENTS ${name})
  else()
    set_property(GLOBAL APPEND PROPERTY MVR_PRODUCT_COMPONENTS ${name})
  endif()
endfunction()

# Once every component is defined: product-components.txt beside the programs names the
# product's component libraries, one file name a line, which is what a registration of the
# product (scripts/demo, an operator's install) takes; the test components go to
# tests/test-components.txt, for the test that checks they never claim a product class
# (which is built after all of them).
function(mvr_component_lists)
  foreach(kind PRODUCT TEST)
    get_property(components GLOBAL PROPERTY MVR_${kind}_COMPONENTS)
    if(TARGET component_registration_test)
      add_dependencies(component_registration_test ${components})
    endif()
    set(lines "")
    foreach(component IN LISTS components)
      string(APPEND lines "$<TARGET_FILE_NAME:${component}>\n")
    endforeach()
    set(content_${kind} "${lines}")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/product-components.txt
    CONTENT "${content_PRODUCT}")
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/tests/test-components.txt
    CONTENT "${content_TEST}")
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

# A GoogleTest program registered with CTest under one component label, one CTest test
# per test suite (<program>:<suite>), or per case with EACH_CASE_ALONE for programs whose
# cases need a process each or each run for minutes (a case then has the bound of a suite
# of one case); COST <n> for programs that run long (see mvr_test_suites()).
# Tests get their own registry and event-log files through the environment.
set(MVR_TEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/test_suites.cmake)
set(MVR_TEST_TIMEOUT 300 CACHE STRING
  "Bound in seconds of a test suite of one case; each further case adds a fifth of it")
function(mvr_test name)
  cmake_parse_arguments(ARG "EACH_CASE_ALONE" "LABEL;COST" "SOURCES;DEPS" ${ARGN})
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
  if(ARG_EACH_CASE_ALONE)
    if(NOT ARG_COST)
      set(ARG_COST 0)
    endif()
    gtest_discover_tests(${name}
      PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${MVR_TEST_TIMEOUT} COST ${ARG_COST}
      DISCOVERY_TIMEOUT 60
      DISCOVERY_MODE PRE_TEST)
  else()
    mvr_test_suites(${name} "${ARG_LABEL}" "${ARG_COST}")
  endif()
endfunction()

# Registers a script that CTest reads before it runs: it lists the program's suites then.
# COST (optional): a program known to run long gets it so CTest starts its suites first
# rather than leaving them for the end of a parallel run.
function(mvr_test_suites name label cost)
  if(NOT cost)
    set(cost 0)
  endif()
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites_include.cmake)
  math(EXPR case_timeout "${MVR_TEST_TIMEOUT} / 5")
  file(GENERATE OUTPUT ${include_file} CONTENT
    "set(MVR_EXE [==[$<TARGET_FILE:${name}>]==])
set(MVR_NAME [==[${name}]==])
set(MVR_LABEL [==[${label}]==])
set(MVR_WORKDIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(MVR_LIST [==[${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake]==])
set(MVR_BASE_TIMEOUT ${MVR_TEST_TIMEOUT})
set(MVR_CASE_TIMEOUT ${case_timeout})
set(MVR_COST ${cost})
include([==[${MVR_TEST_SUITES_SCRIPT}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# A Google Benchmark program.
function(mvr_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

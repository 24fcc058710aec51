# Sources are picked up by folder so that adding a file needs no edit here.
set(QV_ALL_LIBRARIES "" CACHE INTERNAL "")

function(qv_library name dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  set(deps "")
  foreach(dep ${ARGN})
    if(TARGET ${dep} OR dep MATCHES "::")
      list(APPEND deps ${dep})
    endif()
  endforeach()
  target_link_libraries(${name} PUBLIC ${deps})
  # The ThreadSanitizer build makes a library only for a test binary it makes.
  if(QV_TSAN)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  qv_build_speed(${name})
  set(QV_ALL_LIBRARIES ${name} ${QV_ALL_LIBRARIES} CACHE INTERNAL "")
endfunction()

function(qv_test name dir library)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT srcs OR NOT TARGET ${library})
    return()
  endif()
  if(QV_TSAN AND NOT name IN_LIST QV_TSAN_TESTS)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${library} GTest::gtest GTest::gmock GTest::gtest_main)
  qv_build_speed(${name} TEST)
  qv_suite_tests(${name} ENVIRONMENT "QV_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

# One CTest test per test suite of a GoogleTest binary: the suite's cases run
# in one process (--gtest_filter=Suite.*). Started once per case, the
# sanitised binaries spent more time starting and ending than testing: on one
# core 60 short cases of core_common_tests took 18.0 s one process each and
# 1.3 s in one process (a process that runs no case: 0.24 s). A failing case
# is named in the test's output ("[  FAILED  ] Suite.Case"). The suites are
# listed after each link (cmake/QvListSuites.cmake), as gtest_discover_tests
# lists the cases. A skipped case shows in the suite's output; the suite
# passes when its other cases pass.
# ENVIRONMENT: the cases' environment (one VAR=value).
function(qv_suite_tests target)
  cmake_parse_arguments(arg "" "ENVIRONMENT" "" ${ARGN})
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D "binary=$<TARGET_FILE:${target}>" -D "out=${list_file}"
      -P ${CMAKE_SOURCE_DIR}/cmake/QvListSuites.cmake
    VERBATIM)
  set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_ctest.cmake")
  set(skipped "")
  if(QV_TSAN)
    set(skipped "${QV_TSAN_SKIP_SUITES}")
  endif()
  file(GENERATE OUTPUT ${ctest_file} CONTENT "if(EXISTS [==[${list_file}]==])
  include([==[${list_file}]==])
  set(qv_skipped [==[${skipped}]==])
  foreach(qv_suite IN LISTS qv_suites)
    list(FIND qv_skipped \"\${qv_suite}\" qv_skip)
    if(NOT qv_skip EQUAL -1)
      continue()
    endif()
    add_test(\"\${qv_suite}\" [==[$<TARGET_FILE:${target}>]==] \"--gtest_filter=\${qv_suite}.*\")
    set_tests_properties(\"\${qv_suite}\" PROPERTIES
      WORKING_DIRECTORY [==[${CMAKE_BINARY_DIR}]==]
      ENVIRONMENT [==[${arg_ENVIRONMENT}]==])
  endforeach()
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${ctest_file})
endfunction()

# Build-time cuts. Precompiled headers hold the standard, Boost and test
# headers that most files of a target include; each target builds its own, as
# the sanitizer builds give libraries and tests different optimisation flags.
# Unity builds join a target's files in small batches; a file that cannot join
# (file-local names that clash with another file's) sets SKIP_UNITY_BUILD_INCLUSION.
option(QV_PCH "Precompile the heavy headers of every target (measured: no gain under the sanitizers)" OFF)
option(QV_UNITY_BUILD "Compile each library's and test binary's files in batches (halves their build)" ON)
# Sixteen files a batch: the headers a batch parses are shared by twice as
# many files as with eight (the network library's tests: 122 CPU-seconds
# against 155 with eight).
set(QV_UNITY_BATCH_SIZE 16 CACHE STRING "Files per unity batch")
# Files whose file-local names clash with another file's of the same target
# (a unity batch would hold both).
set(QV_UNITY_SKIP "")
set(QV_PCH_STD <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <deque>
  <filesystem> <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string>
  <thread> <unordered_map> <utility> <vector>)
set(QV_PCH_BOOST <boost/system/error_code.hpp> <boost/bind/bind.hpp> <boost/shared_ptr.hpp>
  <boost/make_shared.hpp> <boost/function.hpp>)
set(QV_PCH_TEST <gtest/gtest.h> <gmock/gmock.h>)

function(qv_build_speed target)
  cmake_parse_arguments(arg "TEST;WX;NO_UNITY" "" "" ${ARGN})
  if(QV_PCH)
    set(headers ${QV_PCH_STD} ${QV_PCH_BOOST})
    if(arg_TEST)
      list(APPEND headers ${QV_PCH_TEST})
    endif()
    if(arg_WX)
      list(APPEND headers <wx/wx.h>)
    endif()
    target_precompile_headers(${target} PRIVATE ${headers})
  endif()
  # A test binary starts once per test suite, and the window and end-to-end
  # binaries once per case: about 500 starts a run. Linked as a
  # position-dependent executable, the sanitised binary's 700,000 relative
  # relocations are not applied at each start (a fifth of a trivial case's
  # processor time).
  if(arg_TEST AND QV_SANITIZE)
    target_link_options(${target} PRIVATE -no-pie)
  endif()
  if(QV_UNITY_BUILD AND NOT arg_NO_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QV_UNITY_BATCH_SIZE})
    get_target_property(sources ${target} SOURCES)
    foreach(source ${sources})
      get_filename_component(file_name ${source} NAME)
      if(file_name IN_LIST QV_UNITY_SKIP)
        set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endif()
endfunction()

# A fuzz target's executable from its source and `driver` (the libFuzzer
# runtime when empty, else the object library of a main of our own), linked
# with every library.
# The download package's reader belongs to the program and needs wxWidgets:
# its target is left out where wxWidgets is missing. Sets `made` in the
# caller's scope.
function(qv_fuzz_executable exe src driver)
  get_filename_component(name ${src} NAME_WE)
  set(made FALSE PARENT_SCOPE)
  set(extra "")
  if(name STREQUAL "fuzz_download_package")
    find_package(wxWidgets 3.2 QUIET COMPONENTS core base)
    if(NOT wxWidgets_FOUND)
      return()
    endif()
    set(extra ${CMAKE_SOURCE_DIR}/app/read_payload.cpp)
  endif()
  add_executable(${exe} ${src} ${extra})
  target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${exe} PRIVATE ${driver} ${QV_ALL_LIBRARIES})
  if(extra)
    target_include_directories(${exe} SYSTEM PRIVATE ${wxWidgets_INCLUDE_DIRS})
    target_compile_definitions(${exe} PRIVATE ${wxWidgets_DEFINITIONS})
    target_compile_options(${exe} PRIVATE ${wxWidgets_CXX_FLAGS})
    target_link_libraries(${exe} PRIVATE ${wxWidgets_LIBRARIES})
  endif()
  if(NOT driver)
    target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
  endif()
  set(made TRUE PARENT_SCOPE)
endfunction()

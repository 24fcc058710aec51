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
  set(QV_ALL_LIBRARIES ${name} ${QV_ALL_LIBRARIES} CACHE INTERNAL "")
endfunction()

function(qv_test name dir library)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT srcs OR NOT TARGET ${library})
    return()
  endif()
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${library} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES ENVIRONMENT "QV_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    DISCOVERY_TIMEOUT 120)
endfunction()

# A fuzz target's executable from its source and `driver` (the libFuzzer
# runtime when empty, else a main of our own), linked with every library.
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
  add_executable(${exe} ${src} ${driver} ${extra})
  target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${exe} PRIVATE ${QV_ALL_LIBRARIES})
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

include(${CMAKE_CURRENT_LIST_DIR}/TestSuites.cmake)

# Each layer's sources are picked up from its folder, so that adding a file needs no edit here.
# A folder without sources yet yields an interface library, so dependants can already link it.
function(velmo_library name kind dir)
  cmake_parse_arguments(ARG "" "" "PUBLIC;PRIVATE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(sources)
    add_library(${name} ${kind} ${sources})
    target_include_directories(${name} PUBLIC
      $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
    velmo_warnings(${name})
    # JSON and stream headers are in nearly every source of the kits. Private: the installed
    # package must not hand a header of this tree to its users.
    target_precompile_headers(${name} PRIVATE <nlohmann/json.hpp> "${PROJECT_SOURCE_DIR}/platform/rx/Observable.hpp")
    if(kind STREQUAL "SHARED")
      set_target_properties(${name} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE
      $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC} ${ARG_PRIVATE})
  endif()
endfunction()

# One test program per folder of tests/, each of its suites registered with CTest on its own.
# ENVIRONMENT: NAME=value entries added to the suites' environment.
function(velmo_test_folder name dir)
  cmake_parse_arguments(ARG "" "" "LIBS;ENVIRONMENT" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} velmo_testsupport GTest::gmock GTest::gtest_main)
  velmo_warnings(${name})
  if(TARGET velmo_test_pch)
    target_precompile_headers(${name} REUSE_FROM velmo_test_pch)
  endif()
  velmo_test_suites(${name} ENVIRONMENT "VELMO_SOURCE_DIR=${PROJECT_SOURCE_DIR};VELMO_BINARY_DIR=${PROJECT_BINARY_DIR}"
    ${ARG_ENVIRONMENT})
endfunction()

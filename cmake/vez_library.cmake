# vez_library(NAME [DEPS targets...] [TEST_DEPS targets...])
#
# One library per component folder: every .cpp below the folder is a source, except files ending
# in _test.cpp, which form the component's one GoogleTest executable NAME_tests.
function(vez_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(sources ${all_sources})
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  set(tests ${all_sources})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")

  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})

  if(VEZ_BUILD_TESTS AND tests)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    # Suites named *Slow run under the label "slow". One variable per property: the discovery
    # script splits a list value into separate words.
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 TEST_PREFIX "${name}." TEST_FILTER "-*Slow.*"
      PROPERTIES ENVIRONMENT "VEZ_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
                 ENVIRONMENT_MODIFICATION "VEZ_BINARY_DIR=set:${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 TEST_PREFIX "${name}." TEST_FILTER "*Slow.*"
      PROPERTIES LABELS slow TIMEOUT 600
                 ENVIRONMENT "VEZ_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
                 ENVIRONMENT_MODIFICATION "VEZ_BINARY_DIR=set:${CMAKE_BINARY_DIR}")
  endif()
endfunction()

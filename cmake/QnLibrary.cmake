# One static library per subsystem folder. Sources are the folder's .cpp files
# (recursively); a folder without sources yet is an interface library, so the
# dependency graph is declared once and stays visible here and in src/.
# DIR names the folder when it is not the library's name (a library in a
# sub-folder of another); a folder's sub-folder that is a library of its own
# is left out of the folder's library (EXCLUDE, relative to the folder).
function(qn_library name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS;PRIVATE_DEPS;EXCLUDE" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${name})
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}/*.cpp")
  foreach(sub ${ARG_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}/${sub}/")
  endforeach()
  set(target qn_${name})
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_compile_options(${target} PRIVATE ${QN_WARNINGS})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${target} INTERFACE ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
  endif()
  add_library(qn::${name} ALIAS ${target})
endfunction()

# One GoogleTest executable per subsystem test folder; every test case is its
# own ctest entry so the suite runs in parallel, labelled with the folder's
# name (ctest -L windows runs test_windows whole).
function(qn_test_suite name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp")
  if(NOT srcs)
    return()
  endif()
  set(target test_${name})
  # No test program reads the machine's installation settings by chance.
  add_executable(${target} ${srcs} "${PROJECT_SOURCE_DIR}/tests/support/MachineSettingsAside.cpp")
  target_compile_options(${target} PRIVATE ${QN_TEST_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} qn_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target}
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
    PROPERTIES LABELS ${name} ENVIRONMENT "QN_SOURCE_DIR=${PROJECT_SOURCE_DIR};QN_BINARY_DIR=${PROJECT_BINARY_DIR}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# velqor_static_library(NAME SOURCES... [LINKS ...]): one position-independent static library per folder.
function(velqor_static_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  if(NOT ARG_SOURCES)
    # A folder whose sources have not landed yet still gives a (empty) library to link.
    set(ARG_SOURCES ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${ARG_SOURCES} "// no sources yet\n")
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LINKS})
endfunction()

# The socket of the test bed's own pcscd (scripts/testbed), one for every build folder of the tree.
# Every test is pointed at it, so that none reaches the machine's pcscd; a test that must see no
# PC/SC service names a socket that does not exist in its ENV, which comes later and wins.
set(VELQOR_TESTBED_PCSCD_SOCKET "${PROJECT_SOURCE_DIR}/build/testbed/run/pcscd.comm" CACHE STRING
    "socket of the test bed's pcscd, given to every test as PCSCLITE_CSOCK_NAME")

# velqor_test(NAME SOURCES... LINKS... [LABELS unit|e2e|gui|fuzz] [ENV VAR=VALUE...] [LOCKS name...]):
# one GoogleTest executable registered as one CTest test. Tests that share a LOCKS name (such as
# "pcscd", whose virtual readers take one card each) never run at the same time.
function(velqor_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LINKS;LABELS;ENV;LOCKS" ${ARGN})
  if(VELQOR_SKIP_INCOMPLETE_TESTS)
    # Developer builds only: while a test folder is being written, leave it out instead of failing.
    foreach(source ${ARG_SOURCES})
      if(NOT IS_ABSOLUTE ${source})
        set(source ${CMAKE_CURRENT_SOURCE_DIR}/${source})
      endif()
      if(NOT EXISTS ${source})
        message(WARNING "${name}: ${source} missing, test left out")
        return()
      endif()
    endforeach()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LINKS} GTest::gtest GTest::gtest_main GTest::gmock)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
                       ENVIRONMENT "VELQOR_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data;PCSCLITE_CSOCK_NAME=${VELQOR_TESTBED_PCSCD_SOCKET};${ARG_ENV}")
  if(ARG_LOCKS)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${ARG_LOCKS}")
  endif()
endfunction()

# Adds every sub-folder of the current folder that has a CMakeLists.txt.
function(velqor_add_subfolders)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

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

# The socket of the test bed's own pcscd (scripts/testbed), one for every checkout: a short path
# outside the checkout, which scripts/testbed names by the name the checkout carries (it gives the
# checkout one here at its first configure), not by its path, so that it stays the checkout's test
# bed wherever the checkout is moved. Every test is pointed at it,
# so that none reaches the machine's pcscd; a test that must see no PC/SC service names a socket
# that does not exist in its ENV, which comes later and wins.
unset(VELQOR_TESTBED_PCSCD_SOCKET CACHE)
execute_process(COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/testbed" socket
                OUTPUT_VARIABLE VELQOR_TESTBED_PCSCD_SOCKET OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE testbed_socket_result)
if(NOT testbed_socket_result EQUAL 0 OR VELQOR_TESTBED_PCSCD_SOCKET STREQUAL "")
  message(FATAL_ERROR "scripts/testbed socket failed: ${testbed_socket_result}")
endif()

# The test bed's readers as C++ constants. scripts/testbed reads the reader configuration (the one
# place their names and ports are written) and lists each slot as role, slot, port and name; the
# constants are made from the first slot of each reader. Tests include "tests/testbed/TestbedReaders.h".
function(velqor_testbed_readers_header)
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               "${PROJECT_SOURCE_DIR}/tests/testbed/readers/velqor.conf" "${PROJECT_SOURCE_DIR}/scripts/testbed")
  execute_process(COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/testbed" readers
                  OUTPUT_VARIABLE slots RESULT_VARIABLE result ERROR_VARIABLE error)
  if(NOT result EQUAL 0 OR slots STREQUAL "")
    message(FATAL_ERROR "scripts/testbed readers failed (${result}): ${error}")
  endif()
  string(REPLACE "\n" ";" slots "${slots}")
  set(constants "")
  set(all "")
  foreach(slot IN LISTS slots)
    if(NOT slot MATCHES "^([a-z]+)\t0\t([0-9]+)\t(.*)$")
      continue()
    endif()
    set(port "${CMAKE_MATCH_2}")
    set(name "${CMAKE_MATCH_3}")
    string(SUBSTRING "${CMAKE_MATCH_1}" 0 1 first)
    string(SUBSTRING "${CMAKE_MATCH_1}" 1 -1 rest)
    string(TOUPPER "${first}" first)
    set(constant "k${first}${rest}Reader")
    string(REGEX REPLACE " 00 00$" "" name "${name}")
    string(APPEND constants "inline constexpr TestbedReader ${constant}{\"${name}\", ${port}};\n")
    list(APPEND all "${constant}")
  endforeach()
  list(JOIN all ", " all)
  set(header "${PROJECT_BINARY_DIR}/generated/tests/testbed/TestbedReaders.h")
  file(CONFIGURE OUTPUT "${header}" CONTENT
"// Made by CMake from `scripts/testbed readers` (tests/testbed/readers/velqor.conf): the test bed's virtual readers.
#pragma once
#include <cstdint>
#include <string>

namespace testbed {

struct TestbedReader {
  const char* name;  // pcscd reports slot N as \"<name> 00 0N\"
  uint16_t port;     // the number (vpcd's port) of slot 0; slot 1 is the number after it
};

${constants}inline constexpr TestbedReader kTestbedReaders[] = {${all}};

// The name pcscd gives a slot (0 or 1) of a reader: \"VelqorKey Reader 00 01\".
inline std::string slotName(const TestbedReader& reader, int slot) {
  return reader.name + std::string(slot == 0 ? \" 00 00\" : \" 00 01\");
}

// The number (vpcd's port) of that slot: its card connects to the socket vpcd-<number> beside the
// test bed's pcscd socket (testbed::cardSocketPath).
inline uint16_t slotPort(const TestbedReader& reader, int slot) { return static_cast<uint16_t>(reader.port + slot); }

// The emulator's door option for that slot: \"port=35989\".
inline std::string portOption(const TestbedReader& reader, int slot) {
  return \"port=\" + std::to_string(slotPort(reader, slot));
}

// The serial a token carries in a reader that names its token: the reader name's last word.
inline std::string serialInName(const TestbedReader& reader) {
  const std::string name = reader.name;
  return name.substr(name.rfind(' ') + 1);
}

}  // namespace testbed
")
endfunction()
velqor_testbed_readers_header()
include_directories("${PROJECT_BINARY_DIR}/generated")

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
  # A test's own sources, mostly expanded test macros, compile without optimisation in the sanitizer
  # builds, in about half the time; what they test and the emulator keep their flags.
  target_compile_options(${name} PRIVATE $<$<CONFIG:Debug>:-O0>)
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

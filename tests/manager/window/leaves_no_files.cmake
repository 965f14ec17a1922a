# Runs PROGRAM (a test program, with the gtest FILTER) with FOLDER, emptied first, as its temporary
# folder, and fails when the program fails or leaves anything in FOLDER.
file(REMOVE_RECURSE "${FOLDER}")
file(MAKE_DIRECTORY "${FOLDER}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "TMPDIR=${FOLDER}" "${PROGRAM}" "--gtest_filter=${FILTER}"
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} failed: ${result}")
endif()
file(GLOB_RECURSE left LIST_DIRECTORIES true "${FOLDER}/*")
file(REMOVE_RECURSE "${FOLDER}")
if(left)
  message(FATAL_ERROR "left in the temporary folder: ${left}")
endif()

# Registers each GoogleTest suite of a test program as one CTest test named
# <prefix>/<Suite>, run with --gtest_filter=Suite.* : one process per suite
# instead of one per test.
# A sanitized process spends most of a second starting and, at its end,
# checking for leaks, which one process per test paid some 800 times a run.
# The list is read from the program after each link, as gtest_discover_tests
# does.

set(ORVEL_SUITE_LISTER ${CMAKE_CURRENT_LIST_DIR}/suite_tests_list.cmake)

function(orvel_add_suite_tests target prefix timeout)
  set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D EXECUTABLE=$<TARGET_FILE:${target}> -D CTEST_FILE=${ctest_file}
            -D PREFIX=${prefix} -D TIMEOUT=${timeout} -P ${ORVEL_SUITE_LISTER}
    VERBATIM)
  # Before the program's first build the list isn't there: CTest then has no
  # test of it.
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake)
  file(WRITE ${include_file} "if(EXISTS [==[${ctest_file}]==])\n  include([==[${ctest_file}]==])\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

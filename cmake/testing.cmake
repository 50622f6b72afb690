find_package(GTest REQUIRED)

# Sanitizer builds run several times slower; scripts/sanitize.sh raises this
# factor so a slow suite is not taken for a hung one.
set(ZP_TEST_TIMEOUT_SCALE 1 CACHE STRING "Factor applied to every native test's time limit")

# zp_test_timeout(test seconds): the test's time limit, scaled.
function(zp_test_timeout test seconds)
  math(EXPR t "${seconds} * ${ZP_TEST_TIMEOUT_SCALE}")
  set_tests_properties(${test} PROPERTIES TIMEOUT ${t})
endfunction()

# zp_test(name SOURCES ... LIBS ...): one GoogleTest executable, one CTest entry.
# In the Windows build CTest runs it through the toolchain's Wine emulator.
function(zp_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  if(CMAKE_CROSSCOMPILING)
    # Under Wine a suite takes seconds; one that hangs should not hold the
    # run for a quarter of an hour.
    set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  else()
    zp_test_timeout(${name} 900)
  endif()
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

find_package(GTest REQUIRED)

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
    set_tests_properties(${name} PROPERTIES TIMEOUT 900)
  endif()
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

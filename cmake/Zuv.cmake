# Shared build rules: warnings, sanitizers, libraries and tests.

set(ZUV_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)
set(ZUV_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)

function(zuv_apply_flags target)
  target_compile_options(${target} PRIVATE ${ZUV_WARNINGS})
  target_compile_definitions(${target} PUBLIC BOOST_ASIO_NO_DEPRECATED)
  if(ZUV_SANITIZE)
    target_compile_options(${target} PRIVATE ${ZUV_SANITIZER_FLAGS})
    target_link_options(${target} PUBLIC ${ZUV_SANITIZER_FLAGS})
  endif()
endfunction()

# zuv_library(NAME SOURCES ... DEPS ...): one static library per src/ folder.
function(zuv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  zuv_apply_flags(${name})
endfunction()

# zuv_test(NAME SOURCES ... DEPS ... [NETNS] [TIMEOUT s]): a GoogleTest executable under CTest.
# NETNS runs it in a private network namespace that has only loopback, so nothing it opens
# can reach another machine and the fixed service ports are free.
function(zuv_test name)
  cmake_parse_arguments(ARG "NETNS" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ZUV_CXX_TESTS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  zuv_apply_flags(${name})
  target_compile_definitions(${name} PRIVATE ZUV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZUV_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(ARG_NETNS)
    add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/tests/netns-run $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()

# zuv_python_test(NAME SCRIPT [NETNS]): a unittest module run by python3.12 against the built module.
function(zuv_python_test name script)
  cmake_parse_arguments(ARG "NETNS" "TIMEOUT" "" ${ARGN})
  if(ZUV_SANITIZE)
    return()
  endif()
  set(cmd ${Python3_EXECUTABLE} -m unittest -v ${script})
  if(ARG_NETNS)
    set(cmd ${CMAKE_SOURCE_DIR}/tests/netns-run ${cmd})
  endif()
  add_test(NAME ${name} COMMAND ${cmd} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS python
    ENVIRONMENT "PYTHONPATH=${CMAKE_BINARY_DIR}/python:${CMAKE_SOURCE_DIR}/tools:${CMAKE_SOURCE_DIR}/tests/support;ZUV_SOURCE_DIR=${CMAKE_SOURCE_DIR};ZUV_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# Shared build rules: warnings, sanitizers, libraries and tests.

set(ZUV_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)
set(ZUV_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
if(ZUV_FUZZ)
  # Coverage for libFuzzer in everything; only the harnesses link its engine.
  list(APPEND ZUV_SANITIZER_FLAGS -fsanitize=fuzzer-no-link)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 offers <expected> only to a compiler that announces C++20 concepts in full.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts> $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
  # Warning flags that only g++ knows (set on single files) are no errors here.
  list(APPEND ZUV_WARNINGS -Wno-unknown-warning-option)
endif()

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

# zuv_fuzz_harness(NAME SOURCES ... DEPS ... [BY_HAND] [SECONDS S]): a libFuzzer harness (a source
# defining LLVMFuzzerTestOneInput) with its seed corpus in tests/fuzz/corpus/NAME. The clang fuzz
# build (ZUV_FUZZ) makes the fuzzer fuzz_NAME and lists it in fuzz_harnesses/NAME for scripts/fuzz;
# the sanitizer test build replays the corpus as the CTest fuzz_NAME_corpus. BY_HAND harnesses are
# left out of the short runs of scripts/test (run them with scripts/fuzz NAME). SECONDS: the length
# of its short run, when it is not the default 20 s.
function(zuv_fuzz_harness name)
  cmake_parse_arguments(ARG "BY_HAND" "SECONDS" "SOURCES;DEPS" ${ARGN})
  set(corpus ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${name})
  if(ZUV_FUZZ)
    add_executable(fuzz_${name} ${ARG_SOURCES})
    target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
    target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    zuv_apply_flags(fuzz_${name})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    set(kind quick)
    if(ARG_BY_HAND)
      set(kind by-hand)
    endif()
    if(NOT ARG_SECONDS)
      set(ARG_SECONDS 20)
    endif()
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz_harnesses/${name}
         CONTENT "${kind} $<TARGET_FILE:fuzz_${name}> ${corpus} ${ARG_SECONDS}\n")
  elseif(ZUV_CXX_TESTS)
    add_executable(fuzz_${name}_replay ${ARG_SOURCES} ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
    target_link_libraries(fuzz_${name}_replay PRIVATE ${ARG_DEPS})
    target_include_directories(fuzz_${name}_replay PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    zuv_apply_flags(fuzz_${name}_replay)
    add_test(NAME fuzz_${name}_corpus COMMAND fuzz_${name}_replay ${corpus})
    set_tests_properties(fuzz_${name}_corpus PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# Shared build helpers: backend options, warnings, sanitizers and test registration.

function(mivex_apply_sanitizer kind)
  if(kind STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
  elseif(kind STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
  elseif(NOT kind STREQUAL "")
    message(FATAL_ERROR "MIVEX_SANITIZE must be empty, address or thread")
  endif()
endfunction()

# Coverage for libFuzzer in every target, so that the fuzzers see into the libraries.
function(mivex_apply_fuzzing)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "MIVEX_BUILD_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++-14)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endfunction()

# mivex_backend_option(OPTION "what it builds" pkg-config-module...)
# An option that defaults to on when pkg-config finds every module.
function(mivex_backend_option name description)
  pkg_check_modules(_${name} QUIET ${ARGN})
  option(${name} "Build ${description}" ${_${name}_FOUND})
  message(STATUS "${name}: ${${name}}")
endfunction()

# Warnings for our own targets only, so third-party headers stay quiet.
function(mivex_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  # Checks the GUARDED_BY/REQUIRES annotations; g++ has no such analysis.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety)
  endif()
  if(MIVEX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# mivex_add_test(NAME name SOURCES ... LIBS ... [LABELS ...] [ENV ...] [ARGS ...])
# One GoogleTest executable registered as one CTest test. Label "threaded"
# puts it in the ThreadSanitizer run too; "e2e" marks tests that start servers.
function(mivex_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENV;ARGS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  mivex_warnings(${T_NAME})
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} ${T_ARGS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if(T_ENV)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
endfunction()

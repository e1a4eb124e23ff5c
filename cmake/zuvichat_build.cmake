# Compiler flags shared by every target, and the helper that declares a test.

add_compile_options(-Wall -Wextra -Werror)
# GCC 12 reports impossible overlaps inside std::string at -O3 (a known false positive of its
# restrict analysis in libstdc++); the warning says nothing about our code there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-restrict)
endif()

if(ZUVICHAT_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  # GCC's flow analysis gives false "maybe uninitialized" reports on instrumented code (inside
  # <regex> and <functional> here); the Release build keeps the warning as an error.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  add_link_options(-fsanitize=address,undefined)
elseif(ZUVICHAT_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT ZUVICHAT_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZUVICHAT_SANITIZE must be empty, address or thread")
endif()

if(ZUVICHAT_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "the fuzz targets need clang (CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fsanitize-coverage-ignorelist=${CMAKE_CURRENT_SOURCE_DIR}/fuzz/coverage_ignore.txt)
  add_link_options(-fsanitize=address,undefined)
endif()

find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

# The sanitizer builds build only this target: every test and what the tests run.
add_custom_target(zuvichat_tests)

# zuvichat_test(NAME SOURCES... [THREADED] [LIBS ...]): one test executable run by ctest.
# A ThreadSanitizer build keeps only the THREADED ones, so it builds just what it runs.
function(zuvichat_test name)
  cmake_parse_arguments(T "THREADED;GTEST_MAIN" "" "SOURCES;LIBS;ENV" ${ARGN})
  if(ZUVICHAT_SANITIZE STREQUAL "thread" AND NOT T_THREADED)
    return()
  endif()
  add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS})
  add_dependencies(zuvichat_tests ${name})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;ZUVICHAT_TESTDATA=${PROJECT_SOURCE_DIR}/tests/data;${T_ENV}")
  if(T_THREADED)
    set_tests_properties(${name} PROPERTIES LABELS threaded)
  endif()
endfunction()

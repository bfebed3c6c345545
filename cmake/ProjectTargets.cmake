# Shared compile settings and the three target kinds every subsystem uses:
# internal libraries, unit-test executables and benchmark executables.

# RTTI is off everywhere: tests derive from library classes, so they must agree.
set(VL_COMMON_FLAGS -O2 -march=x86-64-v2 -ffp-contract=off -fno-rtti)
set(VL_WARNING_FLAGS -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
    -Wimplicit-fallthrough -Wformat=2 -Wundef)
if(VL_WERROR)
  list(APPEND VL_WARNING_FLAGS -Werror)
endif()

if(VL_SANITIZE)
  set(VL_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
      -fno-omit-frame-pointer)
  add_compile_options(${VL_SANITIZER_FLAGS})
  add_link_options(${VL_SANITIZER_FLAGS})
  add_compile_definitions(VL_SANITIZE=1)
endif()

# Fuzzing: every library gets coverage instrumentation and the sanitizers,
# and only fuzz targets link libFuzzer's driver.
if(VL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VL_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang)")
  endif()
  set(VL_FUZZ_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
      -fno-omit-frame-pointer)
  add_compile_options(${VL_FUZZ_SANITIZER_FLAGS} -fsanitize=fuzzer-no-link)
  add_link_options(${VL_FUZZ_SANITIZER_FLAGS})
  add_compile_definitions(VL_SANITIZE=1 VL_FUZZ=1)
endif()

add_compile_options(${VL_COMMON_FLAGS})

# Settings every library target shares: includes from the repository root,
# library warnings, no exceptions, hidden visibility.
function(vl_library_settings name)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${VL_WARNING_FLAGS} -fno-exceptions)
  # GCC's -fsanitize=undefined leaves out float-to-int overflow; every library
  # source converts computed values, so the sanitizer run checks them all.
  if(VL_SANITIZE)
    target_compile_options(${name} PRIVATE -fsanitize=float-cast-overflow)
  endif()
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# vl_add_library(NAME SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# A static, position-independent library with hidden visibility, linked into a
# deliverable shared library and directly into tests, benchmarks and fuzzers.
function(vl_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  vl_library_settings(${name})
  if(ARG_DEPS)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  endif()
  if(ARG_PUBLIC_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS})
  endif()
endfunction()

# vl_add_shared_library(NAME OUTPUT_NAME SOURCES ... DEPS ...)
# A deliverable: exports only what its public header marks as exported.
function(vl_add_shared_library name)
  cmake_parse_arguments(ARG "" "OUTPUT_NAME" "SOURCES;DEPS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  vl_library_settings(${name})
  if(ARG_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT_NAME})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL -Wl,--no-undefined)
endfunction()

# vl_add_test(NAME SOURCES ... DEPS ...): one GoogleTest executable, one CTest entry.
function(vl_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VL_WARNING_FLAGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()

# vl_add_bench(NAME SOURCES ... DEPS ... [PEERS opencv|tbb ...]): a Google
# Benchmark executable, run by `make bench`. A peer library, when installed,
# is linked into the benchmark only (never into a library) and announced by
# VL_HAVE_OPENCV / VL_HAVE_TBB so the benchmark can time it on the same input.
function(vl_add_bench name)
  if(NOT VL_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PEERS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VL_WARNING_FLAGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  foreach(peer ${ARG_PEERS})
    if(peer STREQUAL "opencv" AND OpenCV_FOUND)
      target_include_directories(${name} SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
      target_link_libraries(${name} PRIVATE ${OpenCV_LIBS})
      target_compile_definitions(${name} PRIVATE VL_HAVE_OPENCV=1)
    elseif(peer STREQUAL "tbb" AND TBB_FOUND)
      target_link_libraries(${name} PRIVATE TBB::tbb)
      target_compile_definitions(${name} PRIVATE VL_HAVE_TBB=1)
    endif()
  endforeach()
endfunction()

# vl_add_fuzzer(NAME SOURCES ... DEPS ...): a libFuzzer executable, built only
# with VL_FUZZ and run by `make fuzz`.
function(vl_add_fuzzer name)
  if(NOT VL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VL_WARNING_FLAGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

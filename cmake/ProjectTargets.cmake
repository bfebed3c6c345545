# Shared compile settings and the target kinds every subsystem uses:
# internal libraries, deliverable shared libraries, unit-test executables,
# benchmark executables and fuzzers.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Optimisation is the build type's (see the top-level CMakeLists.txt). RTTI is
# off everywhere: tests derive from library classes, so they must agree.
set(VL_COMMON_FLAGS -march=x86-64-v2 -ffp-contract=off $<$<COMPILE_LANGUAGE:CXX>:-fno-rtti>)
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
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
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

# vl_add_shared_library(NAME OUTPUT_NAME SOURCES ... DEPS ...
#                       [PUBLIC_HEADERS ...] [EXPORTS ...] [PACKAGE ...]
#                       [DESCRIPTION ...] [VERSION ...] [SOVERSION ...]
#                       [EXCLUDE_LIBS ...])
# A deliverable: exports only what its public header marks as exported, and
# is the only kind of target that is installed.
#  PUBLIC_HEADERS  headers installed under include/<OUTPUT_NAME>/ (relative
#                  paths from this CMakeLists.txt); default
#                  <OUTPUT_NAME>/<OUTPUT_NAME>.h from the repository root.
#  EXPORTS         the dynamic symbols the library defines, exactly (mangled
#                  for C++); a test `<OUTPUT_NAME>_exports` checks them.
#  PACKAGE         the CMake package name (`find_package(PACKAGE)` gives the
#                  imported target PACKAGE::<OUTPUT_NAME>); default
#                  OUTPUT_NAME with a capital first letter.
#  DESCRIPTION     one line for the pkg-config file.
#  VERSION, SOVERSION  default to the project's version and its major number.
#  EXCLUDE_LIBS    the static archives whose symbols stay local (file names
#                  such as libvizar_core.a); default ALL. An archive left off
#                  exports what it marks with default visibility.
# Each deliverable installs the library with its soname links, its headers, a
# CMake package in <libdir>/cmake/PACKAGE and <libdir>/pkgconfig/<OUTPUT_NAME>.pc.
function(vl_add_shared_library name)
  cmake_parse_arguments(ARG ""
    "OUTPUT_NAME;PACKAGE;DESCRIPTION;VERSION;SOVERSION"
    "SOURCES;DEPS;PUBLIC_HEADERS;EXPORTS;EXCLUDE_LIBS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  vl_library_settings(${name})
  if(NOT ARG_OUTPUT_NAME)
    set(ARG_OUTPUT_NAME ${name})
  endif()
  if(NOT ARG_VERSION)
    set(ARG_VERSION ${PROJECT_VERSION})
  endif()
  if(NOT ARG_SOVERSION)
    string(REGEX MATCH "^[0-9]+" ARG_SOVERSION ${ARG_VERSION})
  endif()
  if(NOT ARG_PACKAGE)
    string(SUBSTRING ${ARG_OUTPUT_NAME} 0 1 first)
    string(SUBSTRING ${ARG_OUTPUT_NAME} 1 -1 rest)
    string(TOUPPER ${first} first)
    set(ARG_PACKAGE ${first}${rest})
  endif()
  if(NOT ARG_DESCRIPTION)
    set(ARG_DESCRIPTION "lib${ARG_OUTPUT_NAME}")
  endif()
  # The public header is <OUTPUT_NAME>/<OUTPUT_NAME>.h from the repository
  # root, the path it keeps when installed.
  if(NOT DEFINED ARG_PUBLIC_HEADERS AND EXISTS ${PROJECT_SOURCE_DIR}/${ARG_OUTPUT_NAME}/${ARG_OUTPUT_NAME}.h)
    set(ARG_PUBLIC_HEADERS ${PROJECT_SOURCE_DIR}/${ARG_OUTPUT_NAME}/${ARG_OUTPUT_NAME}.h)
  endif()
  if(NOT ARG_PUBLIC_HEADERS)
    message(AUTHOR_WARNING "${name}: no public header (PUBLIC_HEADERS, or ${ARG_OUTPUT_NAME}/${ARG_OUTPUT_NAME}.h)")
  endif()
  set_target_properties(${name} PROPERTIES
    OUTPUT_NAME ${ARG_OUTPUT_NAME}
    EXPORT_NAME ${ARG_OUTPUT_NAME}
    VERSION ${ARG_VERSION}
    SOVERSION ${ARG_SOVERSION})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  if(ARG_EXCLUDE_LIBS)
    list(JOIN ARG_EXCLUDE_LIBS ":" excluded)
  else()
    set(excluded ALL)
  endif()
  target_link_options(${name} PRIVATE -Wl,--exclude-libs,${excluded} -Wl,--no-undefined)
  # Installed consumers include <OUTPUT_NAME/header.h>, as code in the tree does.
  target_include_directories(${name} INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  add_library(${ARG_PACKAGE}::${ARG_OUTPUT_NAME} ALIAS ${name})

  if(ARG_EXPORTS)
    add_test(NAME ${ARG_OUTPUT_NAME}_exports
      COMMAND ${PROJECT_SOURCE_DIR}/tools/check_exports.sh $<TARGET_FILE:${name}> ${ARG_EXPORTS})
  else()
    message(AUTHOR_WARNING "${name}: no EXPORTS list, so nothing checks what the library exports")
  endif()

  set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/${ARG_PACKAGE})
  set(package_dir ${PROJECT_BINARY_DIR}/packages/${ARG_PACKAGE})
  install(TARGETS ${name} EXPORT ${ARG_PACKAGE}Targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${ARG_OUTPUT_NAME})
  set(headers "")
  foreach(header IN LISTS ARG_PUBLIC_HEADERS)
    cmake_path(ABSOLUTE_PATH header BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND headers ${header})
  endforeach()
  set(ARG_PUBLIC_HEADERS ${headers})
  install(FILES ${ARG_PUBLIC_HEADERS}
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${ARG_OUTPUT_NAME} COMPONENT ${ARG_OUTPUT_NAME})
  install(EXPORT ${ARG_PACKAGE}Targets NAMESPACE ${ARG_PACKAGE}::
    DESTINATION ${cmake_dir} COMPONENT ${ARG_OUTPUT_NAME})

  set(VL_PACKAGE ${ARG_PACKAGE})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/PackageConfig.cmake.in
    ${package_dir}/${ARG_PACKAGE}Config.cmake INSTALL_DESTINATION ${cmake_dir})
  write_basic_package_version_file(${package_dir}/${ARG_PACKAGE}ConfigVersion.cmake
    VERSION ${ARG_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${package_dir}/${ARG_PACKAGE}Config.cmake
    ${package_dir}/${ARG_PACKAGE}ConfigVersion.cmake
    DESTINATION ${cmake_dir} COMPONENT ${ARG_OUTPUT_NAME})

  # The pkg-config file finds the prefix from its own place, so the tree may
  # be installed anywhere (`cmake --install build --prefix P`) and moved.
  file(RELATIVE_PATH VL_PC_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
  string(REGEX REPLACE "/$" "" VL_PC_PREFIX ${VL_PC_PREFIX})
  set(VL_PC_NAME ${ARG_OUTPUT_NAME})
  set(VL_PC_DESCRIPTION ${ARG_DESCRIPTION})
  set(VL_PC_VERSION ${ARG_VERSION})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/library.pc.in
    ${package_dir}/${ARG_OUTPUT_NAME}.pc @ONLY)
  install(FILES ${package_dir}/${ARG_OUTPUT_NAME}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT ${ARG_OUTPUT_NAME})

  # What the install test expects to find in the prefix.
  set(lib ${CMAKE_INSTALL_LIBDIR}/lib${ARG_OUTPUT_NAME}.so)
  set(files ${lib} ${lib}.${ARG_SOVERSION} ${lib}.${ARG_VERSION}
    ${cmake_dir}/${ARG_PACKAGE}Config.cmake ${cmake_dir}/${ARG_PACKAGE}ConfigVersion.cmake
    ${cmake_dir}/${ARG_PACKAGE}Targets.cmake
    ${CMAKE_INSTALL_LIBDIR}/pkgconfig/${ARG_OUTPUT_NAME}.pc)
  if(CMAKE_BUILD_TYPE)
    string(TOLOWER ${CMAKE_BUILD_TYPE} config)
    list(APPEND files ${cmake_dir}/${ARG_PACKAGE}Targets-${config}.cmake)
  else()
    list(APPEND files ${cmake_dir}/${ARG_PACKAGE}Targets-noconfig.cmake)
  endif()
  foreach(header ${ARG_PUBLIC_HEADERS})
    get_filename_component(header ${header} NAME)
    list(APPEND files ${CMAKE_INSTALL_INCLUDEDIR}/${ARG_OUTPUT_NAME}/${header})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY VL_INSTALL_MANIFEST ${files})
  set_property(GLOBAL APPEND PROPERTY VL_DELIVERABLES ${name})
endfunction()

# vl_add_install_test(): called once every deliverable is declared. Installs
# the shared libraries of the build the deliverables need at run time beside
# them; the test installs the tree into a temporary prefix, checks that
# exactly the deliverables' files (and those libraries) arrive, and builds and runs the consumers in testing/install_consumer
# against it, through find_package and through pkg-config.
# The shared libraries of this build that target needs at run time: what it
# links itself, what its static dependencies pass on, and theirs in turn.
function(vl_runtime_shared_deps target out)
  set(found "")
  set(seen "")
  set(pending ${target})
  while(pending)
    list(POP_FRONT pending t)
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(imported ${t} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "SHARED_LIBRARY" OR t STREQUAL target)
      if(NOT t STREQUAL target)
        list(APPEND found ${t})
      endif()
      get_target_property(deps ${t} LINK_LIBRARIES)
    else()
      get_target_property(deps ${t} INTERFACE_LINK_LIBRARIES)
    endif()
    foreach(dep IN LISTS deps)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
      if(NOT dep MATCHES "\\$<")
        list(APPEND pending ${dep})
      endif()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Shared libraries of the build that a deliverable needs at run time (the
# face library stand-in, say) are installed beside it, and the deliverable
# finds them there from wherever the prefix lands.
function(vl_install_runtime_shared_deps)
  get_property(deliverables GLOBAL PROPERTY VL_DELIVERABLES)
  set(installed "")
  foreach(deliverable IN LISTS deliverables)
    vl_runtime_shared_deps(${deliverable} deps)
    if(NOT deps)
      continue()
    endif()
    set_target_properties(${deliverable} PROPERTIES INSTALL_RPATH "$ORIGIN")
    foreach(dep IN LISTS deps)
      if(dep IN_LIST deliverables OR dep IN_LIST installed)
        continue()
      endif()
      list(APPEND installed ${dep})
      install(TARGETS ${dep} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${dep})
      get_target_property(name ${dep} OUTPUT_NAME)
      if(NOT name)
        set(name ${dep})
      endif()
      set(lib ${CMAKE_INSTALL_LIBDIR}/lib${name}.so)
      set(files ${lib})
      foreach(property SOVERSION VERSION)
        get_target_property(number ${dep} ${property})
        if(number)
          list(APPEND files ${lib}.${number})
        endif()
      endforeach()
      set_property(GLOBAL APPEND PROPERTY VL_INSTALL_MANIFEST ${files})
    endforeach()
  endforeach()
endfunction()

function(vl_add_install_test)
  vl_install_runtime_shared_deps()
  get_property(manifest GLOBAL PROPERTY VL_INSTALL_MANIFEST)
  list(JOIN manifest "\n" manifest)
  file(WRITE ${PROJECT_BINARY_DIR}/install_manifest_expected.txt "${manifest}\n")
  # Consumers of sanitizer-built libraries need the same runtime. The
  # libraries carry no RTTI, so a consumer's vptr check would find no type
  # information for their classes.
  set(flags ${CMAKE_CXX_FLAGS} ${VL_SANITIZER_FLAGS})
  if(VL_SANITIZE)
    list(APPEND flags -fno-sanitize=vptr)
  endif()
  list(JOIN flags " " flags)
  add_test(NAME install_consumers
    COMMAND ${PROJECT_SOURCE_DIR}/tools/check_install.sh ${PROJECT_BINARY_DIR}
      ${PROJECT_SOURCE_DIR}/testing/install_consumer ${PROJECT_BINARY_DIR}/install_manifest_expected.txt
      ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER} "${flags}")
  set_tests_properties(install_consumers PROPERTIES TIMEOUT 300)
endfunction()

# vl_add_test(NAME SOURCES ... DEPS ...): one GoogleTest executable whose
# tests are CTest entries of their own, named NAME.Suite.Test, so ctest runs
# them in parallel and names each failing one.
function(vl_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VL_WARNING_FLAGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} TEST_PREFIX ${name}. DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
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

# Project-wide build rules: warnings, sanitizers, and small helpers for libraries, tests, benchmarks and
# fuzz targets, so that each module's CMakeLists.txt stays a few lines long.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)

add_library(velorine_warnings INTERFACE)
target_compile_options(velorine_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wimplicit-fallthrough -Werror=return-type)
# GCC finds "potential" null dereferences only after inlining, and then mostly inside asio's and the standard
# library's headers; clang's check is exact, and ./test.sh builds with clang.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(velorine_warnings INTERFACE -Wnull-dereference)
endif()

if(VELORINE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VELORINE_TSAN)
  if(VELORINE_SANITIZE)
    message(FATAL_ERROR "ThreadSanitizer and AddressSanitizer cannot be combined; use one build directory each")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(VELORINE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VELORINE_FUZZ needs clang")
  endif()
  # Coverage feedback for libFuzzer in our own code; the executables that are fuzzers link the driver.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# asio is header-only; used standalone (no Boost).
add_library(velorine_asio INTERFACE)
target_compile_definitions(velorine_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(velorine_asio INTERFACE Threads::Threads)

# Libraries that only the platform layer may link. The portable core is checked against this list.
set(VELORINE_PLATFORM_LIBS "" CACHE INTERNAL "")
set(VELORINE_CORE_TARGETS "" CACHE INTERNAL "")

# velorine_library(<name> [CORE] SOURCES ... [HEADERS ...] [LIBS ...]). A library without sources is an
# interface (header-only) library with the same include path and core bookkeeping: a module's interfaces
# that platform code implements (HEADERS names them), so that an adapter links those and not the module's
# implementation.
function(velorine_library name)
  cmake_parse_arguments(ARG "CORE" "" "SOURCES;HEADERS;LIBS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_LIBS} PRIVATE velorine_warnings)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
  endif()
  if(ARG_HEADERS)
    target_sources(${name} INTERFACE FILE_SET HEADERS BASE_DIRS ${PROJECT_SOURCE_DIR}/src FILES ${ARG_HEADERS})
  endif()
  if(ARG_CORE)
    set(VELORINE_CORE_TARGETS ${VELORINE_CORE_TARGETS} ${name} CACHE INTERNAL "")
  endif()
endfunction()

# Marks an imported or interface target as a platform library (X11, PulseAudio, Avahi, libsecret, D-Bus, Qt).
function(velorine_platform_lib lib)
  set(VELORINE_PLATFORM_LIBS ${VELORINE_PLATFORM_LIBS} ${lib} CACHE INTERNAL "")
endfunction()

# velorine_test(<name> SOURCES ... LIBS ... [LABELS unit|x11|keyring|dbus|avahi|audio|e2e ...] [RESOURCE_LOCK <name>])
# RESOURCE_LOCK keeps the tests that change a shared service (the default sound output, ...) from running
# at the same time as each other under ctest -j.
function(velorine_test name)
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  set(lock "")
  if(ARG_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main velorine_warnings)
  # Listing a sanitized test executable's tests can take longer than the default 5 s on a busy machine, and a
  # listing that times out loses every test of the executable.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${lock})
  # The labels are set on the discovered tests by a script of our own: gtest_discover_tests hands each value
  # of its PROPERTIES on as separate words, so a second label would be read as a property's name and swallow
  # whatever followed it.
  set(labels_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${labels_script}
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_script})
  # `velorine_tests` builds every test and what it needs, and nothing else (no fuzzers, benchmarks or app).
  add_dependencies(velorine_tests ${name})
endfunction()

# velorine_bench(<name> SOURCES ... LIBS ...)
function(velorine_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark velorine_warnings)
endfunction()

# velorine_fuzzer(<name> SOURCES ... LIBS ...): a libFuzzer executable plus a short ctest run over its
# seed corpus (fuzz/corpus/<name>) so that CI exercises it on every change.
function(velorine_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} velorine_warnings)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
      sh -c "mkdir -p '${work}' && exec '$<TARGET_FILE:${name}>' -max_total_time=20 -rss_limit_mb=2048 -print_final_stats=0 '${work}' '${corpus}'")
  set_tests_properties(${name} PROPERTIES LABELS fuzz)
endfunction()

# The portable core must not link a platform library, directly or through another target.
function(velorine_collect_links target out)
  set(seen ${${out}})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(libs ${target} INTERFACE_LINK_LIBRARIES)
  else()
    get_target_property(libs ${target} LINK_LIBRARIES)
  endif()
  foreach(lib IN LISTS libs)
    if(lib AND NOT lib IN_LIST seen)
      list(APPEND seen ${lib})
      if(TARGET ${lib})
        velorine_collect_links(${lib} seen)
      endif()
    endif()
  endforeach()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(velorine_check_core_isolation)
  foreach(core IN LISTS VELORINE_CORE_TARGETS)
    set(links "")
    velorine_collect_links(${core} links)
    foreach(lib IN LISTS links)
      if(lib IN_LIST VELORINE_PLATFORM_LIBS)
        message(FATAL_ERROR "core target ${core} links the platform library ${lib}")
      endif()
    endforeach()
  endforeach()
endfunction()

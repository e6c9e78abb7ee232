# Helpers that turn a folder of sources into tests, benchmarks and fuzz targets, so that adding a
# file is all a new test or benchmark needs.

if(ORVALUNE_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# Precompiled headers: the standard library's headers (and GoogleTest's for the tests, Asio's and
# Beast's for the network side) are parsed once per build into a header that the targets of that
# kind share; parsing them is most of a small file's compile time. OFF shows whether every header
# still compiles on its own.
option(ORVALUNE_PRECOMPILED_HEADERS "Share precompiled standard, GoogleTest and Asio headers" ON)
set(ORVALUNE_STD_HEADERS <algorithm> <array> <atomic> <chrono> <cmath> <cstddef> <cstdint> <cstring> <expected>
    <filesystem> <functional> <map> <memory> <mutex> <optional> <span> <string> <string_view> <thread> <utility>
    <variant> <vector>)
set(ORVALUNE_ASIO_HEADERS <boost/asio/as_tuple.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp>
    <boost/asio/ip/tcp.hpp> <boost/asio/steady_timer.hpp> <boost/asio/use_awaitable.hpp>
    <boost/beast/core/flat_buffer.hpp> <boost/beast/http.hpp> <boost/beast/websocket.hpp>)
# Written only when its text changes, so that configuring again rebuilds nothing.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/pch_anchor.cpp
     CONTENT "// The file that the shared precompiled headers are built with.\n")

# Makes KIND's shared precompiled header (std, asio or tests) the first thing TARGET's files read.
function(orvalune_precompiled target kind)
  if(NOT ORVALUNE_PRECOMPILED_HEADERS)
    return()
  endif()
  set(holder orvalune_${kind}_pch)
  if(NOT TARGET ${holder})
    add_library(${holder} OBJECT ${CMAKE_BINARY_DIR}/pch_anchor.cpp)
    if(kind STREQUAL "tests")
      target_link_libraries(${holder} PRIVATE GTest::gtest GTest::gmock)
      target_precompile_headers(${holder} PRIVATE ${ORVALUNE_STD_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
      if(ORVALUNE_CHECKING_BUILD)
        target_compile_options(${holder} PRIVATE -O1)
      endif()
    elseif(kind STREQUAL "asio")
      target_link_libraries(${holder} PRIVATE Boost::headers)
      target_compile_definitions(${holder} PRIVATE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT)
      target_precompile_headers(${holder} PRIVATE ${ORVALUNE_STD_HEADERS} ${ORVALUNE_ASIO_HEADERS})
    else()
      target_precompile_headers(${holder} PRIVATE ${ORVALUNE_STD_HEADERS})
    endif()
  endif()
  target_precompile_headers(${target} REUSE_FROM ${holder})
endfunction()

# One subsystem folder of an engine library: its *.cpp files (not those of its subfolders) as the
# static library NAME, which links the given targets. Headers are included by their path below the
# library's src/ folder ("base/guarded.hpp"). A folder of headers alone gives an interface library.
function(orvalune_module name folder)
  file(GLOB sources CONFIGURE_DEPENDS ${src}/${folder}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${src})
    target_link_libraries(${name} PUBLIC ${ARGN})
    if(Boost::headers IN_LIST ARGN)
      orvalune_precompiled(${name} asio)
    else()
      orvalune_precompiled(${name} std)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${src})
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

# Everything TARGET links, directly or through other targets of this build.
function(orvalune_link_closure target out)
  set(seen "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue current)
    if(current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    if(TARGET ${current})
      get_target_property(kind ${current} TYPE)
      set(links "")
      if(NOT kind STREQUAL "INTERFACE_LIBRARY")
        get_target_property(direct ${current} LINK_LIBRARIES)
        if(direct)
          list(APPEND links ${direct})
        endif()
      endif()
      get_target_property(exported ${current} INTERFACE_LINK_LIBRARIES)
      if(exported)
        list(APPEND links ${exported})
      endif()
      list(APPEND queue ${links})
    endif()
  endwhile()
  list(REMOVE_ITEM seen ${target})
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Refuses to configure when one of TARGETS reaches one of FORBIDDEN through its links.
function(orvalune_forbid_links)
  cmake_parse_arguments(rule "" "" "TARGETS;FORBIDDEN" ${ARGN})
  foreach(target ${rule_TARGETS})
    orvalune_link_closure(${target} reached)
    foreach(forbidden ${rule_FORBIDDEN})
      if(forbidden IN_LIST reached)
        message(FATAL_ERROR "${target} runs on the audio thread and must not link ${forbidden}")
      endif()
    endforeach()
  endforeach()
endfunction()

# Every folder below DIR that holds *.cpp files becomes a test program named after its path
# (tests/project/player -> project_player_tests), linked against LIBS.
function(orvalune_test_folders dir)
  if(NOT ORVALUNE_TESTS)
    return()
  endif()
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp)
  set(folders "")
  foreach(file ${all})
    get_filename_component(folder ${file} DIRECTORY)
    list(APPEND folders ${folder})
  endforeach()
  list(REMOVE_DUPLICATES folders)
  foreach(folder ${folders})
    file(RELATIVE_PATH relative ${CMAKE_CURRENT_SOURCE_DIR}/${dir} ${folder})
    string(REPLACE "/" "_" stem ${relative})
    orvalune_tests(${stem}_tests ${folder} ${ARGN})
  endforeach()
endfunction()

# Every *.cpp in DIR becomes part of one GoogleTest program NAME linked against LIBS; each test
# case is registered with CTest on its own. Tests run from the source folder's parent so that
# fixtures can be found by relative path.
function(orvalune_tests name dir)
  if(NOT ORVALUNE_TESTS OR (ORVALUNE_TSAN AND NOT name IN_LIST ORVALUNE_TSAN_TESTS))
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  if(ORVALUNE_TSAN)
    add_dependencies(tsan_tests ${name})
  endif()
  # In the checking builds the engine's libraries keep their optimisation, so the code under the
  # sanitizers is the code that ships; the tests' own sources, which mostly set up and compare,
  # are optimised less, which halves their compile time.
  if(ORVALUNE_CHECKING_BUILD)
    target_compile_options(${name} PRIVATE -O1)
  endif()
  # A test program's files compile in batches, each batch one translation unit: every file alone
  # spends most of its compile time on the same GoogleTest and engine headers.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ORVALUNE_TEST_BATCH})
  # In a batch each test file is included into the batch's file, and gcc then takes a test whose
  # fixture lives in the file's anonymous namespace for a header's class that uses a file-local
  # type; compiled alone, the same file is fine.
  target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  # Files that bring in Xlib's macros (None, Bool, Status), by its headers or by the test helpers
  # that include them last, compile alone: in a batch the macros would reach the next file.
  foreach(source ${sources})
    file(STRINGS ${source} xlib REGEX "#include [<\"](X11/|[^\"]*(private_display|x_viewer|bridged_app)\\.hpp)")
    if(xlib)
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # Qt asks for position-independent code, which the shared precompiled header is not.
  orvalune_link_closure(${name} reached)
  list(FILTER reached INCLUDE REGEX "^Qt6::")
  if(NOT reached)
    orvalune_precompiled(${name} tests)
  endif()
  target_compile_definitions(${name} PRIVATE ORVALUNE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                             ORVALUNE_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # Each test process gets a private /dev/shm and temporary, runtime and cache folders of its own,
  # removed when it ends (see cmake/private-shm).
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/cmake/private-shm)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTIES TIMEOUT 600)
endfunction()

# Every *.cpp in DIR becomes its own Google Benchmark program bench-<file>.
function(orvalune_benchmarks dir)
  if(NOT ORVALUNE_BENCHMARKS)
    return()
  endif()
  find_package(benchmark REQUIRED)
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(source ${sources})
    get_filename_component(stem ${source} NAME_WE)
    add_executable(bench-${stem} ${source})
    target_link_libraries(bench-${stem} PRIVATE ${ARGN} benchmark::benchmark benchmark::benchmark_main)
    target_compile_definitions(bench-${stem} PRIVATE ORVALUNE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    set_target_properties(bench-${stem} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  endforeach()
endfunction()

# Every *.cpp in DIR (other than the driver) defines LLVMFuzzerTestOneInput. Under libFuzzer each
# becomes fuzz-<file>, and the target `fuzzers` builds them all (and nothing else); in the ordinary
# test build each is linked with the replay driver, which runs it on its seeds (DIR/corpus/<file>/)
# and on a fixed set of random and mutated inputs as a CTest test, so the sanitizers see the
# targets on every test run.
if(ORVALUNE_LIBFUZZER AND NOT TARGET fuzzers)
  add_custom_target(fuzzers)
endif()
function(orvalune_fuzzers dir)
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/replay_driver\\.cpp$")
  foreach(source ${sources})
    get_filename_component(stem ${source} NAME_WE)
    if(ORVALUNE_LIBFUZZER)
      add_executable(fuzz-${stem} ${source})
      target_link_libraries(fuzz-${stem} PRIVATE ${ARGN})
      target_link_options(fuzz-${stem} PRIVATE -fsanitize=fuzzer)
      target_compile_definitions(fuzz-${stem} PRIVATE ORVALUNE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
      add_dependencies(fuzzers fuzz-${stem})
    elseif(ORVALUNE_TESTS AND NOT ORVALUNE_TSAN)
      add_executable(fuzz-replay-${stem} ${source} ${CMAKE_SOURCE_DIR}/native-engine/fuzz/replay_driver.cpp)
      target_link_libraries(fuzz-replay-${stem} PRIVATE ${ARGN})
      target_compile_definitions(fuzz-replay-${stem} PRIVATE ORVALUNE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                                         ORVALUNE_FUZZ_CORPUS="${CMAKE_CURRENT_SOURCE_DIR}/${dir}/corpus/${stem}")
      add_test(NAME fuzz-replay.${stem} COMMAND fuzz-replay-${stem} WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
      set_tests_properties(fuzz-replay.${stem} PROPERTIES TIMEOUT 600)
    endif()
  endforeach()
endfunction()

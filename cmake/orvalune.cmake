# Helpers that turn a folder of sources into tests, benchmarks and fuzz targets, so that adding a
# file is all a new test or benchmark needs.

if(ORVALUNE_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# Every *.cpp in DIR becomes part of one GoogleTest program NAME linked against LIBS; each test
# case is registered with CTest on its own. Tests run from the source folder's parent so that
# fixtures can be found by relative path.
function(orvalune_tests name dir)
  if(NOT ORVALUNE_TESTS)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE ORVALUNE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                             ORVALUNE_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # Each test process gets a private /dev/shm (see cmake/private-shm).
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
    elseif(ORVALUNE_TESTS)
      add_executable(fuzz-replay-${stem} ${source} ${CMAKE_SOURCE_DIR}/native-engine/fuzz/replay_driver.cpp)
      target_link_libraries(fuzz-replay-${stem} PRIVATE ${ARGN})
      target_compile_definitions(fuzz-replay-${stem} PRIVATE ORVALUNE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                                         ORVALUNE_FUZZ_CORPUS="${CMAKE_CURRENT_SOURCE_DIR}/${dir}/corpus/${stem}")
      add_test(NAME fuzz-replay.${stem} COMMAND fuzz-replay-${stem} WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
      set_tests_properties(fuzz-replay.${stem} PROPERTIES TIMEOUT 600)
    endif()
  endforeach()
endfunction()

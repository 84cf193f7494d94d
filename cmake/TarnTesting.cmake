# Helpers shared by every layer's tests, benchmarks and fuzz targets.
include(GoogleTest)

# Tests labelled THREADED also run in the ThreadSanitizer build; that build
# registers nothing else, so it compiles only what those tests need.
add_custom_target(tsan_tests)

# Most test programs spend their time in the libraries they test, which keep
# the build's optimisation; their own sources, mostly GoogleTest, GoogleMock
# and JSON templates, compile unoptimised in half the time -O2 takes
# (measured with GCC and with clang under the sanitizers; a shared
# precompiled header saved nothing, the time being in code generation, not
# parsing). Tests that compute much themselves (random inputs, reference
# arithmetic, comparisons of whole logit tables) say OPTIMIZED and keep the
# build's optimisation: unoptimised, the slowest of them took 70% longer.
set(TARN_TEST_COMPILE_OPTIONS -O0)

# tarn_add_test(name SOURCES a.cc ... LIBS lib ... [THREADED] [WHOLE] [OPTIMIZED]
#               [LABELS l ...])
# Each test case runs as its own ctest test, in its own process; WHOLE runs
# the executable once as one ctest test instead, for suites whose shared
# set-up (a running server, a loaded model) costs more than the cases.
# Nothing without BUILD_TESTING.
function(tarn_add_test name)
  cmake_parse_arguments(T "THREADED;WHOLE;OPTIMIZED" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT BUILD_TESTING OR (TARN_SANITIZE STREQUAL "thread" AND NOT T_THREADED))
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_OPTIMIZED)
    target_compile_options(${name} PRIVATE ${TARN_TEST_COMPILE_OPTIONS})
  endif()
  target_compile_options(${name} PRIVATE ${TARN_NO_FUZZ_COVERAGE})
  # Properties of the test, or of every case of it.
  set(labels ${T_LABELS})
  if(T_THREADED)
    list(APPEND labels threaded)
  endif()
  set(properties)
  if(labels)
    list(APPEND properties LABELS "${labels}")
  endif()
  # The thread build reads its suppressions through the environment, which
  # the server processes of end-to-end tests inherit.
  if(TARN_SANITIZE STREQUAL "thread")
    list(APPEND properties ENVIRONMENT "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp")
  endif()
  if(T_THREADED)
    add_dependencies(tsan_tests ${name})
  endif()
  if(T_WHOLE)
    add_test(NAME ${name} COMMAND ${name})
    if(properties)
      set_tests_properties(${name} PROPERTIES ${properties})
    endif()
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES ${properties})
  endif()
endfunction()

# tarn_add_benchmark(name SOURCES a.cc ... LIBS lib ...)
function(tarn_add_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT TARN_BENCHMARKS OR NOT TARN_SANITIZE STREQUAL "")
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()

# tarn_add_fuzzer(name SOURCES a.cc ... LIBS lib ... [CORPUS dir])
# Registers a short fuzzing run as a test; scripts/fuzz runs targets for longer.
function(tarn_add_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT TARN_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(corpus_args)
  if(F_CORPUS)
    # Copy the seeds so that the run never writes into the source tree.
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
    set(corpus_args ${work} ${F_CORPUS})
    file(MAKE_DIRECTORY ${work})
  endif()
  add_test(NAME ${name}_short
           COMMAND ${name} -max_total_time=20 -timeout=10 -rss_limit_mb=4096 ${corpus_args})
  set_tests_properties(${name}_short PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()

# Where the target tiny_model_home (vlm/tools) writes its model home.
set(TARN_TINY_MODEL_HOME "${CMAKE_BINARY_DIR}/testdata/tiny-home")

# tarn_use_tiny_model_home(target): `target` gets TARN_TINY_MODEL_HOME, the
# directory of a tiny synthetic model home (model/ and tokenizer/), built
# before it.
function(tarn_use_tiny_model_home target)
  if(TARGET ${target})
    add_dependencies(${target} tiny_model_home)
    target_compile_definitions(${target} PRIVATE TARN_TINY_MODEL_HOME="${TARN_TINY_MODEL_HOME}")
  endif()
endfunction()

# The random checkpoint in the published layout that the converter's, the
# fidelity and the converted-home tests share, and the weight modes the model
# tool converts it in (vlm/tools: fixtures tiny_checkpoint and
# tiny_checkpoint_homes). Under the sanitizers a conversion takes minutes:
# int8 only there, the numbers being checked in the plain build.
set(TARN_TINY_CHECKPOINT "${CMAKE_BINARY_DIR}/testdata/tiny-checkpoint")
set(TARN_TINY_CHECKPOINT_WEIGHTS int8)
if(TARN_SANITIZE STREQUAL "")
  list(APPEND TARN_TINY_CHECKPOINT_WEIGHTS bfloat16)
endif()

# tarn_use_tiny_checkpoint(test): the test reads the checkpoint fixture
# (TARN_TINY_CHECKPOINT, a directory) and its conversions
# (TARN_TINY_CHECKPOINT_HOMES: "int8" and, in the plain build, "bfloat16",
# each home beside its .log of the tool's output, at TARN_TINY_CHECKPOINT-W).
function(tarn_use_tiny_checkpoint test)
  if(NOT TARGET ${test})
    return()
  endif()
  list(JOIN TARN_TINY_CHECKPOINT_WEIGHTS "," weights)
  target_compile_definitions(${test} PRIVATE TARN_TINY_CHECKPOINT="${TARN_TINY_CHECKPOINT}"
                             TARN_TINY_CHECKPOINT_HOMES="${weights}")
  set_tests_properties(${test} PROPERTIES
                       FIXTURES_REQUIRED "tiny_checkpoint;tiny_checkpoint_homes")
endfunction()


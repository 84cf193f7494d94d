# Helpers shared by every layer's tests, benchmarks and fuzz targets.
include(GoogleTest)

# Tests labelled THREADED also run in the ThreadSanitizer build; that build
# registers nothing else, so it compiles only what those tests need.
add_custom_target(tsan_tests)
# Reports from system libraries that ThreadSanitizer builds ignore.
set(TARN_TSAN_SUPPRESSIONS "${CMAKE_CURRENT_LIST_DIR}/tsan.supp")

# tarn_add_test(name SOURCES a.cc ... LIBS lib ... [THREADED] [WHOLE] [LABELS l ...])
# Each test case runs as its own ctest test, in its own process; WHOLE runs
# the executable once as one ctest test instead, for suites whose shared
# set-up (a running server, a loaded model) costs more than the cases.
function(tarn_add_test name)
  cmake_parse_arguments(T "THREADED;WHOLE" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(TARN_SANITIZE STREQUAL "thread" AND NOT T_THREADED)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(labels ${T_LABELS})
  if(T_THREADED)
    list(APPEND labels threaded)
    add_dependencies(tsan_tests ${name})
  endif()
  set(env)
  if(TARN_SANITIZE STREQUAL "thread")
    set(env ENVIRONMENT "TSAN_OPTIONS=suppressions=${TARN_TSAN_SUPPRESSIONS}")
  endif()
  if(T_WHOLE)
    add_test(NAME ${name} COMMAND ${name})
    if(labels)
      set_tests_properties(${name} PROPERTIES LABELS "${labels}" ${env})
    endif()
  elseif(labels)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS "${labels}" ${env})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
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

# Fuzz targets: one libFuzzer executable per entry point, built only with -DQV_FUZZ=ON and clang.
# The sources of the unit under test are compiled into it once more with coverage instrumentation,
# so that the fuzzer steers by them while the libraries it links stay plain. The entry's source
# defines LLVMFuzzerTestOneInput when QV_FUZZ_MAIN is set; the corpus replay links it without.
#
# A library's sources are best taken whole (qv_library_sources), in place of linking the library:
#
#   qv_library_sources(qv_policy_srcs qv_policy)
#   qv_fuzz_target(policy_answer_fuzz ENTRY fuzz_policy_answer.cpp INSTRUMENT ${qv_policy_srcs}
#                  LINK qv_runtime qv_records qv_platform CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/policy_answer)
set(QV_FUZZ_RUNNER ${CMAKE_CURRENT_LIST_DIR}/run_target.cmake)

function(qv_fuzz_target name)
  if(NOT QV_FUZZ OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  cmake_parse_arguments(F "" "ENTRY;CORPUS" "INSTRUMENT;LINK" ${ARGN})
  add_executable(${name} ${F_ENTRY} ${F_INSTRUMENT})
  target_compile_definitions(${name} PRIVATE QV_FUZZ_MAIN=1)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/desktop/src)
  target_link_libraries(${name} PRIVATE ${F_LINK})
  # One option, so that the checks the build leaves out stay out here too, after the ones it adds.
  target_compile_options(${name} PRIVATE "SHELL:-fsanitize=fuzzer,address,undefined ${QV_SANITIZE_OMIT}")
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  qv_fuzz_run(${name} CORPUS ${F_CORPUS})
endfunction()

# A short run of fuzz target `name` in the suite (CTest label fuzz; scripts/test.sh runs them all).
# It starts from the committed seed corpus folder CORPUS, if any, which it only reads, and from what
# its earlier runs found, kept under the build tree (fuzz-runs/<name>/corpus), where it adds what it
# finds and writes the input of a failure. A crash, a leak, undefined behaviour, a failed check or an
# input that takes more than 30 seconds fails it. The seed is fixed: from the same corpus a run tries
# the same inputs in the same order (how many within its two seconds depends on the machine).
# run_target.cmake first replays the inputs that earlier runs kept for a failure: one that still
# fails fails the test until it is fixed or removed.
function(qv_fuzz_run name)
  cmake_parse_arguments(F "" "CORPUS" "" ${ARGN})
  set(scratch ${CMAKE_BINARY_DIR}/fuzz-runs/${name})
  add_test(NAME fuzz.${name}
           COMMAND ${CMAKE_COMMAND} -P ${QV_FUZZ_RUNNER} -- $<TARGET_FILE:${name}>
                   -seed=1 -max_total_time=2 -timeout=30 -create_missing_dirs=1
                   -artifact_prefix=${scratch}/ ${scratch}/corpus ${F_CORPUS})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 120
                       ENVIRONMENT "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
endfunction()

# The sources of library `target` with their full paths, for INSTRUMENT.
function(qv_library_sources var target)
  get_target_property(srcs ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  list(TRANSFORM srcs PREPEND ${dir}/)
  set(${var} ${srcs} PARENT_SCOPE)
endfunction()

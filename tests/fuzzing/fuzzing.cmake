# Fuzz targets: one libFuzzer executable per entry point, built only with -DQV_FUZZ=ON and clang.
# The sources of the unit under test are compiled into it once more with coverage instrumentation,
# so that the fuzzer steers by them while the libraries it links stay plain. The entry's source
# defines LLVMFuzzerTestOneInput when QV_FUZZ_MAIN is set; the corpus replay links it without.
#
# A library's sources are best taken whole (qv_library_sources), in place of linking the library:
#
#   qv_library_sources(qv_policy_srcs qv_policy)
#   qv_fuzz_target(policy_answer_fuzz ENTRY fuzz_policy_answer.cpp INSTRUMENT ${qv_policy_srcs}
#                  LINK qv_runtime qv_records qv_platform)
function(qv_fuzz_target name)
  if(NOT QV_FUZZ OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  cmake_parse_arguments(F "" "ENTRY" "INSTRUMENT;LINK" ${ARGN})
  add_executable(${name} ${F_ENTRY} ${F_INSTRUMENT})
  target_compile_definitions(${name} PRIVATE QV_FUZZ_MAIN=1)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/desktop/src)
  target_link_libraries(${name} PRIVATE ${F_LINK})
  # One option, so that the checks the build leaves out stay out here too, after the ones it adds.
  target_compile_options(${name} PRIVATE "SHELL:-fsanitize=fuzzer,address,undefined ${QV_SANITIZE_OMIT}")
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
endfunction()

# The sources of library `target` with their full paths, for INSTRUMENT.
function(qv_library_sources var target)
  get_target_property(srcs ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  list(TRANSFORM srcs PREPEND ${dir}/)
  set(${var} ${srcs} PARENT_SCOPE)
endfunction()

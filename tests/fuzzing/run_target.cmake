# Runs one fuzz target as the suite does (qv_fuzz_run in fuzzing.cmake):
#
#   cmake -P run_target.cmake -- <target> <libFuzzer options> -artifact_prefix=<dir>/ <run corpus> [<seed corpus>...]
#
# First every input that an earlier run kept for a failure (the files that libFuzzer names
# crash-*, leak-*, timeout-*, oom-* and slow-unit-* under the artifact prefix) runs again on its
# own, under the options that judge an input. One that still fails fails the run before anything is
# fuzzed, so a found fault keeps the suite red until it is fixed or its file is removed. One that
# passes now is moved, under its own name, into the run corpus, which the target runs before it
# fuzzes from then on: the fault cannot come back unseen, and nothing is deleted. Then the target
# fuzzes as told.
cmake_minimum_required(VERSION 3.25)

set(kKeptKinds crash leak timeout oom slow-unit)
set(kStillFails "an input kept from an earlier failure fails again")
set(kNotFuzzed "the target is not fuzzed until each passes or its file is removed")
set(kPassesNow "an input kept from an earlier failure passes now; moved into the run corpus")
set(kRunFailed "the fuzz run failed; its input is kept under the artifact prefix and replayed first by the next run")

set(args)
set(found_dashes FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(found_dashes)
    list(APPEND args "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(found_dashes TRUE)
  endif()
endforeach()
list(LENGTH args count)
if(count LESS 2)
  message(FATAL_ERROR "usage: cmake -P run_target.cmake -- <target> <options> -artifact_prefix=<dir>/ <run corpus> ...")
endif()
list(POP_FRONT args target)

# The options that judge one input; how long or how often to fuzz, and where a fuzz run's
# artifacts go, do not apply to a replay.
set(prefix)
set(corpus)
set(replay_options)
foreach(arg IN LISTS args)
  if(arg MATCHES "^-artifact_prefix=(.*)$")
    set(prefix "${CMAKE_MATCH_1}")
  elseif(arg MATCHES "^-(runs|max_total_time|exact_artifact_path)=")
  elseif(arg MATCHES "^-")
    list(APPEND replay_options "${arg}")
  elseif(NOT corpus)
    set(corpus "${arg}")
  endif()
endforeach()
if(NOT prefix OR NOT corpus)
  message(FATAL_ERROR "run_target.cmake needs -artifact_prefix=<dir>/ and a run corpus folder")
endif()

set(kept)
foreach(kind IN LISTS kKeptKinds)
  file(GLOB files LIST_DIRECTORIES false "${prefix}${kind}-*")
  list(APPEND kept ${files})
endforeach()
list(SORT kept)

set(failing)
set(replay_artifact "${prefix}replay-artifact")
foreach(input IN LISTS kept)
  # A replay that fails writes the input once more; it is the file at hand, so that copy goes.
  execute_process(COMMAND "${target}" ${replay_options} "-exact_artifact_path=${replay_artifact}" "${input}"
                  RESULT_VARIABLE rc)
  file(REMOVE "${replay_artifact}")
  if(rc EQUAL 0)
    get_filename_component(name "${input}" NAME)
    file(MAKE_DIRECTORY "${corpus}")
    file(RENAME "${input}" "${corpus}/${name}")
    message(NOTICE "${kPassesNow}: ${corpus}/${name}")
  else()
    message(NOTICE "${kStillFails}: ${input}")
    list(APPEND failing "${input}")
  endif()
endforeach()
if(failing)
  message(NOTICE "${kNotFuzzed}")
  message(FATAL_ERROR "kept inputs fail")
endif()

execute_process(COMMAND "${target}" ${args} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(NOTICE "${kRunFailed}: ${prefix}")
  message(FATAL_ERROR "fuzz run failed")
endif()

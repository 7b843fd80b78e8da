# Writes the build identifier source: the first 12 hex digits of the source revision, "-", and the
# build time in UTC (YYYYMMDDTHHMMSSZ). Run on every build, so the identifier names this build.
execute_process(
  COMMAND git rev-parse HEAD
  WORKING_DIRECTORY "${SOURCE_DIR}"
  OUTPUT_VARIABLE rev
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT rev MATCHES "^[0-9a-f]+$")
  set(rev "000000000000")
endif()
string(SUBSTRING "${rev}000000000000" 0 12 rev12)
string(TIMESTAMP built "%Y%m%dT%H%M%SZ" UTC)
set(content "// Generated at build time.\nnamespace qv::commands { const char* built_in_build_id() { return \"${rev12}-${built}\"; } }\n")
set(out "${OUTPUT}")
if(EXISTS "${out}")
  file(READ "${out}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE "${out}" "${content}")
endif()
if(ID_FILE)
  set(id "${rev12}-${built}\n")
  if(EXISTS "${ID_FILE}")
    file(READ "${ID_FILE}" old_id)
  else()
    set(old_id "")
  endif()
  if(NOT old_id STREQUAL id)
    file(WRITE "${ID_FILE}" "${id}")
  endif()
endif()

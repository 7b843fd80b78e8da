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
# Rewrites a file only when its content changes, so an unchanged id does not force a rebuild.
function(write_if_changed path content)
  if(EXISTS "${path}")
    file(READ "${path}" old)
  else()
    set(old "")
  endif()
  if(NOT old STREQUAL content)
    file(WRITE "${path}" "${content}")
  endif()
endfunction()

write_if_changed("${OUTPUT}"
  "// Generated at build time.\nnamespace qv::commands { const char* built_in_build_id() { return \"${rev12}-${built}\"; } }\n")
if(ID_FILE)
  write_if_changed("${ID_FILE}" "${rev12}-${built}\n")
endif()

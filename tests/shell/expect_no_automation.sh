#!/usr/bin/env bash
# expect_no_automation.sh PROGRAM [DRIVABLE_COPY]: PROGRAM must hold no WebDriver support at all (it never
# allows automation and never reads QUARNVALE_TEST_AUTOMATION); the copy built for tests, when given,
# must hold it, which shows that the check sees what it looks for.
set -u
check() {  # check PROGRAM EXPECTED(0|1)
  local found=0
  nm -D --undefined-only "$1" | grep -qw webkit_web_context_set_automation_allowed && found=1
  grep -qa QUARNVALE_TEST_AUTOMATION "$1" && found=1
  if [ "$found" != "$2" ]; then
    if [ "$2" = 0 ]; then echo "$1 can be driven by WebDriver"; else echo "$1 shows no WebDriver support"; fi
    return 1
  fi
}
check "$1" 0 || exit 1
if [ -n "${2:-}" ]; then check "$2" 1 || exit 1; fi

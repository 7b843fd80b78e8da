#!/usr/bin/env bash
# expect_exit.sh CODE REGEX PROGRAM...: runs PROGRAM, expects exit CODE and exactly one stderr line matching REGEX.
set -u
code=$1 regex=$2
shift 2
err=$(mktemp "${TMPDIR:-/tmp}/qv-expect-exit.XXXXXX")
trap 'rm -f "$err"' EXIT
"$@" 2>"$err" >/dev/null
rc=$?
lines=$(wc -l <"$err")
cat "$err"
if [ "$rc" != "$code" ]; then echo "exit code $rc, expected $code"; exit 1; fi
if [ "$lines" != 1 ]; then echo "$lines lines on standard error, expected 1"; exit 1; fi
if ! grep -Eq "$regex" "$err"; then echo "standard error does not match $regex"; exit 1; fi

#!/bin/sh
# Runs a program of this machine for a Windows test program under wine, which can start a Linux
# program but cannot wait for it or learn how it ended: prints its own process id as the first
# line, runs the program with the caller's standard streams, and prints "\036exit <status>" as the
# last line once it ends. SIGTERM to the printed id ends the program too.
#   sh unix_child.sh <program> [<argument>...]
echo "$$"
# A program started in the background reads /dev/null unless told otherwise: give it this input.
exec 3<&0
"$@" <&3 3<&- &
exec 3<&-
child=$!
trap 'kill -9 "$child" 2>/dev/null; exit 143' TERM
wait "$child"
status=$?
printf '\036exit %d\n' "$status"

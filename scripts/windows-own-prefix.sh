#!/usr/bin/env bash
# Runs a Windows test program under wine in a prefix of its own, for the cases that change what lies
# at wsl.exe's name in the system folder (the one place the program takes wsl.exe from), which every
# other test of the scratch prefix shares. The prefix is a copy of the scratch prefix that
# scripts/test-windows.sh made and scripts/windows-prefix.sh set up (WINEPREFIX): a folder inside
# it, whose system files are hard links to the scratch prefix's (a file that the program replaces is
# replaced in the copy alone), whose users' folders and program data are folders without files, and
# whose registry is copied. QV_WSL_OWN_PREFIX=1 tells the test
# program that it may change wsl.exe there. The copy and its wineserver go when the program ends.
#   windows-own-prefix.sh <name> <program> [args...]
set -euo pipefail
if [ -z "${WINEPREFIX:-}" ] || [ ! -d "$WINEPREFIX/drive_c" ]; then
  echo "windows-own-prefix.sh: WINEPREFIX names no prepared scratch prefix (scripts/test-windows.sh makes one)" >&2
  exit 2
fi
name=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
own=$WINEPREFIX/own-$name
finish() {
  bash "$here/wine-end.sh" "$own"
}
trap finish EXIT
trap 'exit 143' TERM INT
rm -rf "$own"
mkdir -m 0700 "$own" "$own/drive_c"
for entry in "$WINEPREFIX/drive_c"/*; do
  case ${entry##*/} in
    users | ProgramData) ;;
    *) cp -al "$entry" "$own/drive_c/" ;;
  esac
done
# The users' folders and the program data come as their folders and links alone, and each
# temporary folder empty: the other tests of the prefix keep their files there while this copy
# lives, and a hard link would give each of those a second name, which the program refuses (a
# file with another name). What vanishes while this walks them is left out.
(cd "$WINEPREFIX/drive_c" && find users ProgramData -path 'users/*/Temp/*' -prune -o \( -type d -o -type l \) -print0 2>/dev/null || true) |
  while IFS= read -r -d '' entry; do
    if [ -L "$WINEPREFIX/drive_c/$entry" ]; then
      cp -P "$WINEPREFIX/drive_c/$entry" "$own/drive_c/$entry" 2>/dev/null || true
    else
      mkdir -p "$own/drive_c/$entry"
    fi
  done
cp -a "$WINEPREFIX/dosdevices" "$WINEPREFIX"/*.reg "$WINEPREFIX/.update-timestamp" "$own/"
status=0
WINEPREFIX=$own QV_WSL_OWN_PREFIX=1 bash "$here/wine-run.sh" "$@" || status=$?
exit "$status"

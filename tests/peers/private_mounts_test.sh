#!/usr/bin/env bash
# The wrappers that give a test a private mount namespace. with_user_runtime_dir.sh: each run has
# a /run/user/<uid> of its own, the user's with mode 0700, which starts empty and keeps nothing for
# the next run (tests that run at once share no lock in it). in_own_root.sh, for a user who is not
# root: every folder on the way to what the test uses shows as the user's or root's, never as an
# unmapped owner (uid 65534) that the program would refuse; the user's files stay the user's; the
# command's exit status comes back. Skipped (77) where no namespace can be had.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
readonly kSkip=77
uid=$(id -u)
status=0
fail() {
  echo "FAIL: $*" >&2
  status=1
}

# Prints what is wrong with /run/user/<uid> as the command sees it, and leaves a file there.
runtime_probe='d=/run/user/$(id -u)
[ "$(stat -c %u:%a "$d")" = "$(id -u):700" ] || echo "$d is $(stat -c %u:%a "$d")"
left=$(ls -A "$d" | grep -vx tmp)
[ -z "$left" ] || echo "$d holds $left"
touch "$d/left-by-a-run"'
for run in first second; do
  out=$("$here/with_user_runtime_dir.sh" sh -c "$runtime_probe" 2>&1)
  rc=$?
  [ "$rc" -ne "$kSkip" ] || { echo "$out"; exit "$kSkip"; }
  [ "$rc" -eq 0 ] || fail "the $run run ended with $rc: $out"
  [ -z "$out" ] || fail "the $run run: $out"
done

if [ "$uid" != 0 ]; then
  # Each folder from / down to the named ones, with its owner, as the command sees them.
  owners_probe='for p in "$PWD" "$HOME" "$TMPDIR" "/run/user/$(id -u)" "$0"; do
  at=""
  IFS=/ read -r -a parts <<<"${p#/}"
  for part in "${parts[@]}"; do
    at="$at/$part"
    [ -L "$at" ] && at=$(readlink -f "$at")
    echo "$(stat -c %u "$at") $at"
  done
  echo "$(stat -c %u /) /"
done'
  mine=$(mktemp -p "$PWD" private-mounts-test.XXXXXX)
  out=$("$here/in_own_root.sh" bash -c "$owners_probe" "$mine" 2>&1)
  rc=$?
  rm -f "$mine"
  [ "$rc" -eq 0 ] || fail "in_own_root ended with $rc: $out"
  while read -r owner path; do
    case "$owner" in
      "$uid" | 0) ;;
      *) fail "in_own_root shows $path as uid $owner" ;;
    esac
  done <<<"$out"
  grep -qx "$uid ${mine}" <<<"$out" || fail "in_own_root does not show the user's file $mine as the user's: $out"

  "$here/in_own_root.sh" sh -c 'exit 5'
  rc=$?
  [ "$rc" -eq 5 ] || fail "in_own_root ended with $rc where its command ended with 5"
fi
exit "$status"

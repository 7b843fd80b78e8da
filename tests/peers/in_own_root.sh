#!/usr/bin/env bash
# in_own_root.sh [--setup CODE] COMMAND [ARGS...]: runs COMMAND as the user who is not root, in a
# private mount namespace of its own with /run/user/<uid> a fresh folder of the user's (mode 0700)
# and TMPDIR a fresh folder in it; CODE, if given, runs in bash just before, with the namespace's
# right to mount (e.g. a small tmpfs for the test), and may export variables for COMMAND. Nothing
# of it stays on the machine once COMMAND ends.
#
# Without root, a mount needs a user namespace, and in one the folders of root (and of every other
# account) show as uid 65534, which the program rightly refuses on the way to its state. So COMMAND
# sees a root folder of the user's own in which every folder of root's that lies on the way to the
# folders it uses (its working folder, HOME, the XDG folders, /run/user) is a copy of the user's,
# with the same mode, holding what the real one held when the namespace was made; everything else
# is the real thing, mounted where it lies. COMMAND runs as the user's own uid, so the user's files
# are the user's. Folders of other accounts stay as they are, which the program refuses as it
# would without the namespace.
#
# Exits with 77 (a skip, to CTest) and says why when no such namespace can be had; with --check it
# only tells whether one can, by its exit status.
set -euo pipefail

readonly kSkip=77

if [ "${1:-}" = --inside ]; then
  # In the namespace, as its root (the user, mapped): build the new root from the list of root's
  # folders to copy, enter it and run COMMAND as the user again.
  scratch=$2 uid=$3 gid=$4 work=$5 setup=$6
  shift 6
  new="$scratch/root"
  mount -t tmpfs -o mode=0755 qv-own-root "$new"
  declare -A copied=() kept=()
  while IFS= read -r -d '' folder; do copied["$folder"]=1; done <"$scratch/copies"
  while IFS= read -r -d '' entry; do kept["$entry"]=1; done <"$scratch/keep"
  while IFS= read -r -d '' folder; do
    target="$new${folder%/}"
    mkdir -p "$target"
    chmod "$(stat -c %a "$folder")" "$target"
    # What lies on the way is kept even where the folder cannot be listed.
    declare -A entries=()
    while IFS= read -r -d '' entry; do entries["$entry"]=1; done < <(find "$folder" -mindepth 1 -maxdepth 1 -print0 2>/dev/null || true)
    for entry in "${!kept[@]}"; do [ "${entry%/*}" = "${folder%/}" ] && entries["$entry"]=1; done
    for entry in "${!entries[@]}"; do
      [ -z "${copied[$entry]:-}" ] || continue
      at="$new$entry"
      if [ -L "$entry" ]; then
        ln -s "$(readlink "$entry")" "$at"
      elif [ -d "$entry" ]; then
        mkdir "$at" && mount --rbind "$entry" "$at"
      elif [ -e "$entry" ]; then
        : >"$at" && mount --bind "$entry" "$at"
      fi
    done
    unset entries
  done <"$scratch/copies"
  # The real folder that holds the new root was mounted into it with the rest.
  umount -l "$new$new" 2>/dev/null || true
  run_user="$new/run/user/$uid"
  mkdir -p "$run_user"
  mount -t tmpfs -o mode=0700 qv-run-user "$run_user"
  mkdir -m 700 "$run_user/tmp"

  cd "$new"
  mkdir .old-root
  "$PIVOT_ROOT" . .old-root
  cd /
  umount -l /.old-root
  rmdir /.old-root
  cd "$work" 2>/dev/null || cd /
  export TMPDIR="/run/user/$uid/tmp"
  if [ -n "$setup" ]; then eval "$setup"; fi
  exec unshare --user "--map-user=$uid" "--map-group=$gid" -- "$@"
fi

uid=$(id -u) gid=$(id -g)
check=0 setup=""
if [ "${1:-}" = --check ]; then
  check=1
elif [ "${1:-}" = --setup ]; then
  setup=$2
  shift 2
fi
if [ "$uid" = 0 ]; then
  echo "in_own_root: skipped: root needs no user namespace; it mounts in a mount namespace of its own" >&2
  exit "$kSkip"
fi

# Debian keeps pivot_root in /sbin, which a user's PATH leaves out.
PIVOT_ROOT=$(command -v pivot_root) || PIVOT_ROOT=/usr/sbin/pivot_root
[ -x "$PIVOT_ROOT" ] || PIVOT_ROOT=/sbin/pivot_root
if [ ! -x "$PIVOT_ROOT" ]; then
  echo "in_own_root: skipped: pivot_root (util-linux) is not installed" >&2
  exit "$kSkip"
fi
export PIVOT_ROOT

scratch=$(mktemp -d "${TMPDIR:-/tmp}/qv-own-root.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/root"
if ! unshare --user --map-root-user --mount --propagation private \
  mount -t tmpfs qv-own-root "$scratch/root" 2>/dev/null; then
  echo "in_own_root: skipped: no user namespace that may mount a tmpfs can be made here" >&2
  exit "$kSkip"
fi
[ "$check" = 0 ] || exit 0

# Root's folders on the way to each folder COMMAND uses, told apart here, where owners show as they
# are. A link on the way is kept as it is and the way goes on from where it leads; the walk ends at
# the first folder that is not root's, which is mounted as it is, or at a name that is missing.
declare -A copy=(["/"]=1) keep=()
ways=("$PWD" "/run/user/$uid")
for var in HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_DATA_HOME XDG_STATE_HOME; do
  value=${!var:-}
  [[ "$value" == /* ]] && ways+=("$value")
done
for ((i = 0; i < ${#ways[@]} && i < 64; i++)); do
  at=""
  IFS=/ read -r -a parts <<<"${ways[i]#/}"
  for ((j = 0; j < ${#parts[@]}; j++)); do
    part=${parts[j]}
    [ -n "$part" ] && [ "$part" != . ] || continue
    next="$at/$part"
    if [ -L "$next" ]; then
      keep["$next"]=1
      rest=$(IFS=/; echo "${parts[*]:j+1}")
      resolved=$(readlink -f "$next") && ways+=("$resolved/$rest")
      break
    elif [ -d "$next" ] && [ "$(stat -c %u "$next")" = 0 ]; then
      copy["$next"]=1
      at=$next
    else
      [ -e "$next" ] && keep["$next"]=1
      break
    fi
  done
done
printf '%s\0' "${!copy[@]}" | sort -z >"$scratch/copies"
printf '%s\0' "${!keep[@]}" | grep -z . >"$scratch/keep" || true

status=0
unshare --user --map-root-user --mount --propagation private \
  bash "$0" --inside "$scratch" "$uid" "$gid" "$PWD" "$setup" "$@" || status=$?
exit "$status"

#!/usr/bin/env bash
# Prepares the scratch wine prefix for the Windows tests: creates it, puts the scripted wsl.exe
# stand-in into its system folder (where the program looks for wsl.exe), and makes link fixtures
# with host symbolic links to folders, which wine shows to Windows programs as reparse points but
# cannot make from inside (host links to files it shows as plain files, so there are none), one of
# them in a folder that everyone may change, and a folder of another user's, which wine shows with an
# owner other than the current user.
#
# The scratch folder that QV_WINE_SCRATCH names becomes the prefix's drive S:, so that what the
# program judges there is judged from that folder down, whatever lies above it on the Linux side.
# The link fixtures lie in its folder link-fixtures (S:\link-fixtures), and each state file given
# is copied into its folder fixtures (S:\fixtures).
#   windows-prefix.sh <qv-fake-wsl.exe> [state file...]
set -euo pipefail
stand_in=$1
shift
if [ -z "${WINEPREFIX:-}" ] || [ -z "${QV_WINE_SCRATCH:-}" ]; then
  echo "windows-prefix.sh: set WINEPREFIX and QV_WINE_SCRATCH to scratch folders (scripts/test-windows.sh does)" >&2
  exit 2
fi
fixtures=$QV_WINE_SCRATCH/link-fixtures
here=$(cd "$(dirname "$0")" && pwd)
system="$WINEPREFIX/drive_c/windows/system32"
if [ ! -d "$system" ]; then
  bash "$here/wine-run.sh" wineboot --init
  "${QV_WINESERVER:-/usr/lib/wine/wineserver}" -w
fi
cp "$stand_in" "$system/wsl.exe"
ln -sfn "$QV_WINE_SCRATCH" "$WINEPREFIX/dosdevices/s:"
mkdir -p "$QV_WINE_SCRATCH/fixtures"
for state in "$@"; do cp "$state" "$QV_WINE_SCRATCH/fixtures/"; done

rm -rf "$fixtures"
mkdir -p "$fixtures/outside" "$fixtures/tree/sub"
printf precious > "$fixtures/outside/keep.txt"
printf x > "$fixtures/tree/sub/f"
ln -s "$fixtures/outside" "$fixtures/tree/sub/link"
ln -s "$fixtures/outside" "$fixtures/root-link"
# A link in a folder that everyone may change, which the judgement of a folder's path does not follow.
mkdir -m 0777 "$fixtures/open"
chmod 0777 "$fixtures/open"
ln -s "$fixtures/outside" "$fixtures/open/link"
# A link to that folder in a folder of the user's alone: wine shows a host link with its target's
# access list, so that this one is a link that others may change.
ln -s "$fixtures/open" "$fixtures/to-open"
# State roots that the uninstall and the purge must leave alone: one that is a link to a folder of the
# user's, and one that belongs to another user (only root can give it away; without that, the test
# that needs it skips).
for state in "$fixtures/victim" "$fixtures/foreign-state/quarnvale"; do
  mkdir -p "$state/wsl/ubuntu" "$state/bundle/1.3.5"
  printf precious > "$state/wsl/ubuntu/ext4.vhdx"
  printf x > "$state/bundle/1.3.5/bundle.tar"
  printf '{}' > "$state/setup.json"
done
mkdir -p "$fixtures/linked-state"
ln -s "$fixtures/victim" "$fixtures/linked-state/quarnvale"
chown -R 12345:12345 "$fixtures/foreign-state/quarnvale" 2>/dev/null || true
echo "wine prefix ready: $WINEPREFIX"

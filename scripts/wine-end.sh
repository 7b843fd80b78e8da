#!/usr/bin/env bash
# Ends the wineserver of a scratch prefix and removes the prefix together with the folder that the
# server made for its socket and leaves behind when it ends: in the temporary folder (wine-XXXXXX,
# named in the prefix's file wineserver), or, in a login session, server-<device>-<inode> of the
# prefix (in hex) under $XDG_RUNTIME_DIR/wine.
#   wine-end.sh <prefix>
set -uo pipefail
prefix=$1
wineserver=${QV_WINESERVER:-/usr/lib/wine/wineserver}
[ -d "$prefix" ] || exit 0
read -r dev ino < <(stat -c '%d %i' "$prefix")
printf -v session_name 'server-%x-%x' "$dev" "$ino"
WINEPREFIX=$prefix "$wineserver" -k 2>/dev/null
WINEPREFIX=$prefix "$wineserver" -w 2>/dev/null
name=$(head -c 64 "$prefix/wineserver" 2>/dev/null)
# Only the name that the server writes, of a folder of this user's that is not a link.
if [[ "$name" =~ ^wine-[A-Za-z0-9]{6}$ ]]; then
  server_dir=${TMPDIR:-/tmp}/$name
  if [ -d "$server_dir" ] && [ ! -L "$server_dir" ] && [ -O "$server_dir" ]; then rm -rf -- "$server_dir"; fi
fi
if [ -n "${XDG_RUNTIME_DIR:-}" ]; then
  server_dir=$XDG_RUNTIME_DIR/wine/$session_name
  if [ -d "$server_dir" ] && [ ! -L "$server_dir" ] && [ -O "$server_dir" ]; then rm -rf -- "$server_dir"; fi
fi
rm -rf -- "$prefix"

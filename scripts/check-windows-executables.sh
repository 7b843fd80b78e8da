#!/usr/bin/env bash
# Checks the built Windows executables: each imports only libraries that Windows always loads from
# its own folder (its known DLLs), so that no copy beside the executable (a Downloads folder) is
# ever loaded in their place, and each embeds the manifest that declares long paths.
#   check-windows-executables.sh <objdump> <objcopy> <program.exe>...
set -euo pipefail
objdump=$1
objcopy=$2
shift 2
known=" advapi32.dll clbcatq.dll combase.dll comdlg32.dll coml2.dll gdi32.dll gdiplus.dll imagehlp.dll imm32.dll
  kernel32.dll msctf.dll msvcrt.dll normaliz.dll nsi.dll ole32.dll oleaut32.dll psapi.dll rpcrt4.dll sechost.dll
  setupapi.dll shcore.dll shell32.dll shlwapi.dll user32.dll wldap32.dll ws2_32.dll "
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
for exe in "$@"; do
  name=$(basename "$exe")
  imports=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr '[:upper:]' '[:lower:]')
  if [ -z "$imports" ]; then
    echo "$name: no import table found"
    failed=1
  fi
  for dll in $imports; do
    case "$known" in
      *" $dll "*) ;;
      *) echo "$name imports $dll, which Windows would look for beside the executable first"; failed=1 ;;
    esac
  done
  rm -f "$scratch/rsrc"
  "$objcopy" --dump-section .rsrc="$scratch/rsrc" "$exe" "$scratch/copy.exe" 2>/dev/null || true
  if ! [ -s "$scratch/rsrc" ] ||
     ! tr -d '\r\n' < "$scratch/rsrc" | grep -q '<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>'; then
    echo "$name: no manifest declaring longPathAware"
    failed=1
  fi
done
if [ "$failed" -ne 0 ]; then exit 1; fi
echo "$# executables: known DLLs only, long paths declared"

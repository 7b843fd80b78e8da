#!/usr/bin/env bash
# Cross-builds the libraries that the Windows build links statically (OpenSSL, zlib, bzip2, json-c,
# libcurl, librnp, and brotli's decoder for the embedded console) for x86_64-w64-mingw32, from the source packages of the Debian release this
# machine runs: of each, the newest version that the release's suites offer within the upstream
# series named below. The result goes into a prefix outside the checkout, named after everything
# that shapes it (the versions fetched, this recipe, the compilers), so that a second run, another
# checkout and CI on the same machine take it as it is; a fresh machine builds it once.
#
#   bash scripts/windows-deps.sh           # builds the prefix when it is missing; prints its path
#   bash scripts/windows-deps.sh --print   # prints the path only, building nothing
#
# Progress goes to standard error, the prefix alone to standard output. QV_JOBS caps the build's
# parallelism; QV_WINDOWS_DEPS_CACHE moves the cache (default ~/.cache/quarnvale/windows-deps);
# QV_WINDOWS_DEPS_WAIT bounds the wait for another run's build (seconds, default 1800).
# The machine's own apt set-up is not touched: the deb-src entries live in a private sources list
# and lists folder inside the cache. apt checks every file it fetches against the archive's signed
# index; it unpacks with dpkg-source --no-check, so those indexes, not the .dsc files' own
# signatures, are what verify the sources.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
self="$here/$(basename "$0")"

# Source package, upstream series: the newest Debian version of the series is taken, so that a
# point release, which drops the versions it replaces from the archive, moves the build along
# instead of breaking it. A series is an upstream version or the start of one ("3.0" takes 3.0.x);
# a whole Debian version pins exactly, for where a newer one is known to break the build.
SERIES=(
  "openssl 3.0"
  "zlib 1.2.13"
  "bzip2 1.0.8"
  "json-c 0.16"
  "curl 7.88.1"
  "rnp 0.16.3"
  "brotli 1.0.9"
)
TRIPLE=x86_64-w64-mingw32
CC_CROSS=$TRIPLE-gcc-posix
CXX_CROSS=$TRIPLE-g++-posix

say() { echo "windows-deps: $*" >&2; }
die() { say "$*"; exit 1; }

cache=${QV_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quarnvale/windows-deps}
jobs=${QV_JOBS:-$(nproc)}

for tool in "$CC_CROSS" "$CXX_CROSS" "$TRIPLE-ar" cmake ninja apt-get dpkg-source flock perl make gcc; do
  command -v "$tool" >/dev/null || die "$tool is missing: run scripts/setup.sh"
done

# Everything the result depends on besides the versions of the sources: the recipe (this file), the
# cross and host compilers, and the host OpenSSL that librnp's feature probe runs against. A
# prefix's name is the hash of this and of the versions fetched for it (its VERSIONS file); it also
# holds this key (RECIPE), by which a later run finds it without asking the archive again.
recipe=$(
  {
    printf '%s\n' "${SERIES[@]}"
    cat "$self"
    "$CC_CROSS" --version | head -n1
    dpkg-query -W -f='${Package} ${Version}\n' mingw-w64-x86-64-dev g++-mingw-w64-x86-64-posix libssl-dev 2>/dev/null || true
    cmake --version | head -n1
  } | sha256sum | cut -c1-16
)

# The complete prefix built for this recipe (the newest, should there be several); empty if none.
built_prefix() {
  local mark newest=""
  for mark in "$cache"/*/RECIPE; do
    [ -f "$mark" ] && [ -f "$(dirname "$mark")/.complete" ] && [ "$(cat "$mark")" = "$recipe" ] || continue
    if [ -z "$newest" ] || [ "$(dirname "$mark")/.complete" -nt "$newest/.complete" ]; then newest=$(dirname "$mark"); fi
  done
  echo "$newest"
}
reuse() { # <prefix>: says what it holds and prints it
  say "reusing $1 ($(paste -sd, "$1/VERSIONS" | sed 's/,/, /g'))"
  echo "$1"
  exit 0
}

found=$(built_prefix)
if [ "${1:-}" = "--print" ]; then
  # Nothing built yet for this recipe: a path that does not exist, so that the caller says so.
  echo "${found:-$cache/none-for-recipe-$recipe}"
  exit 0
fi
[ $# -eq 0 ] || die "usage: windows-deps.sh [--print]"
[ -z "$found" ] || reuse "$found"

mkdir -p "$cache"
# One builder at a time; a second run waits, a bounded time, and then finds the prefix made. The
# holder writes who it is beside the lock, for the message of a run that gives up waiting.
wait_limit=${QV_WINDOWS_DEPS_WAIT:-1800}
exec 9>"$cache/.lock"
if ! flock -n 9; then
  holder=$(cat "$cache/.lock.holder" 2>/dev/null || true)
  say "another run is building the libraries (${holder:-holder unknown}); waiting up to $wait_limit s for it"
  if ! flock -w "$wait_limit" 9; then
    holder=$(cat "$cache/.lock.holder" 2>/dev/null || true)
    die "gave up after $wait_limit s: the build lock $cache/.lock is still held (${holder:-holder unknown}); if that run has stalled, end it and run this again"
  fi
fi
found=$(built_prefix)
[ -z "$found" ] || reuse "$found"
echo "process $$ on $(hostname), since $(date -u '+%Y-%m-%d %H:%M:%S UTC')" >"$cache/.lock.holder"
trap 'rm -f "$cache/.lock.holder"' EXIT

# A folder without the mark is what an interrupted run left: never taken, always rebuilt.
rm -rf "$cache/$recipe".work.*
work="$cache/$recipe.work.$$"
mkdir -p "$work/src" "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/apt/sources"
trap 'rm -rf "$work" "$cache/.lock.holder"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
stage="$work/prefix"
mkdir -p "$stage/include" "$stage/lib"
started=$(date +%s)

# deb-src entries for the suites of the machine's own Debian sources (one-line and deb822 files).
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$codename" ] || die "cannot tell this machine's Debian release from /etc/os-release"
{
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v c="$codename" '
      $1 == "deb" {
        i = 2; if ($2 ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        suite = $(i + 1)
        if (suite == c || index(suite, c "-") == 1) { $1 = "deb-src"; print }
      }' "$f"
  done
} >"$work/apt/sources/machine.list"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  awk -v c="$codename" '
    function flush() {
      if (types ~ /(^| )deb( |$)/ && enabled != "no" && keep) print para "\n"
      para = ""; types = ""; enabled = ""; keep = 0
    }
    /^#/ { next }
    /^[ \t]*$/ { flush(); next }
    {
      line = $0
      if (tolower($1) == "types:") { types = substr($0, index($0, ":") + 1); line = "Types: deb-src" }
      if (tolower($1) == "enabled:") enabled = tolower($2)
      if (tolower($1) == "suites:") for (i = 2; i <= NF; i++) if ($i == c || index($i, c "-") == 1) keep = 1
      para = para (para == "" ? "" : "\n") line
    }
    END { flush() }' "$f"
done >"$work/apt/sources/machine.sources"
[ -s "$work/apt/sources/machine.list" ] || rm "$work/apt/sources/machine.list"
[ -s "$work/apt/sources/machine.sources" ] || rm "$work/apt/sources/machine.sources"
ls "$work/apt/sources"/* >/dev/null 2>&1 || die "no Debian $codename entries in the machine's apt sources"
apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/apt/sources"
          -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache" -o APT::Sandbox::User=root)
[ "$(id -u)" -eq 0 ] || apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/apt/sources"
                                  -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache")

offline() { # <what failed>: the archive could not be read; says what to do instead
  [ ! -s "$work/apt.log" ] || tail -n 20 "$work/apt.log" >&2
  die "$1: the $codename source indexes could not be read (is the archive reachable from here?). Run this again once it is, or leave the Windows build out with QV_SKIP_WINDOWS=1"
}
say "reading the $codename source indexes"
apt-get "${apt_opts[@]}" -qq update >"$work/apt.log" 2>&1 || offline "apt-get update failed"
# apt-get update ends well even when it fetched nothing: there must be a source index to read.
ls "$work/apt/lists/"*Sources* >/dev/null 2>&1 || offline "apt-get update fetched no source index"
# Of each package, the versions offered in its series, newest first: the upstream version (the
# epoch taken off) is the series itself or continues it after a dot, or the whole version is it.
in_series() { # <name> <series>
  local offered version upstream sorted=() i
  offered=$(apt-cache "${apt_opts[@]}" showsrc --only-source "$1" 2>>"$work/apt.log") ||
    offline "apt-cache showsrc $1 failed"
  for version in $(sed -n 's/^Version: //p' <<<"$offered" | sort -u); do
    upstream=${version#*:}
    upstream=${upstream%-*}
    case "$upstream" in "$2" | "$2".*) ;; *) [ "$version" = "$2" ] || continue ;; esac
    for ((i = ${#sorted[@]}; i > 0; i--)); do
      dpkg --compare-versions "$version" gt "${sorted[i - 1]}" || break
      sorted[i]=${sorted[i - 1]}
    done
    sorted[i]=$version
  done
  [ ${#sorted[@]} -gt 0 ] || die "the archive offers no $1 of the $2 series (it offers: $(sed -n 's/^Version: //p' <<<"$offered" | sort -u | paste -sd' ')); move the series in scripts/windows-deps.sh"
  printf '%s\n' "${sorted[@]}"
}
# Each package is fetched on its own, the newest of its series first: a mirror may list a version
# in its signed index before it serves the files, and the next one down is taken then.
fetched=()
for entry in "${SERIES[@]}"; do
  name=${entry% *} series=${entry#* }
  got=""
  for version in $(in_series "$name" "$series"); do
    say "fetching and unpacking $name $version"
    mkdir -p "$work/src/$name"
    if (cd "$work/src/$name" && apt-get "${apt_opts[@]}" -q source --only-source "$name=$version") >>"$work/fetch.log" 2>&1; then
      got=$version
      break
    fi
    say "$name $version could not be fetched; trying the next version of the $series series"
    rm -rf "$work/src/$name"
  done
  [ -n "$got" ] || { tail -n 20 "$work/fetch.log" >&2; die "apt-get source failed for every $name of the $series series"; }
  fetched+=("$name $got")
done
versions=$(printf '%s\n' "${fetched[@]}")
key=$(printf '%s\n%s\n' "$recipe" "$versions" | sha256sum | cut -c1-16)
prefix="$cache/$key"
say "fetched $(paste -sd, <<<"$versions" | sed 's/,/, /g')"

srcdir() { # the unpacked folder of a source package
  local d
  d=$(find "$work/src/$1" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -n1)
  [ -n "$d" ] || die "$1: no unpacked source folder"
  echo "$d"
}

# A toolchain file for the CMake-built libraries: the cross compilers, libraries found in the stage.
cat >"$work/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $CC_CROSS)
set(CMAKE_CXX_COMPILER $CXX_CROSS)
set(CMAKE_RC_COMPILER $TRIPLE-windres)
set(CMAKE_FIND_ROOT_PATH $stage /usr/$TRIPLE)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
cmake_lib() { # <source> <build> [options...]: configure, build and install one library into the stage
  local src=$1 build=$2
  shift 2
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$stage" -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF "$@"
}

step() { # <name> <function>: runs one library's build with its output in a log of its own
  local name=$1 fn=$2 t0
  t0=$(date +%s)
  say "building $name for Windows (log: $work/$name.log)"
  # In a subshell of its own outside any condition, so that set -e holds inside the build function.
  set +e
  (
    set -e
    "$fn"
  ) >"$work/$name.log" 2>&1
  local rc=$?
  set -e
  if [ "$rc" -ne 0 ]; then
    tail -n 40 "$work/$name.log" >&2
    die "$name failed; the last lines of its log are above"
  fi
  say "built $name in $(($(date +%s) - t0)) s"
}

build_openssl() {
  local src
  src=$(srcdir openssl)
  cd "$src"
  # The providers are built into the library (librnp asks for the legacy one), so none is ever
  # loaded from a folder. The folders compiled in (configuration, engines) lie under Program Files,
  # which only administrators can write; the build installs nothing there.
  ./Configure mingw64 --cross-compile-prefix="$TRIPLE-" no-shared no-module no-tests no-capieng \
    --prefix="C:/Program Files/Quarnvale Desktop/openssl" --openssldir="C:/Program Files/Quarnvale Desktop/openssl/ssl" \
    CC=gcc-posix CXX=g++-posix
  make -j"$jobs" build_libs
  cp libcrypto.a libssl.a "$stage/lib/"
  cp -r include/openssl "$stage/include/"
}

build_zlib() {
  local src
  src=$(srcdir zlib)
  cmake_lib "$src" "$work/build-zlib"
  ninja -C "$work/build-zlib" -j"$jobs" zlibstatic
  cp "$work/build-zlib/libzlibstatic.a" "$stage/lib/libz.a"
  cp "$src/zlib.h" "$work/build-zlib/zconf.h" "$stage/include/"
}

build_bzip2() {
  local src
  src=$(srcdir bzip2)
  make -C "$src" -j"$jobs" libbz2.a CC="$CC_CROSS" AR="$TRIPLE-ar" RANLIB="$TRIPLE-ranlib" CFLAGS="-O2 -D_FILE_OFFSET_BITS=64"
  cp "$src/libbz2.a" "$stage/lib/"
  cp "$src/bzlib.h" "$stage/include/"
}

build_json_c() {
  cmake_lib "$(srcdir json-c)" "$work/build-json-c" -DBUILD_STATIC_LIBS=ON -DDISABLE_WERROR=ON -DBUILD_APPS=OFF
  ninja -C "$work/build-json-c" -j"$jobs" install
}

build_curl() {
  # HTTP(S) only, OpenSSL for TLS; no CA bundle or folder of the build machine's is compiled in.
  cmake_lib "$(srcdir curl)" "$work/build-curl" -DBUILD_CURL_EXE=OFF -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF \
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF \
    -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_ZLIB=ON -DENABLE_UNICODE=ON \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_DISABLE_NETRC=ON -DOPENSSL_USE_STATIC_LIBS=ON \
    -DCMAKE_C_STANDARD_LIBRARIES="-lws2_32 -lcrypt32 -lbcrypt"
  ninja -C "$work/build-curl" -j"$jobs" install
}

build_rnp() {
  local src
  src=$(srcdir rnp)
  # The feature probe is a program that the configure step builds and runs: it is given the host's
  # compiler and OpenSSL of the same series (an empty root leaves the host's own), as a cross-built
  # one cannot run here.
  # CMake hands its compiler to child processes in CC; the probe's configure step gets the host's.
  echo 'set(ENV{CC} /usr/bin/gcc)' >"$work/host-cc.cmake"
  # Debian's version patch reads the version and time from the environment, as its rules set them.
  DEB_VERSION=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version) \
  SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Timestamp) \
    cmake_lib "$src" "$work/build-rnp" -DCMAKE_PROJECT_INCLUDE="$work/host-cc.cmake" \
    -DCRYPTO_BACKEND=openssl -DOPENSSL_ROOT_DIR= -DOPENSSL_USE_STATIC_LIBS=ON \
    -DENABLE_SM2=Off -DENABLE_IDEA=Off -DENABLE_TWOFISH=Off -DENABLE_AEAD=Off -DENABLE_DOC=Off \
    -DDOWNLOAD_GTEST=Off -DDOWNLOAD_RUBYRNP=Off -DENABLE_COVERAGE=Off -DENABLE_SANITIZERS=Off -DENABLE_FUZZERS=Off
  # The library only: the command-line tools need regex.h, which mingw-w64 has not.
  ninja -C "$work/build-rnp" -j"$jobs" librnp
  cp "$work/build-rnp/src/lib/librnp.a" "$stage/lib/"
  mkdir -p "$stage/include/rnp"
  cp "$src/include/rnp/rnp.h" "$src/include/rnp/rnp_err.h" "$work/build-rnp/src/lib/rnp/rnp_export.h" "$stage/include/rnp/"
}

build_brotli() {
  # The decoder alone (and the common part it needs): the console's files are compressed at build time.
  local src
  src=$(srcdir brotli)
  cmake_lib "$src" "$work/build-brotli" -DBROTLI_DISABLE_TESTS=ON
  ninja -C "$work/build-brotli" -j"$jobs" brotlidec-static brotlicommon-static
  cp "$work/build-brotli/libbrotlidec-static.a" "$stage/lib/libbrotlidec.a"
  cp "$work/build-brotli/libbrotlicommon-static.a" "$stage/lib/libbrotlicommon.a"
  cp -r "$src/c/include/brotli" "$stage/include/"
}

step openssl build_openssl
step zlib build_zlib
step bzip2 build_bzip2
step json-c build_json_c
step curl build_curl
step rnp build_rnp
step brotli build_brotli

echo "$versions" >"$stage/VERSIONS"
echo "$recipe" >"$stage/RECIPE"
touch "$stage/.complete"
rm -rf "$prefix"
mv -T "$stage" "$prefix"
say "built the libraries in $(($(date +%s) - started)) s: $prefix ($(paste -sd, "$prefix/VERSIONS" | sed 's/,/, /g'))"
echo "$prefix"

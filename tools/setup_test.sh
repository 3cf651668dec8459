#!/usr/bin/env bash
# The decisions of setup.sh, on made-up machines: a PATH of stub commands
# (apt-get and sudo record what they are asked) and a made-up file tree for
# the headers and the fuzzer runtime. Nothing is installed.
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
failures=0

stub() {  # stub NAME BODY
  printf '#!/bin/sh\n%s\n' "$2" > "$tmp/bin/$1"
  chmod +x "$tmp/bin/$1"
}

# A machine with everything; each case takes away what it needs to.
machine() {
  rm -rf "$tmp/bin" "$tmp/root" "$tmp/calls"
  mkdir -p "$tmp/bin" "$tmp/root/usr/include/gtest" "$tmp/root/usr/include/nlohmann" \
    "$tmp/root/res/lib/linux"
  touch "$tmp/root/usr/include/gtest/gtest.h" "$tmp/root/usr/include/nlohmann/json.hpp" \
    "$tmp/root/res/lib/linux/libclang_rt.fuzzer-x86_64.a" "$tmp/calls"
  for tool in cmake ninja g++ make faketime crashmail strace man rg; do stub "$tool" 'exit 0'; done
  stub clang++ '[ "$1" = -print-resource-dir ] && echo /res; exit 0'
  stub id 'echo "${STUB_UID:-0}"'
  stub sudo "if [ \"\$*\" = '-n true' ]; then exit \${STUB_SUDO_N:-0}; fi
echo \"sudo \$*\" >> '$tmp/calls'; exec \"\$@\""
  stub apt-get "echo \"apt-get \$*\" >> '$tmp/calls'
case \"\$*\" in *install*) exit \${STUB_INSTALL_RC:-0};; esac"
  ln -s "$(command -v env)" "$tmp/bin/env"
}

# check NAME WANT_RC WANT_CALLS WANT_STDERR_LAST_LINE [setup.sh argument]
check() {
  local name="$1" want_rc="$2" want_calls="$3" want_err="$4"
  shift 4
  local rc=0
  PATH="$tmp/bin" QUARLO_SETUP_ROOT="$tmp/root" /bin/bash "$here/setup.sh" "$@" \
    </dev/null >"$tmp/out" 2>"$tmp/err" || rc=$?
  local calls err
  calls="$(cat "$tmp/calls")"
  err="$(tail -n 1 "$tmp/err")"
  if [ "$rc" != "$want_rc" ] || [ "$calls" != "$want_calls" ] ||
     { [ -n "$want_err" ] && [ "$err" != "$want_err" ]; }; then
    echo "FAIL $name: rc $rc (want $want_rc)"
    echo "  calls: ${calls//$'\n'/ | }"
    echo "  want:  ${want_calls//$'\n'/ | }"
    echo "  stderr: $(cat "$tmp/err")"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

calls_for() {  # calls_for PACKAGES: what apt-get is asked as root
  printf '%s\n%s' "apt-get -q -y update" "apt-get -q -y install --no-install-recommends $1"
}
sudo_calls_for() {  # the same through sudo, which runs env, which runs apt-get
  local apt="sudo env DEBIAN_FRONTEND=noninteractive apt-get -q -y"
  printf '%s\n%s\n%s\n%s' "$apt update" "apt-get -q -y update" \
    "$apt install --no-install-recommends $1" "apt-get -q -y install --no-install-recommends $1"
}

machine
STUB_UID=1000 STUB_SUDO_N=1 check "nothing missing: no apt-get, no sudo" 0 "" ""

machine; rm "$tmp/bin/crashmail"
STUB_UID=0 check "root installs without sudo" 0 "$(calls_for crashmail)" ""

machine; rm "$tmp/bin/crashmail" "$tmp/root/usr/include/gtest/gtest.h"
STUB_UID=1000 check "not root: through sudo" 0 "$(sudo_calls_for "crashmail libgtest-dev")" ""

machine; rm "$tmp/bin/crashmail" "$tmp/bin/sudo"
STUB_UID=1000 check "not root, no sudo: the one line" 1 "" \
  "Missing packages; install them with: sudo apt-get install crashmail"

machine; rm "$tmp/bin/man"
STUB_UID=1000 STUB_SUDO_N=1 check "sudo wants a password, no terminal: the one line" 1 "" \
  "Missing packages; install them with: sudo apt-get install man-db"

machine; rm "$tmp/bin/ninja"
STUB_UID=0 STUB_INSTALL_RC=100 check "install fails: the one line" 1 "$(calls_for ninja-build)" \
  "Missing packages; install them with: apt-get install ninja-build"

machine; rm "$tmp/bin/cmake" "$tmp/bin/apt-get"
STUB_UID=0 check "no apt-get: the one line" 1 "" \
  "Missing packages; install them with: apt-get install cmake"

machine; rm "$tmp/bin/clang++"
STUB_UID=0 check "no clang: clang and its runtime" 0 "$(calls_for "clang libclang-rt-dev")" ""

machine; rm "$tmp/root/res/lib/linux/libclang_rt.fuzzer-x86_64.a"
STUB_UID=0 check "clang without the fuzzer runtime" 0 "$(calls_for libclang-rt-dev)" ""

machine; rm -r "$tmp/root/res/lib/linux"
mkdir -p "$tmp/root/res/lib/x86_64-pc-linux-gnu"
touch "$tmp/root/res/lib/x86_64-pc-linux-gnu/libclang_rt.fuzzer.a"
STUB_UID=0 check "runtime in a per-target directory counts" 0 "" ""

machine; rm "$tmp/bin/rg"
STUB_UID=0 check "ripgrep only for the benchmark" 0 "" ""
STUB_UID=0 check "the benchmark installs ripgrep" 0 "$(calls_for ripgrep)" "" --bench

[ "$failures" -eq 0 ]

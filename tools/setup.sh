#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test Quarlo.
# Used by `make run`, `make test` and .ci/run. Calls apt-get only when
# something is missing; uses sudo when not root; when installing is not
# possible it prints the one command that would do it and fails.
set -euo pipefail

need=()
command -v cmake    >/dev/null 2>&1 || need+=(cmake)
command -v ninja    >/dev/null 2>&1 || need+=(ninja-build)
command -v g++      >/dev/null 2>&1 || need+=(g++)
command -v clang++  >/dev/null 2>&1 || need+=(clang)
command -v make     >/dev/null 2>&1 || need+=(make)
command -v faketime >/dev/null 2>&1 || need+=(faketime)
command -v crashmail >/dev/null 2>&1 || need+=(crashmail)
command -v man      >/dev/null 2>&1 || need+=(man-db)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/nlohmann/json.hpp ] || need+=(nlohmann-json3-dev)
ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 \
  || need+=(libclang-rt-dev)
# What the benchmark compares against; only `make bench` asks for it.
if [ "${1:-}" = "--bench" ]; then
  command -v rg >/dev/null 2>&1 || need+=(ripgrep)
fi

[ ${#need[@]} -eq 0 ] && exit 0

cmd="apt-get install -y --no-install-recommends ${need[*]}"
if [ "$(id -u)" -eq 0 ]; then
  SUDO=""
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  SUDO="sudo"
else
  echo "Missing packages; install them with: sudo $cmd" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
echo "Installing: ${need[*]}" >&2
$SUDO apt-get update -q >&2
$SUDO apt-get install -y -q --no-install-recommends "${need[@]}" >&2

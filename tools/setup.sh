#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test Quarlo.
# Used by `make run`, `make test` and .ci/run. Calls apt-get only when
# something is missing; uses sudo when not root; when installing is not
# possible it prints the one command that would do it and fails.
#
# QUARLO_SETUP_ROOT, when set, is put before the absolute paths the checks
# look at (tests run the decisions on a made-up machine that way).
set -euo pipefail

root="${QUARLO_SETUP_ROOT:-}"
have() { command -v "$1" >/dev/null 2>&1; }

# The fuzzer runtime lies in clang's resource directory: lib/linux/ with
# the architecture in the name up to LLVM 15, a directory per target after.
have_fuzzer_runtime() {
  have clang++ || return 1
  local dir
  dir="$(clang++ -print-resource-dir 2>/dev/null)" || return 1
  compgen -G "$root$dir/lib/*/libclang_rt.fuzzer*.a" >/dev/null
}

need=()
have cmake     || need+=(cmake)
have ninja     || need+=(ninja-build)
have g++       || need+=(g++)
have clang++   || need+=(clang)
have make      || need+=(make)
have faketime  || need+=(faketime)
have crashmail || need+=(crashmail)
have strace    || need+=(strace)
have man       || need+=(man-db)
[ -f "$root/usr/include/gtest/gtest.h" ] || need+=(libgtest-dev)
[ -f "$root/usr/include/nlohmann/json.hpp" ] || need+=(nlohmann-json3-dev)
have_fuzzer_runtime || need+=(libclang-rt-dev)
# What the benchmark compares against; only `make bench` asks for it.
if [ "${1:-}" = "--bench" ]; then
  have rg || need+=(ripgrep)
fi

[ ${#need[@]} -eq 0 ] && exit 0

cannot() {
  local sudo="sudo "
  [ "$(id -u)" -eq 0 ] && sudo=""
  echo "Missing packages; install them with: ${sudo}apt-get install ${need[*]}" >&2
  exit 1
}

have apt-get || cannot
if [ "$(id -u)" -eq 0 ]; then
  SUDO=()
elif have sudo && sudo -n true 2>/dev/null; then
  SUDO=(sudo)
elif have sudo && [ -t 0 ]; then
  # Someone at a terminal can give sudo a password.
  SUDO=(sudo)
else
  cannot
fi
echo "Installing: ${need[*]}" >&2
# sudo clears the environment; env carries the setting through it.
apt=("${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q -y)
"${apt[@]}" update >&2 || cannot
"${apt[@]}" install --no-install-recommends "${need[@]}" >&2 || cannot

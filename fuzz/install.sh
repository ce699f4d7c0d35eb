#!/usr/bin/env bash
# Installs the compiler the fuzz harnesses need (clang 16 with its libFuzzer and sanitizer
# runtimes) with the project's dependencies, when missing.
#
# Clang 16, not 14: libstdc++ 12's std::expected needs destructors chosen by their
# constraints, which clang 14 lacks; see fuzz/CMakeLists.txt.
set -euo pipefail
exec bash "$(dirname "$0")/../scripts/install-deps.sh" --test clang-16 libclang-rt-16-dev

#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the 32-bit x86 target, the native target and a native build with
# AddressSanitizer and UBSan, each with warnings as errors, and runs the
# whole test suite on all three.
set -eu
cd "$(dirname "$0")"
./setup.sh

jobs=$(nproc)
configure() {
	dir=$1; shift
	cmake -S . -B "build/$dir" -DWERROR=ON "$@" >/dev/null
}
configure i386 -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake
configure native
configure sanitize -DSANITIZE=ON
for b in i386 native sanitize; do
	cmake --build "build/$b" -j "$jobs"
done

status=0
for b in i386 native sanitize; do
	echo "== tests: $b"
	ctest --test-dir "build/$b" -j "$jobs" --output-on-failure || status=1
done
exit $status

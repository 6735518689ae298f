#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the 32-bit x86 target, the native target and a native build with
# AddressSanitizer and UBSan (the presets i386, native and sanitize, each
# with warnings as errors) and runs the whole test suite on each.  Every
# preset is built and tested even after another failed; the status is
# non-zero if anything did.
set -eu
cd "$(dirname "$0")"
./setup.sh

jobs=$(nproc)
status=0
for p in i386 native sanitize; do
	# The presets' Ninja refuses a build folder that an older
	# configuration made with Makefiles.
	grep -qsx 'CMAKE_GENERATOR:INTERNAL=Ninja' "build/$p/CMakeCache.txt" ||
	    rm -rf "build/$p"
	if cmake --preset "$p" >/dev/null &&
	    cmake --build --preset "$p" -j "$jobs"; then
		echo "== tests: $p"
		ctest --preset "$p" -j "$jobs" || status=1
	else
		echo "== $p: the build failed"
		status=1
	fi
done
exit $status

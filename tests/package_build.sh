#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Makes the Debian packages as a user would: a release build of the source
# tree in DIR/build, packed by cpack into DIR/out.  Quiet unless it fails.
# Arguments: source directory, DIR, WERROR setting, toolchain file or "".
set -eu
src=$1 dir=$2 werror=$3 toolchain=$4
rm -rf "$dir"
mkdir -p "$dir"
log=$dir/build.log
{
	cmake -S "$src" -B "$dir/build" -DCMAKE_BUILD_TYPE=Release \
	    -DBUILD_TESTING=OFF -DWERROR="$werror" \
	    ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} &&
	    cmake --build "$dir/build" -j 4 &&
	    (cd "$dir/build" && cpack -B "$dir/out")
} >"$log" 2>&1 || {
	cat "$log"
	echo "package build in $dir failed"
	exit 1
}

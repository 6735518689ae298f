#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# A second package build of the same tree, in another directory and at
# another time, gives byte-identical packages.
# Arguments: source directory, the first package directory, WERROR setting,
# toolchain file or "".
set -eu
src=$1 first=$2 werror=$3 toolchain=$4
second=$first-again
trap 'rm -rf "$second"' EXIT
sh "$(dirname "$0")/package_build.sh" "$src" "$second" "$werror" "$toolchain"
status=0
for deb in "$first"/out/*.deb; do
	name=${deb##*/}
	if [ ! -f "$second/out/$name" ]; then
		echo "$name: not made by the second build"
		status=1
	elif ! cmp "$deb" "$second/out/$name"; then
		echo "$name: the two builds differ"
		status=1
	fi
done
exit $status

#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# A second package build of the same tree, in another directory, at
# another time and under umask 077, gives byte-identical binary packages.
# Arguments: source directory, the first package directory, architecture,
# the root of package_build.sh.  Exit status 77: skipped.
set -eu
src=$1 first=$2 arch=$3 root=$4
ls "$first"/out/*.changes >/dev/null 2>&1 || {
	echo "skipped: package_build made no packages"
	exit 77
}
second=$first-again
trap 'rm -rf "$second"' EXIT
(umask 077 && sh "$(dirname "$0")/package_build.sh" "$src" "$second" "$arch" "$root")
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
for deb in "$second"/out/*.deb; do
	[ -f "$first/out/${deb##*/}" ] || {
		echo "${deb##*/}: made by the second build only"
		status=1
	}
done
exit $status

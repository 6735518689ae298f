#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# lintian at its strictest (-I -E --pedantic) on what package_build.sh
# made: the .changes, and through it the .dsc and every .deb.  Any tag at
# all fails, informational ones too.
# Argument: the package directory.  Exit status 77: skipped.
set -u
command -v lintian >/dev/null || { echo "lintian is not installed"; exit 1; }
changes=$(ls "$1"/out/*.changes 2>/dev/null) || {
	echo "skipped: package_build made no packages"
	exit 77
}
# The .changes names every file lintian is to check.
for f in "$1"/out/*.dsc "$1"/out/*.deb; do
	grep -q " ${f##*/}\$" "$changes" || { echo "$changes does not list ${f##*/}"; exit 1; }
done
# lintian refuses nothing as root but says so on every run.
out=$(lintian -I -E --pedantic --fail-on error,warning,info,pedantic,experimental \
    "$changes" 2>&1)
status=$?
out=$(printf '%s\n' "$out" | grep -v 'running with root privileges')
if [ -n "$out" ]; then
	printf '%s\n' "$out"
	status=1
fi
exit $status

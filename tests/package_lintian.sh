#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# lintian, as an archive runs it, on the packages that package_build.sh
# made: no error and no warning.  Informational tags are shown, not failed.
# Argument: the package directory.
set -u
command -v lintian >/dev/null || { echo "lintian is not installed"; exit 1; }
# lintian refuses nothing as root but says so on every run.
out=$(lintian --display-info --fail-on error,warning \
    "$1"/out/*.deb 2>&1)
status=$?
printf '%s\n' "$out" | grep -v 'running with root privileges'
exit $status

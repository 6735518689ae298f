#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Makes the Debian packages as a user or a buildd would: dpkg-buildpackage
# -us -uc on a copy of the checkout's files (those git tracks or would
# track) in DIR/src/kivtools, under the caller's umask and without the
# tests (DEB_BUILD_OPTIONS=nocheck: the test suite runs in the test
# builds), everything it made in DIR/out.  The machine's own architecture
# builds here; for i386, dpkg-source -b makes the source package here and
# it is built natively in a bookworm i386 root, made once in ROOT with
# packaging/debroot.sh and kept for later runs.  Quiet unless it fails.
# Arguments: source directory, DIR, architecture, ROOT.  Exit status 77:
# skipped.
set -eu
src=$1 dir=$2 arch=$3 root=$4
rm -rf "$dir"
mkdir -p "$dir/src/kivtools" "$dir/out"
# Files take the umask, as from a fresh clone.
git -C "$src" ls-files -z -c -o --exclude-standard |
    (cd "$src" && tar --null -T - -cf -) |
    tar -C "$dir/src/kivtools" --no-same-permissions -xf -
export DEB_BUILD_OPTIONS="nocheck parallel=4"
if [ "$arch" = "$(dpkg --print-architecture)" ]; then
	log=$dir/build.log
	(cd "$dir/src/kivtools" && dpkg-buildpackage -us -uc) >"$log" 2>&1 || {
		cat "$log"
		echo "dpkg-buildpackage in $dir/src/kivtools failed"
		exit 1
	}
	for f in "$dir"/src/*.*; do
		mv "$f" "$dir/out/"
	done
else
	if [ "$(id -u)" != 0 ]; then
		echo "skipped: the $arch build needs root, for its bookworm root"
		exit 77
	fi
	log=$dir/source.log
	(cd "$dir/src" && dpkg-source -b kivtools) >"$log" 2>&1 || {
		cat "$log"
		echo "dpkg-source -b in $dir/src failed"
		exit 1
	}
	sh "$src/packaging/debroot.sh" create bookworm "$arch" "$root"
	sh "$src/packaging/debroot.sh" build "$root" "$dir/src/kivtools_1.0.0.dsc" \
	    "$dir/out"
fi

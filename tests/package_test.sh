#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the Debian package from this build tree, unpacks it into a scratch
# root and checks that each installed program answers a bare invocation
# exactly as the program of the build tree does.
# Arguments: build directory, then the programs the package must hold.
set -eu
build=$1
shift
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

(cd "$build" && cpack -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1) || {
	cat "$tmp/cpack.log"
	exit 1
}
deb=$(ls "$tmp"/out/*.deb)
dpkg-deb -f "$deb" Depends | grep -q libopenipmi0 || {
	echo "package does not depend on libopenipmi0"
	exit 1
}
dpkg -x "$deb" "$tmp/root"

status=0
for p; do
	inst=
	for d in usr/bin usr/sbin; do
		[ -x "$tmp/root/$d/$p" ] && inst=$tmp/root/$d/$p
	done
	if [ -z "$inst" ]; then
		echo "$p: not in the package"
		status=1
		continue
	fi
	# Run from each program's own folder, so that both get the argv[0]
	# "./name" and their usage texts agree.
	(cd "${inst%/*}" && "./$p" </dev/null >"$tmp/inst.out" 2>"$tmp/inst.err") &&
	    inst_rc=0 || inst_rc=$?
	(cd "$build/bin" && "./$p" </dev/null >"$tmp/ref.out" 2>"$tmp/ref.err") &&
	    ref_rc=0 || ref_rc=$?
	if [ "$inst_rc" != "$ref_rc" ] || ! cmp -s "$tmp/inst.out" "$tmp/ref.out" ||
	    ! cmp -s "$tmp/inst.err" "$tmp/ref.err"; then
		echo "$p: installed program answers differently (status $inst_rc, want $ref_rc)"
		status=1
	fi
	if [ "$inst_rc" = 0 ]; then
		echo "$p: a bare invocation succeeded; expected its usage or error path"
		status=1
	fi
	page=$(find "$tmp/root/usr/share/man" -name "$p.[18]*" | head -n 1)
	[ -n "$page" ] || { echo "$p: no manual page"; status=1; }
done
exit $status

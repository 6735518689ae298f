#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# The module package under DKMS, in private source and DKMS trees: dkms
# add takes it; dkms build refuses a kernel of another generation than
# the module's (2.6.27, 6.1 and 6.12) with dkms's own message, and on a
# (fake) 2.6.27 build tree runs the kernel's module build in its own copy
# of the source and collects the module.  The installed source tree is
# left as it was.
# Argument: the package directory.  Exit status 77: skipped.
set -u
skip() {
	echo "skipped: $*"
	exit 77
}
[ "$(id -u)" = 0 ] || skip "dkms needs root"
command -v dkms >/dev/null || skip "dkms is not installed"
# dkms takes the arch from the machine, and refuses every build elsewhere.
[ "$(uname -m)" = x86_64 ] ||
    skip "dkms builds for this machine's $(uname -m); the module is for x86_64"
kver=5.10.0-30-amd64

tmp=$(mktemp -d "${TMPDIR:-/tmp}/package_dkms.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
dpkg -x "$1"/out/dummy-dkms_1.0.0_all.deb "$tmp/root"
mkdir "$tmp/dkms"
src=$tmp/root/usr/src
(cd "$src" && find . | sort) >"$tmp/before"
dkms_() {
	dkms --sourcetree "$src" --dkmstree "$tmp/dkms" "$@" -m dummy -v 1.0.0
}

status=0
if ! dkms_ add >"$tmp/add.out" 2>&1; then
	cat "$tmp/add.out"
	echo "dkms add failed"
	status=1
fi
dkms_ build -k "$kver" >"$tmp/build.out" 2>&1
rc=$?
want="Error! The $tmp/dkms/dummy/1.0.0/$kver/x86_64/dkms.conf for module dummy \
includes a BUILD_EXCLUSIVE directive which does not match this kernel/arch/config."
if [ "$rc" != 77 ] || ! grep -qxF "$want" "$tmp/build.out"; then
	cat "$tmp/build.out"
	echo "dkms build for $kver: status $rc, want 77 and the BUILD_EXCLUSIVE refusal"
	status=1
fi
# A 2.6.27 build tree whose module build records where it was asked to
# build and leaves an object there as the module.
k=$tmp/linux-2.6.27.62
mkdir -p "$k/include/config"
echo 2.6.27.62 >"$k/include/config/kernel.release"
touch "$k/.config"
printf 'modules:\n\techo "$(M)" >%s/called\n\techo | cc -x c -c -o "$(M)/dummy.ko" -\n' \
    "$tmp" >"$k/Makefile"
if ! dkms_ build -k 2.6.27.62 --kernelsourcedir "$k" >"$tmp/build.out" 2>&1; then
	cat "$tmp/build.out"
	echo "dkms build on a 2.6.27 tree failed"
	status=1
fi
built=$(cat "$tmp/called" 2>/dev/null)
[ "$built" = "$tmp/dkms/dummy/1.0.0/build" ] || {
	echo "dkms build on a 2.6.27 tree: the kernel's module build ran with M=$built"
	status=1
}
[ -f "$tmp/dkms/dummy/1.0.0/2.6.27.62/x86_64/module/dummy.ko" ] || {
	echo "dkms build on a 2.6.27 tree: no dummy.ko collected"
	status=1
}
(cd "$src" && find . | sort) >"$tmp/after"
cmp -s "$tmp/before" "$tmp/after" || {
	echo "the build changed the installed source tree:"
	diff "$tmp/before" "$tmp/after"
	status=1
}
exit $status

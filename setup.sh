#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs the Debian packages that the build, the tests and the tour need,
# for the native target and for 32-bit x86, the tools that build the
# Debian packages (debhelper, dh-dkms) and those that check them (lintian,
# dkms, debootstrap, autopkgtest), and on amd64 what boots the module in a
# real kernel (QEMU, busybox-static, iproute2, kmod; the kernels, their
# headers and each release's dkms come from the tests' Debian roots).  Silent
# when every package is present; otherwise one line says what it installs,
# and apt's own output goes to a log that is shown only if apt fails.
set -eu

as_root() {
	if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

native=$(dpkg --print-architecture)
pkgs="build-essential cmake ninja-build pkg-config gcc-multilib g++-multilib googletest
	libpci-dev:$native libpci-dev:i386
	libhunspell-dev:$native libhunspell-dev:i386
	libncurses-dev:$native libncurses-dev:i386
	hunspell hunspell-en-us xxd groff-base man-db dpkg-dev file time tmux
	lintian dkms bash-completion debootstrap debhelper dh-dkms autopkgtest"
# The module is run in the releases' kernels under QEMU.
[ "$native" != amd64 ] ||
    pkgs="$pkgs qemu-system-x86 busybox-static iproute2 kmod"

missing=
for p in $pkgs; do
	dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' ||
		missing="$missing $p"
done
[ -z "$missing" ] && exit 0

log=$(mktemp "${TMPDIR:-/tmp}/kivtools-setup.XXXXXX.log")
echo "setup.sh: installing what the build, tests and tour need:$missing (apt's output in $log)"
status=0
{
	if ! dpkg --print-foreign-architectures | grep -qx i386; then
		as_root dpkg --add-architecture i386
	fi
	as_root apt-get update -q &&
	    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q $pkgs
} >"$log" 2>&1 </dev/null || status=$?
if [ "$status" != 0 ]; then
	cat "$log"
	echo "setup.sh: apt failed with status $status (its output above, also in $log)"
	exit "$status"
fi

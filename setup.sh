#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs the Debian packages that the build, the tests and the tour need,
# for the native target and for 32-bit x86.  Safe to run again: when every
# package is present it changes nothing.
set -eu

as_root() {
	if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

native=$(dpkg --print-architecture)
pkgs="build-essential cmake pkg-config gcc-multilib g++-multilib googletest
	libpci-dev:$native libpci-dev:i386
	libhunspell-dev:$native libhunspell-dev:i386
	libncurses-dev:$native libncurses-dev:i386
	hunspell hunspell-en-us xxd groff-base man-db dpkg-dev file time tmux
	libopenipmi0"

missing=
for p in $pkgs; do
	dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' ||
		missing="$missing $p"
done
[ -z "$missing" ] && exit 0

if ! dpkg --print-foreign-architectures | grep -qx i386; then
	as_root dpkg --add-architecture i386
fi
as_root apt-get update -q
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q $pkgs

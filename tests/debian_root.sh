# SPDX-License-Identifier: GPL-2.0-or-later
# Sourced by the module's tests, or run by their fixture: the Debian root of a release that they
# build and run the module in, an amd64 minbase root made by
# packaging/debroot.sh with the release's kernel, its headers and dkms,
# kept in the cache for later runs.  dpkg leaves out every module of the
# kernel image, so that none of them, its own dummy.ko least of all, can
# stand in for ours; the tests take only the kernel itself from it.
#
# debian_root SRCDIR RELEASE [upgrade]: sets root (the root's path), abi
# (its kernel's release) and debroot (the command that runs
# packaging/debroot.sh), holding the root shared on descriptor 8 until the
# caller ends, so that no upgrade changes it under a test.  A root made
# earlier is kept as it is, or with "upgrade" first brought up to date.
# Calls skip (the caller's) with one line when the root cannot be had.
# The cache is $XDG_CACHE_HOME/kivtools/roots, by default
# ~/.cache/kivtools/roots.
debian_root() {
	[ "$(id -u)" = 0 ] ||
	    skip "the Debian $2 root needs root, for debootstrap and chroot"
	command -v debootstrap >/dev/null || skip "debootstrap is not installed"
	debroot="sh $1/packaging/debroot.sh"
	roots=${XDG_CACHE_HOME:-${HOME:-/var/tmp}/.cache}/kivtools/roots
	root=$roots/$2-amd64
	mkdir -p "$roots" || skip "cannot make the cache $roots"
	exec 8>"$roots/$2.lock"
	flock -s 8
	if [ ! -f "$root/.kernel-ready" ] || [ "${3:-}" = upgrade ]; then
		flock -u 8
		flock -x 8
		if [ ! -f "$root/.kernel-ready" ] || [ "${3:-}" = upgrade ]; then
			debian_root_prepare "$2" >"$roots/$2.log" 2>&1 || {
				tail -n 20 "$roots/$2.log"
				skip "the Debian $2 root could not be made or brought up to date (log in $roots/$2.log)"
			}
		fi
		flock -s 8
	fi
	abi=$(chroot "$root" dpkg-query -W -f='${Depends}' linux-image-amd64 |
	    sed -n 's/^linux-image-\([^ ,]*\).*/\1/p')
	[ -n "$abi" ] && [ -f "$root/boot/vmlinuz-$abi" ] &&
	    [ -f "$root/usr/src/linux-headers-$abi/Makefile" ] ||
	    skip "the Debian $2 root has no kernel with its headers"
}

debian_root_prepare() {
	rm -f "$root/.kernel-ready"
	$debroot create "$1" amd64 "$root" || return 1
	cat >"$root/etc/dpkg/dpkg.cfg.d/no-kernel-modules" <<-EOF
	path-exclude=/lib/modules/*/kernel/*
	path-exclude=/usr/lib/modules/*/kernel/*
	EOF
	$debroot upgrade "$root" &&
	    $debroot run "$root" apt-get install -y -q --no-install-recommends \
	    linux-image-amd64 linux-headers-amd64 dkms kmod &&
	    $debroot run "$root" apt-get autoremove --purge -y -q || return 1
	if find "$root/lib/modules" "$root/usr/lib/modules" -path '*/kernel/*' \
	    -name '*.ko*' 2>/dev/null | grep -q .; then
		echo "the root holds modules of the kernel image"
		return 1
	fi
	touch "$root/.kernel-ready"
}

# Run as a command, by the tests' fixture: the root made, or brought up to
# date with "upgrade".
if [ "${0##*/}" = debian_root.sh ]; then
	skip() {
		echo "skipped: $*"
		exit 77
	}
	debian_root "$@"
	echo "the Debian $2 root $root, kernel $abi"
fi

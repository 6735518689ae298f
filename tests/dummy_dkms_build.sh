#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# The module under the dkms of a Debian release (Debian 12's 3.0.10,
# Debian 13's 3.2.2), in that release's root from the cache
# (tests/debian_root.sh) with its kernel headers, driven as the kernel
# packages drive it: their hook directories, holding dkms's own hook and
# dummy-dkms's (debian/kernel-hook), run for a new kernel's headers.  For
# the root's kernel they build the module in dkms's copy of the source
# and install it, with that kernel's vermagic and the module's version
# and srcversion; a kernel of another generation and an i686 machine are
# passed over with status 0, while an explicit dkms build of one is
# refused with BUILD_EXCLUSIVE's status 77; dkms remove takes it all out
# again, after which the hooks find nothing to do, and the source stays
# as it was.  The root's own DKMS state, hook
# directories and modules are never touched: the checks run in a private
# mount namespace with their own.
# Usage: dummy_dkms_build.sh SRCDIR RELEASE.  Exit status 77: skipped.
set -u
skip() {
	echo "skipped: $*"
	exit 77
}
if [ "${1:-}" != --inside ]; then
	src=$1 release=$2
	[ "$(uname -m)" = x86_64 ] ||
	    skip "dkms builds for this machine's $(uname -m); the module is for x86_64"
	. "$src/tests/debian_root.sh"
	debian_root "$src" "$release"
	work=$(mktemp -d "$root/tmp/dummy_dkms.XXXXXX")
	trap 'rm -rf "$work"' EXIT
	mkdir "$work/src"
	cp -r "$src/dummy" "$work/src/dummy-1.0.0"
	cp "$src/debian/kernel-hook" "$0" "$work/"
	$debroot run "$root" sh "${work#"$root"}/${0##*/}" --inside \
	    "${work#"$root"}" "$abi"
	exit
fi

work=$2 kver=$3
other=5.10.0-30-amd64
tmp=$work/tmp
mkdir "$tmp"
# dkms's own hooks, beside which dummy-dkms installs its own.
cp /etc/kernel/header_postinst.d/dkms "$tmp/dkms-headers" &&
    cp /etc/kernel/postinst.d/dkms "$tmp/dkms-image" || exit 1
for d in /var/lib/dkms /lib/modules /etc/kernel/header_postinst.d \
    /etc/kernel/postinst.d; do
	mkdir -p "$d" && mount -t tmpfs tmpfs "$d" || exit 1
done
cp "$tmp/dkms-headers" /etc/kernel/header_postinst.d/dkms
cp "$tmp/dkms-image" /etc/kernel/postinst.d/dkms
ln -s "$work/kernel-hook" /etc/kernel/header_postinst.d/dummy-dkms
ln -s "$work/kernel-hook" /etc/kernel/postinst.d/dummy-dkms
mkdir -p "/lib/modules/$kver" "/lib/modules/$other/build/include"
ln -s "/usr/src/linux-headers-$kver" "/lib/modules/$kver/build"
(cd "$work/src" && find . -exec ls -ld --time-style=+%s {} + | sort) >"$tmp/before"

status=0
fail() {
	echo "$*"
	status=1
}
# run NAME WANT-STATUS command...: the command's output goes to
# $tmp/NAME.out, shown when its status is not the one wanted.
run() {
	name=$1 want=$2
	shift 2
	"$@" >"$tmp/$name.out" 2>&1
	rc=$?
	[ "$rc" = "$want" ] || {
		cat "$tmp/$name.out"
		fail "$name: status $rc, want $want"
	}
}
installed() {
	dkms status -m dummy -v 1.0.0 -k "$1" | grep -q ': installed'
}
# The kernel packages' own call of a hook directory.
hooks() {
	run-parts --report --exit-on-error --arg="$2" "/etc/kernel/$1"
}

run add 0 dkms add --sourcetree "$work/src" -m dummy -v 1.0.0

run hooks-other 0 hooks header_postinst.d "$other"
grep -q "does not support kernel $other on x86_64" "$tmp/hooks-other.out" || {
	cat "$tmp/hooks-other.out"
	fail "the headers hooks for $other: no word of passing it over"
}
! installed "$other" || fail "the headers hooks installed the module for $other"
run hooks-i686 0 setarch i686 sh -c "$(command -v run-parts) --report \
    --exit-on-error --arg=$kver /etc/kernel/header_postinst.d"
! installed "$kver" || fail "the headers hooks installed the module on i686"

run hooks 0 hooks header_postinst.d "$kver"
installed "$kver" || {
	cat "$tmp/hooks.out"
	fail "the headers hooks did not install the module for $kver"
}
ko=/lib/modules/$kver/updates/dkms/dummy.ko
built=/var/lib/dkms/dummy/1.0.0/$kver/x86_64/module/dummy.ko
for f in "$ko" "$built"; do
	[ -f "$f" ] || {
		fail "no $f"
		continue
	}
	info=$(modinfo -F vermagic "$f" | cut -d' ' -f1)/$(modinfo -F version "$f")/$(modinfo -F alias "$f")
	[ "$info" = "$kver/1.0.0/rtnl-link-dummy" ] ||
	    fail "$f: vermagic/version/alias \"$info\", want \"$kver/1.0.0/rtnl-link-dummy\""
done
[ -n "$(modinfo -F srcversion "$ko")" ] &&
    [ "$(modinfo -F srcversion "$ko")" = "$(modinfo -F srcversion "$built")" ] ||
    fail "srcversion of $ko \"$(modinfo -F srcversion "$ko")\", of dkms's build \"$(modinfo -F srcversion "$built")\""
# An image installed after its headers finds the module in place.
run image 0 hooks postinst.d "$kver"
! grep -q dummy "$tmp/image.out" || {
	cat "$tmp/image.out"
	fail "the image hooks for $kver worked on the module installed already"
}

run build-other 77 dkms build -m dummy -v 1.0.0 -k "$other"
tr '\n' ' ' <"$tmp/build-other.out" | tr -s ' ' |
    grep -q "includes a BUILD_EXCLUSIVE directive which does not match this kernel/arch/config" || {
	cat "$tmp/build-other.out"
	fail "dkms build for $other: not refused by BUILD_EXCLUSIVE"
}
dkms status >"$tmp/status"
[ "$(cat "$tmp/status")" = "dummy/1.0.0, $kver, x86_64: installed" ] || {
	cat "$tmp/status"
	fail "dkms status: want the module installed for $kver alone"
}

run remove 0 dkms remove -m dummy -v 1.0.0 --all
# A module taken out of DKMS by hand is nothing for the hooks to build.
run hooks-removed 0 hooks header_postinst.d "$kver"
[ -z "$(find /lib/modules /var/lib/dkms -name 'dummy*')" ] ||
    fail "dkms remove left: $(find /lib/modules /var/lib/dkms -name 'dummy*')"
(cd "$work/src" && find . -exec ls -ld --time-style=+%s {} + | sort) >"$tmp/after"
cmp -s "$tmp/before" "$tmp/after" || {
	diff "$tmp/before" "$tmp/after"
	fail "DKMS changed the source it was given"
}
[ "$status" = 0 ] && echo "dkms $(dkms --version | sed 's/[^0-9.]//g'): dummy/1.0.0 installed for $kver by the hooks, other kernels and i686 passed over"
exit $status

#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# The module under DKMS against the kernel headers that linux-headers-amd64
# installed, as the kernel packages' own hooks drive it: dkms build gives a
# dummy.ko with that kernel's vermagic, built in dkms's copy of the
# source; the headers hook installs it for that kernel and passes quietly
# over a kernel or an arch the module is not for, while an explicit dkms
# build of one is refused with dkms's status 77; dkms remove takes it all
# out again.  Runs in a private mount namespace with its own /var/lib/dkms
# and /lib/modules, so the machine's DKMS state is never touched.
# Argument: the source directory.  Exit status 77: skipped.
set -u
skip() {
	echo "skipped: $*"
	exit 77
}
if [ -z "${DUMMY_DKMS_NS:-}" ]; then
	[ "$(id -u)" = 0 ] || skip "dkms and a private mount namespace need root"
	command -v dkms >/dev/null || skip "dkms is not installed"
	[ -x /etc/kernel/header_postinst.d/dkms ] ||
	    skip "dkms's kernel headers hook is not installed"
	dep=$(dpkg-query -W -f='${Status} ${Depends}' linux-headers-amd64 \
	    2>/dev/null) || dep=
	case $dep in
	*"ok installed linux-headers-"*) ;;
	*) skip "linux-headers-amd64 is not installed" ;;
	esac
	kver=${dep#*ok installed linux-headers-}
	kver=${kver%% *}
	headers=$(readlink -f "/lib/modules/$kver/build")
	[ -f "$headers/Makefile" ] || skip "no kernel build tree for $kver"
	DUMMY_DKMS_NS=1 KVER=$kver HEADERS=$headers exec unshare -m \
	    --propagation private sh "$0" "$@"
fi

src=$1
kver=$KVER
other=5.10.0-30-amd64
tmp=$(mktemp -d "${TMPDIR:-/tmp}/dummy_dkms.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mount -t tmpfs dkms /var/lib/dkms && mount -t tmpfs modules /lib/modules ||
    exit 1
mkdir -p "/lib/modules/$kver" "/lib/modules/$other/build/include"
ln -s "$HEADERS" "/lib/modules/$kver/build"
mkdir "$tmp/src"
cp -r "$src/dummy" "$tmp/src/dummy-1.0.0"
(cd "$tmp/src" && find . -exec ls -ld --time-style=+%s {} + | sort) >"$tmp/before"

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
# vermagic NAME FILE: the module exists and is built for $kver.
vermagic() {
	if [ ! -f "$2" ]; then
		fail "$1: no $2"
	elif [ "$(modinfo -F vermagic "$2" | cut -d' ' -f1)" != "$kver" ]; then
		fail "$1: vermagic \"$(modinfo -F vermagic "$2")\", want $kver"
	fi
}

run add 0 dkms add --sourcetree "$tmp/src" -m dummy -v 1.0.0
run build 0 dkms build -m dummy -v 1.0.0 -k "$kver"
built=/var/lib/dkms/dummy/1.0.0/$kver/x86_64/module/dummy.ko
vermagic "dkms build" "$built"
[ "$(modinfo -F alias "$built")" = rtnl-link-dummy ] ||
    fail "dkms build: alias \"$(modinfo -F alias "$built")\""

run build-other 77 dkms build -m dummy -v 1.0.0 -k "$other"
grep -q "includes a BUILD_EXCLUSIVE directive which does not match" \
    "$tmp/build-other.out" || {
	cat "$tmp/build-other.out"
	fail "dkms build for $other: not refused by BUILD_EXCLUSIVE"
}
run hook-other 0 /etc/kernel/header_postinst.d/dkms "$other"
run autoinstall-i686 0 dkms autoinstall -k "$kver" -a i686
run hook 0 /etc/kernel/header_postinst.d/dkms "$kver"
vermagic "headers hook" "/lib/modules/$kver/updates/dkms/dummy.ko"
dkms status >"$tmp/status"
[ "$(cat "$tmp/status")" = "dummy/1.0.0, $kver, x86_64: installed" ] || {
	cat "$tmp/status"
	fail "dkms status: want the module installed for $kver alone"
}

run remove 0 dkms remove -m dummy -v 1.0.0 --all
[ -z "$(find /lib/modules /var/lib/dkms -name 'dummy*')" ] ||
    fail "dkms remove left: $(find /lib/modules /var/lib/dkms -name 'dummy*')"
(cd "$tmp/src" && find . -exec ls -ld --time-style=+%s {} + | sort) >"$tmp/after"
cmp -s "$tmp/before" "$tmp/after" || {
	diff "$tmp/before" "$tmp/after"
	fail "DKMS changed the source it was given"
}
exit $status

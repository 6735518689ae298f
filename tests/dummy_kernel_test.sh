#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# The module in a real kernel: the amd64 kernel of a Debian release, taken
# from that release's root in the cache (tests/debian_root.sh; its image's
# modules are never unpacked), boots under QEMU with an initramfs of
# busybox-static, iproute2's ip, the module built from dummy/ by its own
# Makefile inside that root against the kernel's headers (the release's
# Kbuild tools are built against its own C library), and the checks of
# dummy_kernel_guest.sh, which report over the serial console.  No module
# of the image goes into the guest.
#
# Usage: dummy_kernel_test.sh SRCDIR RELEASE   (bookworm: 6.1, trixie: 6.12)
# Environment: XDG_CACHE_HOME (the roots are in its kivtools/roots, by
# default ~/.cache/kivtools/roots); DUMMY_KERNEL_ACCEL=kvm boots with KVM
# instead of TCG.  Exit status 77: skipped, with one line saying why.
set -u
src=$1 release=$2
skip() {
	echo "skipped: $*"
	exit 77
}
die() {
	echo "dummy_kernel_test: $*"
	exit 1
}
[ "$(uname -m)" = x86_64 ] || skip "the module is for x86-64"
command -v qemu-system-x86_64 >/dev/null ||
    skip "qemu-system-x86 is not installed"
LC_ALL=C ldd /bin/busybox 2>&1 | grep -q 'not a dynamic executable' ||
    skip "busybox-static is not installed"
ip=$(command -v ip)
case $("$ip" -V 2>/dev/null) in
*iproute2*) ;;
*) skip "iproute2's ip is not installed" ;;
esac
. "$src/tests/debian_root.sh"
debian_root "$src" "$release"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/dummy_kernel.XXXXXX")
build=$(mktemp -d "$root/tmp/dummy_kernel.XXXXXX")
trap 'rm -rf "$tmp" "$build"' EXIT
kdir=/usr/src/linux-headers-$abi

# The module, by its own Makefile; beside it, the same source under the
# module name dummy_twin, to hold the link kind, and dummy_veto, which
# fails the registration of one device.  All are built in the root, as
# its own user would.
cp -r "$src/dummy" "$build/dummy"
mkdir "$build/test"
cp "$src/dummy/dummy.c" "$build/test/"
cp "$src/tests/dummy_kernel_veto.c" "$build/test/dummy_veto.c"
printf 'obj-m := dummy_twin.o dummy_veto.o\ndummy_twin-y := dummy.o\n' \
    >"$build/test/Kbuild"
in_root=${build#"$root"}
$debroot run "$root" make -C "$in_root/dummy" KDIR="$kdir" >"$tmp/make.log" 2>&1 || {
	cat "$tmp/make.log"
	die "the module did not build against $kdir in the $release root"
}
$debroot run "$root" make -C "$kdir" M="$in_root/test" modules >"$tmp/make.log" 2>&1 || {
	cat "$tmp/make.log"
	die "the test modules did not build against $kdir in the $release root"
}
vermagic=$(modinfo -F vermagic "$build/dummy/dummy.ko")
[ "${vermagic%% *}" = "$abi" ] ||
    die "dummy.ko has vermagic \"$vermagic\", want $abi"
srcversion=$(modinfo -F srcversion "$build/dummy/dummy.ko")
[ -n "$srcversion" ] || die "dummy.ko has no srcversion"

# The initramfs: busybox's applets, iproute2's ip with its libraries, the
# checks as /init, the frame sender, the module where modprobe finds it.
r=$tmp/root
mkdir -p "$r/bin" "$r/sbin" "$r/proc" "$r/sys" "$r/dev" "$r/tmp" \
    "$r/test" "$r/lib/modules/$abi/extra"
cp /bin/busybox "$r/bin/"
for a in $(/bin/busybox --list); do
	[ "$a" = busybox ] || ln -s busybox "$r/bin/$a"
done
ln -s ../bin/busybox "$r/sbin/modprobe"
cp "$ip" "$r/sbin/ip"
for l in $(ldd "$ip" | awk '{
	for (i = 1; i <= NF; i++)
		if ($i ~ /^\//)
			print $i
    }'); do
	mkdir -p "$r${l%/*}"
	cp -L "$l" "$r$l"
done
cc -static -O2 -Wall -Werror -o "$r/bin/dummy_kernel_send" \
    "$src/tests/dummy_kernel_send.c" || die "the frame sender did not build"
cp "$src/tests/dummy_kernel_guest.sh" "$r/init"
chmod 755 "$r/init"
cp "$build/dummy/dummy.ko" "$r/lib/modules/$abi/extra/"
cp "$build/test/dummy_twin.ko" "$build/test/dummy_veto.ko" "$r/test/"
# What the guest checks /sys/module against.
printf '%s\n' "$srcversion" >"$r/srcversion"
touch "$r/lib/modules/$abi/modules.order" \
    "$r/lib/modules/$abi/modules.builtin" \
    "$r/lib/modules/$abi/modules.builtin.modinfo"
depmod -b "$r" "$abi" || die "depmod failed"
grep -q 'rtnl-link-dummy dummy$' "$r/lib/modules/$abi/modules.alias" ||
    die "depmod gave no alias rtnl-link-dummy"
[ "$(find "$r" -name '*.ko*' | sort | tr '\n' ' ')" = \
    "$r/lib/modules/$abi/extra/dummy.ko $r/test/dummy_twin.ko $r/test/dummy_veto.ko " ] ||
    die "the initramfs holds other modules: $(find "$r" -name '*.ko')"
(cd "$r" && find . | /bin/busybox cpio -o -H newc -R 0:0 2>/dev/null) |
    gzip -1 >"$tmp/initrd" || die "cannot make the initramfs"

case ${DUMMY_KERNEL_ACCEL:-tcg} in
kvm) accel="-accel kvm -cpu host" ;;
*) accel="-accel tcg,thread=multi -cpu max" ;;
esac
# IPv6 would send on the devices brought up.
timeout 600 qemu-system-x86_64 $accel -smp 2 -m 1024 \
    -kernel "$root/boot/vmlinuz-$abi" -initrd "$tmp/initrd" \
    -append "console=ttyS0 panic=1 quiet ipv6.disable=1" \
    -nographic -no-reboot -nic none </dev/null >"$tmp/console" 2>&1
rc=$?
tr -d '\r' <"$tmp/console" >"$tmp/log"
grep -E '^(ok|FAIL) - ' "$tmp/log"
summary=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$tmp/log" | tail -n 1)
if [ -z "$summary" ]; then
	tail -n 40 "$tmp/log"
	die "the guest gave no summary (qemu's status $rc)"
fi
case $summary in
"0 passed, "*) ;;
*" 0 failed")
	echo "$summary"
	exit 0
	;;
esac
echo "the kernel's console:"
grep -vE '^(ok|FAIL) - |^[0-9]+ passed, ' "$tmp/log" | tail -n 40
echo "$summary"
exit 1

#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# The module in a real kernel: Debian's current amd64 kernel, fetched by
# its package into a cache (never installed here), boots under QEMU with
# an initramfs of busybox-static, iproute2's ip, the module built from
# dummy/ by its own Makefile against that kernel's headers, and the checks
# of dummy_kernel_guest.sh, which report over the serial console.  The
# image's own dummy.ko is never extracted; no module of the image goes
# into the guest.  The headers are the installed ones when they are of
# that kernel, else fetched and unpacked into the cache as well.
#
# Usage: dummy_kernel_test.sh SRCDIR
# Environment: XDG_CACHE_HOME (the cache is its kivtools/kernel, by default
# ~/.cache/kivtools/kernel); DUMMY_KERNEL_ACCEL=kvm boots with KVM instead
# of TCG.  Exit status 77: skipped, with one line saying why.
set -u
src=$1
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
command -v apt-get >/dev/null || skip "no apt-get to fetch the kernel with"

cache=${XDG_CACHE_HOME:-${HOME:-/var/tmp}/.cache}/kivtools/kernel
mkdir -p "$cache" || die "cannot make the cache $cache"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/dummy_kernel.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
# One fetch at a time into the cache; the rest of the run is private.
exec 9>"$cache/lock"
flock 9

# The kernel that linux-image-amd64 stands for, and its version.
abi=$(apt-cache depends linux-image-amd64 2>/dev/null |
    sed -n 's/^  Depends: linux-image-\(.*\)$/\1/p' | head -n 1)
[ -n "$abi" ] || skip "apt knows no linux-image-amd64 (apt-get update first)"
ver=$(apt-cache show --no-all-versions "linux-image-$abi" 2>/dev/null |
    sed -n 's/^Version: //p')
[ -n "$ver" ] || skip "apt knows no version of linux-image-$abi"
kernel=$cache/$abi-$ver
mkdir -p "$kernel"

# fetch PACKAGE: its candidate's .deb, downloaded into $deb; what the
# cache keeps is unpacked from it.
fetch() {
	rm -rf "$tmp/debs"
	mkdir "$tmp/debs"
	if ! (cd "$tmp/debs" && apt-get download "$1") >"$tmp/apt.log" 2>&1
	then
		skip "the package $1 cannot be had: $(grep '^E:' "$tmp/apt.log" |
		    head -n 1)"
	fi
	deb=$(echo "$tmp"/debs/*.deb)
}

if [ ! -f "$kernel/vmlinuz" ]; then
	fetch "linux-image-$abi"
	rm -rf "$kernel/image"
	mkdir "$kernel/image"
	dpkg-deb --fsys-tarfile "$deb" |
	    tar -x -C "$kernel/image" --wildcards './boot/vmlinuz-*' ||
	    die "cannot unpack the kernel from $deb"
	# Only the kernel is taken from the image; its own dummy.ko is
	# deleted all the same, so that it can never stand in for ours.
	rm -f "$kernel"/image/lib/modules/*/kernel/drivers/net/dummy.ko
	mv "$kernel/image/boot/vmlinuz-$abi" "$kernel/vmlinuz" ||
	    die "no vmlinuz-$abi in $deb"
	rm -rf "$kernel/image"
fi

kdir=/usr/src/linux-headers-$abi
if [ "$(dpkg-query -W -f='${Status} ${Version}' "linux-headers-$abi" \
    2>/dev/null)" != "install ok installed $ver" ] ||
    [ ! -f "$kdir/Makefile" ]; then
	kdir=$kernel/headers/usr/src/linux-headers-$abi
	if [ ! -f "$kdir/Makefile" ]; then
		rm -rf "$kernel/headers" "$kernel/headers.new"
		for p in "linux-headers-$abi" $(apt-cache depends \
		    "linux-headers-$abi" 2>/dev/null | sed -n \
		    's/^  Depends: \(linux-\(headers\|kbuild\)-.*\)$/\1/p'); do
			fetch "$p"
			dpkg-deb -x "$deb" "$kernel/headers.new" ||
			    die "cannot unpack $deb"
		done
		# The flavour's Makefile includes the common tree by its
		# installed path.
		sed -i "s|^include /usr/src/|include $kernel/headers/usr/src/|" \
		    "$kernel/headers.new/usr/src/linux-headers-$abi/Makefile"
		mv "$kernel/headers.new" "$kernel/headers"
	fi
fi
# Kernels that apt has moved on from.
for d in "$cache"/*/; do
	[ "$d" = "$kernel/" ] || rm -rf "$d"
done
flock -u 9

# The module, by its own Makefile; its twin, the same source under the
# module name dummy_twin, to hold the link kind.
cp -r "$src/dummy" "$tmp/dummy"
make -C "$tmp/dummy" KDIR="$kdir" >"$tmp/make.log" 2>&1 || {
	cat "$tmp/make.log"
	die "the module did not build against $kdir"
}
vermagic=$(modinfo -F vermagic "$tmp/dummy/dummy.ko")
[ "${vermagic%% *}" = "$abi" ] ||
    die "dummy.ko has vermagic \"$vermagic\", want $abi"
mkdir "$tmp/twin"
cp "$src/dummy/dummy.c" "$tmp/twin/"
printf 'obj-m := dummy_twin.o\ndummy_twin-y := dummy.o\n' >"$tmp/twin/Kbuild"
make -C "$kdir" M="$tmp/twin" modules >"$tmp/make.log" 2>&1 || {
	cat "$tmp/make.log"
	die "the module's twin did not build against $kdir"
}

# The initramfs: busybox's applets, iproute2's ip with its libraries, the
# checks as /init, the frame sender, the module where modprobe finds it.
r=$tmp/root
mkdir -p "$r/bin" "$r/sbin" "$r/proc" "$r/sys" "$r/dev" "$r/tmp" \
    "$r/twin" "$r/lib/modules/$abi/extra"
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
cp "$tmp/dummy/dummy.ko" "$r/lib/modules/$abi/extra/"
cp "$tmp/twin/dummy_twin.ko" "$r/twin/"
touch "$r/lib/modules/$abi/modules.order" \
    "$r/lib/modules/$abi/modules.builtin" \
    "$r/lib/modules/$abi/modules.builtin.modinfo"
depmod -b "$r" "$abi" || die "depmod failed"
grep -q 'rtnl-link-dummy dummy$' "$r/lib/modules/$abi/modules.alias" ||
    die "depmod gave no alias rtnl-link-dummy"
[ "$(find "$r" -name '*.ko' | sort | tr '\n' ' ')" = \
    "$r/lib/modules/$abi/extra/dummy.ko $r/twin/dummy_twin.ko " ] ||
    die "the initramfs holds other modules: $(find "$r" -name '*.ko')"
(cd "$r" && find . | /bin/busybox cpio -o -H newc -R 0:0 2>/dev/null) |
    gzip -1 >"$tmp/initrd" || die "cannot make the initramfs"

case ${DUMMY_KERNEL_ACCEL:-tcg} in
kvm) accel="-accel kvm -cpu host" ;;
*) accel="-accel tcg,thread=multi -cpu max" ;;
esac
# IPv6 would send on the devices brought up.
timeout 600 qemu-system-x86_64 $accel -smp 2 -m 1024 \
    -kernel "$kernel/vmlinuz" -initrd "$tmp/initrd" \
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

#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# The module's Makefile, run on a copy of dummy/: a kernel build tree that
# is missing or of another generation stops it with one line on standard
# error; a tree of the 2.6.27, the 6.1 or the 6.12 generation gets the
# module build
# with M= naming the copy; clean needs no tree.
# Argument: the source directory.
set -u
src=$1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/dummy_makefile.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
cp -r "$src/dummy" "$tmp/dummy"
status=0

# tree NAME RELEASE-FILE VERSION PATCHLEVEL SUBLEVEL: a fake build tree
# whose module build records its M= and leaves a module.
tree() {
	mkdir -p "$tmp/$1/include/config"
	[ -z "$2" ] || echo "$2" >"$tmp/$1/include/config/kernel.release"
	printf 'VERSION = %s\nPATCHLEVEL = %s\nSUBLEVEL = %s\nEXTRAVERSION =\n' \
	    "$3" "$4" "$5" >"$tmp/$1/Makefile"
	printf 'modules:\n\techo "$(M)" >%s/%s.called\n\ttouch "$(M)/dummy.ko"\n' \
	    "$tmp" "$1" >>"$tmp/$1/Makefile"
}
tree k2627 2.6.27.62 2 6 27
tree k2627top "" 2 6 27
tree k2626 "" 2 6 26
tree k61 6.1.0-59-amd64 6 1 0
tree k61top "" 6 1 158
tree k610 6.10.0-1-amd64 6 10 0
tree k510 5.10.0-30-amd64 5 10 0
tree k26270 2.6.270 2 6 27
tree k612 6.12.123+deb13-amd64 6 12 123
tree k612top "" 6 12 57
tree k6120 6.120.0 6 120 0
tree k613 6.13.0-1-amd64 6 13 0

refusal() {
	echo "Makefile:22: *** dummy builds only against a kernel build tree of the 2.6.27, the 6.1 or the 6.12 generation, given as KDIR=DIR; $1.  Stop."
}

# release DIR: what the Makefile takes as the release of a build tree.
release() {
	cat "$1/include/config/kernel.release" 2>/dev/null
}
supported() {
	case $1 in
	2.6.27 | 2.6.27[.-]* | 6.1 | 6.1[.-]* | 6.12 | 6.12[.-]*) return 0 ;;
	esac
	return 1
}

# check NAME WANT-STATUS WANT-STDERR make-arguments...
check() {
	name=$1 want_rc=$2 want_err=$3
	shift 3
	make -C "$tmp/dummy" "$@" >"$tmp/out" 2>"$tmp/err"
	rc=$?
	printf '%s' "$want_err" >"$tmp/want"
	[ -z "$want_err" ] || echo >>"$tmp/want"
	if [ "$rc" != "$want_rc" ] || ! cmp -s "$tmp/err" "$tmp/want"; then
		echo "$name: status $rc, want $want_rc; standard error:"
		cat "$tmp/err"
		echo "want:"
		cat "$tmp/want"
		status=1
	fi
}

check "no tree" 2 "$(refusal "$tmp/none is not a kernel build tree")" \
    KDIR="$tmp/none"
check "6.10 tree" 2 "$(refusal "$tmp/k610 is of release 6.10.0-1-amd64")" \
    KDIR="$tmp/k610"
check "5.10 tree" 2 "$(refusal "$tmp/k510 is of release 5.10.0-30-amd64")" \
    KDIR="$tmp/k510"
check "2.6.26 tree" 2 "$(refusal "$tmp/k2626 is of release 2.6.26")" \
    KDIR="$tmp/k2626"
check "2.6.270 tree" 2 "$(refusal "$tmp/k26270 is of release 2.6.270")" \
    KDIR="$tmp/k26270"
check "6.120 tree" 2 "$(refusal "$tmp/k6120 is of release 6.120.0")" \
    KDIR="$tmp/k6120"
check "6.13 tree" 2 "$(refusal "$tmp/k613 is of release 6.13.0-1-amd64")" \
    KDIR="$tmp/k613"
# The running kernel's tree and the machine's kernel headers, where they
# are of another generation.
b=/lib/modules/$(uname -r)/build
if [ ! -f "$b/include/config/kernel.release" ]; then
	check "default tree" 2 "$(refusal "$b is not a kernel build tree")"
elif ! supported "$(release "$b")"; then
	check "default tree" 2 "$(refusal "$b is of release $(release "$b")")"
fi
for b in /lib/modules/*/build; do
	[ -f "$b/include/config/kernel.release" ] || continue
	supported "$(release "$b")" && continue
	check "headers in $b" 2 "$(refusal "$b is of release $(release "$b")")" \
	    KDIR="$b"
done
[ -z "$(ls -A "$tmp/dummy" | grep -vxE 'Kbuild|Makefile|dkms.conf|dummy.4|dummy.c')" ] || {
	echo "a refused build left files:"
	ls -A "$tmp/dummy"
	status=1
}

for t in k2627 k2627top k61 k61top k612 k612top; do
	check "$t tree" 0 "" KDIR="$tmp/$t"
	[ "$(cat "$tmp/$t.called" 2>/dev/null)" = "$tmp/dummy" ] || {
		echo "$t tree: the kernel's module build was not run with M=$tmp/dummy"
		status=1
	}
done
touch "$tmp/dummy/dummy.o" "$tmp/dummy/.dummy.o.cmd" "$tmp/dummy/dummy.mod.c" \
    "$tmp/dummy/modules.order" "$tmp/dummy/Module.symvers"
check "clean without a tree" 0 "" KDIR="$tmp/none" clean
[ "$(cd "$tmp/dummy" && LC_ALL=C ls -A | tr '\n' ' ')" = "Kbuild Makefile dkms.conf dummy.4 dummy.c " ] || {
	echo "clean left: $(ls -A "$tmp/dummy")"
	status=1
}
exit $status

#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Checks the Debian packages that package_build.sh made: their fields, the
# documents and pages they hold, the hardening and libraries of each
# program, its debugging symbols in the -dbgsym package, the members'
# owners, modes and times, and that each installed program answers a bare
# invocation exactly as the program of the test build does.
# Arguments: source directory, test build directory, package directory,
# then the programs the package must hold.
set -eu
src=$1 build=$2 pkgdir=$3
shift 3
tmp=$(mktemp -d "${TMPDIR:-/tmp}/package_test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
status=0
fail() {
	echo "$*"
	status=1
}

ls "$pkgdir"/out/*.changes >/dev/null 2>&1 || {
	echo "skipped: package_build made no packages"
	exit 77
}
tools=$(ls "$pkgdir"/out/kivtools_1.0.0_*.deb)
dkms=$pkgdir/out/dummy-dkms_1.0.0_all.deb
arch=$(dpkg-deb -f "$tools" Architecture)
case $arch in
i386) triplet=i386-linux-gnu ;;
amd64) triplet=x86_64-linux-gnu ;;
*) fail "unexpected architecture $arch"; exit 1 ;;
esac
dbgsym=$pkgdir/out/kivtools-dbgsym_1.0.0_$arch.deb
dpkg -x "$tools" "$tmp/root"
dpkg -x "$dkms" "$tmp/dkms"
dpkg -x "$dbgsym" "$tmp/dbgsym"

# The fields an archive checks, per package.
field() {
	got=$(dpkg-deb -f "$1" "$2")
	[ "$got" = "$3" ] || fail "${1##*/}: $2 is \"$got\", want \"$3\""
}
for deb in "$tools" "$dkms"; do
	field "$deb" Maintainer "the kivtools authors <authors@kivtools.invalid>"
	field "$deb" Priority optional
	field "$deb" Version 1.0.0
	dpkg-deb -f "$deb" Description | awk -v deb="${deb##*/}" '
	    length > 79 { print deb ": description line over 79 columns: " $0 }
	    NR > 1 && !/^ / { print deb ": description line not indented: " $0 }' |
	    grep . && status=1
done
# Source is left out where it is the package's own name.
field "$tools" Source ""
field "$dkms" Source kivtools
field "$tools" Section admin
field "$dkms" Section kernel
field "$dkms" Architecture all
field "$dkms" Depends "dkms (>= 2.1.0.0)"
field "$dbgsym" Package kivtools-dbgsym
field "$dbgsym" Depends "kivtools (= 1.0.0)"

# Depends: exactly the packages of the libraries the programs record, each
# with a version where the library's package gives one.
for p; do
	objdump -p "$tmp/root/usr/"*"bin/$p" | awk '$1 == "NEEDED" { print $2 }'
done | sort -u >"$tmp/needed"
while read -r lib; do
	owner=$(dpkg -S "/lib/$triplet/$lib" "/usr/lib/$triplet/$lib" 2>/dev/null |
	    head -n 1) || true
	[ -n "$owner" ] || { fail "$lib: no package holds it"; continue; }
	echo "${owner%%:*}"
done <"$tmp/needed" | sort -u >"$tmp/want-deps"
dpkg-deb -f "$tools" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' |
    sort -u >"$tmp/deps"
cmp -s "$tmp/deps" "$tmp/want-deps" || {
	fail "Depends names other packages than the programs' libraries:"
	diff "$tmp/want-deps" "$tmp/deps" || true
}

# The libraries each program may record: the C library alone unless the
# program is built on one more.
allowed() {
	case $1 in
	voxttycfg) echo "libncurses.so.6 libtinfo.so.6 libc.so.6" ;;
	gxm_dump) echo "libpci.so.3 libc.so.6" ;;
	wordprobe)
		echo "libhunspell-1.7.so.0 libstdc++.so.6 libm.so.6" \
		    "libgcc_s.so.1 libc.so.6"
		;;
	*) echo "libc.so.6" ;;
	esac
}
for p; do
	inst=
	for d in usr/bin usr/sbin; do
		[ -x "$tmp/root/$d/$p" ] && inst=$tmp/root/$d/$p
	done
	if [ -z "$inst" ]; then
		fail "$p: not in the package"
		continue
	fi
	for lib in $(objdump -p "$inst" | awk '$1 == "NEEDED" { print $2 }'); do
		case " $(allowed "$p") " in
		*" $lib "*) ;;
		*) fail "$p: records $lib, which it is not built on" ;;
		esac
	done
	# Hardening: position-independent, read-only relocations bound at
	# start, and the C library's checked entry points.
	readelf -d "$inst" >"$tmp/dynamic"
	grep -q 'FLAGS_1.*PIE' "$tmp/dynamic" || fail "$p: not a PIE"
	grep -q '(FLAGS) *BIND_NOW' "$tmp/dynamic" || fail "$p: not bound now"
	readelf -lW "$inst" | grep -q GNU_RELRO || fail "$p: no RELRO segment"
	nm -D --undefined-only "$inst" | awk '{ sub(/@.*/, "", $2); print $2 }' |
	    grep -Ex 'v?f?printf' && fail "$p: printf calls not fortified"
	# Stripped of symbols and compiler banners, its debugging symbols in
	# the -dbgsym package under its build ID.
	readelf -SW "$inst" | grep -Eq ' \.(symtab|comment|debug_info) ' &&
	    fail "$p: not stripped"
	id=$(readelf -nW "$inst" | sed -n 's/.*Build ID: //p')
	debug=$tmp/dbgsym/usr/lib/debug/.build-id/$(printf %.2s "$id")/${id#??}.debug
	if [ -z "$id" ]; then
		fail "$p: no build ID"
	elif ! readelf -SW "$debug" 2>/dev/null | grep -q ' \.debug_info '; then
		fail "$p: no debugging symbols in the -dbgsym package"
	fi
	# Run from each program's own folder, so that both get the argv[0]
	# "./name" and their usage texts agree.
	(cd "${inst%/*}" && "./$p" </dev/null >"$tmp/inst.out" 2>"$tmp/inst.err") &&
	    inst_rc=0 || inst_rc=$?
	(cd "$build/bin" && "./$p" </dev/null >"$tmp/ref.out" 2>"$tmp/ref.err") &&
	    ref_rc=0 || ref_rc=$?
	if [ "$inst_rc" != "$ref_rc" ] || ! cmp -s "$tmp/inst.out" "$tmp/ref.out" ||
	    ! cmp -s "$tmp/inst.err" "$tmp/ref.err"; then
		fail "$p: installed program answers differently (status $inst_rc, want $ref_rc)"
	fi
	[ "$inst_rc" != 0 ] ||
	    fail "$p: a bare invocation succeeded; expected its usage or error path"
	cmp -s "$tmp/root/usr/share/bash-completion/completions/$p" \
	    "$src/packaging/completions/$p" ||
	    fail "$p: bash completion missing or not packaging/completions/$p"
done

# Every manual page compressed as Debian compresses them, from the page of
# the source tree; every document from its source.
same_gz() {
	if [ ! -f "$1" ]; then
		fail "${1#"$tmp"}: missing"
	elif ! gzip -9n -c "$2" | cmp -s - "$1"; then
		fail "${1#"$tmp"}: not $2 compressed with gzip -9n"
	fi
}
for page in $(cd "$src" && ls kiv/*/*.8 voxtty/*/*.1 gxm_dump/*.8 \
    wordprobe/*.1 csstovz/*.1); do
	name=${page##*/}
	same_gz "$tmp/root/usr/share/man/man${name##*.}/$name.gz" "$src/$page"
done
same_gz "$tmp/dkms/usr/share/man/man4/dummy.4.gz" "$src/dummy/dummy.4"
find "$tmp/root/usr/share/man" "$tmp/dkms/usr/share/man" -type f ! -name '*.gz' |
    sed 's/^/not compressed: /' | grep . && status=1
for pkg in root/usr/share/doc/kivtools dkms/usr/share/doc/dummy-dkms; do
	cmp -s "$tmp/$pkg/copyright" "$src/debian/copyright" ||
	    fail "$pkg/copyright: missing or not debian/copyright"
	same_gz "$tmp/$pkg/changelog.gz" "$src/debian/changelog"
done
same_gz "$tmp/root/usr/share/doc/kivtools/README.md.gz" "$src/README.md"

# The module source only in its own package, whole and unchanged.
[ ! -e "$tmp/root/usr/src" ] || fail "$arch package carries usr/src"
(cd "$tmp/dkms/usr/src" && find . -type f | sort) >"$tmp/dkms-files"
printf './dummy-1.0.0/%s\n' Kbuild Makefile dkms.conf dummy.c >"$tmp/want-files"
cmp -s "$tmp/dkms-files" "$tmp/want-files" || {
	fail "dummy-dkms: usr/src holds other files:"
	diff "$tmp/want-files" "$tmp/dkms-files" || true
}
for f in Kbuild Makefile dkms.conf dummy.c; do
	cmp -s "$tmp/dkms/usr/src/dummy-1.0.0/$f" "$src/dummy/$f" ||
	    fail "dummy-dkms: $f differs from dummy/$f"
done
# Its kernel hook, run from both of the kernel packages' hook directories.
hook=usr/libexec/dummy-dkms/kernel-hook
cmp -s "$tmp/dkms/$hook" "$src/debian/kernel-hook" ||
    fail "dummy-dkms: $hook missing or not debian/kernel-hook"
for d in postinst.d header_postinst.d; do
	[ "$(readlink "$tmp/dkms/etc/kernel/$d/dummy-dkms")" = "/$hook" ] ||
	    fail "dummy-dkms: etc/kernel/$d/dummy-dkms is not a link to /$hook"
done

# Owned by root, with the modes Debian wants whatever the builder's umask
# (programs, the kernel hook and folders 0755, every other file 0644), one
# time for every member.
for deb in "$tools" "$dkms" "$dbgsym"; do
	dpkg-deb --fsys-tarfile "$deb" | tar -tv --numeric-owner |
	    awk -v deb="${deb##*/}" '
	    $2 != "0/0" { print deb ": owner " $2 ": " $NF }
	    $1 ~ /^d/ && $1 != "drwxr-xr-x" { print deb ": mode " $1 ": " $NF }
	    $1 ~ /^-/ && $NF ~ /^\.\/usr\/(s?bin|libexec)\// && $1 != "-rwxr-xr-x" { print deb ": mode " $1 ": " $NF }
	    $1 ~ /^-/ && $NF !~ /^\.\/usr\/(s?bin|libexec)\// && $1 != "-rw-r--r--" { print deb ": mode " $1 ": " $NF }' |
	    grep . && status=1
	n=$(dpkg-deb --fsys-tarfile "$deb" | tar -tv --full-time | awk '{ print $4, $5 }' |
	    sort -u | wc -l)
	[ "$n" = 1 ] || fail "${deb##*/}: members carry $n different times"
done
exit $status

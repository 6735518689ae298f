#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs the packages as a user would, on fresh minimal Debian 12 roots
# for amd64 and i386 made with debootstrap: apt installs kivtools (and on
# amd64 dummy-dkms) with what they depend on; every program runs bare and
# on a small sample; man -k kiv finds the pages; apt purges the packages
# and nothing of them is left.  Needs root, debootstrap and the package
# mirror, and a few minutes; not part of the test suite.
# Usage: packaging/check-install.sh [WORKDIR]   (default: a new folder in
# /var/tmp, removed at the end)
set -eu
[ "$(id -u)" = 0 ] || { echo "check-install.sh: needs root"; exit 1; }
command -v debootstrap >/dev/null ||
    { echo "check-install.sh: needs debootstrap (./setup.sh installs it)"; exit 1; }
# Private mounts: the roots' /proc goes away with this process.
if [ -z "${KIVTOOLS_CHECK_NS:-}" ]; then
	KIVTOOLS_CHECK_NS=1 exec unshare -m --propagation private sh "$0" "$@"
fi
src=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -gt 0 ]; then
	work=$1 keep=1
	mkdir -p "$work"
else
	work=$(mktemp -d /var/tmp/kivtools-check.XXXXXX) keep=
fi
[ -n "$keep" ] || trap 'rm -rf "$work"' EXIT
mirror=$(sed -n 's/^URIs: *\([^ ]*debian\)$/\1/p' /etc/apt/sources.list.d/*.sources \
    2>/dev/null | head -n 1)
mirror=${mirror:-http://deb.debian.org/debian}

echo "== packages: release builds for amd64 and i386 in $work"
sh "$src/tests/package_build.sh" "$src" "$work/pkg-amd64" ON "" &
pid64=$!
sh "$src/tests/package_build.sh" "$src" "$work/pkg-i386" ON \
    "$src/cmake/i386.cmake" &
pid32=$!
wait $pid64 && wait $pid32
for a in amd64 i386; do
	[ -f "$work/pkg-$a/out/kivtools_1.0.0_$a.deb" ] ||
	    { echo "no $a package"; exit 1; }
done

echo "== roots: debootstrap bookworm (minbase) from $mirror"
pids=
for a in amd64 i386; do
	debootstrap --variant=minbase --arch="$a" bookworm "$work/root-$a" \
	    "$mirror" >"$work/debootstrap-$a.log" 2>&1 &
	pids="$pids $!"
done
fails=0
for pid in $pids; do wait "$pid" || fails=$((fails + 1)); done
[ "$fails" = 0 ] || {
	tail -n 20 "$work"/debootstrap-*.log
	echo "debootstrap failed"
	exit 1
}

# The sample data: the tour's kivfile and rdofile, a word list, a style
# sheet.
sample() {
	mkdir -p "$1/sample"
	cp "$src/tour/00-sample.sh" "$1/sample/make.sh"
	printf 'hello\nwrold\n' >"$1/sample/words"
	printf '.panel > li {\n  margin: 0 auto;  /* centred */\n}\n' >"$1/sample/panel.css"
}

status=0
summary=
fail() {
	printf 'FAIL (%s): %s\n' "$arch" "$*"
	status=1
}
in_root() {
	chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
	    LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}

for arch in amd64 i386; do
	root=$work/root-$arch
	echo "== $arch: install"
	mount -t proc proc "$root/proc"
	cp /etc/resolv.conf "$root/etc/resolv.conf"
	cp "$work/pkg-$arch/out/kivtools_1.0.0_$arch.deb" "$root/tmp/"
	debs=/tmp/kivtools_1.0.0_$arch.deb
	if [ "$arch" = amd64 ]; then
		cp "$work/pkg-amd64/out/dummy-dkms_1.0.0_all.deb" "$root/tmp/"
		debs="$debs /tmp/dummy-dkms_1.0.0_all.deb"
	fi
	sample "$root"
	log=$work/apt-$arch.log
	# man-db first, so that its trigger indexes the pages the package brings.
	if ! { in_root apt-get update -q && in_root apt-get install -y -q man-db &&
	    in_root apt-get install -y -q --no-install-recommends $debs hunspell-en-us \
	    bash-completion; } \
	    >"$log" 2>&1; then
		tail -n 30 "$log"
		fail "apt could not install the packages"
		umount "$root/proc"
		continue
	fi
	in_root dpkg-query -W -f='${Package} ${Version} ${Architecture}\n' kivtools

	echo "== $arch: every program bare, then on a sample"
	n=0
	for p in kivinfo kivrepair kivmerge kivadmin kivwatch kivreopen kivsync \
	    voxttyctl voxttycfg gxm_dump wordprobe csstovz; do
		rc=0
		in_root sh -c "cd /sample && $p </dev/null" >"$work/out" 2>&1 || rc=$?
		printf '$ %s   (status %s)\n' "$p" "$rc"
		sed 's/^/    /' "$work/out"
		grep -q 'error while loading shared libraries' "$work/out" &&
		    fail "$p: a library is missing"
		case $rc in 0 | 126 | 127) fail "$p: bare run gave status $rc" ;; esac
		n=$((n + 1))
	done
	# Each line: the status the command must end with, then the command.
	while read -r want cmd; do
		rc=0
		in_root sh -c "cd /sample && $cmd" >"$work/out" 2>&1 || rc=$?
		printf '$ %s   (status %s)\n' "$cmd" "$rc"
		sed 's/^/    /' "$work/out"
		[ "$rc" = "$want" ] || fail "$cmd: status $rc, want $want"
		grep -q 'error while loading shared libraries' "$work/out" &&
		    fail "$cmd: a library is missing"
	done <<-'EOF_SAMPLES'
	0 . ./make.sh && ls
	0 kivinfo disk0.kiv
	0 kivrepair -n -v disk0.kiv
	0 kivrepair -v disk0.kiv
	0 printf 'Y\n' | kivmerge disk0.rdo disk0.kiv
	0 kivadmin -l
	2 kivwatch kiv0
	2 kivreopen -r kiv0
	1 kivsync
	1 gxm_dump 00:00.0
	0 wordprobe /usr/share/hunspell/en_US.aff /usr/share/hunspell/en_US.dic words
	0 csstovz panel_css <panel.css
	EOF_SAMPLES

	echo "== $arch: bash completion, loaded by command name"
	# Each line: the offers, blanks written as _, then the command line.
	while read -r want line; do
		want=$(printf '%s' "$want" | tr _ ' ')
		in_root bash -c '. /usr/share/bash-completion/bash_completion
		    read -ra COMP_WORDS <<<"$1"
		    COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMP_LINE=$1 COMP_POINT=${#1}
		    _completion_loader "${COMP_WORDS[0]}"
		    fn=$(complete -p "${COMP_WORDS[0]}" | sed "s/.*-F \([^ ]*\).*/\1/")
		    "$fn" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" \
		        "${COMP_WORDS[COMP_CWORD-1]}"
		    echo "${COMPREPLY[*]}"' sh "$line" >"$work/out" 2>&1
		printf '%s<TAB>: %s\n' "$line" "$(cat "$work/out")"
		[ "$(cat "$work/out")" = "$want" ] ||
		    fail "completion of \"$line\" offers \"$(cat "$work/out")\", want \"$want\""
	done <<-'EOF_COMPLETIONS'
	store voxttyctl st
	-f_-n_-v kivrepair -
	-c_-r kivreopen -
	EOF_COMPLETIONS
	echo "== $arch: man -k kiv"
	in_root man -k kiv >"$work/apropos" 2>&1 || true
	cat "$work/apropos"
	for p in kivinfo kivrepair kivmerge kivadmin kivwatch kivreopen kivsync; do
		grep -q "^$p (8)" "$work/apropos" || fail "man -k kiv does not find $p(8)"
	done
	for page in "1 voxttyctl" "1 voxttycfg" "8 gxm_dump" "1 wordprobe" "1 csstovz"; do
		in_root man -w $page >/dev/null 2>&1 || fail "man finds no page $page"
	done
	if [ "$arch" = amd64 ]; then
		in_root man -w 4 dummy >/dev/null 2>&1 || fail "man finds no page dummy(4)"
		in_root dkms status | grep -q '^dummy/1.0.0' ||
		    fail "dummy-dkms did not register the module with DKMS"
		rc=0
		in_root make -C /usr/src/dummy-1.0.0 >"$work/out" 2>&1 || rc=$?
		cat "$work/out"
		[ "$rc" != 0 ] && grep -q 'is the installed source of the module' "$work/out" ||
		    fail "make in the installed source was not refused"
	fi

	echo "== $arch: purge"
	in_root dpkg -L kivtools $( [ "$arch" = amd64 ] && echo dummy-dkms) \
	    >"$work/owned"
	if ! in_root apt-get purge -y -q kivtools $( [ "$arch" = amd64 ] && echo dummy-dkms) \
	    >>"$log" 2>&1; then
		tail -n 20 "$log"
		fail "apt could not purge the packages"
	fi
	while read -r f; do
		[ -f "$root$f" ] || [ -L "$root$f" ] || continue
		fail "left after purge: $f"
	done <"$work/owned"
	[ ! -e "$root/var/lib/dkms/dummy" ] || fail "left after purge: /var/lib/dkms/dummy"
	[ ! -e "$root/usr/src/dummy-1.0.0" ] || fail "left after purge: /usr/src/dummy-1.0.0"
	summary="$summary$arch: installed, $n programs run bare and on samples, completions load, pages found, purged
"
	if [ "$arch" = amd64 ]; then
		# The i386 package on this amd64 system beside the amd64 openipmi,
		# which the package must leave installed.
		echo "== amd64: the i386 package beside openipmi"
		cp "$work/pkg-i386/out/kivtools_1.0.0_i386.deb" "$root/tmp/"
		if ! { in_root dpkg --add-architecture i386 && in_root apt-get update -q &&
		    in_root apt-get install -y -q --no-install-recommends openipmi &&
		    in_root apt-get install -y -q --no-install-recommends \
		    /tmp/kivtools_1.0.0_i386.deb; } >>"$log" 2>&1; then
			tail -n 30 "$log"
			fail "apt could not install the i386 package beside openipmi"
		else
			in_root dpkg-query -W -f='${Package} ${Version} ${Architecture} ${Status}\n' \
			    kivtools:i386 openipmi
			in_root dpkg-query -W -f='${Status}' openipmi | grep -q 'ok installed' ||
			    fail "installing the i386 package removed openipmi"
			rc=0
			in_root kivinfo sample/disk0.kiv >"$work/out" 2>&1 || rc=$?
			[ "$rc" = 0 ] || { cat "$work/out"; fail "i386 kivinfo: status $rc"; }
			in_root apt-get purge -y -q kivtools:i386 >>"$log" 2>&1 ||
			    fail "apt could not purge kivtools:i386"
			summary="${summary}amd64: the i386 package installed beside openipmi, which stayed, and purged
"
		fi
	fi
	umount "$root/proc"
done
echo "== summary"
printf '%s' "$summary"
[ "$status" = 0 ] && echo "check-install: all passed" || echo "check-install: FAILED"
exit $status

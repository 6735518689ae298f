#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# The packages as an archive and a user get them, on fresh minimal roots of
# Debian 12 (bookworm) and Debian 13 (trixie), each for amd64 and i386,
# made with debootstrap (packaging/debroot.sh).  All run on this machine's
# amd64 kernel, the i386 roots as a 32-bit machine: Debian 13 has no i386
# kernel, its i386 packages serve 32-bit programs on amd64 systems.
# - the source package is built in a copy of each root as a buildd builds
#   it (its build dependencies from apt, dpkg-buildpackage -us -uc by an
#   unprivileged user, the test suite included);
# - apt installs what it made, kivtools (and on amd64 dummy-dkms) with what
#   they depend on, in another copy; every program runs bare and on a small
#   sample; the completions load; man -k kiv finds the pages; on amd64 the
#   release's kernel headers install after dummy-dkms, DKMS building the
#   module for them, the headers hooks pass over an unsupported kernel with
#   status 0, and the i386 package installs beside the amd64 openipmi; apt
#   purges the packages and nothing of them is left;
# - autopkgtest runs the package's tests (debian/tests) in a third copy.
# Needs root, debootstrap, autopkgtest and the package mirror, and some
# minutes; not part of the test suite.
# Usage: packaging/check-install.sh [WORKDIR]   (default: a new folder in
# /var/tmp, removed at the end)
set -eu
[ "$(id -u)" = 0 ] || { echo "check-install.sh: needs root"; exit 1; }
for t in debootstrap autopkgtest; do
	command -v $t >/dev/null ||
	    { echo "check-install.sh: needs $t (./setup.sh installs it)"; exit 1; }
done
# Private mounts: the roots' /proc goes away with this process.
if [ -z "${KIVTOOLS_CHECK_NS:-}" ]; then
	KIVTOOLS_CHECK_NS=1 exec unshare -m --propagation private sh "$0" "$@"
fi
src=$(cd "$(dirname "$0")/.." && pwd)
debroot="sh $src/packaging/debroot.sh"
if [ $# -gt 0 ]; then
	work=$1 keep=1
	mkdir -p "$work"
else
	work=$(mktemp -d /var/tmp/kivtools-check.XXXXXX) keep=
fi
[ -n "$keep" ] || trap 'rm -rf "$work"' EXIT

releases="bookworm trixie"
echo "== roots: debootstrap $releases (minbase)"
pids=
for rel in $releases; do
	for a in amd64 i386; do
		$debroot create "$rel" "$a" "$work/base-$rel-$a" &
		pids="$pids $!"
	done
done
fails=0
for pid in $pids; do wait "$pid" || fails=$((fails + 1)); done
[ "$fails" = 0 ] || { echo "debootstrap failed"; exit 1; }

echo "== source package: built with its tests in a copy of each root"
rm -rf "$work/src"
mkdir -p "$work/src/kivtools"
git -C "$src" ls-files -z -c -o --exclude-standard |
    (cd "$src" && tar --null -T - -cf -) | tar -C "$work/src/kivtools" -xf -
(cd "$work/src" && dpkg-source -b kivtools) >"$work/source.log" 2>&1 ||
    { cat "$work/source.log"; echo "dpkg-source -b failed"; exit 1; }
pids=
for rel in $releases; do
	for a in amd64 i386; do
		rm -rf "$work/build-$rel-$a" "$work/out-$rel-$a"
		cp -a "$work/base-$rel-$a" "$work/build-$rel-$a"
		DEB_BUILD_OPTIONS="parallel=4" $debroot build "$work/build-$rel-$a" \
		    "$work/src/kivtools_1.0.0.dsc" "$work/out-$rel-$a" &
		pids="$pids $!"
	done
done
fails=0
for pid in $pids; do wait "$pid" || fails=$((fails + 1)); done
[ "$fails" = 0 ] || { echo "a package build failed"; exit 1; }
for rel in $releases; do
	for a in amd64 i386; do
		ls "$work/out-$rel-$a"
		[ -f "$work/out-$rel-$a/kivtools_1.0.0_$a.deb" ] ||
		    { echo "no $rel $a package"; exit 1; }
		rm -rf "$work/build-$rel-$a"
	done
done
# The sample data: the tour's kivfile and rdofile, a word list, a style
# sheet.
sample() {
	mkdir -p "$1/sample"
	cp "$src/tour/00-sample.sh" "$1/sample/make.sh"
	printf 'hello\nwrold\n' >"$1/sample/words"
	printf '.panel > li {\n  margin: 0 auto;  /* centred */\n}\n' >"$1/sample/panel.css"
}

status=0 nfail=0
summary=
fail() {
	printf 'FAIL (%s %s): %s\n' "$rel" "$arch" "$*"
	status=1 nfail=$((nfail + 1))
}
in_root() {
	chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
	    LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}

for rel in $releases; do
for arch in amd64 i386; do
	made=$work/out-$rel-$arch
	root=$work/root-$rel-$arch
	rm -rf "$root"
	cp -a "$work/base-$rel-$arch" "$root"
	echo "== $rel $arch: install"
	mount -t proc proc "$root/proc"
	cp "$made/kivtools_1.0.0_$arch.deb" "$root/tmp/"
	debs=/tmp/kivtools_1.0.0_$arch.deb
	if [ "$arch" = amd64 ]; then
		cp "$made/dummy-dkms_1.0.0_all.deb" "$root/tmp/"
		debs="$debs /tmp/dummy-dkms_1.0.0_all.deb"
	fi
	sample "$root"
	log=$work/apt-$rel-$arch.log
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

	echo "== $rel $arch: every program bare, then on a sample"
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

	echo "== $rel $arch: bash completion, loaded by command name"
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
	echo "== $rel $arch: man -k kiv"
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

		echo "== $rel amd64: kernel headers after dummy-dkms"
		# The package's kernel hook has DKMS build the module for the
		# release's kernel, which dkms.conf supports.
		rc=0 before=$nfail
		in_root apt-get install -y -q --no-install-recommends linux-headers-amd64 \
		    >"$work/out" 2>&1 || rc=$?
		grep -E 'dkms|dummy|run-parts|Setting up linux-headers' "$work/out" | sed 's/^/    /'
		[ "$rc" = 0 ] || {
			tail -n 30 "$work/out"
			fail "installing the kernel headers after dummy-dkms: apt status $rc"
		}
		in_root dpkg --audit >"$work/out" 2>&1 || true
		[ ! -s "$work/out" ] || {
			cat "$work/out"
			fail "packages left unconfigured after the headers install"
		}
		hver=$(cd "$root/lib/modules" && ls -d */build | sed 's|/build$||' | tail -n 1)
		in_root dkms status -m dummy -v 1.0.0 | sed 's/^/    /'
		in_root dkms status -m dummy -v 1.0.0 -k "$hver" | grep -q ': installed' ||
		    fail "DKMS did not build and install the module for $hver"
		# A kernel of another generation, as its headers' install runs
		# the hooks: passed over with one line, status 0.
		other=5.10.0-30-amd64
		mkdir -p "$root/lib/modules/$other/build/include"
		rc=0
		in_root run-parts --report --exit-on-error --arg="$other" \
		    /etc/kernel/header_postinst.d >"$work/out" 2>&1 || rc=$?
		sed 's/^/    /' "$work/out"
		[ "$rc" = 0 ] || fail "the headers hooks for $other: status $rc"
		grep -q "dummy-dkms: dkms.conf does not support kernel $other" "$work/out" ||
		    fail "the headers hooks for $other: no word of passing it over"
		in_root dkms status -m dummy -v 1.0.0 -k "$other" | grep -Eq ": (built|installed)" &&
		    fail "DKMS built the module for $other"
		rm -rf "$root/lib/modules/$other"
		[ "$nfail" != "$before" ] ||
		    summary="${summary}$rel amd64: headers $hver installed after dummy-dkms, module built and installed for them; $other passed over
"
	fi

	echo "== $rel $arch: purge"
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
	[ ! -d "$root/lib/modules" ] ||
	    ! find "$root/lib/modules" -name 'dummy.ko*' -path '*/updates/*' | grep . ||
	    fail "a built module is left after purge"
	summary="$summary$rel $arch: installed, $n programs run bare and on samples, completions load, pages found, purged
"
	if [ "$arch" = amd64 ]; then
		# The i386 package on this amd64 system beside the amd64 openipmi,
		# which the package must leave installed.
		echo "== $rel amd64: the i386 package beside openipmi"
		cp "$work/out-$rel-i386/kivtools_1.0.0_i386.deb" "$root/tmp/"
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
			summary="${summary}$rel amd64: the i386 package installed beside openipmi, which stayed, and purged
"
		fi
	fi
	umount "$root/proc"
done
done

# The package's own tests, as an archive's CI runs them, each root's copy
# a throwaway test bed.
for rel in $releases; do
for arch in amd64 i386; do
	echo "== $rel $arch: autopkgtest"
	bed=$work/bed-$rel-$arch
	rm -rf "$bed"
	cp -a "$work/base-$rel-$arch" "$bed"
	mount -t proc proc "$bed/proc"
	mount -t devpts -o newinstance,ptmxmode=0666 devpts "$bed/dev/pts"
	personality=
	[ "$arch" = amd64 ] || personality="setarch i686"
	rc=0
	sum=$work/summary-$rel-$arch
	$personality autopkgtest --summary-file="$sum" \
	    "$work/out-$rel-$arch/kivtools_1.0.0_$arch.changes" -- chroot "$bed" \
	    >"$work/autopkgtest-$rel-$arch.log" 2>&1 || rc=$?
	umount "$bed/dev/pts" "$bed/proc"
	cat "$sum" 2>/dev/null
	# dkms passes on amd64, with the release's kernel headers, and is
	# skipped where dkms builds for i686.
	if [ "$arch" = amd64 ]; then
		want=PASS
	else
		want=SKIP
	fi
	if ! grep -Eq '^tour +PASS' "$sum" 2>/dev/null; then
		fail "autopkgtest: the tour did not pass (status $rc, log in $work/autopkgtest-$rel-$arch.log)"
	elif ! grep -Eq "^dkms +$want" "$sum"; then
		fail "autopkgtest: dkms did not end with $want (log in $work/autopkgtest-$rel-$arch.log)"
	else
		summary="${summary}$rel $arch: autopkgtest tour PASS, dkms $want
"
	fi
	rm -rf "$bed"
done
done
echo "== summary"
printf '%s' "$summary"
[ "$status" = 0 ] && echo "check-install: all passed" || echo "check-install: FAILED"
exit $status

#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Minimal Debian 12 roots, made with debootstrap from the mirror that apt
# uses here, and the source package built in one as a buildd builds it.
# Needs root.  Usage:
#   debroot.sh create ARCH ROOT     a minbase bookworm root for ARCH (amd64
#                                   or i386) with the unprivileged user
#                                   "builder"; a root already made is kept
#   debroot.sh run ROOT CMD...      CMD in ROOT, with /proc and /dev/pts of
#                                   its own, as a 32-bit machine for i386
#   debroot.sh build ROOT DSC OUT   the source package DSC built in ROOT as a
#                                   buildd builds it: unpacked and built by
#                                   builder (dpkg-buildpackage -us -uc) under
#                                   the caller's umask and DEB_BUILD_OPTIONS,
#                                   its build dependencies installed with
#                                   apt; what it made is put in OUT
# Quiet unless something fails; the logs are kept beside ROOT (debootstrap)
# and in ROOT/build (each package build).
set -eu

die() {
	echo "debroot.sh: $*" >&2
	exit 1
}

# Runs a step with its output in a log, shown only if the step fails.
logged() {
	log=$1
	shift
	"$@" >"$log" 2>&1 </dev/null || {
		tail -n 40 "$log" >&2
		die "failed: $* (log in $log)"
	}
}

mirror() {
	m=$(sed -n 's/^URIs: *\([^ ]*debian\)$/\1/p' \
	    /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)
	echo "${m:-http://deb.debian.org/debian}"
}

create() {
	arch=$1 root=$2
	[ -f "$root/.debroot-complete" ] && return 0
	rm -rf "$root"
	mkdir -p "$(dirname "$root")"
	logged "$root.debootstrap.log" debootstrap --variant=minbase \
	    --arch="$arch" bookworm "$root" "$(mirror)"
	logged "$root.user.log" chroot "$root" useradd -m builder
	# The roots resolve the mirror as this machine does.
	cp /etc/resolv.conf "$root/etc/resolv.conf"
	touch "$root/.debroot-complete"
}

run() {
	root=$1
	shift
	personality=
	[ "$(chroot "$root" dpkg --print-architecture)" != i386 ] ||
	    personality="setarch i686"
	# A private mount namespace: the root's mounts end with the command.
	unshare -m --propagation private sh -c '
	    root=$1
	    shift
	    mount -t proc proc "$root/proc"
	    mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
	    exec "$@"' sh "$root" $personality chroot "$root" \
	    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
	    DEBIAN_FRONTEND=noninteractive "$@"
}

# Runs a shell command line in the root as builder, with the caller's umask
# and DEB_BUILD_OPTIONS.
as_builder() {
	run "$root" setpriv --reuid=builder --regid=builder --init-groups \
	    env HOME=/home/builder DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-}" \
	    sh -c "umask $(umask) && $1" </dev/null
}

# Runs an apt command line in the root as root, again after apt-get update
# if it fails, its output appended to a log that is shown if it fails.
apt_root() {
	run "$root" sh -c "$1 || { apt-get update -q && $1; }" >>"$2" 2>&1 </dev/null || {
		tail -n 40 "$2" >&2
		die "failed in $root: $1 (log in $2)"
	}
}

build() {
	root=$1 dsc=$2 out=$3
	[ -f "$root/.debroot-complete" ] || die "$root: no root made by debroot.sh create"
	[ -f "$dsc" ] || die "$dsc: no such source package"
	dsc=$(cd "$(dirname "$dsc")" && pwd)/${dsc##*/}
	# One folder per source package, so that two of them build in two
	# places.
	dir=/build/$(printf '%s' "$dsc" | md5sum | cut -c1-8)
	rm -rf "$root$dir" "$root$dir".log*
	mkdir -p "$root$dir"
	cp "$dsc" "$root$dir/"
	for f in $(sed -n '/^Files:/,/^[^ ]/s/^ [0-9a-f]* [0-9]* //p' "$dsc" | sort -u); do
		cp "$(dirname "$dsc")/$f" "$root$dir/"
	done
	chroot "$root" chown -R builder: "$dir"
	log=$root$dir.log
	# What every buildd root holds, then the package's build dependencies;
	# the lists are read again only when those of an earlier run do not
	# have them.
	apt_root "apt-get install -y -q --no-install-recommends build-essential" \
	    "$log.deps"
	as_builder "cd $dir && dpkg-source -x ${dsc##*/} src" >"$log" 2>&1 || {
		cat "$log" >&2
		die "dpkg-source -x failed in $root (log in $log)"
	}
	apt_root "cd $dir/src && apt-get build-dep -y -q ./" "$log.deps"
	as_builder "cd $dir/src && dpkg-buildpackage -us -uc" >>"$log" 2>&1 || {
		tail -n 60 "$log" >&2
		die "dpkg-buildpackage failed in $root (log in $log)"
	}
	mkdir -p "$out"
	for f in "$root$dir"/*.*; do
		cp "$f" "$out/"
	done
	rm -rf "$root$dir"
}

[ $# -ge 2 ] || die "usage: debroot.sh create ARCH ROOT | run ROOT CMD... | build ROOT DSC OUT"
[ "$(id -u)" = 0 ] || die "needs root"
cmd=$1
shift
case $cmd in
create) [ $# = 2 ] || die "usage: debroot.sh create ARCH ROOT"; create "$@" ;;
run) run "$@" ;;
build) [ $# = 3 ] || die "usage: debroot.sh build ROOT DSC OUT"; build "$@" ;;
*) die "unknown command $cmd" ;;
esac

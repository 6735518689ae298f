#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Minimal Debian 12 (bookworm) and Debian 13 (trixie) roots, made with
# debootstrap from the mirror that apt uses here, and the source package
# built in one as a buildd builds it.  Needs root.  Usage:
#   debroot.sh create RELEASE ARCH ROOT
#                       a minbase root of RELEASE (bookworm or trixie) for
#                       ARCH (amd64 or i386), with the release's updates and
#                       security suites and the unprivileged user
#                       "builder"; a root of that release and ARCH made
#                       earlier is kept, one of another is made anew
#   debroot.sh upgrade ROOT
#                       the root's package lists read again and every
#                       package brought to its newest version
#   debroot.sh run ROOT CMD...
#                       CMD in ROOT, with /proc and /dev/pts of its own, as
#                       a 32-bit machine for i386
#   debroot.sh build ROOT DSC OUT
#                       the source package DSC built in ROOT as a buildd
#                       builds it: the root upgraded first, the package
#                       unpacked and built by builder (dpkg-buildpackage
#                       -us -uc) under the caller's umask and
#                       DEB_BUILD_OPTIONS, its build dependencies installed
#                       with apt; what it made is put in OUT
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

# The mirror of a suite that this machine's apt reads, else Debian's own.
mirror() {
	m=$(sed -n "s|^URIs: *\([^ ]*/$1\)/*\$|\1|p" \
	    /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)
	echo "${m:-http://deb.debian.org/$1}"
}

create() {
	release=$1 arch=$2 root=$3
	case $release in
	bookworm | trixie) ;;
	*) die "$release: not a release this makes roots of (bookworm, trixie)" ;;
	esac
	[ "$(cat "$root/.debroot-complete" 2>/dev/null)" != "$release $arch" ] ||
	    return 0
	rm -rf "$root"
	mkdir -p "$(dirname "$root")"
	logged "$root.debootstrap.log" debootstrap --variant=minbase \
	    --arch="$arch" "$release" "$root" "$(mirror debian)"
	cat >"$root/etc/apt/sources.list" <<-EOF
	deb $(mirror debian) $release main
	deb $(mirror debian) $release-updates main
	deb $(mirror debian-security) $release-security main
	EOF
	logged "$root.user.log" chroot "$root" useradd -m builder
	# The roots resolve the mirror as this machine does.
	cp /etc/resolv.conf "$root/etc/resolv.conf"
	echo "$release $arch" >"$root/.debroot-complete"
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

# Runs an apt command line in the root as root, its output appended to a
# log that is shown if it fails.
apt_root() {
	run "$root" sh -c "$1" >>"$2" 2>&1 </dev/null || {
		tail -n 40 "$2" >&2
		die "failed in $root: $1 (log in $2)"
	}
}

made() {
	[ -f "$1/.debroot-complete" ] || die "$1: no root made by debroot.sh create"
}

# A root made earlier builds as a fresh one would.
upgrade() {
	root=$1
	made "$root"
	mkdir -p "$root/build"
	apt_root "apt-get update -q && apt-get dist-upgrade -y -q" \
	    "$root/build/upgrade.log"
}

build() {
	root=$1 dsc=$2 out=$3
	made "$root"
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
	upgrade "$root"
	# What every buildd root holds, then the package's build dependencies.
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

usage="usage: debroot.sh create RELEASE ARCH ROOT | upgrade ROOT | run ROOT CMD... | build ROOT DSC OUT"
[ $# -ge 2 ] || die "$usage"
[ "$(id -u)" = 0 ] || die "needs root"
cmd=$1
shift
case $cmd in
create) [ $# = 3 ] || die "$usage"; create "$@" ;;
upgrade) [ $# = 1 ] || die "$usage"; upgrade "$@" ;;
run) run "$@" ;;
build) [ $# = 3 ] || die "$usage"; build "$@" ;;
*) die "unknown command $cmd" ;;
esac

#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# The tour: builds the programs in build/native (the native preset) and
# runs each of them on sample data made on the spot.  Tools that need a
# kernel piece this machine lacks run against the test stand-ins, and say
# so.  With --installed it runs the programs of the installed kivtools
# package instead, and builds only the stand-ins.
set -eu
cd "$(dirname "$0")"
SRC=$PWD
work=$(mktemp -d)
log=$(mktemp)
trap 'rm -rf "$work" "$log"' EXIT
if [ "${1:-}" = --installed ]; then
	# The programs of the installed package, from /usr; the stand-ins are
	# built from this tree in a folder of the tour's own.
	BIN=/usr/bin
	PATH=/usr/sbin:/usr/bin:$PATH
	STANDINS=$work/build/standins
	targets="kivdriver voxtty pcidev"
	[ "$(getconf LONG_BIT)" != 64 ] || targets="$targets dummy_demo"
	{
		cmake -S . -B "$work/build" -G Ninja -DCHECKOUT_TESTS=OFF &&
		    cmake --build "$work/build" -j "$(nproc)" --target $targets
	} >"$log" 2>&1 || {
		cat "$log" >&2
		exit 1
	}
	INSTALLED=1
else
	./setup.sh
	# The presets' Ninja refuses a build folder that an older
	# configuration made with Makefiles.
	grep -qsx 'CMAKE_GENERATOR:INTERNAL=Ninja' build/native/CMakeCache.txt ||
	    rm -rf build/native
	cmake --preset native >/dev/null
	# Ninja passes a failing step's diagnostics to its standard output,
	# which is shown only if the build fails.
	cmake --build --preset native -j "$(nproc)" >"$log" 2>&1 || {
		cat "$log" >&2
		exit 1
	}
	BIN=$PWD/build/native/bin
	STANDINS=$PWD/build/native/standins
	PATH=$BIN:$PATH
	INSTALLED=
fi
export SRC BIN STANDINS PATH

# Shows a command as typed, then runs it; a failing status is shown too.
run() {
	printf '$ %s\n' "$*"
	status=0
	"$@" || status=$?
	[ "$status" = 0 ] || printf '(exit status %s)\n' "$status"
}

# The same for a shell command line, shown as typed.
run_sh() {
	printf '$ %s\n' "$1"
	status=0
	sh -c "$1" || status=$?
	[ "$status" = 0 ] || printf '(exit status %s)\n' "$status"
}

section() {
	printf '\n=== %s\n\n' "$*"
}

cd "$work"
for part in "$SRC"/tour/*.sh; do
	. "$part"
done

#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Throughput of csstovz on a 20 MiB generated style sheet, against xxd -i
# (another one-pass filter that embeds a file in C source) on the same file
# in the same run, and optionally against the csstovz of another build.
# Not a test: the figures depend on the machine.
#
#   bench/csstovz.sh [BUILD [BASE]]
#
# BUILD is the build directory whose bin/csstovz is measured (default
# build/native, configured and built here when it has no csstovz yet);
# BASE is a second one, for instance a Release build of an earlier commit,
# whose csstovz is measured in the same rounds and must write the same
# bytes.  The programs run in turns, ROUNDS times each (default 11), and
# the median time counts, with the fastest and slowest run beside it.
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build/native}
base=${2:-}
rounds=${ROUNDS:-11}
if [ ! -x "$build/bin/csstovz" ]; then
	[ $# -eq 0 ] || { echo "no $build/bin/csstovz" >&2; exit 1; }
	cmake -S "$src" -B "$build" >/dev/null
	cmake --build "$build" -j 8 --target csstovz >/dev/null
fi
if [ -n "$base" ] && [ ! -x "$base/bin/csstovz" ]; then
	echo "no $base/bin/csstovz" >&2
	exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM
sheet=$work/big.css
size=$((20 * 1024 * 1024))

# Rules with comments, indentation, strings and numbers, varied by a
# counter so that the text does not repeat exactly.
awk -v size="$size" 'BEGIN {
	while (n < size) {
		s = sprintf("/* block %d: layout of the panel */\n" \
		    ".panel-%d > li a:hover, #id%d {\n" \
		    "\tmargin: 0 %dpx 1.5em auto;\t/* top right */\n" \
		    "\tfont: 12px/1.4 \"DejaVu Sans\", sans-serif;\n" \
		    "\tbackground: url(\x27img/%d.png\x27) no-repeat;\n" \
		    "\tcontent: \"\\201C  quoted  \\201D\";\n" \
		    "}\n\n", i, i, i, i % 97, i)
		printf "%s", s
		n += length(s)
		i++
	}
}' | head -c "$size" >"$sheet"

same=
if [ -n "$base" ]; then
	"$build/bin/csstovz" big_css <"$sheet" >"$work/build.c"
	"$base/bin/csstovz" big_css <"$sheet" >"$work/base.c"
	if cmp -s "$work/build.c" "$work/base.c"; then
		same="the same bytes"
	else
		same="DIFFERENT bytes"
	fi
	rm -f "$work/build.c" "$work/base.c"
fi

# Appends the wall-clock microseconds of one run of "$@" to the file $1.
run() {
	out=$1
	shift
	t0=$(date +%s%N)
	"$@" <"$sheet" >/dev/null
	t1=$(date +%s%N)
	echo $(((t1 - t0) / 1000)) >>"$out"
}

i=0
while [ "$i" -lt "$rounds" ]; do
	run "$work/t.build" "$build/bin/csstovz" big_css
	[ -z "$base" ] || run "$work/t.base" "$base/bin/csstovz" big_css
	run "$work/t.xxd" xxd -i
	i=$((i + 1))
done

# "median fastest slowest" of the times in a file, in microseconds.
stats() {
	sort -n "$1" | awk '{ t[NR] = $1 }
	    END { print t[int((NR + 1) / 2)], t[1], t[NR] }'
}

{
	stats "$work/t.build"
	if [ -n "$base" ]; then stats "$work/t.base"; else echo - - -; fi
	stats "$work/t.xxd"
} | tr '\n' ' ' | awk -v s="$size" -v r="$rounds" -v same="$same" \
    -v build="$build" -v base="$base" '{
	mb = s / 1e6
	printf "input: 20 MiB (%.1f MB) style sheet; median of %d runs each, " \
	    "taken in turns (fastest-slowest)\n", mb, r
	printf "csstovz:  %8.1f MB/s (%.3f s, %.3f-%.3f) %s\n", mb / ($1 / 1e6),
	    $1 / 1e6, $2 / 1e6, $3 / 1e6, build
	if (base != "")
		printf "base:     %8.1f MB/s (%.3f s, %.3f-%.3f) %s\n",
		    mb / ($4 / 1e6), $4 / 1e6, $5 / 1e6, $6 / 1e6, base
	printf "xxd -i:   %8.1f MB/s (%.3f s, %.3f-%.3f)\n", mb / ($7 / 1e6),
	    $7 / 1e6, $8 / 1e6, $9 / 1e6
	printf "ratio:    %8.1f times the rate of xxd -i (goal: 10)\n", $7 / $1
	if (base != "")
		printf "against base: %.2f of its time, %s\n", $1 / $4, same
}'

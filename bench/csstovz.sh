#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Throughput of csstovz on a 20 MB generated style sheet, against xxd -i
# (another one-pass filter that embeds a file in C source) on the same file
# in the same run.  Each program runs three times; the best time counts.
# Prints MB/s of both and their ratio.
set -eu
cd "$(dirname "$0")/.."
cmake -S . -B build/native >/dev/null
cmake --build build/native -j 8 --target csstovz >/dev/null
prog=$PWD/build/native/bin/csstovz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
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

# Best of three wall-clock times of a command, in seconds.
best() {
	b=
	for _ in 1 2 3; do
		t0=$(date +%s%N)
		"$@" <"$sheet" >/dev/null
		t1=$(date +%s%N)
		t=$((t1 - t0))
		if [ -z "$b" ] || [ "$t" -lt "$b" ]; then b=$t; fi
	done
	echo "$b"
}

c=$(best "$prog" big_css)
x=$(best xxd -i)
awk -v s="$size" -v c="$c" -v x="$x" 'BEGIN {
	mb = s / 1e6
	printf "input: 20 MiB (%.1f MB) style sheet\n", mb
	printf "csstovz:  %8.1f MB/s (%.3f s)\n", mb / (c / 1e9), c / 1e9
	printf "xxd -i:   %8.1f MB/s (%.3f s)\n", mb / (x / 1e9), x / 1e9
	printf "ratio:    %8.1f times the rate of xxd -i (goal: 10)\n", x / c
}'

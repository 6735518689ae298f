#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Speed of wordprobe against the hunspell command on the same word lists,
# in the same run, with the real dictionary:
#  (a) 200,000 correct words, against "hunspell -l" (goal: 3 times its rate);
#  (b) 2,000 words of which 5% are misspelled, against "hunspell -a"
#      (suggestions dominate; goal: at most 1.02 times its time).
# Each command runs $RUNS times (default 5), in turns with the one it is
# compared with; the best time counts.
# Usage: bench/wordprobe.sh [dictionary base, default /usr/share/hunspell/en_US]
set -eu
cd "$(dirname "$0")/.."
dict=${1:-/usr/share/hunspell/en_US}
runs=${RUNS:-5}
wordprobe=${WORDPROBE:-build/native/bin/wordprobe}
if [ ! -x "$wordprobe" ]; then
	cmake -S . -B build/native >/dev/null
	cmake --build build/native -j8 --target wordprobe >/dev/null
fi
export LC_ALL=C.UTF-8

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Plain lower-case stems of the dictionary that hunspell itself accepts.
awk -F/ 'NR > 1 && $1 ~ /^[a-z]+$/ { print $1 }' "$dict.dic" |
    hunspell -d "$dict" -G >"$work/good"
awk -v n=200000 '{ w[NR] = $0 } END { for (i = 0; i < n; i++) print w[i % NR + 1] }' \
    "$work/good" >"$work/list_a"

# Misspellings: two neighbouring letters swapped, kept only if hunspell
# rejects the result.
awk 'BEGIN { srand(7) } length($0) >= 5 && rand() < 0.02 {
	i = 2 + int(rand() * (length($0) - 3))
	a = substr($0, i, 1); b = substr($0, i + 1, 1)
	if (a != b)
		print substr($0, 1, i - 1) b a substr($0, i + 2)
}' "$work/good" | hunspell -d "$dict" -l | head -n 100 >"$work/bad"
head -n 1900 "$work/good" >"$work/good1900"
awk 'NR == FNR { bad[NR] = $0; next }
	{ print; if (FNR % 19 == 0 && k < 100) print bad[++k] }' \
    "$work/bad" "$work/good1900" >"$work/list_b"

[ "$(wc -l <"$work/bad")" -eq 100 ] || { echo "too few misspellings" >&2; exit 1; }

# Wall time of one run of a command in nanoseconds, output discarded.
elapsed() {
	s=$(date +%s%N)
	"$@" >/dev/null 2>&1
	e=$(date +%s%N)
	echo $((e - s))
}

# Best times in seconds of two commands, run in turns so that both meet
# the same load of the machine: "bench_pair NAME_A NAME_B" runs the shell
# functions of those names and sets best_a and best_b.
bench_pair() {
	best_a=
	best_b=
	i=0
	while [ $i -lt "$runs" ]; do
		t=$(elapsed "$1")
		if [ -z "$best_a" ] || [ "$t" -lt "$best_a" ]; then best_a=$t; fi
		t=$(elapsed "$2")
		if [ -z "$best_b" ] || [ "$t" -lt "$best_b" ]; then best_b=$t; fi
		i=$((i + 1))
	done
	best_a=$(echo "$best_a" | awk '{ printf "%.3f", $1 / 1e9 }')
	best_b=$(echo "$best_b" | awk '{ printf "%.3f", $1 / 1e9 }')
}

probe_a() { "$wordprobe" "$dict.aff" "$dict.dic" "$work/list_a"; }
probe_b() { "$wordprobe" "$dict.aff" "$dict.dic" "$work/list_b"; }
hun_l() { hunspell -d "$dict" -l <"$work/list_a"; }
hun_a() { hunspell -d "$dict" -a <"$work/list_b"; }

na=$(wc -l <"$work/list_a")
nb=$(wc -l <"$work/list_b")
echo "dictionary $dict, best of $runs runs"

bench_pair probe_a hun_l
awk -v n="$na" -v w="$best_a" -v h="$best_b" 'BEGIN {
	printf "(a) %d correct words: wordprobe %.3f s (%.0f words/s), ", n, w, n / w
	printf "hunspell -l %.3f s (%.0f words/s)\n", h, n / h
	printf "    rate ratio wordprobe/hunspell: %.2f (goal >= 3)\n", h / w
}'

bench_pair probe_b hun_a
awk -v n="$nb" -v w="$best_a" -v h="$best_b" 'BEGIN {
	printf "(b) %d words, %d misspelled: wordprobe %.3f s, ", n, 100, w
	printf "hunspell -a %.3f s\n", h
	printf "    time ratio wordprobe/hunspell: %.3f (goal <= 1.02)\n", w / h
}'

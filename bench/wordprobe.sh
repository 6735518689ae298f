#!/bin/sh
# Speed of wordprobe against the hunspell command on the same word lists,
# in the same run, with the real dictionary:
#  (a) 200,000 correct words, against "hunspell -l" (goal: 3 times its rate);
#  (b) 2,000 words of which 5% are misspelled, against "hunspell -a"
#      (suggestions dominate; goal: at most 1.02 times its time).
# Each command runs $RUNS times (default 3); the best time counts.
# Usage: bench/wordprobe.sh [dictionary base, default /usr/share/hunspell/en_US]
set -eu
cd "$(dirname "$0")/.."
dict=${1:-/usr/share/hunspell/en_US}
runs=${RUNS:-3}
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

# Best wall time in seconds of $runs runs of a command, output discarded.
best() {
	t=
	i=0
	while [ $i -lt "$runs" ]; do
		s=$(date +%s%N)
		"$@" >/dev/null 2>&1
		e=$(date +%s%N)
		d=$((e - s))
		if [ -z "$t" ] || [ $d -lt "$t" ]; then t=$d; fi
		i=$((i + 1))
	done
	echo "$t" | awk '{ printf "%.3f\n", $1 / 1e9 }'
}

hun_l() { hunspell -d "$dict" -l <"$work/list_a"; }
hun_a() { hunspell -d "$dict" -a <"$work/list_b"; }

na=$(wc -l <"$work/list_a")
nb=$(wc -l <"$work/list_b")
echo "dictionary $dict, best of $runs runs"

wa=$(best "$wordprobe" "$dict.aff" "$dict.dic" "$work/list_a")
ha=$(best hun_l)
awk -v n="$na" -v w="$wa" -v h="$ha" 'BEGIN {
	printf "(a) %d correct words: wordprobe %.3f s (%.0f words/s), ", n, w, n / w
	printf "hunspell -l %.3f s (%.0f words/s)\n", h, n / h
	printf "    rate ratio wordprobe/hunspell: %.2f (goal >= 3)\n", h / w
}'

wb=$(best "$wordprobe" "$dict.aff" "$dict.dic" "$work/list_b")
hb=$(best hun_a)
awk -v n="$nb" -v w="$wb" -v h="$hb" 'BEGIN {
	printf "(b) %d words, %d misspelled: wordprobe %.3f s, ", n, 100, w
	printf "hunspell -a %.3f s\n", h
	printf "    time ratio wordprobe/hunspell: %.3f (goal <= 1.02)\n", w / h
}'

#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Speed and memory of kivrepair and kivmerge, each figure against a
# reference measured in the same run on the same machine.  Not a test: the
# figures depend on the machine.  Needs about 4 GB of disk (the files are
# sparse where they can be) and, for dd over the sparse files, 16 GiB of
# page cache passing through.  Warm figures are compared with warm
# references and cold ones with cold references.
#
#   bench/kiv.sh [DIR]     DIR: where the files go (default $TMPDIR or
#                          /var/tmp; it should be a disk, not tmpfs)
#
# Times are the best of three runs, in seconds; a cold run follows a drop
# of the file from the page cache (fsync, then POSIX_FADV_DONTNEED).
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
bin=$src/build/native/bin
if [ ! -x "$bin/kivrepair" ] || [ ! -x "$bin/kivmerge" ]; then
	cmake -S "$src" -B "$src/build/native" >/dev/null
	cmake --build "$src/build/native" -j8 --target kivrepair kivmerge \
	    >/dev/null
fi
work=$(mktemp -d "${1:-${TMPDIR:-/var/tmp}}/kivbench.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM
cc -O2 -D_FILE_OFFSET_BITS=64 -o "$work/dropcache" "$src/bench/dropcache.c"
for p in kivgen bareloop; do
	g++ -std=c++20 -O2 -D_FILE_OFFSET_BITS=64 -o "$work/$p" "$src/bench/$p.cc"
done
printf 'Y\n' >"$work/Y"

input=/dev/null
# Microseconds of one run of "$@", its output discarded.
usecs() {
	t0=$(date +%s%N)
	"$@" <"$input" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
	t1=$(date +%s%N)
	echo $(((t1 - t0) / 1000))
}

# Best of three runs of "$@"; with "cold FILE" first, FILE is dropped from
# the page cache before each run.
best() {
	drop=
	if [ "$1" = cold ]; then drop=$2; shift 2; fi
	b=
	for i in 1 2 3; do
		[ -z "$drop" ] || "$work/dropcache" "$drop"
		t=$(usecs "$@")
		if [ -z "$b" ] || [ "$t" -lt "$b" ]; then b=$t; fi
	done
	echo "$b"
}

# Peak resident set of one run of "$@", in KiB.
rss() {
	/usr/bin/time -f %M -o "$work/rss" "$@" <"$input" >/dev/null 2>&1
	cat "$work/rss"
}

s() { awk -v u="$1" 'BEGIN { printf "%8.3f s", u / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

repair=$bin/kivrepair
merge=$bin/kivmerge

echo "== kivrepair, dense 1 GiB kivfile (262144 blocks of 4096 bytes, all unmarked)"
"$work/kivgen" kiv "$work/dense.kiv" 262144 1000 0 1 0
cat "$work/dense.kiv" >/dev/null
t_rep=$(best "$repair" -f "$work/dense.kiv")
t_dd=$(best dd if="$work/dense.kiv" of=/dev/null bs=4k)
t_cat=$(best cat "$work/dense.kiv")
echo "warm cache, each against warm references:"
echo "  kivrepair -f     $(s "$t_rep")"
echo "  dd bs=4k         $(s "$t_dd")   kivrepair/dd  $(ratio "$t_rep" "$t_dd") (goal <= 1.1)"
echo "  cat              $(s "$t_cat")   kivrepair/cat $(ratio "$t_rep" "$t_cat")"
c_rep=$(best cold "$work/dense.kiv" "$repair" -f "$work/dense.kiv")
c_dd=$(best cold "$work/dense.kiv" dd if="$work/dense.kiv" of=/dev/null bs=4k)
c_cat=$(best cold "$work/dense.kiv" cat "$work/dense.kiv")
echo "cold cache, each against cold references:"
echo "  kivrepair -f     $(s "$c_rep")"
echo "  dd bs=4k         $(s "$c_dd")   kivrepair/dd  $(ratio "$c_rep" "$c_dd") (goal <= 1.1)"
echo "  cat              $(s "$c_cat")   kivrepair/cat $(ratio "$c_rep" "$c_cat") (goal <= 1.2)"
rm -f "$work/dense.kiv"

# MiB of FILE in the page cache.
cached() {
	if command -v fincore >/dev/null; then
		fincore -b -n -o RES "$1" | awk '{ printf "%.0f MiB", $1 / 1048576 }'
	else
		echo "? MiB"
	fi
}

# Cold rows for a sparse kivfile: kivrepair (best of three) and dd bs=1M
# (once: it reads the whole apparent size), both after a drop of the file.
sparse_cold() {
	c_rep=$(best cold "$1" "$repair" -f "$1")
	"$work/dropcache" "$1"
	usecs "$repair" -f "$1" >/dev/null
	in_cache=$(cached "$1")
	"$work/dropcache" "$1"
	c_dd=$(usecs dd if="$1" of=/dev/null bs=1M)
	echo "  cold cache, against a cold reference:"
	echo "  kivrepair -f     $(s "$c_rep")   leaves $in_cache of the file in the page cache"
	echo "  dd bs=1M (once)  $(s "$c_dd")   dd/kivrepair  $(ratio "$c_dd" "$c_rep") $2"
}

echo "== kivrepair, sparse 16 GiB kivfile (4194304 blocks, 1% written at random, unmarked)"
"$work/kivgen" kiv "$work/sparse.kiv" 4194304 10 0 2 0
cat "$work/sparse.kiv" >/dev/null
m_rep_big=$(rss "$repair" "$work/sparse.kiv")
t_rep=$(best "$repair" -f "$work/sparse.kiv")
t_dd=$(usecs dd if="$work/sparse.kiv" of=/dev/null bs=4k)
echo "  warm cache, against a warm reference:"
echo "  kivrepair -f     $(s "$t_rep")"
echo "  dd bs=4k (once)  $(s "$t_dd")   dd/kivrepair  $(ratio "$t_dd" "$t_rep") (goal >= 20)"
sparse_cold "$work/sparse.kiv" "(goal >= 30)"

echo "== kivrepair, sparse 16 GiB kivfile (4194304 blocks, 10% written at random, unmarked)"
"$work/kivgen" kiv "$work/sparse10.kiv" 4194304 100 0 5 0
sparse_cold "$work/sparse10.kiv" "(for information: 1.6 GiB of data)"
rm -f "$work/sparse10.kiv"

echo "== kivmerge, 1 GiB kivfile with 10% of its blocks marked, into a 1 GiB rdofile"
"$work/kivgen" kiv "$work/merge.kiv" 262144 100 1 3 0x01010101
"$work/kivgen" rdo "$work/merge.rdo" 262144
cat "$work/merge.kiv" "$work/merge.rdo" >/dev/null
n=$("$work/bareloop" "$work/merge.rdo" "$work/merge.kiv")
b_loop=
b_merge=
input=$work/Y
# Alternated, best of five: the final flush makes these the noisiest.
for i in 1 2 3 4 5; do
	t=$(usecs "$work/bareloop" "$work/merge.rdo" "$work/merge.kiv")
	if [ -z "$b_loop" ] || [ "$t" -lt "$b_loop" ]; then b_loop=$t; fi
	t=$(usecs "$merge" "$work/merge.rdo" "$work/merge.kiv")
	if [ -z "$b_merge" ] || [ "$t" -lt "$b_merge" ]; then b_merge=$t; fi
done
bps() { awk -v n="$n" -v u="$1" 'BEGIN { printf "%.0f blocks/s", n * 1e6 / u }'; }
echo "  $n blocks, answered Y; each run ends with one fdatasync of the rdofile"
echo "  kivmerge         $(s "$b_merge")   $(bps "$b_merge")"
echo "  bare loop        $(s "$b_loop")   $(bps "$b_loop")   kivmerge/loop $(ratio "$b_merge" "$b_loop") (goal <= 1.2)"
rm -f "$work/merge.kiv" "$work/merge.rdo"

echo "== peak memory (maximum resident set)"
input=/dev/null
"$work/kivgen" kiv "$work/small.kiv" 16384 10 0 4 0
m_rep_small=$(rss "$repair" "$work/small.kiv")
input=$work/Y
: >"$work/small.rdo"
: >"$work/sparse.rdo"
m_merge_small=$(rss "$merge" "$work/small.rdo" "$work/small.kiv")
m_merge_big=$(rss "$merge" "$work/sparse.rdo" "$work/sparse.kiv")
echo "  kivrepair  64 MiB: $m_rep_small KiB   16 GiB: $m_rep_big KiB   difference $((m_rep_big - m_rep_small)) KiB (goal < 1024)"
echo "  kivmerge   64 MiB: $m_merge_small KiB   16 GiB: $m_merge_big KiB   difference $((m_merge_big - m_merge_small)) KiB (goal < 1024)"

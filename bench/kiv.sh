#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Speed and memory of kivrepair and kivmerge, each figure against
# references measured in the same run on the same machine, and against a
# second build when one is named.  Not a test: the figures depend on the
# machine.  Needs about 5 GB of disk (the files are sparse where they can
# be) and, for dd and cat over the sparse files, 16 GiB of page cache
# passing through.
#
#   bench/kiv.sh [-d DIR] [-r RUNS] [BUILD [BASE]]
#
#   BUILD  the build folder measured (its bin/ holds kivrepair, kivmerge),
#          for instance that of a Release build; default build/native,
#          configured and built here when it has no kivrepair yet
#   BASE   a build folder to compare with, for instance that of the
#          previous release; the column "base" and the ratio now/base
#   -d     where the files go (default $TMPDIR or /var/tmp; a disk, not
#          tmpfs)
#   -r     runs of each timed command (default 5)
#
# Times are medians of RUNS runs, in seconds; the runs of BUILD and BASE
# alternate.  A cold run follows a drop of the page cache: of the whole
# cache (drop_caches) where this user may, else of the file alone (fsync,
# then POSIX_FADV_DONTNEED), which keeps the kernel's record of the
# file's extents.  Cold figures are compared with cold references, warm
# ones with warm references; a ratio dd/now or cat/now above 1 means that
# the tool took less time than the reference.
set -eu
usage() {
	echo "usage: $0 [-d DIR] [-r RUNS] [BUILD [BASE]]" >&2
	exit 2
}
src=$(cd "$(dirname "$0")/.." && pwd)
dir=${TMPDIR:-/var/tmp}
runs=5
while getopts d:r: o; do
	case $o in
	d) dir=$OPTARG ;;
	r) runs=$OPTARG ;;
	*) usage ;;
	esac
done
shift $((OPTIND - 1))
[ $# -le 2 ] || usage
if [ $# -eq 0 ]; then
	set -- "$src/build/native"
	if [ ! -x "$1/bin/kivrepair" ] || [ ! -x "$1/bin/kivmerge" ]; then
		cmake -S "$src" -B "$1" >/dev/null
		cmake --build "$1" -j8 --target kivrepair kivmerge >/dev/null
	fi
fi
builds=
nbuilds=$#
for b in "$@"; do
	for p in kivrepair kivmerge; do
		[ -x "$b/bin/$p" ] || { echo "$0: no $b/bin/$p" >&2; exit 2; }
	done
	builds="$builds $(cd "$b" && pwd)/bin"
done
now=${builds# }
now=${now%% *}

work=$(mktemp -d "$dir/kivbench.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM
cc -O2 -D_FILE_OFFSET_BITS=64 -o "$work/dropcache" "$src/bench/dropcache.c"
for p in kivgen bareloop; do
	g++ -std=c++20 -O2 -D_FILE_OFFSET_BITS=64 -o "$work/$p" "$src/bench/$p.cc"
done
printf 'Y\n' >"$work/Y"

if [ -w /proc/sys/vm/drop_caches ]; then
	how="the whole page cache dropped (drop_caches)"
	drop() { sync && echo 3 >/proc/sys/vm/drop_caches; }
else
	how="the files dropped from the page cache (POSIX_FADV_DONTNEED)"
	drop() { "$work/dropcache" "$@"; }
fi
echo "measured: $*; median of $runs runs; cold: $how"

input=/dev/null
status=0
prep=
# Microseconds of one run of "$@", its output discarded; it must end with
# $status.  The shell command $prep runs first, untimed.
usecs() {
	eval "$prep"
	t0=$(date +%s%N)
	st=0
	"$@" <"$input" >/dev/null 2>&1 || st=$?
	t1=$(date +%s%N)
	[ "$st" = "$status" ] || { echo "failed ($st): $*" >&2; exit 1; }
	echo $(((t1 - t0) / 1000))
}

median() { printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
s() { awk -v u="$1" 'BEGIN { printf "%8.3f s", u / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%7.2f", a / b }'; }

# Median time of "$@" over the runs; with "cold FILES" first, the files
# (a list in one word) are dropped from the page cache before each run.
timed() {
	mode=warm
	if [ "$1" = cold ]; then mode=$2; shift 2; fi
	ts=
	for _ in $(seq "$runs"); do
		eval "$prep"
		[ "$mode" = warm ] || drop $mode
		ts="$ts $(prep= usecs "$@")"
	done
	median $ts
}

# Medians of "TOOL ARGS..." for each build, their runs alternated: the
# variables t_now and t_base.  With "cold FILES" first, as timed.
tool() {
	mode=warm
	if [ "$1" = cold ]; then mode=$2; shift 2; fi
	p=$1
	shift
	tn=
	tb=
	for _ in $(seq "$runs"); do
		for b in $builds; do
			eval "$prep"
			[ "$mode" = warm ] || drop $mode
			t=$(prep= usecs "$b/$p" "$@")
			if [ "$b" = "$now" ]; then tn="$tn $t"; else tb="$tb $t"; fi
		done
	done
	t_now=$(median $tn)
	t_base=
	[ -z "$tb" ] || t_base=$(median $tb)
}

# A row: its label, then now, base and now/base, then for each reference
# time given its ratio to now.
row() {
	label=$1
	shift
	line=$(printf '  %-14s %s' "$label" "$(s "$t_now")")
	if [ -n "$t_base" ]; then
		line="$line $(s "$t_base") $(ratio "$t_now" "$t_base")"
	fi
	for ref in "$@"; do
		if [ -z "$ref" ]; then
			line="$line $(printf '%7s' '')"
		else
			line="$line $(ratio "$ref" "$t_now")"
		fi
	done
	echo "$line"
}

# The columns' titles, the references' given.
heading() {
	line=$(printf '  %-14s %10s' "" now)
	[ "$nbuilds" -eq 1 ] || line="$line $(printf '%10s %7s' base now/base)"
	for ref in "$@"; do line="$line $(printf '%7s' "$ref")"; done
	echo "$line"
}

# MiB of FILE in the page cache.
cached() {
	if command -v fincore >/dev/null; then
		fincore -b -n -o RES "$1" | awk '{ printf "%.0f MiB", $1 / 1048576 }'
	else
		echo "? MiB"
	fi
}
# MiB of FILE that the file system holds (its data).
allocated() { du -B1 "$1" | awk '{ printf "%.0f MiB", $1 / 1048576 }'; }

# Rows of kivrepair over FILE: the read-only scan (-fn, forced, as the
# file is clean after the first repair) and the repair (-f), cold then warm, each against dd
# with bs=BS and cat.  With "once" last, the cold references run once
# (they read the whole apparent size).  Ends with the page cache that a
# cold -fn leaves, per build.
repair_rows() {
	f=$1 bs=$2 refs=${3:-}
	r=$runs
	[ -z "$refs" ] || runs=1
	c_dd=$(timed cold "$f" dd if="$f" of=/dev/null bs="$bs")
	c_cat=$(timed cold "$f" cat "$f")
	runs=$r
	heading "dd/now" "cat/now"
	tool cold "$f" kivrepair -fn "$f"
	row "cold -fn" "$c_dd" "$c_cat"
	"$now/kivrepair" -f "$f" >/dev/null
	tool cold "$f" kivrepair -f "$f"
	row "cold -f" "$c_dd" "$c_cat"
	w_dd=$(timed dd if="$f" of=/dev/null bs="$bs")
	w_cat=$(timed cat "$f")
	tool kivrepair -fn "$f"
	row "warm -fn" "$w_dd" "$w_cat"
	tool kivrepair -f "$f"
	row "warm -f" "$w_dd" "$w_cat"
	printf '  %-14s %s cold, %s warm; cat %s cold, %s warm%s\n' \
	    "dd bs=$bs" "$(s "$c_dd")" "$(s "$w_dd")" "$(s "$c_cat")" \
	    "$(s "$w_cat")" "${refs:+ (cold: once)}"
	for b in $builds; do
		drop "$f"
		"$b/kivrepair" -fn "$f" >/dev/null
		echo "  page cache after a cold -fn of $b: $(cached "$f") of the file, which holds $(allocated "$f")"
	done
}

repair=$now/kivrepair

echo "== kivrepair, dense 1 GiB kivfile (262144 blocks of 4096 bytes, all unmarked)"
echo "   goals: cat/now >= 0.95 cold, >= 0.83 warm; now/base <= 1.05"
"$work/kivgen" kiv "$work/dense.kiv" 262144 1000 0 1 0
repair_rows "$work/dense.kiv" 4k
rm -f "$work/dense.kiv"

echo "== kivrepair, dense 4 GiB kivfile (8388608 blocks of 512 bytes, all unmarked)"
echo "   goals: cat/now >= 0.67 warm; now/base <= 1.05"
"$work/kivgen" kiv "$work/dense512.kiv" 8388608 1000 0 1 0 512
repair_rows "$work/dense512.kiv" 512
rm -f "$work/dense512.kiv"

echo "== kivrepair, sparse 16 GiB kivfile (4194304 blocks, 1% written at random, unmarked)"
echo "   goals: dd/now >= 30 cold; now/base <= 1.05 warm"
"$work/kivgen" kiv "$work/sparse.kiv" 4194304 10 0 2 0
cp --sparse=always "$work/sparse.kiv" "$work/sparse.orig"
repair_rows "$work/sparse.kiv" 1M once
mv "$work/sparse.orig" "$work/sparse.kiv"

echo "== kivrepair, sparse 16 GiB kivfile (4194304 blocks, 10% written at random, unmarked)"
echo "   goals: now/base <= 1.05 warm"
"$work/kivgen" kiv "$work/sparse10.kiv" 4194304 100 0 5 0
repair_rows "$work/sparse10.kiv" 1M once
rm -f "$work/sparse10.kiv"

echo "== kivmerge, 1 GiB kivfile with 10% of its blocks marked, into a 1 GiB rdofile"
"$work/kivgen" kiv "$work/merge.kiv" 262144 100 1 3 0x01010101
"$work/kivgen" rdo "$work/merge.rdo" 262144
cat "$work/merge.kiv" "$work/merge.rdo" >/dev/null
n=$("$work/bareloop" "$work/merge.rdo" "$work/merge.kiv")
input=$work/Y
# The final flush makes these the noisiest: the loop runs between them.
tl=
tn=
tb=
for _ in $(seq "$runs"); do
	tl="$tl $(usecs "$work/bareloop" "$work/merge.rdo" "$work/merge.kiv")"
	for b in $builds; do
		t=$(usecs "$b/kivmerge" "$work/merge.rdo" "$work/merge.kiv")
		if [ "$b" = "$now" ]; then tn="$tn $t"; else tb="$tb $t"; fi
	done
done
t_loop=$(median $tl)
t_now=$(median $tn)
t_base=
[ -z "$tb" ] || t_base=$(median $tb)
echo "   $n blocks, answered Y, warm; each run ends with one fdatasync of the rdofile"
echo "   goal: loop/now >= 0.83"
heading "loop/now"
row "kivmerge" "$t_loop"
echo "  bare loop      $(s "$t_loop")"
rm -f "$work/merge.kiv" "$work/merge.rdo"

# Every block marked: the blocks of the kivfile sum to 0, and the merge
# turns the fingerprint 0x01010101 of the rdofile into 0.
"$work/kivgen" kiv "$work/all.kiv" 262144 1000 1 6 0x01010101
"$work/kivgen" rdo "$work/orig.rdo" 262144
all=$work/all.kiv w=$work/w.rdo orig=$work/orig.rdo
doff=36864 # where kivgen puts the data of 262144 blocks
copy_dd() {
	dd if="$all" of="$w" bs=1M skip=$doff count=1073741824 \
	    iflag=skip_bytes,count_bytes conv=notrunc,fsync
}

echo "== kivmerge, 1 GiB kivfile with every block marked, into a 1 GiB rdofile"
echo "   answered Y, onto a fresh copy of the rdofile each run (not timed);"
echo "   references: dd bs=1M conv=notrunc,fsync of the same bytes, and a loop"
echo "   of one read and one write a block (bare loop)"
echo "   goals: dd/now >= 0.91 warm and cold; loop/now > 1"
heading "dd/now" "loop/now"
prep='cp "$orig" "$w" && cat "$all" >/dev/null'
w_dd=$(timed copy_dd)
w_loop=$(timed "$work/bareloop" "$w" "$all")
tool kivmerge "$w" "$all"
row "warm" "$w_dd" "$w_loop"
fresh_warm=$t_now
prep='cp "$orig" "$w"'
c_dd=$(timed cold "$w $all" copy_dd)
c_loop=$(timed cold "$w $all" "$work/bareloop" "$w" "$all")
tool cold "$w $all" kivmerge "$w" "$all"
row "cold" "$c_dd" "$c_loop"
fresh_cold=$t_now
prep=
printf '  %-14s %s warm, %s cold; bare loop %s warm, %s cold\n' "dd bs=1M" \
    "$(s "$w_dd")" "$(s "$c_dd")" "$(s "$w_loop")" "$(s "$c_loop")"

echo "== kivmerge, the rerun of that merge once complete: refused"
echo "   goal: now/base <= 1.2 warm and cold"
heading
cp "$orig" "$w"
"$now/kivmerge" "$w" "$all" <"$work/Y" >/dev/null 2>&1
status=1
tool kivmerge "$w" "$all"
row "warm"
tool cold "$w $all" kivmerge "$w" "$all"
row "cold"
status=0

echo "== kivmerge, that merge cut short after the first block of its last phase"
echo "   (blocks 1 to 3 as they were): the question, answered N, against a"
echo "   fresh merge's time to the question plus cat of both files' marked"
echo "   blocks; the finished merge, answered Y, against a fresh merge"
echo "   goals: ref/now >= 0.67 for the question, warm and cold; the finished"
echo "   merge cold at most 1.3 times the fresh one (fresh/now >= 0.77)"
dd if="$orig" of="$w" bs=4096 skip=1 seek=1 count=3 conv=notrunc 2>/dev/null
cut=$work/cut.rdo
mv "$w" "$cut"
printf 'N\n' >"$work/N"
input=$work/N
w_q=$(timed "$now/kivmerge" "$orig" "$all")
w_cat=$(timed cat "$cut" "$all")
c_q=$(timed cold "$orig $all" "$now/kivmerge" "$orig" "$all")
c_cat=$(timed cold "$cut $all" cat "$cut" "$all")
builds_all=$builds
builds=$now
nbuilds=1
heading "ref/now" "fresh/now"
t_base=
tool kivmerge "$cut" "$all"
row "question warm" "$((w_q + w_cat))"
tool cold "$cut $all" kivmerge "$cut" "$all"
row "question cold" "$((c_q + c_cat))"
input=$work/Y
prep='cp "$cut" "$w"'
tool kivmerge "$w" "$all"
row "finished warm" "" "$fresh_warm"
tool cold "$w $all" kivmerge "$w" "$all"
row "finished cold" "" "$fresh_cold"
prep=
builds=$builds_all
nbuilds=$#
printf '  %-14s %s warm, %s cold; cat of both %s warm, %s cold\n' \
    "fresh question" "$(s "$w_q")" "$(s "$c_q")" "$(s "$w_cat")" "$(s "$c_cat")"
rm -f "$all" "$orig" "$w" "$cut"

echo "== peak memory of $now (maximum resident set)"
# Peak resident set of one run of "$@", in KiB.
rss() {
	/usr/bin/time -f %M -o "$work/rss" "$@" <"$input" >/dev/null 2>&1
	cat "$work/rss"
}
input=/dev/null
"$work/kivgen" kiv "$work/small.kiv" 16384 10 0 4 0
m_rep_small=$(rss "$repair" "$work/small.kiv")
m_rep_big=$(rss "$repair" -fn "$work/sparse.kiv")
input=$work/Y
: >"$work/small.rdo"
: >"$work/sparse.rdo"
m_merge_small=$(rss "$now/kivmerge" "$work/small.rdo" "$work/small.kiv")
"$repair" "$work/sparse.kiv" >/dev/null
m_merge_big=$(rss "$now/kivmerge" "$work/sparse.rdo" "$work/sparse.kiv")
echo "  kivrepair  64 MiB: $m_rep_small KiB   16 GiB: $m_rep_big KiB   difference $((m_rep_big - m_rep_small)) KiB (goal < 1024)"
echo "  kivmerge   64 MiB: $m_merge_small KiB   16 GiB: $m_merge_big KiB   difference $((m_merge_big - m_merge_small)) KiB (goal < 1024)"

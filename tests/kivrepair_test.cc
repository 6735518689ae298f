// SPDX-License-Identifier: GPL-2.0-or-later
#include <sys/mount.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "faultrun.h"
#include "fixtures.h"
#include "pane.h"
#include "run_tool.h"

namespace {

using ::PrintTo;

// The layout of most cases: blocks of 512 bytes, a bitmap of 512 bytes
// (4096 blocks) at 512, data from 1024.
constexpr uint32_t unit = 512;
constexpr uint32_t doff = 1024;

// The header of a dirty kivfile of that layout.
const kivhead dirty_head = head_of{
    .flags = KIVDIRTY, .mapunit = unit, .mapsize = unit, .dataoffset = doff};

// A bitmap of n bytes, zero but for the given bytes.
std::string
bm(std::map<size_t, unsigned char> bytes, size_t n = unit)
{
	std::string m(n, '\0');
	for (const auto &[i, v] : bytes)
		m[i] = (char)v;
	return m;
}

// Runs kivrepair in dir under the given faults (none if empty).  A rule
// whose call never came shows on standard error, unless o's environment
// sets FAULTINJECT_CHECK=0, so that a fault row cannot pass without its
// fault.
run_result
repair(const temp_dir &dir, const std::vector<std::string> &args,
    const std::string &fault = "", const std::string &log = "", run_opts o = {})
{
	std::vector<std::string> argv{"kivrepair"};
	argv.insert(argv.end(), args.begin(), args.end());
	o.cwd = dir.path;
	if (std::none_of(o.env.begin(), o.env.end(), [](const std::string &e) {
		    return e.starts_with("FAULTINJECT_CHECK=");
	    }))
		o.env.push_back("FAULTINJECT_CHECK=1");
	return run_faulty(TOOL_KIVREPAIR, argv, fault, o, log);
}

// The rule that fails the first seek for data in file, which turns the
// scan that skips holes off.
std::string
no_hole_scan(const std::string &file)
{
	return "lseek@" + file + "/DATA:1:EINVAL";
}

// The lines of the log with the calls on the named file.
std::vector<std::string>
log_lines(const std::string &log, const std::string &file)
{
	std::vector<std::string> lines;
	std::string text = read_file(log);
	size_t start = 0, end;
	while ((end = text.find('\n', start)) != std::string::npos) {
		std::string line = text.substr(start, end - start);
		size_t sp = line.find(' ');
		if (line.compare(sp + 1, file.size() + 1, file + " ") == 0)
			lines.push_back(line);
		start = end + 1;
	}
	return lines;
}

// The -v line of block k, with blocks of u bytes.
std::string
corrected(uint64_t k, uint32_t u = unit)
{
	char line[128];
	snprintf(line, sizeof line,
	    "data block %9llu (offset %11llu) not marked in bitmap; "
	    "corrected\n",
	    (unsigned long long)k, (unsigned long long)k * u);
	return line;
}

struct repair_case {
	const char *name;
	std::vector<std::string> args; // the kivfile is "k"
	uint16_t flags = KIVDIRTY;
	uint32_t kivblocks = 0;
	std::string bitmap;
	std::map<uint64_t, std::string> blocks;
	uint64_t size = 0; // file length; 0: the end of the last block
	const char *want_out;
	std::string want_bitmap = ""; // empty: the file stays as it was
	uint32_t want_kivblocks = 0;
};

const std::string A = block(unit, 'A');
const std::string C = block(unit, 'C');
const std::string Z = block(unit, '\0');

const char block_2_out[] =
    "data block         2 (offset        1024) not marked in bitmap; "
    "corrected\n"
    "Number of corrections in bitmap: 1\n";

const repair_case repair_cases[] = {
    {.name = "dirty_verbose",
	.args = {"-v", "k"},
	.kivblocks = 1,
	.bitmap = bm({{0, 0x01}}),
	.blocks = {{0, A}, {2, C}},
	.want_out = block_2_out,
	.want_bitmap = bm({{0, 0x05}}),
	.want_kivblocks = 2},
    {.name = "quiet",
	.args = {"k"},
	.kivblocks = 1,
	.bitmap = bm({{0, 0x01}}),
	.blocks = {{0, A}, {2, C}},
	.want_out = "Number of corrections in bitmap: 1\n",
	.want_bitmap = bm({{0, 0x05}}),
	.want_kivblocks = 2},
    {.name = "vv_as_v",
	.args = {"-vv", "k", "ignored"},
	.kivblocks = 1,
	.bitmap = bm({{0, 0x01}}),
	.blocks = {{0, A}, {2, C}},
	.want_out = block_2_out,
	.want_bitmap = bm({{0, 0x05}}),
	.want_kivblocks = 2},
    // No bit to set: only the header is rewritten, kivblocks recounted.
    {.name = "all_marked_wrong_kivblocks",
	.args = {"-v", "k"},
	.kivblocks = 9,
	.bitmap = bm({{0, 0x05}, {300, 0x80}}),
	.blocks = {{0, A}, {2, C}},
	.want_out = "Number of corrections in bitmap: 0\n",
	.want_bitmap = bm({{0, 0x05}, {300, 0x80}}),
	.want_kivblocks = 3},
    {.name = "clean_forced",
	.args = {"-f", "-v", "k"},
	.flags = 0,
	.kivblocks = 1,
	.bitmap = bm({{0, 0x01}}),
	.blocks = {{0, A}, {2, C}},
	.want_out = block_2_out,
	.want_bitmap = bm({{0, 0x05}}),
	.want_kivblocks = 2},
    {.name = "fake_three",
	.args = {"-n", "-v", "k"},
	.kivblocks = 1,
	.bitmap = bm({{0, 0x01}}),
	.blocks = {{0, A}, {1, C}, {3, C}, {9, A}},
	.want_out =
	    "data block         1 (offset         512) not marked in bitmap; "
	    "corrected\n"
	    "data block         3 (offset        1536) not marked in bitmap; "
	    "corrected\n"
	    "data block         9 (offset        4608) not marked in bitmap; "
	    "corrected\n"
	    "Number of corrections in bitmap: 3 (not done due to flag -n)\n"},
    {.name = "fake_forced_combined",
	.args = {"-fnv", "k"},
	.flags = 0,
	.bitmap = bm({}),
	.blocks = {{4, C}},
	.want_out =
	    "data block         4 (offset        2048) not marked in bitmap; "
	    "corrected\n"
	    "Number of corrections in bitmap: 1 (not done due to flag -n)\n"},
    // Zero blocks keep their bits either way; set bits all count.
    {.name = "zero_blocks_keep_bits",
	.args = {"-v", "k"},
	.bitmap = bm({{0, 0x03}}),
	.blocks = {{0, Z}, {2, Z}, {4, A}},
	.want_out =
	    "data block         4 (offset        2048) not marked in bitmap; "
	    "corrected\n"
	    "Number of corrections in bitmap: 1\n",
	.want_bitmap = bm({{0, 0x13}}),
	.want_kivblocks = 3},
    {.name = "other_flag_bits_cleared",
	.args = {"k"},
	.flags = KIVDIRTY | 0x8004,
	.kivblocks = 1,
	.bitmap = bm({{0, 0x01}}),
	.blocks = {{0, A}},
	.want_out = "Number of corrections in bitmap: 0\n",
	.want_bitmap = bm({{0, 0x01}}),
	.want_kivblocks = 1},
    // A single non-zero byte anywhere in the block counts.
    {.name = "last_byte_only",
	.args = {"-v", "k"},
	.bitmap = bm({}),
	.blocks = {{5, Z.substr(1) + "x"}},
	.want_out =
	    "data block         5 (offset        2560) not marked in bitmap; "
	    "corrected\n"
	    "Number of corrections in bitmap: 1\n",
	.want_bitmap = bm({{0, 0x20}}),
	.want_kivblocks = 1},
    {.name = "partial_last_block",
	.args = {"-v", "k"},
	.kivblocks = 1,
	.bitmap = bm({{0, 0x01}}),
	.blocks = {{0, A}, {3, "xyz"}},
	.want_out =
	    "data block         3 (offset        1536) not marked in bitmap; "
	    "corrected\n"
	    "Number of corrections in bitmap: 1\n",
	.want_bitmap = bm({{0, 0x09}}),
	.want_kivblocks = 2},
    // The bytes past the end are no data: the block before must not
    // shine through the buffer.
    {.name = "partial_zero_block_after_data",
	.args = {"-v", "k"},
	.kivblocks = 1,
	.bitmap = bm({{0, 0x04}}),
	.blocks = {{2, A}, {3, std::string(100, '\0')}},
	.want_out = "Number of corrections in bitmap: 0\n",
	.want_bitmap = bm({{0, 0x04}}),
	.want_kivblocks = 1},
    {.name = "last_bit_and_beyond_bitmap",
	.args = {"-v", "k"},
	.bitmap = bm({}),
	.blocks = {{4095, A}, {4096, C}, {4100, C}},
	.want_out =
	    "data block      4095 (offset     2096640) not marked in bitmap; "
	    "corrected\n"
	    "Number of corrections in bitmap: 1\n",
	.want_bitmap = bm({{511, 0x80}}),
	.want_kivblocks = 1},
    // Holes, then data, then a hole to the end.
    {.name = "trailing_hole",
	.args = {"-v", "k"},
	.bitmap = bm({}),
	.blocks = {{1, A}},
	.size = doff + 40 * unit + 7,
	.want_out =
	    "data block         1 (offset         512) not marked in bitmap; "
	    "corrected\n"
	    "Number of corrections in bitmap: 1\n",
	.want_bitmap = bm({{0, 0x02}}),
	.want_kivblocks = 1},
    {.name = "empty_data_area",
	.args = {"-v", "k"},
	.kivblocks = 7,
	.bitmap = bm({{1, 0xff}}),
	.blocks = {},
	.size = doff,
	.want_out = "Number of corrections in bitmap: 0\n",
	.want_bitmap = bm({{1, 0xff}}),
	.want_kivblocks = 8},
};

class kivrepair_repair : public testing::TestWithParam<repair_case> {};

TEST_P(kivrepair_repair, rewrites_bitmap_and_header)
{
	const repair_case &c = GetParam();
	temp_dir dir;
	kivhead h = head_of{.flags = c.flags,
	    .mapunit = unit,
	    .mapsize = unit,
	    .dataoffset = doff,
	    .rdosize = 4096,
	    .fingerprint = 0x01020304,
	    .kivblocks = c.kivblocks};
	write_kivfile(dir / "k", h, c.bitmap, c.blocks, c.size);
	std::string before = read_file(dir / "k");

	run_result r = repair(dir, c.args);
	EXPECT_EQ(r.out, c.want_out);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	if (c.want_bitmap.empty()) {
		EXPECT_EQ(read_file(dir / "k"), before);
		return;
	}
	kivhead want = h;
	want.flags = 0;
	want.kivblocks = c.want_kivblocks;
	write_kivfile(dir / "want", want, c.want_bitmap, c.blocks, c.size);
	EXPECT_EQ(read_file(dir / "k"), read_file(dir / "want"));
}

INSTANTIATE_TEST_SUITE_P(
    , kivrepair_repair, testing::ValuesIn(repair_cases), row_name());

const char usage_text[] =
    "Usage: %s [-f] [-n] [-v[v]] kivfile\n\n"
    "   -f   forced:   repair kivfile which is not dirty\n"
    "   -n   nomodify: do not modify kivfile (fake mode)\n"
    "   -v   verbose:  provide extra info\n";

std::string
usage_for(const char *prog)
{
	char buf[512];
	snprintf(buf, sizeof buf, usage_text, prog);
	return buf;
}

struct usage_case {
	const char *name;
	std::vector<std::string> argv;
	std::string want_err;
};

const usage_case usage_cases[] = {
	{"no_argument", {"./kiv-repair"}, usage_for("./kiv-repair")},
	{"unknown_option", {"kivrepair", "-x", "k"},
	    "kivrepair: invalid option -- 'x'\n" + usage_for("kivrepair")},
	{"no_operand", {"kivrepair", "-fnv"}, usage_for("kivrepair")},
	{"options_only", {"kivrepair", "-v", "-v"}, usage_for("kivrepair")},
};

class kivrepair_usage : public testing::TestWithParam<usage_case> {};

TEST_P(kivrepair_usage, prints_usage)
{
	const usage_case &c = GetParam();
	temp_dir dir;
	write_kivfile(dir / "k", dirty_head, "", {{2, A}});
	std::string before = read_file(dir / "k");
	run_result r = run_tool(TOOL_KIVREPAIR, c.argv, {.cwd = dir.path});
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, c.want_err);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(read_file(dir / "k"), before);
}

INSTANTIATE_TEST_SUITE_P(
    , kivrepair_usage, testing::ValuesIn(usage_cases), row_name());

// The header fields that cases of image() change; the others are those
// of the usual layout.
struct image_head {
	int16_t version = 1;
	uint16_t flags = KIVDIRTY;
	uint32_t mapunit = unit;
	uint32_t mapsize = unit;
};

// A kivfile image in memory: the header f over the usual layout, with
// block 0 marked and block 2 holding unmarked data.
std::string
image(const image_head &f = {})
{
	kivhead h = head_of{.version = f.version,
	    .flags = f.flags,
	    .mapunit = f.mapunit,
	    .mapsize = f.mapsize,
	    .dataoffset = doff};
	std::string s = head_bytes(h) + std::string(unit - 32, '\0');
	s += bm({{0, 0x01}}) + A + Z + C;
	return s;
}

struct refuse_case {
	const char *name;
	std::string content = ""; // of "f"; empty: no such file is made
	std::vector<std::string> args;
	std::string fault = "";
	const char *want_err;
	int want_status = 1;
	bool as_nobody = false;
};

const refuse_case refuse_cases[] = {
    {.name = "missing",
	.args = {"nofile"},
	.want_err = "nofile: No such file or directory\n"},
    {.name = "directory", .args = {"."}, .want_err = ".: Is a directory\n"},
    {.name = "read_only_for_caller",
	.content = image(),
	.args = {"-n", "f"},
	.want_err = "f: Permission denied\n",
	.as_nobody = true},
    // "empty" is made for every case.
    {.name = "empty_file",
	.args = {"empty"},
	.want_err = "error during read of kivheader: unexpected end of file\n"},
    {.name = "short_header",
	.content = image().substr(0, 31),
	.args = {"f"},
	.want_err = "error during read of kivheader: unexpected end of file\n"},
    {.name = "header_read_fails",
	.content = image(),
	.args = {"f"},
	.fault = "read@f=0:1:EIO",
	.want_err = "error during read of kivheader: Input/output error\n"},
    {.name = "wrong_magic",
	.content = "\x7fKIv" + image().substr(4),
	.args = {"f"},
	.want_err = "f is not a valid kivfile (wrong magic)\n"},
    {.name = "version_2",
	.content = image({.version = 2}),
	.args = {"-f", "f"},
	.want_err = "version of kivfile f not supported\n"},
    {.name = "version_0",
	.content = image({.version = 0}),
	.args = {"f"},
	.want_err = "version of kivfile f not supported\n"},
    {.name = "packed",
	.content = image({.flags = KIVDIRTY | KIVPACKED}),
	.args = {"f"},
	.want_err = "kivfile f cannot be repaired while packed\n"},
    {.name = "packed_clean_forced",
	.content = image({.flags = KIVPACKED}),
	.args = {"-f", "f"},
	.want_err = "kivfile f cannot be repaired while packed\n"},
    {.name = "not_dirty",
	.content = image({.flags = 0}),
	.args = {"-v", "f"},
	.want_err = "kivfile f is not dirty\n",
	.want_status = 0},
    {.name = "not_dirty_fake",
	.content = image({.flags = 0x8000}),
	.args = {"-n", "f"},
	.want_err = "kivfile f is not dirty\n",
	.want_status = 0},
    {.name = "mapunit_zero",
	.content = image({.mapunit = 0}),
	.args = {"f"},
	.want_err = "kivfile f has mapunit 0: no valid layout\n"},
    {.name = "mapunit_zero_clean",
	.content = image({.flags = 0, .mapunit = 0}),
	.args = {"f"},
	.want_err = "kivfile f is not dirty\n",
	.want_status = 0},
    {.name = "mapunit_zero_clean_forced",
	.content = image({.flags = 0, .mapunit = 0}),
	.args = {"-f", "f"},
	.want_err = "kivfile f has mapunit 0: no valid layout\n"},
    {.name = "bitmap_past_end",
	.content = image({.mapsize = 4096}),
	.args = {"f"},
	.want_err = "read bitmap: unexpected end of file\n"},
    {.name = "bitmap_seek_fails",
	.content = image(),
	.args = {"f"},
	.fault = "lseek@f=512:1:EIO",
	.want_err = "lseek to bitmap: Input/output error\n"},
    {.name = "bitmap_read_fails",
	.content = image(),
	.args = {"f"},
	.fault = "read@f=512:1:EIO",
	.want_err = "read bitmap: Input/output error\n"},
    {.name = "data_seek_fails",
	.content = image(),
	.args = {"f"},
	.fault = "lseek@f=1024/SET:1:EINVAL",
	.want_err = "lseek to start-offset data: Invalid argument\n"},
    // A block the scan could not read may hold data: no repair.
    {.name = "data_read_fails",
	.content = image(),
	.args = {"-v", "f"},
	.fault = "read@f=1024:1:EIO",
	.want_err = "read data block: Input/output error\n"},
    {.name = "data_read_fails_plain_scan",
	.content = image(),
	.args = {"-f", "f"},
	.fault = no_hole_scan("f") + ",read@f~1536:1:EIO",
	.want_err = "read data block: Input/output error\n"},
};

class kivrepair_refuse : public testing::TestWithParam<refuse_case> {};

TEST_P(kivrepair_refuse, leaves_file_alone)
{
	const refuse_case &c = GetParam();
	temp_dir dir;
	if (!c.content.empty())
		write_file(dir / "f", c.content);
	write_file(dir / "empty", "");
	run_opts o;
	if (c.as_nobody) {
		if (geteuid() != 0)
			GTEST_SKIP() << "needs root to run as nobody";
		chmod(dir.path.c_str(), 0755);
		chmod((dir / "f").c_str(), 0644);
		o.uid = nobody_uid;
		o.gid = nogroup_gid;
	}
	run_result r = repair(dir, c.args, c.fault, "", o);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, c.want_err);
	EXPECT_EQ(r.status, c.want_status);
	if (!c.content.empty()) {
		EXPECT_EQ(read_file(dir / "f"), c.content);
	}
}

INSTANTIATE_TEST_SUITE_P(
    , kivrepair_refuse, testing::ValuesIn(refuse_cases), row_name());

// The kivfile of the read faults: blocks 0 to 3, from 1024 to 3072, lie in
// one extent and are read as one run; block 0 is marked, 1 holds zero
// bytes, 2 and 3 unmarked data.  A partial block 4 of three bytes follows,
// unmarked, and the file ends at 3075.
struct run_file {
	std::string before, want;

	explicit run_file(const temp_dir &dir)
	{
		kivhead h = dirty_head;
		std::map<uint64_t, std::string> blocks{
		    {0, A}, {1, Z}, {2, C}, {3, A}, {4, "xyz"}};
		write_kivfile(dir / "k", h, bm({{0, 0x01}}), blocks);
		before = read_file(dir / "k");
		h.flags = 0;
		h.kivblocks = 4;
		write_kivfile(dir / "want", h, bm({{0, 0x1d}}), blocks);
		want = read_file(dir / "want");
	}
};

struct read_fault_case {
	const char *name;
	std::string fault;
	bool fails = false;
	// Before the failure: the lines of the blocks that were read whole.
	std::string want_out = "";
};

// A read of the data area that fails ends the run before anything is
// written, wherever it meets the run of blocks; one that stops short is
// taken up again, and the run is the same as without it.  "~OFF:1:short"
// stops the read that holds byte OFF there, as a bad sector would; the
// read of the rest then begins at OFF.
const read_fault_case read_fault_cases[] = {
    {.name = "run_start_fails", .fault = "read@k=1024:1:EIO", .fails = true},
    {.name = "run_fails_whole", .fault = "read@k~2560:1:EIO", .fails = true},
    {.name = "run_middle_fails",
	.fault = "read@k~2560:1:short,read@k=2560:1:EIO",
	.fails = true,
	.want_out = corrected(2)},
    {.name = "block_middle_fails",
	.fault = "read@k~2300:1:short,read@k=2300:1:EIO",
	.fails = true},
    {.name = "partial_block_fails",
	.fault = "read@k~3073:1:short,read@k=3073:1:EIO",
	.fails = true,
	.want_out = corrected(2) + corrected(3)},
    {.name = "end_of_file_read_fails",
	.fault = "read@k=3075:1:EIO",
	.fails = true,
	.want_out = corrected(2) + corrected(3)},
    {.name = "run_start_interrupted", .fault = "read@k=1024:1:EINTR"},
    {.name = "run_middle_short", .fault = "read@k~2560:1:short"},
    {.name = "block_middle_short", .fault = "read@k~2300:1:short"},
    {.name = "partial_block_short", .fault = "read@k~3073:1:short"},
    {.name = "run_middle_interrupted",
	.fault = "read@k~2560:1:short,read@k=2560:1:EINTR"},
    {.name = "every_block_short",
	.fault = "read@k~1536:1:short,read@k~2048:1:short,"
		 "read@k~2560:1:short,read@k~3072:1:short"},
};

class kivrepair_read_fault : public testing::TestWithParam<read_fault_case>
{
};

TEST_P(kivrepair_read_fault, fails_or_goes_on)
{
	const read_fault_case &c = GetParam();
	for (bool plain : {false, true}) {
		SCOPED_TRACE(plain ? "plain scan" : "hole scan");
		temp_dir dir;
		run_file f(dir);
		run_result r = repair(dir, {"-v", "k"},
		    (plain ? no_hole_scan("k") + "," : "") + c.fault);
		if (c.fails) {
			EXPECT_EQ(r.out, c.want_out);
			EXPECT_EQ(r.err, "read data block: Input/output error\n");
			EXPECT_EQ(r.status, 1);
			EXPECT_TRUE(read_file(dir / "k") == f.before);
		} else {
			EXPECT_EQ(r.out, corrected(2) + corrected(3) +
				corrected(4) +
				"Number of corrections in bitmap: 3\n");
			EXPECT_EQ(r.err, "");
			EXPECT_EQ(r.status, 0);
			EXPECT_TRUE(read_file(dir / "k") == f.want);
		}
	}
}

INSTANTIATE_TEST_SUITE_P(
    , kivrepair_read_fault, testing::ValuesIn(read_fault_cases), row_name());

// Blocks larger than the scan's buffer, which holds at most 1 MiB, are read
// in pieces and decided whole: data in any piece counts, in the last byte
// or in a partial last block, and a hole inside a block reads as zeros.
TEST(kivrepair, blocks_larger_than_the_buffer)
{
	const uint32_t u = (3 << 20) + 512;
	const std::string zeros(u, '\0');
	temp_dir dir;
	kivhead h = head_of{
	    .flags = KIVDIRTY, .mapunit = u, .mapsize = 1, .dataoffset = 2 * u};
	std::map<uint64_t, std::string> blocks{{0, zeros.substr(1) + "x"},
	    {1, zeros}, {2, zeros.substr(0, 1500000) + "y"},
	    {3, block(u, 'm')}, {5, zeros.substr(0, 2200000) + "z"}};
	write_kivfile(dir / "k", h, bm({{0, 0x08}}, 1), blocks);
	// Data after a hole inside block 6, the partial last block.
	write_at(dir / "k", 2 * u + 6ULL * u + 2500000, "w");
	const std::string before = read_file(dir / "k");
	const std::string lines =
	    corrected(0, u) + corrected(2, u) + corrected(5, u) + corrected(6, u);

	for (bool plain : {false, true}) {
		SCOPED_TRACE(plain ? "plain scan" : "hole scan");
		run_result r = repair(
		    dir, {"-nv", "k"}, plain ? no_hole_scan("k") : "");
		EXPECT_EQ(r.out, lines + "Number of corrections in bitmap: 4 "
					 "(not done due to flag -n)\n");
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.status, 0);
	}
	EXPECT_TRUE(read_file(dir / "k") == before);
	run_result r = repair(dir, {"-v", "k"});
	EXPECT_EQ(r.out, lines + "Number of corrections in bitmap: 4\n");
	h.flags = 0;
	h.kivblocks = 5;
	std::string want = before;
	want.replace(0, 32, head_bytes(h));
	want[u] = 0x6d;
	EXPECT_TRUE(read_file(dir / "k") == want);
}

// What a failed rewrite leaves on disk: the header "marked" is the new
// count with the dirty flag still set; "fixed" is the whole repair.
enum after { untouched, bitmap_only, head_short, marked, fixed };

struct write_fault_case {
	const char *name;
	std::string fault;
	const char *want_err;
	after want;
	int want_status = 1;
};

// Every case turns the hole scan off, so that the run is the same on
// every file system.  The bitmap is rewritten at 512, after the seek there
// that read it, then the header at 0 with the new count, still dirty, and
// last the header at 0 again, clean; each write is followed by its sync.
// A transfer cut short goes on with the rest, at 1023 or 31.
const write_fault_case write_fault_cases[] = {
    {.name = "bitmap_seek",
	.fault = "lseek@k=512:2:EIO",
	.want_err = "lseek to bitmap: Input/output error\n",
	.want = untouched},
    {.name = "bitmap_write",
	.fault = "write@k=512:1:ENOSPC",
	.want_err = "rewrite bitmap failed: No space left on device\n",
	.want = untouched},
    {.name = "bitmap_write_short",
	.fault = "write@k=512:1:short",
	.want_err = "",
	.want = fixed,
	.want_status = 0},
    {.name = "bitmap_write_short_then_full",
	.fault = "write@k=512:1:short,write@k=1023:1:ENOSPC",
	.want_err = "rewrite bitmap failed: No space left on device\n",
	.want = bitmap_only},
    {.name = "bitmap_write_interrupted",
	.fault = "write@k=512:1:EINTR",
	.want_err = "",
	.want = fixed,
	.want_status = 0},
    {.name = "bitmap_sync",
	.fault = "fdatasync@k:1:EIO",
	.want_err = "rewrite bitmap failed: Input/output error\n",
	.want = bitmap_only},
    {.name = "head_seek",
	.fault = "lseek@k=0:1:EIO",
	.want_err = "lseek to kivhead: Input/output error\n",
	.want = bitmap_only},
    {.name = "head_write",
	.fault = "write@k=0:1:EIO",
	.want_err = "rewrite kivhead failed: Input/output error\n",
	.want = bitmap_only},
    {.name = "head_write_short",
	.fault = "write@k=0:1:short",
	.want_err = "",
	.want = fixed,
	.want_status = 0},
    {.name = "head_write_short_then_fails",
	.fault = "write@k=0:1:short,write@k=31:1:EIO",
	.want_err = "rewrite kivhead failed: Input/output error\n",
	.want = head_short},
    {.name = "head_sync",
	.fault = "fdatasync@k:2:EIO",
	.want_err = "rewrite kivhead failed: Input/output error\n",
	.want = marked},
    {.name = "clean_head_seek",
	.fault = "lseek@k=0:2:EIO",
	.want_err = "lseek to kivhead: Input/output error\n",
	.want = marked},
    {.name = "clean_head_write",
	.fault = "write@k=0:2:ENOSPC",
	.want_err = "rewrite kivhead failed: No space left on device\n",
	.want = marked},
    // The last write differs from the header on disk in the flags alone:
    // without its last byte it is whole all the same.
    {.name = "clean_head_write_short_then_fails",
	.fault = "write@k=0:2:short,write@k=31:1:EIO",
	.want_err = "rewrite kivhead failed: Input/output error\n",
	.want = fixed},
    // The flags are on disk, but not known to be stable: a failure.
    {.name = "clean_head_sync",
	.fault = "fdatasync@k:3:EIO",
	.want_err = "rewrite kivhead failed: Input/output error\n",
	.want = fixed},
};

class kivrepair_write_fault : public testing::TestWithParam<write_fault_case>
{
};

TEST_P(kivrepair_write_fault, keeps_dirty_until_bitmap_is_on_disk)
{
	const write_fault_case &c = GetParam();
	temp_dir dir;
	kivhead h = head_of{.flags = KIVDIRTY,
	    .mapunit = unit,
	    .mapsize = unit,
	    .dataoffset = doff,
	    .kivblocks = 1};
	write_kivfile(dir / "k", h, bm({{0, 0x01}}), {{0, A}, {2, C}});
	std::string old = read_file(dir / "k");
	kivhead count = h;
	count.kivblocks = 2;
	kivhead clean = count;
	clean.flags = 0;
	std::string want = old;
	if (c.want != untouched)
		want[unit] = 0x05;
	if (c.want == head_short)
		want.replace(0, 31, head_bytes(count).substr(0, 31));
	if (c.want == marked)
		want.replace(0, 32, head_bytes(count));
	if (c.want == fixed)
		want.replace(0, 32, head_bytes(clean));

	run_result r = repair(dir, {"k"}, no_hole_scan("k") + "," + c.fault);
	EXPECT_EQ(r.out,
	    c.want_status == 0 ? "Number of corrections in bitmap: 1\n" : "");
	EXPECT_EQ(r.err, c.want_err);
	EXPECT_EQ(r.status, c.want_status);
	EXPECT_EQ(read_file(dir / "k"), want);
}

INSTANTIATE_TEST_SUITE_P(
    , kivrepair_write_fault, testing::ValuesIn(write_fault_cases), row_name());

// The last calls on the kivfile: the bitmap reaches the disk before the
// header gets the new count, still dirty, and the last write is the whole
// header, clean, synced before the count line.
TEST(kivrepair, syncs_bitmap_before_header)
{
	temp_dir dir;
	write_kivfile(dir / "k", dirty_head, bm({{0, 0x01}}), {{0, A}, {2, C}});
	run_result r = repair(dir, {"k"}, "", dir / "log");
	ASSERT_EQ(r.status, 0);
	std::vector<std::string> calls = log_lines(dir / "log", "k");
	ASSERT_GE(calls.size(), 10u);
	std::vector<std::string> tail(calls.end() - 10, calls.end());
	EXPECT_EQ(tail,
	    (std::vector<std::string>{"lseek k 512 SET = 512",
		"write k 512 = 512", "fdatasync k = 0", "lseek k 0 SET = 0",
		"write k 32 = 32", "fdatasync k = 0", "lseek k 0 SET = 0",
		"write k 32 = 32", "fdatasync k = 0", "close k = 0"}));
}

TEST(kivrepair, without_correction_writes_header_only)
{
	temp_dir dir;
	write_kivfile(dir / "k", dirty_head, bm({{0, 0x05}}), {{0, A}, {2, C}});
	run_result r = repair(dir, {"k"}, "", dir / "log");
	ASSERT_EQ(r.status, 0);
	std::vector<std::string> writes;
	for (const std::string &l : log_lines(dir / "log", "k"))
		if (l.find("write") == 0 || l.find("fdatasync") == 0)
			writes.push_back(l);
	EXPECT_EQ(writes,
	    (std::vector<std::string>{"write k 32 = 32", "fdatasync k = 0",
		"write k 32 = 32", "fdatasync k = 0"}));
}

// Two layouts of one sparse kivfile: block boundaries on the
// filesystem's pages, and across them.
struct layout {
	const char *name;
	uint32_t mapunit;
	uint32_t dataoffset;
};

const layout layouts[] = {
	{"pages", 4096, 8192},
	{"across_pages", 1000, 3000},
};

class kivrepair_sparse : public testing::TestWithParam<layout> {};

// Data at both ends, holes between, a block of written zeros, a marked
// block, and a partial final block: the scan that skips holes must give
// exactly what the plain scan gives, with far fewer reads.
TEST_P(kivrepair_sparse, hole_scan_equals_plain_scan)
{
	const layout &l = GetParam();
	temp_dir dir;
	uint32_t u = l.mapunit;
	std::map<uint64_t, std::string> blocks = {
	    {0, block(u, 'a')}, {1, "b"}, {40, std::string(u, '\0')},
	    {77, block(u, 'c')}, {78, std::string(u - 1, '\0') + "d"},
	    {300, block(u, 'e')}, {4000, block(u, 'f')},
	    {4093, block(u, 'g')}, {4094, "tail"}};
	kivhead h = head_of{.flags = KIVDIRTY,
	    .mapunit = u,
	    .mapsize = 512,
	    .dataoffset = l.dataoffset};
	write_kivfile(dir / "k", h, bm({{37, 0x10}}), blocks);
	std::string before = read_file(dir / "k");

	std::string want_out;
	for (uint64_t k : {0, 1, 77, 78, 4000, 4093, 4094})
		want_out += corrected(k, u);
	want_out += "Number of corrections in bitmap: 7 (not done due to flag "
		    "-n)\n";

	run_result sparse = repair(dir, {"-n", "-v", "k"}, "", dir / "slog");
	run_result plain =
	    repair(dir, {"-nv", "k"}, no_hole_scan("k"), dir / "plog");
	EXPECT_EQ(sparse.out, want_out);
	EXPECT_EQ(plain.out, want_out);
	EXPECT_EQ(sparse.err, "");
	EXPECT_EQ(plain.err, "");
	EXPECT_EQ(sparse.status, 0);
	EXPECT_EQ(plain.status, 0);
	EXPECT_EQ(read_file(dir / "k"), before);

	auto bytes_read = [](const std::vector<std::string> &calls) {
		uint64_t n = 0;
		for (const std::string &c : calls)
			if (c.starts_with("read "))
				n += std::stoull(c.substr(c.rfind(' ') + 1));
		return n;
	};
	// The plain scan reads header, bitmap and data area once each; the
	// other only the extents of data.
	EXPECT_EQ(bytes_read(log_lines(dir / "plog", "k")),
	    32 + 512 + before.size() - l.dataoffset);
	EXPECT_LT(bytes_read(log_lines(dir / "slog", "k")) * 10,
	    before.size() - l.dataoffset);

	// The same repair, done both ways on copies.
	write_file(dir / "p", before);
	run_result a = repair(dir, {"k"});
	run_result b = repair(dir, {"p"}, no_hole_scan("p"));
	EXPECT_EQ(a.out, "Number of corrections in bitmap: 7\n");
	EXPECT_EQ(b.out, a.out);
	EXPECT_EQ(read_file(dir / "k"), read_file(dir / "p"));
	EXPECT_EQ(read_file(dir / "k").substr(u, 512),
	    bm({{0, 0x03}, {9, 0x60}, {37, 0x10}, {500, 0x01}, {511, 0x60}},
		512));
}

// A file of thousands of extents over more than two windows of the
// readahead: single blocks, runs of three that go on past a page, a run
// far longer than the head announced of an extent, a block whose only data
// is its last byte.  Scanned cold, with the announcements going out, and
// warm, where they are left out: each scan finds every block.
TEST_P(kivrepair_sparse, hole_scan_over_many_windows)
{
	const layout &l = GetParam();
	temp_dir dir;
	uint32_t u = l.mapunit;
	const uint64_t n = ((uint64_t)300 << 20) / u / 8 * 8;
	const uint32_t mapsize = (uint32_t)(n / 8);
	// The layout's offset, moved on by a bitmap longer than its own.
	const uint32_t doff = l.dataoffset + (mapsize + u - 1) / u * u;
	std::map<uint64_t, std::string> blocks;
	std::map<size_t, unsigned char> marks;
	for (uint64_t k = 7, i = 0; k + 2 < n; k += 61, i++) {
		blocks[k] = block(u, 'a');
		if (i % 5 == 0)
			blocks[k + 1] = blocks[k + 2] = block(u, 'b');
		if (i % 7 == 0)
			marks[k / 8] |= (unsigned char)(1U << (k % 8));
	}
	for (uint64_t k = n / 2; k < n / 2 + 1200; k++)
		blocks[k] = block(u, 'c');
	blocks[n - 1] = std::string(u - 1, '\0') + "d";
	kivhead h = head_of{.flags = KIVDIRTY,
	    .mapunit = u,
	    .mapsize = mapsize,
	    .dataoffset = doff};
	write_kivfile(dir / "k", h, bm(marks, mapsize), blocks, doff + n * u);

	std::string want_out;
	long count = 0;
	for (const auto &[k, data] : blocks) {
		if (marks.count(k / 8) && marks[k / 8] & 1U << (k % 8))
			continue;
		want_out += corrected(k, u);
		count++;
	}
	want_out += "Number of corrections in bitmap: " + std::to_string(count) +
		    " (not done due to flag -n)\n";
	std::string before = read_file(dir / "k");

	{
		unique_fd fd(open((dir / "k").c_str(), O_RDONLY));
		ASSERT_TRUE(fd);
		ASSERT_EQ(fsync(fd.get()), 0);
		ASSERT_EQ(posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED), 0);
	}
	for (const char *state : {"cold", "warm"}) {
		SCOPED_TRACE(state);
		run_result r = repair(dir, {"-n", "-v", "k"});
		EXPECT_EQ(r.out, want_out);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.status, 0);
	}
	EXPECT_EQ(read_file(dir / "k"), before);
}

INSTANTIATE_TEST_SUITE_P(
    , kivrepair_sparse, testing::ValuesIn(layouts), row_name());

// Block 1048576 of 4096 bytes lies 4 GiB into the device: neither the
// scan's position nor the reported offset may wrap at 32 bits.
TEST(kivrepair, block_at_4gib)
{
	temp_dir dir;
	const uint64_t k = 1048576;
	kivhead h = head_of{.flags = KIVDIRTY,
	    .mapunit = 4096,
	    .mapsize = 131073,
	    .dataoffset = 139264};
	write_kivfile(dir / "k", h, bm({{0, 0x01}}, 131073),
	    {{0, block(4096, 'a')}, {k, block(4096, 'z')}});
	run_result r = repair(dir, {"-v", "k"});
	EXPECT_EQ(r.out, "data block   1048576 (offset  4294967296) not marked "
			 "in bitmap; corrected\n"
			 "Number of corrections in bitmap: 1\n");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(read_at(dir / "k", 4096 + 131072, 1), "\x01");
	EXPECT_EQ(read_at(dir / "k", 4096, 1), "\x01");
	kivhead got;
	std::string head = read_at(dir / "k", 0, 32);
	memcpy(&got, head.data(), sizeof got);
	EXPECT_EQ(got.flags, 0);
	EXPECT_EQ(got.kivblocks, 2u);
}

// Only a 32-bit process is sure to fail these allocations.
TEST(kivrepair, allocation_failures)
{
	if (sizeof(void *) != 4)
		GTEST_SKIP() << "needs a 32-bit address space";
	temp_dir dir;
	write_file(dir / "m", head_bytes(head_of{.flags = KIVDIRTY,
				  .mapunit = unit,
				  .mapsize = 0xffffffff,
				  .dataoffset = doff}));
	run_result r = repair(dir, {"m"});
	EXPECT_EQ(r.err, "cannot allocate 4294967295 bytes for bitmap\n");
	EXPECT_EQ(r.status, 1);

}

// Blocks of 4 GiB less a byte: the scan's buffer does not grow with them,
// so a 32-bit process repairs them too.  Block 0 holds the header; the
// bitmap is block 1, a partial one.
TEST(kivrepair, blocks_of_4gib)
{
	temp_dir dir;
	const uint32_t u = 0xffffffff;
	write_kivfile(dir / "u",
	    head_of{.flags = KIVDIRTY, .mapunit = u, .mapsize = 8},
	    bm({}, 8), {});
	run_result r = repair(dir, {"-v", "u"});
	EXPECT_EQ(r.out,
	    corrected(0, u) + "Number of corrections in bitmap: 1\n");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(read_at(dir / "u", u, 9), "\x01" + std::string(7, '\0'));
}

// The kivfile of the interruption cases: blocks 2 and 9 hold data
// without their bits, and the header has a wrong count and a flag bit
// without meaning.
struct cut_file {
	kivhead head;
	std::string before, want;

	explicit cut_file(const temp_dir &dir, uint16_t flags)
	{
		head = head_of{.flags = flags,
		    .mapunit = unit,
		    .mapsize = unit,
		    .dataoffset = doff,
		    .rdosize = 4096,
		    .fingerprint = 0x01020304,
		    .kivblocks = 5};
		std::map<uint64_t, std::string> blocks{
		    {0, A}, {1, Z}, {2, C}, {9, A}};
		write_kivfile(dir / "k", head, bm({{0, 0x03}}), blocks);
		before = read_file(dir / "k");
		kivhead fixed = head;
		fixed.flags = 0;
		fixed.kivblocks = 4;
		write_kivfile(
		    dir / "want", fixed, bm({{0, 0x07}, {1, 0x02}}), blocks);
		want = read_file(dir / "want");
	}
};

const char cut_out[] =
    "data block         2 (offset        1024) not marked in bitmap; "
    "corrected\n"
    "data block         9 (offset        4608) not marked in bitmap; "
    "corrected\n"
    "Number of corrections in bitmap: 2\n";

// What an interrupted repair leaves: the file as it was, the repaired
// file, or a file still marked dirty, whatever else reached it.
enum class cut_left { dirty, untouched, repaired };

struct cut_case {
	const char *name;
	std::vector<std::string> args = {"k"};
	uint16_t flags = KIVDIRTY | 0x8000;
	std::string fault; // after the one that turns the hole scan off
	cut_left left = cut_left::dirty;
};

// A dirty kivfile gets its bitmap at 512 first, then the header with the
// new count at 0, still dirty, then the header at 0 again, clean; a clean
// one repaired with -f gets the dirty header first, then the bitmap and
// the clean header.  Each write is followed by its sync.  "short" then
// KILL of the rest is a crash in mid-transfer.
const cut_case cut_cases[] = {
    {.name = "bitmap_kill",
	.fault = "write@k=512:1:KILL",
	.left = cut_left::untouched},
    {.name = "bitmap_cut", .fault = "write@k=512:1:short,write@k=1023:1:KILL"},
    {.name = "bitmap_error",
	.fault = "write@k=512:1:EIO",
	.left = cut_left::untouched},
    {.name = "bitmap_sync_kill", .fault = "fdatasync@k:1:KILL"},
    {.name = "head_seek_kill", .fault = "lseek@k=0:1:KILL"},
    {.name = "head_kill", .fault = "write@k=0:1:KILL"},
    {.name = "head_cut", .fault = "write@k=0:1:short,write@k=31:1:KILL"},
    {.name = "head_error", .fault = "write@k=0:1:ENOSPC"},
    {.name = "head_sync_kill", .fault = "fdatasync@k:2:KILL"},
    {.name = "clean_head_kill", .fault = "write@k=0:2:KILL"},
    {.name = "clean_head_cut_before_flags",
	.fault = "write@k~6:2:short,write@k=6:1:KILL"},
    {.name = "clean_head_cut_after_flags",
	.fault = "write@k~8:2:short,write@k=8:1:KILL",
	.left = cut_left::repaired},
    {.name = "clean_head_error", .fault = "write@k=0:2:EIO"},
    {.name = "clean_head_sync_kill",
	.fault = "fdatasync@k:3:KILL",
	.left = cut_left::repaired},
    {.name = "clean_head_sync_error",
	.fault = "fdatasync@k:3:EIO",
	.left = cut_left::repaired},
    {.name = "forced_head_kill",
	.args = {"-f", "k"},
	.flags = 0x8000,
	.fault = "write@k=0:1:KILL",
	.left = cut_left::untouched},
    {.name = "forced_head_cut",
	.args = {"-f", "k"},
	.flags = 0x8000,
	.fault = "write@k=0:1:short,write@k=31:1:KILL"},
    {.name = "forced_head_sync_kill",
	.args = {"-f", "k"},
	.flags = 0x8000,
	.fault = "fdatasync@k:1:KILL"},
    {.name = "forced_bitmap_cut",
	.args = {"-f", "k"},
	.flags = 0x8000,
	.fault = "write@k=512:1:short,write@k=1023:1:KILL"},
    {.name = "forced_bitmap_error",
	.args = {"-f", "k"},
	.flags = 0x8000,
	.fault = "write@k=512:1:ENOSPC"},
    {.name = "forced_clean_head_cut",
	.args = {"-f", "k"},
	.flags = 0x8000,
	.fault = "write@k~7:2:short,write@k=7:1:KILL",
	.left = cut_left::repaired},
    {.name = "forced_clean_head_sync_kill",
	.args = {"-f", "k"},
	.flags = 0x8000,
	.fault = "fdatasync@k:3:KILL",
	.left = cut_left::repaired},
};

class kivrepair_cut : public testing::TestWithParam<cut_case>
{
};

// Whatever part of the repair reached the file, it is never clean with a
// wrong bitmap or count, and a plain rerun ends with the repaired file.
TEST_P(kivrepair_cut, rerun_finishes)
{
	const cut_case &c = GetParam();
	temp_dir dir;
	cut_file f(dir, c.flags);
	std::vector<std::string> args{"-v"};
	args.insert(args.end(), c.args.begin(), c.args.end());

	run_result r = repair(dir, args, no_hole_scan("k") + "," + c.fault);
	EXPECT_NE(r.status, 0);
	std::string got = read_file(dir / "k");
	ASSERT_EQ(got.size(), f.before.size());
	kivhead h;
	memcpy(&h, got.data(), sizeof h);
	// Whole files compared: a diff of them is too long to read.
	if (c.left == cut_left::untouched)
		EXPECT_TRUE(got == f.before) << "not left as it was";
	else if (c.left == cut_left::repaired)
		EXPECT_TRUE(got == f.want) << "not repaired";
	else
		EXPECT_TRUE(h.flags & KIVDIRTY) << "not dirty";
	EXPECT_EQ(got.substr(0, 6), f.before.substr(0, 6));
	EXPECT_EQ(got.substr(8, 20), f.before.substr(8, 20));
	EXPECT_EQ(got.substr(doff), f.before.substr(doff));

	r = repair(dir, args);
	// Without -f a repaired file is left alone.
	EXPECT_EQ(r.err, c.left == cut_left::repaired && c.args[0] == "k"
			     ? "kivfile k is not dirty\n"
			     : "");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(read_file(dir / "k"), f.want);
}

INSTANTIATE_TEST_SUITE_P(
    , kivrepair_cut, testing::ValuesIn(cut_cases), row_name());

// A kivfile whose bitmap begins inside the header: blocks of 16 bytes, the
// bitmap of 48 bytes at 16, data from 64.  The header's last 16 bytes are
// also the bitmap's first: dataoffset 64 marks block 6, the fingerprint
// and the count more.  Blocks 1 and 130 hold data without their bits, 6
// and 200 with them.
constexpr uint32_t lap_unit = 16, lap_mapsize = 48, lap_doff = 64;

std::string
write_overlap_file(const std::string &path, uint16_t flags)
{
	kivhead h = head_of{.flags = flags,
	    .mapunit = lap_unit,
	    .mapsize = lap_mapsize,
	    .dataoffset = lap_doff,
	    .fingerprint = 0x01020304,
	    .kivblocks = 5};
	std::string map = head_bytes(h).substr(lap_unit) + bm({{9, 0x01}}, 32);
	write_kivfile(path, h, map,
	    {{1, block(lap_unit, 'a')}, {6, block(lap_unit, 'b')},
		{130, block(lap_unit, 'c')}, {200, block(lap_unit, 'd')}});
	return read_file(path);
}

// The file that the repair's order leaves: the bitmap of the scan written
// whole at mapunit, then the header whole at 0, clean and with the count
// of the bitmap's bits.
std::string
repaired_in_order(const std::string &before, const kivhead &h,
    const std::vector<uint64_t> &data_blocks)
{
	std::string map = before.substr(h.mapunit, h.mapsize);
	for (uint64_t k : data_blocks)
		map[k / 8] = char(map[k / 8] | 1 << (k % 8));
	kivhead clean = h;
	clean.flags = 0;
	clean.kivblocks = (uint32_t)kiv_count_bits(
	    (const unsigned char *)map.data(), map.size());
	std::string img = before;
	img.replace(h.mapunit, h.mapsize, map);
	img.replace(0, 32, head_bytes(clean));
	return img;
}

// Over a bitmap that shares bytes with the header, the header ends as it
// was but for the cleared flags and the new count, dirty or forced; the
// bits whose bytes are the header's go with it.
TEST(kivrepair, bitmap_inside_header_ends_with_header)
{
	for (uint16_t flags : {KIVDIRTY, 0}) {
		SCOPED_TRACE(flags ? "dirty" : "clean, forced");
		temp_dir dir;
		std::string before = write_overlap_file(dir / "k", flags);
		kivhead h;
		memcpy(&h, before.data(), sizeof h);
		run_result r =
		    repair(dir, {flags ? "-v" : "-fv", "k"});
		EXPECT_EQ(r.out, corrected(1, lap_unit) +
			corrected(130, lap_unit) +
			"Number of corrections in bitmap: 2\n");
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.status, 0);
		std::string want = repaired_in_order(before, h, {1, 6, 130, 200});
		EXPECT_EQ(read_file(dir / "k"), want);
		EXPECT_EQ(want.substr(8, 20), before.substr(8, 20));
	}
}

// The writes of a run as its log shows them: where each began, its length.
std::vector<std::pair<uint64_t, size_t>>
writes_of(const std::string &log)
{
	std::vector<std::pair<uint64_t, size_t>> writes;
	uint64_t at = 0;
	for (const std::string &l : log_lines(log, "k")) {
		std::istringstream in(l);
		std::string call, file;
		uint64_t n;
		in >> call >> file >> n;
		if (call == "lseek") {
			at = n;
		} else if (call == "write") {
			writes.push_back({at, (size_t)n});
			at += n;
		}
	}
	return writes;
}

struct tear_case {
	const char *name;
	bool overlap;
	uint16_t flags;
};

const tear_case tear_cases[] = {
    {.name = "dirty", .overlap = false, .flags = KIVDIRTY},
    {.name = "forced", .overlap = false, .flags = 0x8000},
    {.name = "bitmap_inside_header_dirty", .overlap = true, .flags = KIVDIRTY},
    {.name = "bitmap_inside_header_forced", .overlap = true, .flags = 0},
};

class kivrepair_tear : public testing::TestWithParam<tear_case>
{
};

// Each write of the repair torn after any of its bytes (a few of a long
// bitmap), as a crash in mid-transfer leaves it: the kivfile is then as it
// was, or repaired, or dirty with its layout, rdofile fields and data as
// they were.  A plain rerun repairs what it left as the repair's order
// does; where the bitmap is apart from the header, that is the file an
// uninterrupted repair leaves.  (Where the two share the count's bytes,
// the count of a rerun also counts the bits of the count written before.)
TEST_P(kivrepair_tear, rerun_finishes)
{
	const tear_case &c = GetParam();
	temp_dir dir;
	const std::vector<std::string> args{c.flags & KIVDIRTY ? "-v" : "-fv",
	    "k"};
	auto make = [&] {
		if (c.overlap)
			return write_overlap_file(dir / "k", c.flags);
		return cut_file(dir, c.flags).before;
	};
	const std::string before = make();
	const uint32_t doff = c.overlap ? lap_doff : ::doff;
	const std::vector<uint64_t> data =
	    c.overlap ? std::vector<uint64_t>{1, 6, 130, 200}
		      : std::vector<uint64_t>{0, 2, 9};
	run_result r = repair(dir, args, "", dir / "log");
	ASSERT_EQ(r.status, 0);
	const std::string want = read_file(dir / "k");
	const auto writes = writes_of(dir / "log");
	ASSERT_EQ(writes.size(), 3u);

	for (size_t j = 0; j < writes.size(); j++) {
		const auto [off, len] = writes[j];
		std::vector<size_t> cuts{1, len / 2, len - 1};
		if (len <= 64)
			for (size_t i = 2; i < len - 1; i++)
				cuts.push_back(i);
		for (size_t cut : cuts) {
			const uint64_t at = off + cut;
			int holding = 1, starting = 1;
			for (size_t i = 0; i < j; i++) {
				holding += writes[i].first <= at &&
				    at < writes[i].first + writes[i].second;
				starting += writes[i].first == at;
			}
			const std::string x = std::to_string(at);
			const std::string fault = "write@k~" + x + ":" +
			    std::to_string(holding) + ":short,write@k=" + x +
			    ":" + std::to_string(starting) + ":KILL";
			SCOPED_TRACE(fault);
			write_file(dir / "k", before);
			r = repair(dir, args, fault);
			EXPECT_EQ(r.status, -1);
			const std::string got = read_file(dir / "k");
			kivhead h;
			memcpy(&h, got.data(), sizeof h);
			if (got != want && got != before) {
				EXPECT_TRUE(h.flags & KIVDIRTY) << "not dirty";
				EXPECT_EQ(got.substr(0, 6), before.substr(0, 6));
				EXPECT_EQ(got.substr(8, 20), before.substr(8, 20));
				EXPECT_TRUE(got.substr(doff) == before.substr(doff));
			}
			r = repair(dir, args);
			EXPECT_EQ(r.status, 0);
			const std::string again = read_file(dir / "k");
			const bool scanned = h.flags & KIVDIRTY || args[0] == "-fv";
			EXPECT_TRUE(again ==
			    (scanned ? repaired_in_order(got, h, data) : got));
			EXPECT_TRUE(c.overlap || again == want);
			if (HasFailure())
				return;
		}
	}
}

INSTANTIATE_TEST_SUITE_P(
    , kivrepair_tear, testing::ValuesIn(tear_cases), row_name());

struct partial_case {
	const char *name;
	std::string fault;
};

// A transfer that moves only part of its bytes, or that a signal
// interrupts, is taken up again: the run is the same as without.
const partial_case partial_cases[] = {
    {.name = "header_read_short", .fault = "read@k=0:1:short"},
    {.name = "header_read_interrupted", .fault = "read@k=0:1:EINTR"},
    {.name = "bitmap_read_short", .fault = "read@k=512:1:short"},
    {.name = "bitmap_read_interrupted", .fault = "read@k=512:1:EINTR"},
    {.name = "block_read_short", .fault = "read@k=1024:1:short"},
    {.name = "block_read_interrupted", .fault = "read@k=1024:1:EINTR"},
    {.name = "block_read_interrupted_inside",
	.fault = "read@k~2048:1:short,read@k=2048:1:EINTR"},
    {.name = "bitmap_write_short", .fault = "write@k=512:1:short"},
    {.name = "bitmap_write_interrupted", .fault = "write@k=512:1:EINTR"},
    {.name = "head_write_short", .fault = "write@k=0:1:short"},
    {.name = "head_write_interrupted", .fault = "write@k=0:1:EINTR"},
    {.name = "clean_head_write_short", .fault = "write@k=0:2:short"},
    {.name = "every_write_interrupted_once",
	.fault = "write@k=512:1:EINTR,write@k=0:1:EINTR,write@k=0:3:EINTR"},
};

class kivrepair_partial : public testing::TestWithParam<partial_case>
{
};

TEST_P(kivrepair_partial, goes_on)
{
	const partial_case &c = GetParam();
	temp_dir dir;
	cut_file f(dir, KIVDIRTY | 0x8000);
	run_result r = repair(dir, {"-v", "k"}, c.fault);
	EXPECT_EQ(r.out, cut_out);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(read_file(dir / "k"), f.want);
}

INSTANTIATE_TEST_SUITE_P(
    , kivrepair_partial, testing::ValuesIn(partial_cases), row_name());

struct full_case {
	const char *name;
	std::vector<std::string> args;
	uint16_t flags;
	std::string want_err;
	int want_status;
	bool repaired = false; // else the file stays as it was
};

const std::string no_space =
    "write to standard output: No space left on device\n";

// With standard output on /dev/full.  The -v lines are checked before the
// file changes: a run whose report is lost leaves the file for a rerun.
// The count line follows the repair, which stays done.
const full_case full_cases[] = {
    {.name = "fake_verbose",
	.args = {"-n", "-v", "k"},
	.flags = KIVDIRTY,
	.want_err = no_space,
	.want_status = 1},
    {.name = "fake",
	.args = {"-n", "k"},
	.flags = KIVDIRTY,
	.want_err = no_space,
	.want_status = 1},
    {.name = "verbose_before_changes",
	.args = {"-v", "k"},
	.flags = KIVDIRTY,
	.want_err = no_space,
	.want_status = 1},
    {.name = "count_line_after_repair",
	.args = {"k"},
	.flags = KIVDIRTY,
	.want_err = no_space,
	.want_status = 1,
	.repaired = true},
    {.name = "not_dirty_prints_nothing",
	.args = {"-v", "k"},
	.flags = 0,
	.want_err = "kivfile k is not dirty\n",
	.want_status = 0},
};

class kivrepair_full : public testing::TestWithParam<full_case>
{
};

TEST_P(kivrepair_full, never_succeeds_with_lost_output)
{
	const full_case &c = GetParam();
	temp_dir dir;
	cut_file f(dir, c.flags);
	run_result r = run_redirected(
	    TOOL_KIVREPAIR, c.args, ">/dev/full", {.cwd = dir.path});
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, c.want_err);
	EXPECT_EQ(r.status, c.want_status);
	EXPECT_EQ(read_file(dir / "k"), c.repaired ? f.want : f.before);
}

INSTANTIATE_TEST_SUITE_P(
    , kivrepair_full, testing::ValuesIn(full_cases), row_name());

// One read(2) or write(2) moves at most 0x7ffff000 bytes: a bitmap over
// 2 GiB needs more than one of each.  Block 8 * 0x80000800 + 3 has its bit
// in the bitmap's last 4 KiB; with mapunit 32 it lies 512 GiB into a
// sparse file.
TEST(kivrepair, bitmap_over_2gib)
{
	const uint32_t mapsize = 0x80001000, u = 32, off = u + mapsize;
	const uint64_t k = 8ULL * 0x80000800 + 3;
	temp_dir dir;
	kivhead h = head_of{.flags = KIVDIRTY,
	    .mapunit = u,
	    .mapsize = mapsize,
	    .dataoffset = off};
	write_kivfile(
	    dir / "k", h, "", {{0, block(u, 'a')}, {k, block(u, 'z')}});
	run_result r = repair(dir, {"-v", "k"});
	if (sizeof(void *) == 4) {
		// No room for the bitmap in a 32-bit address space.
		EXPECT_EQ(
		    r.err, "cannot allocate 2147487744 bytes for bitmap\n");
		EXPECT_EQ(r.status, 1);
		return;
	}
	EXPECT_EQ(r.out, "data block         0 (offset           0) not marked "
			 "in bitmap; corrected\n"
			 "data block 17179885571 (offset 549756338272) not "
			 "marked in bitmap; corrected\n"
			 "Number of corrections in bitmap: 2\n");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	kivhead got;
	memcpy(&got, read_at(dir / "k", 0, 32).data(), sizeof got);
	EXPECT_EQ(got.flags, 0);
	EXPECT_EQ(got.kivblocks, 2u);
	EXPECT_EQ(read_at(dir / "k", u, 1), "\x01");
	EXPECT_EQ(read_at(dir / "k", u + 0x80000800, 1), "\x08");
	EXPECT_EQ(read_at(dir / "k", u + 0x80000801, 0x7ff),
	    std::string(0x7ff, '\0'));
}

// The bitmap of a kivfile on a full file system is a hole that the
// rewrite must fill: the first write comes up short, the next one tells
// why.  The header is not touched, and the file stays dirty.
TEST(kivrepair, full_file_system)
{
	temp_dir dir;
	std::string m = dir / "m";
	mkdir(m.c_str(), 0755);
	if (!private_mounts() ||
	    mount("tmpfs", m.c_str(), "tmpfs", 0, "size=64k") != 0)
		GTEST_SKIP() << "needs root for a private tmpfs";
	const uint32_t mapsize = 256 * 1024;
	kivhead h = head_of{.flags = KIVDIRTY,
	    .mapunit = unit,
	    .mapsize = mapsize,
	    .dataoffset = unit + mapsize,
	    .kivblocks = 0};
	write_kivfile(m + "/k", h, "", {{0, A}, {3, C}});
	std::string before = read_file(m + "/k");
	run_result r = repair(dir, {"-v", "m/k"});
	EXPECT_EQ(r.out, "data block         0 (offset           0) not marked "
			 "in bitmap; corrected\n"
			 "data block         3 (offset        1536) not marked "
			 "in bitmap; corrected\n");
	EXPECT_EQ(r.err, "rewrite bitmap failed: No space left on device\n");
	EXPECT_EQ(r.status, 1);
	std::string after = read_file(m + "/k");
	EXPECT_EQ(after.substr(0, 32), before.substr(0, 32));
	EXPECT_EQ(after.substr(unit + mapsize), before.substr(unit + mapsize));
	umount(m.c_str());
}

// On a terminal a long scan shows its progress line; the -v lines never
// land in it, and at the end the screen holds what a run without it
// leaves.  With standard error on a pipe nothing of it is written.  The
// tool's clock runs 300 ms a reading, so that the line is due after a few
// reads, and the tool stops itself at its 150th read to be looked at.
// Each data block lies alone in a page between holes, so that it takes a
// read of its own.
TEST(kivrepair, progress_line_on_terminal_only)
{
	tmux_pane pane;
	SKIP_WITHOUT_TMUX(pane);
	temp_dir dir;
	std::map<uint64_t, std::string> blocks;
	std::map<size_t, unsigned char> marks;
	for (uint64_t i = 0; i < 200; i++) {
		blocks[16 * i] = block(unit, 'a' + i % 26);
		if (i != 10 && i != 70 && i != 99)
			marks[2 * i] = 0x01;
	}
	kivhead h = dirty_head;
	write_kivfile(dir / "k", h, bm(marks), blocks);
	const std::string fast_clock = "clock:1+:+300";
	const std::string want =
	    "data block       160 (offset       81920) not marked in bitmap; "
	    "corrected\n"
	    "data block      1120 (offset      573440) not marked in bitmap; "
	    "corrected\n"
	    "data block      1584 (offset      811008) not marked in bitmap; "
	    "corrected\n"
	    "Number of corrections in bitmap: 3\n";

	// Nothing reads the clock then.
	run_result piped = repair(
	    dir, {"-v", "k"}, fast_clock, "", {.env = {"FAULTINJECT_CHECK=0"}});
	EXPECT_EQ(piped.out, want);
	EXPECT_EQ(piped.err, "");
	EXPECT_EQ(piped.status, 0);

	// Written anew with its holes, which a copy of its bytes would fill.
	write_kivfile(dir / "k", h, bm(marks), blocks);
	// The tool's process id is in pid before it starts.
	ASSERT_TRUE(pane.start("cd " + dir.path +
			       " && { sh -c 'echo $$ >pid; exec env " +
			       faulty_env(fast_clock + ",read@k:150:STOP") +
			       " " TOOL_KIVREPAIR " -v k' & wait $!; }; "
			       "echo status $?; sleep 600",
	    100, 20));
	screen_wait started = pane.wait_for([&](const std::string &) {
		return access((dir / "pid").c_str(), F_OK) == 0 &&
		    read_file(dir / "pid").ends_with("\n");
	});
	ASSERT_TRUE(started.done) << started.screen;
	pid_t pid = std::stoi(read_file(dir / "pid"));
	ASSERT_TRUE(wait_stopped(pid));
	screen_wait held = pane.wait_for(" of 3185 blocks (");
	EXPECT_TRUE(held.done) << held.screen;
	kill(pid, SIGCONT);
	screen_wait end = pane.wait_for("status ");
	ASSERT_TRUE(end.done) << end.screen;
	EXPECT_EQ(trimmed_screen(end.screen), want + "status 0\n");
}

// Run with one of the standard descriptors closed, the kivfile is opened
// as that descriptor: whatever the tool prints must never land in it.  The
// kivfile ends as a run with all three open leaves it, or as it was where
// the run stops before it writes.
struct closed_case {
	const char *name;
	const char *redirect;
	std::vector<std::string> args;
	uint16_t flags;
	bool untouched = false;
};

const closed_case closed_cases[] = {
    // The -v lines go to a descriptor held open for reading: their
    // write fails before the repair's.
    {.name = "stdout_verbose",
	.redirect = ">&-",
	.args = {"-v", "k"},
	.flags = KIVDIRTY,
	.untouched = true},
    {.name = "stdout_plain",
	.redirect = ">&-",
	.args = {"k"},
	.flags = KIVDIRTY},
    {.name = "stderr_not_dirty", .redirect = "2>&-", .args = {"k"}, .flags = 0},
    {.name = "stderr_packed",
	.redirect = "2>&-",
	.args = {"k"},
	.flags = KIVPACKED},
    {.name = "stdin_verbose",
	.redirect = "<&-",
	.args = {"-v", "k"},
	.flags = KIVDIRTY},
};

class kivrepair_closed : public testing::TestWithParam<closed_case>
{
};

TEST_P(kivrepair_closed, never_writes_its_messages_into_the_kivfile)
{
	const closed_case &c = GetParam();
	temp_dir dir;
	kivhead h = head_of{.flags = c.flags,
	    .mapunit = unit,
	    .mapsize = unit,
	    .dataoffset = doff};
	write_kivfile(dir / "k", h, bm({}),
	    {{1, block(unit, 'a')}, {9, block(unit, 'b')}});
	const std::string before = read_file(dir / "k");
	write_file(dir / "ref", before);
	std::vector<std::string> ref_argv{"kivrepair"};
	for (const std::string &a : c.args)
		ref_argv.push_back(a == "k" ? "ref" : a);
	run_tool(TOOL_KIVREPAIR, ref_argv, {.no_stdin = true, .cwd = dir.path});
	const std::string want = read_file(dir / "ref");

	run_redirected(TOOL_KIVREPAIR, c.args, c.redirect, {.cwd = dir.path});
	const std::string after = read_file(dir / "k");
	EXPECT_TRUE(after == (c.untouched ? before : want))
	    << "size " << after.size() << ", want " << want.size();
}

INSTANTIATE_TEST_SUITE_P(
    , kivrepair_closed, testing::ValuesIn(closed_cases), row_name());

} // namespace

// SPDX-License-Identifier: GPL-2.0-or-later
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "faultrun.h"
#include "fixtures.h"
#include "pane.h"
#include "run_tool.h"

namespace {

using ::PrintTo;

// Blocks of 512 bytes, a bitmap of 16 bytes (128 blocks) at 512, data
// from 1024.
constexpr uint32_t unit = 512;
constexpr uint32_t doff = 1024;
constexpr uint32_t mapsize = 16;

// Block i of the rdofile "r": the byte i + 1 and zeros, so that its byte
// sum is i + 1 and the fingerprint of the whole file is 0x04030201.
std::string
rdo_block(int i)
{
	return char(i + 1) + std::string(unit - 1, '\0');
}

std::string
rdofile(int nblocks = 8)
{
	std::string s;
	for (int i = 0; i < nblocks; i++)
		s += rdo_block(i);
	return s;
}

constexpr uint32_t rdo_fingerprint = 0x04030201;

const std::string A = block(unit, 'A');
const std::string C = block(unit, 'C');
const std::string D = block(unit, 'D');
const std::string I = block(unit, 'I');

// The header fields that cases of the kivfile "k" change; the others
// are those of the usual kivfile of the rdofile, with 3 blocks marked.
struct k_head {
	int16_t version = 1;
	uint16_t flags = 0;
	uint32_t mapunit = unit;
	uint32_t mapsize = ::mapsize;
	uint32_t fingerprint = rdo_fingerprint;
};

// The kivfile "k" of most cases: blocks 0, 2 and 8 marked (8 lies past
// the rdofile's end), block 3 holding data that the bitmap misses, as a
// dirty kivfile's may.
std::string
kivfile(const k_head &f = {})
{
	kivhead h = head_of{.version = f.version,
	    .flags = f.flags,
	    .mapunit = f.mapunit,
	    .mapsize = f.mapsize,
	    .dataoffset = doff,
	    .fingerprint = f.fingerprint,
	    .kivblocks = 3};
	std::string bitmap(mapsize, '\0');
	bitmap[0] = 0x05;
	bitmap[1] = 0x01;
	std::string s = head_bytes(h) + std::string(unit - 32, '\0') + bitmap +
	    std::string(unit - mapsize, '\0');
	std::string data[9] = {A, std::string(unit, '\0'), C, D};
	for (int k = 0; k < 9; k++)
		s += data[k].empty() ? std::string(unit, '\0') : data[k];
	s.replace(doff + 8 * unit, unit, I);
	return s;
}

const std::string prompt = "Really want to modify r with updates from k (Y/N)? ";

// The rdofile after a merge of kivfile() that wrote its first n blocks.
std::string
merged(int n)
{
	std::string s = rdofile();
	const std::string *blocks[3] = {&A, &C, &I};
	const int at[3] = {0, 2, 8};
	for (int i = 0; i < n; i++) {
		if (at[i] * unit >= s.size())
			s.resize((at[i] + 1) * unit, '\0');
		s.replace(at[i] * unit, unit, *blocks[i]);
	}
	return s;
}

// Runs kivmerge in dir with input as its answer, under the given faults
// (none if empty).  A rule whose call never came shows on standard error,
// unless o's environment sets FAULTINJECT_CHECK=0, so that a fault row
// cannot pass without its fault.
run_result
merge(const temp_dir &dir, const std::vector<std::string> &args,
    const std::string &input, const std::string &fault = "",
    const std::string &log = "", run_opts o = {})
{
	std::vector<std::string> argv{"kivmerge"};
	argv.insert(argv.end(), args.begin(), args.end());
	o.input = input;
	o.cwd = dir.path;
	if (std::none_of(o.env.begin(), o.env.end(), [](const std::string &e) {
		    return e.starts_with("FAULTINJECT_CHECK=");
	    }))
		o.env.push_back("FAULTINJECT_CHECK=1");
	return run_faulty(TOOL_KIVMERGE, argv, fault, o, log);
}

// One write of the rdofile as the fault injector recorded it, or a sync.
struct recorded {
	bool sync;
	uint64_t off;
	std::string data;
};

// The writes and syncs of the file name in a FAULTINJECT_RECORD file.
std::vector<recorded>
read_record(const std::string &path, const std::string &name)
{
	std::string rec = read_file(path);
	std::vector<recorded> out;
	size_t at = 0;
	while (at < rec.size()) {
		size_t nl = rec.find('\n', at);
		std::istringstream head(rec.substr(at, nl - at));
		std::string call, file;
		head >> call >> file;
		at = nl + 1;
		if (call == "write") {
			uint64_t off;
			size_t len;
			head >> off >> len;
			if (file == name)
				out.push_back({false, off, rec.substr(at, len)});
			at += len + 1;
		} else if (file == name) {
			out.push_back({true, 0, ""});
		}
	}
	return out;
}

// The kivfile's blocks, named for what they hold.
std::string
block_name(const std::string &data)
{
	return data == A ? "A" : data == C ? "C" : data == I ? "I" : "?";
}

// The rdofile's writes and syncs, in their order: block 8, past the
// window that the walk read, first and on disk before blocks 0 and 2,
// which the walk read; each block in one whole transfer.
TEST(kivmerge, rdofile_writes_and_syncs_in_order)
{
	temp_dir dir;
	write_file(dir / "r", rdofile());
	write_file(dir / "k", kivfile());
	run_result r = merge(dir, {"r", "k"}, "Y\n", "", "",
	    {.env = {"FAULTINJECT_RECORD=" + dir / "rec"}});
	EXPECT_EQ(r.out, prompt + "Number of blocks modified in r: 3\n");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(read_file(dir / "r"), merged(3));
	EXPECT_EQ(read_file(dir / "k"), kivfile());

	std::string calls;
	for (const recorded &c : read_record(dir / "rec", "r"))
		calls += c.sync ? "fdatasync\n"
				: "write " + std::to_string(c.off) + " " +
			block_name(c.data) + "\n";
	EXPECT_EQ(calls, "write 4096 I\n"
			 "fdatasync\n"
			 "write 0 A\n"
			 "write 1024 C\n"
			 "fdatasync\n");

	// Block 0 now sums to 0 (512 bytes 'A'): the rdofile's fingerprint
	// changed, and every marked block holds its data: the merge is done,
	// and the same kivfile is refused a second time.
	r = merge(dir, {"r", "k"}, "Y\n");
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "kivmerge - fingerprint of r does not correspond "
			 "with k\n");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(read_file(dir / "r"), merged(3));
}

TEST(kivmerge, empty_bitmap_writes_nothing)
{
	temp_dir dir;
	write_file(dir / "r", rdofile());
	std::string k = kivfile();
	k.replace(unit, 2, std::string(2, '\0'));
	write_file(dir / "k", k);
	run_result r = merge(dir, {"r", "k"}, "Y\n", "", dir / "log");
	EXPECT_EQ(r.out, prompt + "Number of blocks modified in r: 0\n");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(read_file(dir / "r"), rdofile());
	EXPECT_EQ(read_file(dir / "log").find("write"), std::string::npos);
}

// The kivfile needs read access only.
TEST(kivmerge, read_only_kivfile)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to run as nobody";
	temp_dir dir;
	write_file(dir / "r", rdofile());
	write_file(dir / "k", kivfile());
	chmod(dir.path.c_str(), 0755);
	chmod((dir / "k").c_str(), 0444);
	ASSERT_EQ(chown((dir / "r").c_str(), nobody_uid, nogroup_gid), 0);
	run_result r = run_tool(TOOL_KIVMERGE, {"kivmerge", "r", "k"},
	    {.input = "Y", .cwd = dir.path, .uid = nobody_uid,
		.gid = nogroup_gid});
	EXPECT_EQ(r.out, prompt + "Number of blocks modified in r: 3\n");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(read_file(dir / "r"), merged(3));
}

struct answer_case {
	const char *name;
	std::string input;
	bool accepts;
};

const answer_case answer_cases[] = {
	{"Y", "Y\n", true},
	{"Yes", "Yes\n", true},
	{"Y_without_line_end", "Y", true},
	{"lowercase_y", "y\n", false},
	{"N", "N\n", false},
	{"empty_line", "\n", false},
	{"blank_then_Y", " Y\n", false},
	{"end_of_input", "", false},
};

class kivmerge_answer : public testing::TestWithParam<answer_case> {};

TEST_P(kivmerge_answer, only_uppercase_Y_accepts)
{
	const answer_case &c = GetParam();
	temp_dir dir;
	write_file(dir / "r", rdofile());
	write_file(dir / "k", kivfile());
	run_result r = merge(dir, {"r", "k"}, c.input);
	EXPECT_EQ(r.out, c.accepts ? prompt + "Number of blocks modified in "
					      "r: 3\n"
				   : prompt);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(read_file(dir / "r"), c.accepts ? merged(3) : rdofile());
	EXPECT_EQ(read_file(dir / "k"), kivfile());
}

INSTANTIATE_TEST_SUITE_P(
    , kivmerge_answer, testing::ValuesIn(answer_cases), row_name());

// A dirty kivfile is merged as a clean one with the same bitmap: block
// 3, which holds data that the bitmap misses, stays out.  One line on
// standard error says so before the question; nothing else changes,
// whatever the answer.
TEST(kivmerge, dirty_kivfile_named_before_question)
{
	for (const char *answer : {"Y\n", "N\n"}) {
		SCOPED_TRACE(answer);
		temp_dir dir;
		write_file(dir / "r", rdofile());
		write_file(dir / "k", kivfile());
		run_result clean = merge(dir, {"r", "k"}, answer);
		std::string clean_rdo = read_file(dir / "r");
		write_file(dir / "r", rdofile());
		write_file(dir / "k", kivfile({.flags = KIVDIRTY}));
		run_result dirty = merge(dir, {"r", "k"}, answer);
		EXPECT_EQ(dirty.out, clean.out);
		EXPECT_EQ(clean.err, "");
		EXPECT_EQ(dirty.err,
		    "kivmerge - kivfile k is dirty: blocks missing from its "
		    "bitmap will not be merged; kivrepair brings the bitmap up "
		    "to date\n");
		EXPECT_EQ(dirty.status, 0);
		EXPECT_EQ(clean.status, 0);
		EXPECT_TRUE(read_file(dir / "r") == clean_rdo);
		EXPECT_TRUE(
		    read_file(dir / "k") == kivfile({.flags = KIVDIRTY}));
	}
}

struct usage_case {
	const char *name;
	std::vector<std::string> argv;
	const char *prog;
};

const usage_case usage_cases[] = {
	{"no_operand", {"./kiv-merge"}, "./kiv-merge"},
	{"one_operand", {"kivmerge", "r"}, "kivmerge"},
	{"three_operands", {"kivmerge", "r", "k", "k"}, "kivmerge"},
};

class kivmerge_usage : public testing::TestWithParam<usage_case> {};

TEST_P(kivmerge_usage, prints_usage)
{
	const usage_case &c = GetParam();
	temp_dir dir;
	write_file(dir / "r", rdofile());
	write_file(dir / "k", kivfile());
	run_result r = run_tool(TOOL_KIVMERGE, c.argv,
	    {.input = "Y\n", .cwd = dir.path});
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, std::string("Usage: ") + c.prog +
			     " rdofile kivfile\n"
			     "\trdofile\tread-only file to be updated\n"
			     "\tkivfile\tkivfile containing the updates\n");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(read_file(dir / "r"), rdofile());
}

INSTANTIATE_TEST_SUITE_P(
    , kivmerge_usage, testing::ValuesIn(usage_cases), row_name());

struct refuse_case {
	const char *name;
	std::string kiv = ""; // content of "k"; empty: none is made
	std::vector<std::string> args;
	std::string fault = "";
	const char *want_err;
	bool as_nobody = false;
	// More files beside "r" and "k", if any.
	void (*setup)(const temp_dir &dir) = nullptr;
};

// A kivfile whose own content has the fingerprint of its header: its
// header block sums to 0x55 (byte 32, which no tool reads, sees to it),
// its bitmap block to 6, and its data blocks to 0.  Merged into itself it
// would pass the fingerprint and be overwritten.
std::string
self_kivfile()
{
	std::string s = kivfile({.fingerprint = 0x0655});
	unsigned char sum = 0;
	for (size_t i = 0; i < unit; i++)
		sum = (unsigned char)(sum + s[i]);
	s[32] = char(0x55 - sum);
	return s;
}

void
make_fifo(const temp_dir &dir)
{
	ASSERT_EQ(mkfifo((dir / "p").c_str(), 0644), 0);
}

void
make_socket(const temp_dir &dir)
{
	sockaddr_un sa{};
	sa.sun_family = AF_UNIX;
	snprintf(sa.sun_path, sizeof sa.sun_path, "%s", (dir / "s").c_str());
	unique_fd fd(socket(AF_UNIX, SOCK_STREAM, 0));
	ASSERT_EQ(bind(fd.get(), (sockaddr *)&sa, sizeof sa), 0);
}

void
make_links(const temp_dir &dir)
{
	ASSERT_EQ(symlink("k", (dir / "l").c_str()), 0);
	ASSERT_EQ(link((dir / "k").c_str(), (dir / "h").c_str()), 0);
}

const refuse_case refuse_cases[] = {
    {.name = "kivfile_missing",
	.args = {"r", "nokiv"},
	.want_err =
	    "kivmerge - can not open nokiv: No such file or directory\n"},
    {.name = "rdofile_missing",
	.kiv = kivfile(),
	.args = {"nordo", "k"},
	.want_err =
	    "kivmerge - can not open nordo: No such file or directory\n"},
    {.name = "kivfile_checked_first",
	.args = {"nordo", "nokiv"},
	.want_err =
	    "kivmerge - can not open nokiv: No such file or directory\n"},
    {.name = "rdofile_directory",
	.kiv = kivfile(),
	.args = {".", "k"},
	.want_err = "kivmerge - can not open .: Is a directory\n"},
    {.name = "rdofile_read_only_for_caller",
	.kiv = kivfile(),
	.args = {"r", "k"},
	.want_err = "kivmerge - can not open r: Permission denied\n",
	.as_nobody = true},
    {.name = "short_header",
	.kiv = kivfile().substr(0, 31),
	.args = {"r", "k"},
	.want_err = "read of kivheader: unexpected end of file\n"},
    {.name = "header_read_fails",
	.kiv = kivfile(),
	.args = {"r", "k"},
	.fault = "read@k=0:1:EIO",
	.want_err = "read of kivheader: Input/output error\n"},
    {.name = "wrong_magic",
	.kiv = "\x7fkIV" + kivfile().substr(4),
	.args = {"nordo", "k"},
	.want_err = "k is not a valid kivfile (wrong magic)\n"},
    {.name = "version_2",
	.kiv = kivfile({.version = 2, .flags = KIVDIRTY}),
	.args = {"r", "k"},
	.want_err = "version of kivfile k not supported\n"},
    {.name = "version_minus_1",
	.kiv = kivfile({.version = -1}),
	.args = {"r", "k"},
	.want_err = "version of kivfile k not supported\n"},
    {.name = "packed",
	.kiv = kivfile({.flags = KIVPACKED}),
	.args = {"r", "k"},
	.want_err = "kivfile k is packed (kivpack -u needed)\n"},
    {.name = "mapunit_zero",
	.kiv = kivfile({.mapunit = 0}),
	.args = {"r", "k"},
	.want_err = "kivfile k has mapunit 0: no valid layout\n"},
    {.name = "bitmap_past_end",
	.kiv = kivfile({.mapsize = 100000}),
	.args = {"r", "k"},
	.want_err = "read bitmap from kivfile: unexpected end of file\n"},
    {.name = "bitmap_seek_fails",
	.kiv = kivfile(),
	.args = {"r", "k"},
	.fault = "lseek@k=512:1:EIO",
	.want_err = "lseek to bitmap in kivfile: Input/output error\n"},
    {.name = "bitmap_read_fails",
	.kiv = kivfile(),
	.args = {"r", "k"},
	.fault = "read@k=512:1:EIO",
	.want_err = "read bitmap from kivfile: Input/output error\n"},
    {.name = "fingerprint_differs",
	.kiv = kivfile({.flags = KIVDIRTY, .fingerprint = 0x04030200}),
	.args = {"r", "k"},
	.want_err = "kivmerge - fingerprint of r does not correspond with k\n"},
    // The fingerprint differs: the reads that look for a merge cut short
    // fail like those of the walk.
    {.name = "cut_short_check_rdofile_read_fails",
	.kiv = kivfile({.fingerprint = 0x04030200}),
	.args = {"r", "k"},
	.fault = "pread@r=0:1:EIO",
	.want_err = "read from rdofile failed: Input/output error\n"},
    {.name = "cut_short_check_kivfile_read_fails",
	.kiv = kivfile({.fingerprint = 0x04030200}),
	.args = {"r", "k"},
	.fault = "pread@k=1024:1:EIO",
	.want_err = "read from kivfile failed: Input/output error\n"},
    // Known before the first write: the kivfile ends inside or before
    // the last marked block (8).
    {.name = "kivfile_ends_inside_block",
	.kiv = kivfile().substr(0, doff + 8 * unit + 100),
	.args = {"r", "k"},
	.want_err = "kivmerge - k does not hold block 8 whole\n"},
    {.name = "kivfile_ends_before_block",
	.kiv = kivfile().substr(0, doff + 3 * unit),
	.args = {"r", "k"},
	.want_err = "kivmerge - k does not hold block 8 whole\n"},
    // The same file under any name, although its fingerprint matches.
    {.name = "same_path",
	.kiv = self_kivfile(),
	.args = {"k", "k"},
	.want_err = "kivmerge - k and k are the same file\n"},
    {.name = "symbolic_link",
	.kiv = self_kivfile(),
	.args = {"l", "k"},
	.want_err = "kivmerge - l and k are the same file\n",
	.setup = make_links},
    {.name = "hard_link",
	.kiv = self_kivfile(),
	.args = {"k", "h"},
	.want_err = "kivmerge - k and h are the same file\n",
	.setup = make_links},
    // Files that cannot hold blocks, refused without waiting on them.
    {.name = "rdofile_fifo",
	.kiv = kivfile(),
	.args = {"p", "k"},
	.want_err = "kivmerge - p is not a regular file or block device\n",
	.setup = make_fifo},
    {.name = "kivfile_fifo",
	.kiv = kivfile(),
	.args = {"r", "p"},
	.want_err = "kivmerge - p is not a regular file or block device\n",
	.setup = make_fifo},
    {.name = "rdofile_dev_zero",
	.kiv = kivfile(),
	.args = {"/dev/zero", "k"},
	.want_err =
	    "kivmerge - /dev/zero is not a regular file or block device\n"},
    {.name = "kivfile_dev_zero",
	.kiv = kivfile(),
	.args = {"r", "/dev/zero"},
	.want_err =
	    "kivmerge - /dev/zero is not a regular file or block device\n"},
    {.name = "rdofile_socket",
	.kiv = kivfile(),
	.args = {"s", "k"},
	.want_err = "kivmerge - s is not a regular file or block device\n",
	.setup = make_socket},
    {.name = "kivfile_directory",
	.args = {"r", "."},
	.want_err = "kivmerge - . is not a regular file or block device\n"},
    // A failed read of the walk is a read error, not a mismatch, also
    // where it continues one that moved fewer bytes than asked.
    {.name = "walk_read_fails",
	.kiv = kivfile(),
	.args = {"r", "k"},
	.fault = "pread@r=0:1:EIO",
	.want_err = "read from rdofile failed: Input/output error\n"},
    {.name = "walk_read_fails_later",
	.kiv = kivfile(),
	.args = {"r", "k"},
	.fault = "pread@r=0:1:short,pread@r=4095:1:EISDIR",
	.want_err = "read from rdofile failed: Is a directory\n"},
};

class kivmerge_refuse : public testing::TestWithParam<refuse_case> {};

TEST_P(kivmerge_refuse, writes_nothing)
{
	const refuse_case &c = GetParam();
	temp_dir dir;
	write_file(dir / "r", rdofile());
	if (!c.kiv.empty())
		write_file(dir / "k", c.kiv);
	if (c.setup)
		c.setup(dir);
	run_opts o{.timeout = 10};
	if (c.as_nobody) {
		if (geteuid() != 0)
			GTEST_SKIP() << "needs root to run as nobody";
		chmod(dir.path.c_str(), 0755);
		o.uid = nobody_uid;
		o.gid = nogroup_gid;
	}
	run_result r = merge(dir, c.args, "Y\n", c.fault, "", o);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, c.want_err);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(read_file(dir / "r"), rdofile());
	if (!c.kiv.empty()) {
		EXPECT_EQ(read_file(dir / "k"), c.kiv);
	}
}

INSTANTIATE_TEST_SUITE_P(
    , kivmerge_refuse, testing::ValuesIn(refuse_cases), row_name());

struct fingerprint_case {
	const char *name;
	std::string rdo;
	uint32_t mapunit = unit;
	uint32_t fingerprint;
	bool passes;
};

// Blocks of 512 bytes with the given byte sums (the first byte), then a
// tail of extra bytes.
std::string
sums(std::initializer_list<int> s, const std::string &tail = "")
{
	std::string r;
	for (int v : s)
		r += char(v) + std::string(unit - 1, '\0');
	return r + tail;
}

// 01 02 03 04 | 00 00 00 00 | FF 01 00 00 | 10 .. | 20 .. | 05 05
const std::string four_byte_blocks(
    "\x01\x02\x03\x04\0\0\0\0\xff\x01\0\0\x10\0\0\0 \0\0\0\x05\x05", 22);

const fingerprint_case fingerprint_cases[] = {
    {.name = "four_byte_blocks",
	.rdo = four_byte_blocks,
	.mapunit = 4,
	.fingerprint = 0x0020100a,
	.passes = true},
    {.name = "four_byte_blocks_order",
	.rdo = four_byte_blocks,
	.mapunit = 4,
	.fingerprint = 0x0010200a,
	.passes = false},
    {.name = "after_fourth_sum_ignored",
	.rdo = sums({1, 2, 3, 4, 9, 9}),
	.fingerprint = 0x04030201,
	.passes = true},
    {.name = "zero_sum_blocks_skipped",
	.rdo = sums({0, 1, 0, 2, 3, 0, 4, 5}),
	.fingerprint = 0x04030201,
	.passes = true},
    {.name = "sum_wraps_at_256",
	.rdo = sums({1, 2, 3}) + std::string(2, '\x80') +
	       std::string(unit - 2, '\0'),
	.fingerprint = 0x00030201,
	.passes = true},
    {.name = "partial_block_ignored",
	.rdo = sums({1, 2}, "\x05"),
	.fingerprint = 0x0201,
	.passes = true},
    {.name = "partial_block_not_counted",
	.rdo = sums({1, 2}, "\x05"),
	.fingerprint = 0x050201,
	.passes = false},
    {.name = "empty_rdofile", .rdo = "", .fingerprint = 0, .passes = true},
    {.name = "shorter_than_a_block",
	.rdo = std::string(100, 'x'),
	.fingerprint = 0,
	.passes = true},
    {.name = "all_zero",
	.rdo = std::string(8 * unit, '\0'),
	.fingerprint = 0,
	.passes = true},
    {.name = "all_zero_wrong",
	.rdo = std::string(8 * unit, '\0'),
	.fingerprint = 1,
	.passes = false},
};

class kivmerge_fingerprint
    : public testing::TestWithParam<fingerprint_case> {};

TEST_P(kivmerge_fingerprint, checked_before_prompt)
{
	const fingerprint_case &c = GetParam();
	temp_dir dir;
	write_file(dir / "r", c.rdo);
	// mapsize 1: with small blocks the bitmap overlaps the header, which
	// no tool checks, and marks block 0; the kivfile holds that block and
	// the answer N keeps the copy out of it.
	kivhead h = head_of{.mapunit = c.mapunit,
	    .mapsize = 1,
	    .dataoffset = doff,
	    .fingerprint = c.fingerprint};
	write_file(dir / "k", head_bytes(h) + std::string(doff + unit - 32, '\0'));
	run_result r = merge(dir, {"r", "k"}, "N\n");
	EXPECT_EQ(r.out, c.passes ? prompt : "");
	EXPECT_EQ(r.err, c.passes ? "" : "kivmerge - fingerprint of r does "
					 "not correspond with k\n");
	EXPECT_EQ(r.status, c.passes ? 0 : 1);
	EXPECT_EQ(read_file(dir / "r"), c.rdo);
}

INSTANTIATE_TEST_SUITE_P(
    , kivmerge_fingerprint, testing::ValuesIn(fingerprint_cases), row_name());

// kivfile() with block 5 marked too: the walk over rdofile() reads blocks
// 0 to 3, so blocks 5 and 8 lie past its window and 0 and 2 inside it.
const std::string F = block(unit, 'F');

std::string
kivfile_5()
{
	std::string s = kivfile();
	s[unit] |= 0x20;
	s.replace(doff + 5 * unit, unit, F);
	return s;
}

// The rdofile after the first n block writes of a merge of kivfile_5(),
// in the order the merge makes them.
std::string
merged_5(int n)
{
	std::string s = rdofile();
	const std::string *blocks[4] = {&F, &I, &A, &C};
	const int at[4] = {5, 8, 0, 2};
	for (int i = 0; i < n; i++) {
		if (at[i] * unit >= s.size())
			s.resize((at[i] + 1) * unit, '\0');
		s.replace(at[i] * unit, unit, *blocks[i]);
	}
	return s;
}

struct interrupt_case {
	const char *name;
	std::string fault;
	const char *want_err = nullptr; // nullptr: killed
	int written;                    // blocks in the rdofile afterwards
	// What the rerun says before the question: nothing when the
	// fingerprint still matches, else how much of the merge it finds;
	// nullptr: the merge was complete, and the rerun is refused.
	const char *rerun_err = "";
	bool completes = false; // the run itself goes on to the end
};

// Blocks 5 and 8, past the window, are copied first: read at 3584 and
// 5120 of the kivfile, written at 2560 and 4096 of the rdofile, then one
// sync.  Blocks 0 and 2 follow, read at 1024 and 2048, written at 0 and
// 1024, then the second sync.
const char write_fails[] = "write to rdofile failed: Input/output error\n";
const char cut_3_of_4[] = "kivmerge - r holds a merge of k cut short: 3 of "
			  "4 marked blocks already hold its data\n";

const interrupt_case interrupt_cases[] = {
    {.name = "kivfile_seek",
	.fault = "lseek@k=3584:1:EIO",
	.want_err = "lseek kivfile: Input/output error\n",
	.written = 0},
    {.name = "kivfile_read",
	.fault = "read@k=5120:1:EIO",
	.want_err = "read from kivfile failed: Input/output error\n",
	.written = 1},
    {.name = "rdofile_seek",
	.fault = "lseek@r=2560:1:ESPIPE",
	.want_err = "lseek rdofile: Illegal seek\n",
	.written = 0},
    {.name = "write_1",
	.fault = "write@r=2560:1:EIO",
	.want_err = write_fails,
	.written = 0},
    {.name = "write_1_killed", .fault = "write@r=2560:1:KILL", .written = 0},
    {.name = "write_2",
	.fault = "write@r=4096:1:ENOSPC",
	.want_err = "write to rdofile failed: No space left on device\n",
	.written = 1},
    {.name = "write_2_killed", .fault = "write@r=4096:1:KILL", .written = 1},
    {.name = "sync_1",
	.fault = "fdatasync@r:1:EIO",
	.want_err = write_fails,
	.written = 2},
    {.name = "sync_1_killed", .fault = "fdatasync@r:1:KILL", .written = 2},
    {.name = "write_3",
	.fault = "write@r=0:1:EIO",
	.want_err = write_fails,
	.written = 2},
    {.name = "write_3_killed", .fault = "write@r=0:1:KILL", .written = 2},
    // Block 0 now sums to 0: the last phase changed the fingerprint, and
    // the rerun finds the merge cut short.
    {.name = "write_4",
	.fault = "write@r=1024:1:EIO",
	.want_err = write_fails,
	.written = 3,
	.rerun_err = cut_3_of_4},
    {.name = "write_4_killed",
	.fault = "write@r=1024:1:KILL",
	.written = 3,
	.rerun_err = cut_3_of_4},
    // Every block is written: the merge is done, whatever the sync said.
    {.name = "sync_2",
	.fault = "fdatasync@r:2:EIO",
	.want_err = write_fails,
	.written = 4,
	.rerun_err = nullptr},
    {.name = "sync_2_killed",
	.fault = "fdatasync@r:2:KILL",
	.written = 4,
	.rerun_err = nullptr},
    // A partial transfer goes on with the rest.
    {.name = "kivfile_read_short",
	.fault = "read@k=3584:1:short",
	.want_err = "",
	.written = 4,
	.rerun_err = nullptr,
	.completes = true},
    {.name = "rdofile_write_short",
	.fault = "write@r=2560:1:short",
	.want_err = "",
	.written = 4,
	.rerun_err = nullptr,
	.completes = true},
    {.name = "window_write_short",
	.fault = "write@r=0:1:short",
	.want_err = "",
	.written = 4,
	.rerun_err = nullptr,
	.completes = true},
};

class kivmerge_interrupt : public testing::TestWithParam<interrupt_case> {};

TEST_P(kivmerge_interrupt, rerun_finishes)
{
	const interrupt_case &c = GetParam();
	const std::string count = "Number of blocks modified in r: 4\n";
	temp_dir dir;
	write_file(dir / "r", rdofile());
	write_file(dir / "k", kivfile_5());
	run_result r = merge(dir, {"r", "k"}, "Y\n", c.fault);
	EXPECT_EQ(r.out, c.completes ? prompt + count : prompt);
	EXPECT_EQ(r.err, c.want_err ? c.want_err : "");
	EXPECT_EQ(r.status, c.completes ? 0 : c.want_err ? 1 : -1);
	EXPECT_EQ(r.signal, c.want_err ? 0 : SIGKILL);
	EXPECT_EQ(read_file(dir / "r"), merged_5(c.written));

	r = merge(dir, {"r", "k"}, "Y\n");
	if (c.rerun_err) {
		EXPECT_EQ(r.out, prompt + count);
		EXPECT_EQ(r.err, c.rerun_err);
		EXPECT_EQ(r.status, 0);
	} else {
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "kivmerge - fingerprint of r does not "
				 "correspond with k\n");
		EXPECT_EQ(r.status, 1);
	}
	EXPECT_EQ(read_file(dir / "r"), merged_5(4));
	EXPECT_EQ(read_file(dir / "k"), kivfile_5());
}

INSTANTIATE_TEST_SUITE_P(
    , kivmerge_interrupt, testing::ValuesIn(interrupt_cases), row_name());

// Block 1048576 of 4096 bytes: read 4 GiB after dataoffset, written 4 GiB
// into the rdofile, which grows; a 32-bit offset would land on block 0.
TEST(kivmerge, block_at_4gib)
{
	temp_dir dir;
	const uint64_t k = 1048576, at = k * 4096;
	std::string bitmap(131073, '\0');
	bitmap[131072] = 0x01;
	write_kivfile(dir / "k",
	    head_of{.mapunit = 4096, .mapsize = 131073, .dataoffset = 139264},
	    bitmap, {{0, block(4096, 'a')}, {k, block(4096, 'z')}});
	write_file(dir / "r", std::string(4096, '\0'));
	run_result r = merge(dir, {"r", "k"}, "Y\n");
	EXPECT_EQ(r.out, prompt + "Number of blocks modified in r: 1\n");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	struct stat st;
	ASSERT_EQ(stat((dir / "r").c_str(), &st), 0);
	EXPECT_EQ((uint64_t)st.st_size, at + 4096);
	EXPECT_EQ(read_at(dir / "r", at, 8192), block(4096, 'z'));
	EXPECT_EQ(read_at(dir / "r", 0, 4096), std::string(4096, '\0'));
}

// The last bit of a bitmap of 2^28 + 1 bytes with blocks of 2^32 - 1
// bytes lies past what a file offset can hold: the merge is refused
// before the question, and blocks 0 to 2, which fit, are not written
// either.  It needs a 4 GiB buffer of address space and reads 256 MiB,
// so it runs in the plain 64-bit build only.
TEST(kivmerge, offset_past_off_t_refused)
{
#if defined(__SANITIZE_ADDRESS__)
	GTEST_SKIP() << "too big for the sanitizer's shadow memory";
#endif
	if (sizeof(void *) != 8)
		GTEST_SKIP() << "needs a 64-bit address space";
	temp_dir dir;
	const uint32_t msize = (1u << 28) + 1;
	kivhead h =
	    head_of{.mapunit = 0xffffffff, .mapsize = msize, .dataoffset = 0};
	write_file(dir / "k", head_bytes(h));
	write_at(dir / "k", 0xffffffff, "\x07");
	write_at(dir / "k", 0xffffffffull + msize - 1, "\x80");
	write_file(dir / "r", "0123456789");
	run_result r = merge(dir, {"r", "k"}, "Y\n");
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "kivmerge - block 2147483655 of k does not fit in a "
			 "file offset\n");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(read_file(dir / "r"), "0123456789");
}

// Only a 32-bit process is sure to fail these allocations.
TEST(kivmerge, allocation_failures)
{
	if (sizeof(void *) != 4)
		GTEST_SKIP() << "needs a 32-bit address space";
	temp_dir dir;
	write_file(dir / "r", rdofile());
	write_file(dir / "m",
	    head_bytes(head_of{
		.mapunit = unit, .mapsize = 0xffffffff, .dataoffset = doff}));
	run_result r = merge(dir, {"r", "m"}, "Y\n");
	EXPECT_EQ(r.err, "cannot allocate 4294967295 bytes for bitmap\n");
	EXPECT_EQ(r.status, 1);

	write_kivfile(dir / "u",
	    head_of{.mapunit = 0xffffffff, .mapsize = 8, .dataoffset = 0},
	    std::string(8, 0), {});
	r = merge(dir, {"r", "u"}, "Y\n");
	EXPECT_EQ(r.err, "cannot allocate 4294967295 bytes for data0block\n");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(read_file(dir / "r"), rdofile());
}

// Blocks of 6144 bytes over pages of 4096: the data after the hole begins
// inside block 1, which the walk reads from its own start (sums 7, then
// 5 for block 2); a walk that went on from the data would see one block
// summing to 12.
TEST(kivmerge, fingerprint_after_hole_keeps_block_bounds)
{
	temp_dir dir;
	const uint32_t bu = 6144;
	write_file(dir / "r", "");
	write_at(dir / "r", 8192, "\x07");
	write_at(dir / "r", 2 * bu + 2047, "\x05");
	ASSERT_EQ(truncate((dir / "r").c_str(), 3 * bu), 0);
	for (uint32_t fp : {0x0507u, 0x0cu}) {
		kivhead h = head_of{.mapunit = bu,
		    .mapsize = 1,
		    .dataoffset = 2 * bu,
		    .fingerprint = fp};
		write_kivfile(dir / "k", h, std::string(1, '\0'), {});
		run_result r = merge(dir, {"r", "k"}, "N\n");
		EXPECT_EQ(r.out, fp == 0x0507 ? prompt : "") << fp;
		EXPECT_EQ(r.status, fp == 0x0507 ? 0 : 1) << fp;
	}
}

// The copy of a kivfile that its own content would pass: the refusal of
// the same file is not the fingerprint's.
TEST(kivmerge, copy_of_self_matching_kivfile_passes)
{
	temp_dir dir;
	write_file(dir / "k", self_kivfile());
	write_file(dir / "c", self_kivfile());
	run_result r = merge(dir, {"c", "k"}, "N\n");
	EXPECT_EQ(r.out, "Really want to modify c with updates from k (Y/N)? ");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
}

// The content of data block k in the kivfiles of the write-order cases.
std::string
data_block(uint64_t k)
{
	return std::string(unit, char('a' + k % 26));
}

void
rdo_plain(const std::string &path)
{
	write_file(path, rdofile());
}

// Two whole blocks with the sums 1 and 2, then a partial one.
void
rdo_short(const std::string &path)
{
	write_file(path, sums({1, 2}, "\x05"));
}

// Block 0 with the sum 1, a hole up to block 2048, then the sums 2 to 5.
void
rdo_holes(const std::string &path)
{
	write_file(path, sums({1}));
	write_at(path, 2048 * unit, sums({2, 3, 4, 5}));
}

// 64 GiB of hole.
void
rdo_sparse_64gib(const std::string &path)
{
	write_file(path, "");
	ASSERT_EQ(truncate(path.c_str(), 64ll << 30), 0);
}

struct order_case {
	const char *name;
	void (*make_rdo)(const std::string &path) = rdo_plain;
	uint32_t fingerprint = 0x04030201;
	std::vector<uint64_t> marks;
	const char *want_order; // blocks written, S for fdatasync
	int max_walk_reads = 4;
};

const order_case order_cases[] = {
    {.name = "window_then_tail",
	.marks = {0, 2, 5, 8},
	.want_order = "5 8 S 0 2 S"},
    // Adjacent blocks go in one write.
    {.name = "tail_only", .marks = {4, 5, 8}, .want_order = "4-5 8 S"},
    {.name = "window_only", .marks = {0, 3}, .want_order = "0 3 S"},
    // The walk met the end: every block counts as read by it.  Block 0
    // lies inside the file and goes first; the partial block 2 (which
    // the write makes whole) and block 6 make the file grow, and follow
    // once block 0 is on disk.
    {.name = "walk_ends_at_end",
	.make_rdo = rdo_short,
	.fingerprint = 0x0201,
	.marks = {0, 2, 6},
	.want_order = "0 S 2 6 S"},
    // Blocks inside a hole are not read but lie inside the window.
    {.name = "hole_inside_window",
	.make_rdo = rdo_holes,
	.marks = {100, 2060},
	.want_order = "2060 S 100 S",
	.max_walk_reads = 16},
    {.name = "sparse_64gib",
	.make_rdo = rdo_sparse_64gib,
	.fingerprint = 0,
	.marks = {0, 2},
	.want_order = "0 2 S",
	.max_walk_reads = 0},
};

class kivmerge_order : public testing::TestWithParam<order_case> {};

TEST_P(kivmerge_order, window_blocks_last)
{
	const order_case &c = GetParam();
	temp_dir dir;
	c.make_rdo(dir / "r");
	struct stat before;
	ASSERT_EQ(stat((dir / "r").c_str(), &before), 0);
	uint64_t last = c.marks.back();
	std::string bitmap(last / 8 + 1, '\0');
	std::map<uint64_t, std::string> blocks;
	for (uint64_t k : c.marks) {
		bitmap[k / 8] |= char(1 << (k % 8));
		blocks[k] = data_block(k);
	}
	kivhead h = head_of{.mapunit = unit,
	    .mapsize = (uint32_t)bitmap.size(),
	    .dataoffset = 1024,
	    .fingerprint = c.fingerprint};
	write_kivfile(dir / "k", h, bitmap, blocks);
	run_result r = merge(dir, {"r", "k"}, "Y\n", "", dir / "log",
	    {.env = {"FAULTINJECT_RECORD=" + dir / "rec"}});
	EXPECT_EQ(r.out, prompt + "Number of blocks modified in r: " +
			     std::to_string(c.marks.size()) + "\n");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);

	// Each write as the blocks it moved, "k" or "k-j".
	std::string order, line;
	for (const recorded &w : read_record(dir / "rec", "r")) {
		uint64_t k = w.off / unit, j = (w.off + w.data.size()) / unit - 1;
		order += w.sync ? "S "
		    : j == k    ? std::to_string(k) + " "
				: std::to_string(k) + "-" + std::to_string(j) + " ";
	}
	EXPECT_EQ(order, std::string(c.want_order) + " ");
	int walk_reads = 0;
	std::istringstream log(read_file(dir / "log"));
	while (std::getline(log, line))
		if (line.rfind("pread r ", 0) == 0)
			walk_reads++;
	EXPECT_LE(walk_reads, c.max_walk_reads);

	for (uint64_t k : c.marks)
		EXPECT_EQ(read_at(dir / "r", k * unit, unit), data_block(k)) << k;
	struct stat after;
	ASSERT_EQ(stat((dir / "r").c_str(), &after), 0);
	EXPECT_EQ((uint64_t)after.st_size,
	    std::max((uint64_t)before.st_size, (last + 1) * unit));
}

INSTANTIATE_TEST_SUITE_P(
    , kivmerge_order, testing::ValuesIn(order_cases), row_name());

// A loop device over file, detached at the end; path stays empty where
// none can be set up.
struct loop_dev {
	std::string path;
	explicit loop_dev(const std::string &file)
	{
		std::string cmd = "losetup --find --show " + file + " 2>/dev/null";
		FILE *p = popen(cmd.c_str(), "r");
		char name[64] = "";
		if (p != nullptr && fgets(name, sizeof name, p) != nullptr)
			path = std::string(name, strcspn(name, "\n"));
		if (p != nullptr)
			pclose(p);
	}
	~loop_dev()
	{
		if (!path.empty())
			(void)!system(("losetup -d " + path).c_str());
	}
};

struct device_case {
	const char *name;
	int blocks; // of the device, which starts as rdofile()
	bool fits;
};

// kivfile() marks blocks 0, 2 and 8: a device of 8 blocks cannot take
// block 8, and nothing is written to it; one of 9 can.
const device_case device_cases[] = {
	{"block_past_device_end", 8, false},
	{"device_holds_every_block", 9, true},
};

class kivmerge_device : public testing::TestWithParam<device_case> {};

TEST_P(kivmerge_device, merges_only_what_fits)
{
	const device_case &c = GetParam();
	temp_dir dir;
	std::string rdo = rdofile();
	rdo.resize(c.blocks * unit, '\0');
	write_file(dir / "img", rdo);
	write_file(dir / "k", kivfile());
	loop_dev dev(dir / "img");
	if (dev.path.empty())
		GTEST_SKIP() << "no loop device";
	run_result r = merge(dir, {dev.path, "k"}, "Y\n");
	std::string ask = "Really want to modify " + dev.path +
	    " with updates from k (Y/N)? ";
	if (c.fits) {
		EXPECT_EQ(r.out, ask + "Number of blocks modified in " +
				     dev.path + ": 3\n");
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(read_file(dev.path), merged(3));
	} else {
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "kivmerge - block 8 lies beyond the end of " +
				     dev.path + "\n");
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(read_file(dev.path), rdo);
	}
}

INSTANTIATE_TEST_SUITE_P(
    , kivmerge_device, testing::ValuesIn(device_cases), row_name());

// If the question cannot be put, nothing is asked and nothing written.
TEST(kivmerge, prompt_to_full_device)
{
	temp_dir dir;
	write_file(dir / "r", rdofile());
	write_file(dir / "k", kivfile());
	run_result r = run_redirected(TOOL_KIVMERGE, {"r", "k"}, ">/dev/full",
	    {.input = "Y\n", .cwd = dir.path});
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "write to standard output: No space left on device\n");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(read_file(dir / "r"), rdofile());
}

// Runs script with a tiny tmpfs on "m" in a private mount namespace, "$0"
// being kivmerge; the tmpfs is gone afterwards.  Status 125: no private
// tmpfs.
run_result
with_tmpfs(const temp_dir &dir, const char *size, const std::string &script)
{
	if (geteuid() != 0)
		return {.status = 125};
	mkdir((dir / "m").c_str(), 0755);
	return run_tool("/usr/bin/unshare",
	    {"unshare", "-m", "sh", "-c",
		std::string("mount -t tmpfs -o size=") + size +
		    " kivmerge-test m || exit 125\n" + script,
		TOOL_KIVMERGE},
	    {.input = "Y\nY\n", .cwd = dir.path});
}

// A rdofile on a full file system: the first block write fails with the
// real reason, nothing is written, and once there is room the same merge
// completes.
TEST(kivmerge, full_file_system_then_rerun)
{
	temp_dir dir;
	write_file(dir / "r", rdofile());
	write_file(dir / "k", kivfile());
	write_file(dir / "y", "Y\n");
	run_result r = with_tmpfs(dir, "16k",
	    "cp r m/r && { cat /dev/zero >m/fill; } 2>/dev/null\n"
	    "\"$0\" m/r k <y >out1 2>err1; echo $? >st1; cp m/r r1\n"
	    "rm m/fill\n"
	    "\"$0\" m/r k <y >out2 2>err2; echo $? >st2; cp m/r r2\n");
	if (r.status == 125)
		GTEST_SKIP() << "no private tmpfs";
	ASSERT_EQ(r.status, 0) << r.err;
	const std::string ask =
	    "Really want to modify m/r with updates from k (Y/N)? ";
	EXPECT_EQ(read_file(dir / "out1"), ask);
	EXPECT_EQ(read_file(dir / "err1"),
	    "write to rdofile failed: No space left on device\n");
	EXPECT_EQ(read_file(dir / "st1"), "1\n");
	EXPECT_EQ(read_file(dir / "r1"), rdofile());
	EXPECT_EQ(read_file(dir / "out2"),
	    ask + "Number of blocks modified in m/r: 3\n");
	EXPECT_EQ(read_file(dir / "err2"), "");
	EXPECT_EQ(read_file(dir / "st2"), "0\n");
	EXPECT_EQ(read_file(dir / "r2"), merged(3));
}

// Standard output on a full file system, with just the room for the
// question: the count line fails, the status is 1 although the merge is
// on disk.
TEST(kivmerge, count_line_to_full_file_system)
{
	temp_dir dir;
	write_file(dir / "r", rdofile());
	write_file(dir / "k", kivfile());
	write_file(dir / "y", "Y\n");
	std::string fill = std::to_string(4096 - prompt.size());
	run_result r = with_tmpfs(dir, "8k",
	    "head -c " + fill + " /dev/zero >m/out &&"
	    " { cat /dev/zero >m/fill; } 2>/dev/null\n"
	    "\"$0\" r k <y >>m/out 2>err; echo $? >st; cp m/out out\n");
	if (r.status == 125)
		GTEST_SKIP() << "no private tmpfs";
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(read_file(dir / "out"),
	    std::string(4096 - prompt.size(), '\0') + prompt);
	EXPECT_EQ(read_file(dir / "err"),
	    "write to standard output: No space left on device\n");
	EXPECT_EQ(read_file(dir / "st"), "1\n");
	EXPECT_EQ(read_file(dir / "r"), merged(3));
}

// A bitmap of more than 2 GiB takes more than one read(2); its first
// and last blocks are merged.  Blocks of 64 bytes keep the files (sparse)
// near 1 TiB.
TEST(kivmerge, bitmap_over_2gib)
{
	if (sizeof(void *) != 8)
		GTEST_SKIP() << "needs a 64-bit address space";
	temp_dir dir;
	const uint32_t bu = 64, msize = (1u << 31) + 64, last = msize - 1;
	const uint64_t klast = 8ull * last + 7;
	kivhead h = head_of{.mapunit = bu,
	    .mapsize = msize,
	    .dataoffset = bu + msize,
	    .fingerprint = 0x0201};
	std::string head = block(bu, 'h');
	write_kivfile(dir / "k", h, "",
	    {{0, block(bu, 'f')}, {klast, block(bu, 'l')}});
	write_at(dir / "k", bu, "\x01");
	write_at(dir / "k", bu + last, "\x80");
	write_file(dir / "r", char(1) + std::string(bu - 1, '\0') + char(2) +
		std::string(bu - 1, '\0'));
	run_result r = merge(dir, {"r", "k"}, "Y\n");
	EXPECT_EQ(r.out, prompt + "Number of blocks modified in r: 2\n");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(read_at(dir / "r", 0, 2 * bu),
	    block(bu, 'f') + char(2) + std::string(bu - 1, '\0'));
	EXPECT_EQ(read_at(dir / "r", klast * bu, 2 * bu), block(bu, 'l'));
}

// Chunked comparison of two files too big to hold twice in memory.
bool
same_content(const std::string &a, const std::string &b)
{
	struct stat sa, sb;
	if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0 ||
	    sa.st_size != sb.st_size)
		return false;
	for (uint64_t off = 0; off < (uint64_t)sa.st_size; off += 1 << 20)
		if (read_at(a, off, 1 << 20) != read_at(b, off, 1 << 20))
			return false;
	return true;
}

// ---- Merges cut short: power cuts, kill -9, and what must stay refused

// The fingerprint of an rdofile with blocks of mapunit bytes.
uint32_t
fingerprint_of(const std::string &rdo, uint32_t mapunit)
{
	uint32_t value = 0;
	int n = 0;
	for (size_t off = 0; n < 4 && off + mapunit <= rdo.size();
	     off += mapunit) {
		unsigned char sum = 0;
		for (size_t i = off; i < off + mapunit; i++)
			sum = (unsigned char)(sum + rdo[i]);
		if (sum != 0)
			value |= (uint32_t)sum << (8 * n++);
	}
	return value;
}

// Puts data at off into the file image img, which grows with zeros.
void
apply(std::string &img, uint64_t off, const std::string &data)
{
	if (img.size() < off + data.size())
		img.resize(off + data.size(), '\0');
	img.replace(off, data.size(), data);
}

// Every file a power cut can leave of before, written as rec says: the
// writes up to the last sync that completed, and any choice of the
// 512-byte sectors of the writes after it (none after the next sync was
// made).  Where a stretch has more than max_sectors sectors, picks of them
// drawn from gen stand for all.
std::set<std::string>
power_cut_states(const std::string &before, const std::vector<recorded> &rec,
    std::mt19937 *gen = nullptr, size_t max_sectors = 12)
{
	std::set<std::string> states;
	std::string base = before;
	size_t i = 0;
	for (;;) {
		std::vector<std::pair<uint64_t, std::string>> sectors;
		size_t j = i;
		for (; j < rec.size() && !rec[j].sync; j++) {
			const recorded &w = rec[j];
			for (uint64_t o = w.off; o < w.off + w.data.size();) {
				uint64_t end = std::min<uint64_t>(
				    (o / 512 + 1) * 512, w.off + w.data.size());
				sectors.push_back(
				    {o, w.data.substr(o - w.off, end - o)});
				o = end;
			}
		}
		auto land = [&](const std::vector<bool> &pick) {
			std::string img = base;
			for (size_t n = 0; n < sectors.size(); n++)
				if (pick[n])
					apply(img, sectors[n].first,
					    sectors[n].second);
			states.insert(img);
		};
		std::vector<bool> pick(sectors.size());
		if (sectors.size() <= max_sectors) {
			for (uint32_t p = 0; p < 1u << sectors.size(); p++) {
				for (size_t n = 0; n < sectors.size(); n++)
					pick[n] = p & 1u << n;
				land(pick);
			}
		} else {
			EXPECT_NE(gen, nullptr) << "too many states";
			for (int draw = 0; gen != nullptr && draw < 64; draw++) {
				for (size_t n = 0; n < sectors.size(); n++)
					pick[n] = (*gen)() & 1;
				land(pick);
			}
		}
		if (j == rec.size())
			return states;
		for (; i < j; i++)
			apply(base, rec[i].off, rec[i].data);
		i = j + 1;
	}
}

// A merge as the rule for a rerun sees it: blocks of unit bytes, the
// header's fingerprint, and the kivfile's data of each marked block.
struct merge_model {
	uint32_t unit;
	uint32_t fingerprint;
	std::map<uint64_t, std::string> data;
};

// The kivfile of m: header, a bitmap of one block, the data after it.
std::string
kivfile_of(const merge_model &m)
{
	uint32_t mapsize = m.unit;
	std::string bitmap(mapsize, '\0');
	for (const auto &[k, d] : m.data)
		bitmap[k / 8] |= char(1 << (k % 8));
	kivhead h = head_of{.mapunit = m.unit,
	    .mapsize = mapsize,
	    .dataoffset = 2 * m.unit,
	    .fingerprint = m.fingerprint,
	    .kivblocks = (uint32_t)m.data.size()};
	std::string s = head_bytes(h) + std::string(m.unit - 32, '\0') + bitmap;
	uint64_t end = m.data.empty() ? 0 : m.data.rbegin()->first + 1;
	s.resize(2 * m.unit + end * m.unit, '\0');
	for (const auto &[k, d] : m.data)
		s.replace(2 * m.unit + k * m.unit, m.unit, d);
	return s;
}

// rdo once every marked block of m is written.
std::string
merged_of(const merge_model &m, std::string rdo)
{
	for (const auto &[k, d] : m.data)
		apply(rdo, k * m.unit, d);
	return rdo;
}

// What a run of kivmerge must make of an rdofile, as the rule in
// kivmerge(8) states it: the fingerprint matches; or the rdofile is what an
// interrupted merge leaves, and the marked blocks that hold their data
// whole are counted; or it is refused.
struct decision {
	enum { matches, cut_short, refused } kind;
	size_t held = 0;
};

// The rule, decided from its statement by trying every original it
// allows: each choice of the blocks with a free sum that the original's
// walk counted, and every old end of a grown file.
decision
decide(const merge_model &m, const std::string &f)
{
	const uint64_t u = m.unit, size = f.size(), whole = size / u;
	const uint32_t fp = m.fingerprint;
	if (fingerprint_of(f, m.unit) == fp)
		return {decision::matches};
	auto marked = [&](uint64_t k) { return m.data.count(k) != 0; };
	auto finished = [&](uint64_t k) {
		return marked(k) && (k + 1) * u <= size &&
		    f.compare(k * u, u, m.data.at(k)) == 0;
	};
	// The sector pieces of block k that the file holds whole, where the
	// kivfile's data is in place: [a, b) each.
	auto in_place = [&](uint64_t k) {
		std::vector<std::pair<uint64_t, uint64_t>> pieces;
		if (!marked(k))
			return pieces;
		for (uint64_t a = k * u; a < (k + 1) * u;) {
			uint64_t b = std::min((a / 512 + 1) * 512, (k + 1) * u);
			if (b <= size &&
			    f.compare(a, b - a, m.data.at(k), a - k * u, b - a) ==
				0)
				pieces.push_back({a, b});
			a = b;
		}
		return pieces;
	};
	auto nonzero = [&](uint64_t k, uint64_t a, uint64_t b) {
		const std::string &d = m.data.at(k);
		return d.find_first_not_of('\0', a - k * u) < b - k * u;
	};
	auto shows = [&](uint64_t k) {
		for (auto [a, b] : in_place(k))
			if (nonzero(k, a, b))
				return true;
		return false;
	};
	size_t held = 0, unfinished = 0;
	uint64_t first_unfinished = UINT64_MAX;
	for (const auto &[k, d] : m.data) {
		if (finished(k)) {
			held++;
		} else {
			unfinished++;
			first_unfinished = std::min(first_unfinished, k);
		}
	}
	if (unfinished == 0)
		return {decision::refused};
	std::vector<uint64_t> free;
	std::vector<unsigned> sums(whole);
	for (uint64_t k = 0; k < whole; k++) {
		if (shows(k))
			free.push_back(k);
		sums[k] = (unsigned char)std::accumulate(f.begin() + k * u,
		    f.begin() + (k + 1) * u, 0u,
		    [](unsigned a, char c) { return a + (unsigned char)c; });
	}
	EXPECT_LE(free.size(), 16u) << "too many originals to try";
	// For each choice of the free blocks counted: the walks that end
	// before block p (with the bytes not reached all 0), and the windows.
	std::vector<bool> ends(whole + 1);
	std::set<uint64_t> windows;
	for (uint32_t pick = 0; pick < 1u << free.size(); pick++) {
		uint32_t value = 0;
		int n = 0;
		bool ok = true;
		for (uint64_t k = 0; k <= whole && ok; k++) {
			if (n < 4 && value == fp)
				ends[k] = true;
			if (k == whole || n == 4)
				break;
			size_t i = std::find(free.begin(), free.end(), k) -
			    free.begin();
			unsigned sum;
			if (i < free.size())
				sum = pick & 1u << i ? fp >> (8 * n) & 0xff : 0;
			else
				sum = sums[k];
			if (i < free.size() && pick & 1u << i && sum == 0)
				ok = false; // a sum of 0 is not counted
			if (sum == 0)
				continue;
			value |= sum << (8 * n++);
			if (n == 4 && value == fp)
				windows.insert(k + 1);
		}
	}
	if (fp >> 24 != 0) {
		for (uint64_t w : windows) {
			bool after = true;
			for (const auto &[k, d] : m.data)
				after = after && (k < w || finished(k));
			if (after)
				return {decision::cut_short, held};
		}
		return {decision::refused};
	}
	if (ends[whole])
		return {decision::cut_short, held};
	// A grown file: it ends with a marked block that shows its data.
	if (size == 0 || size % u != 0 || !marked(whole - 1))
		return {decision::refused};
	const uint64_t g = whole - 1;
	uint64_t shown = 0;
	bool any = false;
	for (auto [a, b] : in_place(g))
		if (nonzero(g, a, b))
			shown = a, any = true;
	if (!any)
		return {decision::refused};
	// The lowest old end from which every byte is 0 or data in place.
	std::vector<bool> data(size);
	for (const auto &[k, d] : m.data)
		if (k < whole)
			for (auto [a, b] : in_place(k))
				std::fill(data.begin() + a, data.begin() + b, true);
	uint64_t lowest = size;
	while (lowest > 0 && (f[lowest - 1] == '\0' || data[lowest - 1]))
		lowest--;
	for (uint64_t p = 0; p <= g; p++) {
		uint64_t end = std::max(p * u, lowest);
		if (end <= std::min((p + 1) * u - 1, shown) &&
		    first_unfinished >= p && ends[p])
			return {decision::cut_short, held};
	}
	return {decision::refused};
}

// Runs the merge of the model m on the rdofile state in dir and checks it
// against the rule: finished byte for byte as an uninterrupted merge, or
// refused with the fingerprint message and left as it was.  Returns the
// rule's decision and, in rec, the writes and syncs of the run.
decision
rerun(const temp_dir &dir, const merge_model &m, const std::string &state,
    std::vector<recorded> *rec = nullptr)
{
	decision want = decide(m, state);
	SCOPED_TRACE(testing::Message()
		     << "state of " << state.size() << " bytes, decided "
		     << (want.kind == decision::matches	      ? "matches"
			    : want.kind == decision::cut_short ? "cut short"
							       : "refused"));
	write_file(dir / "r", state);
	unlink((dir / "rec").c_str());
	run_opts o{.input = "Y\n", .cwd = dir.path};
	if (rec != nullptr)
		o.env = {"FAULTINJECT_RECORD=" + dir / "rec"};
	run_result r = rec != nullptr
			   ? run_faulty(TOOL_KIVMERGE, {"kivmerge", "r", "k"}, "", o)
			   : run_tool(TOOL_KIVMERGE, {"kivmerge", "r", "k"}, o);
	if (want.kind == decision::refused) {
		EXPECT_EQ(r.err, "kivmerge - fingerprint of r does not "
				 "correspond with k\n");
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.status, 1);
		EXPECT_TRUE(read_file(dir / "r") == state);
		return want;
	}
	EXPECT_EQ(r.err, want.kind == decision::matches
			     ? ""
			     : "kivmerge - r holds a merge of k cut short: " +
				 std::to_string(want.held) + " of " +
				 std::to_string(m.data.size()) +
				 " marked blocks already hold its data\n");
	EXPECT_EQ(r.out, prompt + "Number of blocks modified in r: " +
			     std::to_string(m.data.size()) + "\n");
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(read_file(dir / "r") == merged_of(m, state));
	if (rec != nullptr)
		*rec = read_record(dir / "rec", "r");
	return want;
}

// Why the rule refuses a state that a power cut during the merge of rdo
// leaves, as the rule's statement gives the reasons: the file grew to a
// length that ends no block, or to a last block that shows none of its
// data past the old end, or a block of the walk changed without showing
// its data (sectors of zeros landed over other bytes).  Empty for none of
// these: the rule refused what it should take.
std::string
refusal_class(const merge_model &m, const std::string &rdo,
    const std::string &state)
{
	const uint64_t u = m.unit;
	auto shows_from = [&](uint64_t k, uint64_t from) {
		if (!m.data.count(k))
			return false;
		for (uint64_t a = k * u; a < (k + 1) * u;) {
			uint64_t b = std::min((a / 512 + 1) * 512, (k + 1) * u);
			std::string d = m.data.at(k).substr(a - k * u, b - a);
			if (a >= from && b <= state.size() &&
			    state.compare(a, b - a, d) == 0 &&
			    d.find_first_not_of('\0') != std::string::npos)
				return true;
			a = b;
		}
		return false;
	};
	if (state.size() > rdo.size() && state.size() % u != 0)
		return "grown to a length that ends no block";
	if (state.size() > rdo.size() &&
	    !shows_from(state.size() / u - 1, rdo.size()))
		return "grown to a last block that shows none of its data";
	for (uint64_t k = 0; (k + 1) * u <= rdo.size(); k++)
		if (state.compare(k * u, u, rdo, k * u, u) != 0 &&
		    !shows_from(k, 0))
			return "sectors of zeros landed over other bytes";
	return "";
}

// Blocks of two sectors in the power-cut merges, so that a write can be
// torn inside a block.
constexpr uint32_t cut_unit = 1024;

// Block k of a power-cut merge's kivfile: every sector differs from any
// rdofile block's, and the sum is 3 * (k + 1).
std::string
cut_kiv_block(uint64_t k)
{
	std::string b(cut_unit, char('a' + k));
	b[0] = char('a' + k + 3 * (k + 1));
	return b;
}

// An rdofile block with the byte sum sum, non-zero in both sectors.
std::string
cut_rdo_block(int sum)
{
	std::string b(cut_unit, '\0');
	b[0] = char(sum);
	b[512] = '\x10';
	b[513] = '\xf0';
	return b;
}

struct cut_case {
	const char *name;
	std::vector<int> sums; // of the rdofile's blocks
	std::string tail = ""; // a partial block after them
	std::vector<uint64_t> marks;
	bool twice = false; // each rerun is cut short in turn, everywhere
	// The states of the first merge that the rule refuses although a
	// power cut can leave them, the complete merge apart.
	size_t refused = 0;
};

// The rdofile's blocks that the walk reads, from the fingerprint's
// window on (5 blocks) or all of them.
const cut_case cut_cases[] = {
    // Blocks 1 and 3 inside the window, 5 after it, 7 past the end.
    {.name = "inside_after_window_and_growing",
	.sums = {1, 0, 2, 3, 4, 5},
	.marks = {1, 3, 5, 7},
	.twice = true},
    // Runs of adjacent blocks, each one write: blocks 0 to 2 inside the
    // window, 4 to 6 after it, 6 past the end.
    {.name = "runs_inside_and_after_window",
	.sums = {1, 2, 3, 4, 5, 6},
	.marks = {0, 1, 2, 4, 5, 6}},
    // A file grown by the first sector of block 5 alone is taken as one
    // that was that long: its partial block is not walked.
    {.name = "zeros_only", .sums = {0, 0, 0, 0}, .marks = {0, 2, 5}},
    {.name = "fewer_than_four_sums",
	.sums = {0, 7, 0, 9},
	.marks = {0, 1, 3, 6}},
    // The partial block 2 turns whole when block 4 makes the file grow.
    // Grown by the first sector of block 4 alone, the file ends inside
    // a block, and the sum of block 2 no walk of the header's
    // fingerprint takes: refused.
    {.name = "partial_block_then_growing",
	.sums = {3, 0},
	.tail = "\x05",
	.marks = {1, 4},
	.twice = true,
	.refused = 1},
};

// The model of a power-cut merge, and the rdofile before it.
std::pair<merge_model, std::string>
cut_merge_of(const cut_case &c)
{
	std::string rdo;
	for (int sum : c.sums)
		rdo += cut_rdo_block(sum);
	rdo += c.tail;
	merge_model m{cut_unit, fingerprint_of(rdo, cut_unit), {}};
	for (uint64_t k : c.marks)
		m.data[k] = cut_kiv_block(k);
	return {m, rdo};
}

class kivmerge_power_cut : public testing::TestWithParam<cut_case> {};

// Every file that a power cut during the merge can leave, rebuilt from
// the writes and syncs the merge made: a plain rerun finishes the merge,
// and so does a rerun of every state that a power cut during that rerun
// leaves in turn, but for the states that the rule refuses, which are
// left as they are.
TEST_P(kivmerge_power_cut, rerun_finishes)
{
	const cut_case &c = GetParam();
	auto [m, rdo] = cut_merge_of(c);
	temp_dir dir;
	write_file(dir / "k", kivfile_of(m));
	std::vector<recorded> rec, again;
	rerun(dir, m, rdo, &rec);
	ASSERT_FALSE(rec.empty());
	size_t refused = 0;
	for (const std::string &state : power_cut_states(rdo, rec)) {
		decision d = rerun(dir, m, state, &again);
		if (d.kind == decision::refused && state != merged_of(m, rdo)) {
			EXPECT_NE(refusal_class(m, rdo, state), "");
			refused++;
		}
		if (!c.twice || d.kind == decision::refused || HasFailure())
			continue;
		for (const std::string &second : power_cut_states(state, again))
			rerun(dir, m, second);
		if (HasFailure())
			break;
	}
	EXPECT_EQ(refused, c.refused);
}

INSTANTIATE_TEST_SUITE_P(
    , kivmerge_power_cut, testing::ValuesIn(cut_cases), row_name());

// ---- The rule against its reference, over generated merges and files

// n bytes drawn from gen, each sector (as the file's offsets from off
// align them) all zero with the chance 1 in zeros.
std::string
random_bytes(std::mt19937 &gen, uint64_t off, size_t n, unsigned zeros)
{
	std::string s(n, '\0');
	bool zero = false;
	for (size_t i = 0; i < n; i++) {
		if (i == 0 || (off + i) % 512 == 0)
			zero = gen() % zeros == 0;
		if (!zero)
			s[i] = char(gen());
	}
	return s;
}

// A block of unit bytes at off: zeros, random bytes summing to 0, or
// random bytes.
std::string
random_block(std::mt19937 &gen, uint64_t off, uint32_t unit)
{
	switch (gen() % 4) {
	case 0:
		return std::string(unit, '\0');
	case 1: {
		std::string b = random_bytes(gen, off, unit, 3);
		unsigned char sum = 0;
		for (char c : b)
			sum = (unsigned char)(sum + c);
		b[unit - 1] = char(b[unit - 1] - sum);
		return b;
	}
	default:
		return random_bytes(gen, off, unit, 3);
	}
}

// A small merge: blocks of 512, 1024 or 4096 bytes, up to a dozen of them
// and a partial one, some marked past the end; fingerprints of 0 to 4
// sums; sectors of zeros in both files.
std::pair<merge_model, std::string>
random_merge(std::mt19937 &gen)
{
	const uint32_t units[] = {512, 1024, 4096};
	uint32_t u = units[gen() % 3];
	uint64_t blocks = gen() % 13;
	std::string rdo;
	for (uint64_t k = 0; k < blocks; k++)
		rdo += random_block(gen, k * u, u);
	if (gen() % 3 == 0)
		rdo += random_bytes(gen, rdo.size(), 1 + gen() % (u - 1), 3);
	merge_model m{u, fingerprint_of(rdo, u), {}};
	for (uint64_t k = 0; k < blocks + 3; k++)
		if (gen() % 3 == 0)
			m.data[k] = random_block(gen, k * u, u);
	if (m.data.empty())
		m.data[gen() % (blocks + 3)] = random_block(gen, 0, u);
	return {m, rdo};
}

// The file f changed as no merge changes it: a byte of a block changed,
// the file cut or extended.
std::string
random_edit(std::mt19937 &gen, const merge_model &m, std::string f)
{
	const uint64_t u = m.unit;
	unsigned how = gen() % 5;
	switch (how) {
	case 0: // a byte of an unmarked block
	case 1: // of a marked one
		for (int tries = 0; tries < 8 && !f.empty(); tries++) {
			uint64_t at = gen() % f.size();
			if (m.data.count(at / u) == how) {
				f[at] = char(f[at] + 1 + gen() % 255);
				break;
			}
		}
		return f;
	case 2:
		f.resize(f.empty() ? 0 : gen() % f.size());
		return f;
	case 3:
		return f + std::string(1 + gen() % (2 * u), '\0');
	default:
		return f + random_bytes(gen, f.size(), 1 + gen() % (2 * u), 2);
	}
}

// A file of no merge of m: random blocks, or one that has sectors of
// zeros wherever the kivfile's data has.
std::string
random_foreign(std::mt19937 &gen, const merge_model &m)
{
	const uint64_t u = m.unit, blocks = 1 + gen() % 14;
	bool shares = gen() % 2;
	std::string f;
	for (uint64_t k = 0; k < blocks; k++) {
		std::string b = random_block(gen, k * u, m.unit);
		if (shares && m.data.count(k))
			for (uint64_t i = 0; i < u; i += 512)
				if (m.data.at(k).find_first_not_of(
					'\0', i) >= i + 512)
					b.replace(i, 512, std::string(512, '\0'));
		f += b;
	}
	return f;
}

// The kivfile's block k in the rule's rows: three bytes 100 + k, zeros.
std::string
three_bytes(uint64_t k, uint32_t u = 512)
{
	return std::string(3, char(100 + k)) + std::string(u - 3, '\0');
}

// Block of 512 bytes with the sum sum in its first byte, zeros after it.
std::string
sum_block(int sum)
{
	return char(sum) + std::string(511, '\0');
}

// The rdofiles that the previous rule took for merges cut short: blocks
// 3, 10, 20, 40 and 63 of 64 marked, blocks 1 and 2 with the sums 5 and
// 9 and an unmarked block past them changed.  No marked block holds any
// of its data: no merge wrote into them, and both are refused.
TEST(kivmerge, rdofiles_without_the_merges_data_refused)
{
	struct {
		uint32_t fingerprint;
		uint64_t block;
		int sum;
	} rows[] = {{0x0905, 30, 77}, {0, 5, 7}};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.block);
		merge_model m{512, row.fingerprint, {}};
		for (uint64_t k : {3, 10, 20, 40, 63})
			m.data[k] = three_bytes(k);
		std::string f(64 * 512, '\0');
		if (row.fingerprint != 0) {
			f.replace(512, 512, sum_block(5));
			f.replace(1024, 512, sum_block(9));
		}
		f.replace(row.block * 512, 512, sum_block(row.sum));
		temp_dir dir;
		write_file(dir / "k", kivfile_of(m));
		EXPECT_EQ(rerun(dir, m, f).kind, decision::refused);
	}
}

struct rule_case {
	const char *name;
	merge_model m;
	std::string rdo;
	decltype(decision::kind) want;
};

// Blocks 0 and 1 with the sums 5 and 9, and the partial block 2 of 100
// bytes with the sum 7: fingerprint 0x0905; blocks 4 and 6 marked.  The
// merge makes block 2 whole, so that only the walk of the original's
// whole blocks can give the header's fingerprint.
const merge_model grown_model{
    512, 0x0905, {{4, three_bytes(4)}, {6, three_bytes(6)}}};

std::string
grown(const std::string &block3 = std::string(512, '\0'),
    const std::string &block4 = three_bytes(4))
{
	std::string partial = std::string(99, '\0') + char(7);
	return sum_block(5) + sum_block(9) + partial +
	    std::string(412, '\0') + block3 + block4;
}

std::string
foreign_4096()
{
	std::mt19937 gen(4096);
	std::string f;
	for (int k = 0; k < 6; k++) {
		std::string b = random_bytes(gen, 0, 4096, 1000);
		b.replace(512, 512, std::string(512, '\0'));
		f += b;
	}
	return f;
}

merge_model
zero_second_sectors()
{
	std::mt19937 gen(1);
	merge_model m{4096, 0xDEADBEEF, {}};
	for (uint64_t k = 0; k < 4; k++) {
		m.data[k] = random_bytes(gen, 0, 4096, 1000);
		m.data[k].replace(512, 512, std::string(512, '\0'));
	}
	return m;
}

// The classes of rdofile that the rule refuses, beside the one it takes:
// grown_model merged up to block 4 when the power failed.
const rule_case rule_cases[] = {
    {.name = "grown_to_a_marked_block_with_its_data",
	.m = grown_model,
	.rdo = grown(),
	.want = decision::cut_short},
    {.name = "partial_end",
	.m = grown_model,
	.rdo = grown().substr(0, 4 * 512 + 300),
	.want = decision::refused},
    {.name = "unmarked_last_block",
	.m = grown_model,
	.rdo = grown() + std::string(512, '\0'),
	.want = decision::refused},
    {.name = "marked_last_block_without_its_data",
	.m = grown_model,
	.rdo = grown(std::string(512, '\0'), std::string(512, '\0')),
	.want = decision::refused},
    {.name = "non_zero_tail",
	.m = grown_model,
	.rdo = grown(sum_block(1)),
	.want = decision::refused},
    {.name = "no_block_holding_data",
	.m = grown_model,
	.rdo = grown(std::string(512, '\0'), sum_block(100 + 4 + 1)),
	.want = decision::refused},
    // Marked blocks whose data has a second sector of zeros, and an
    // rdofile of random blocks whose second sectors are zeros too.
    {.name = "zero_sectors_at_4096",
	.m = zero_second_sectors(),
	.rdo = foreign_4096(),
	.want = decision::refused},
};

class kivmerge_rule_class : public testing::TestWithParam<rule_case> {};

TEST_P(kivmerge_rule_class, decided_as_the_rule_says)
{
	const rule_case &c = GetParam();
	EXPECT_EQ(decide(c.m, c.rdo).kind, c.want);
	temp_dir dir;
	write_file(dir / "k", kivfile_of(c.m));
	rerun(dir, c.m, c.rdo);
}

INSTANTIATE_TEST_SUITE_P(
    , kivmerge_rule_class, testing::ValuesIn(rule_cases), row_name());

struct generated_case {
	const char *name;
	unsigned shard;
};

const generated_case generated_cases[] = {
    {"shard_0", 0}, {"shard_1", 1}, {"shard_2", 2}, {"shard_3", 3}};

class kivmerge_rule : public testing::TestWithParam<generated_case> {};

// Generated merges, each merged once with its writes and syncs recorded:
// every state a power cut can leave of it, those states and the merged
// file changed where no merge writes, and files of no merge at all.  The
// tool must decide each as the reference does, finishing what it takes
// and leaving alone what it refuses.  KIVMERGE_MERGES sets how many
// merges a shard makes (default 20).
TEST_P(kivmerge_rule, tool_decides_as_the_reference)
{
	unsigned seed = test_seed() + GetParam().shard;
	SCOPED_TRACE("TEST_SEED=" + std::to_string(seed - GetParam().shard));
	std::mt19937 gen(seed);
	const char *env = getenv("KIVMERGE_MERGES");
	int merges = env != nullptr ? atoi(env) : 20;
	size_t files = 0, reachable = 0;
	std::map<std::string, size_t> refused;
	temp_dir dir;
	for (int i = 0; i < merges && !HasFailure(); i++) {
		auto [m, rdo] = random_merge(gen);
		SCOPED_TRACE(testing::Message() << "merge " << i << ": blocks of "
						<< m.unit << ", fingerprint 0x"
						<< std::hex << m.fingerprint);
		write_file(dir / "k", kivfile_of(m));
		std::vector<recorded> rec;
		ASSERT_EQ(rerun(dir, m, rdo, &rec).kind, decision::matches);
		std::set<std::string> states = power_cut_states(rdo, rec, &gen, 10);
		std::vector<std::string> seen(states.begin(), states.end());
		seen.push_back(merged_of(m, rdo));
		for (const std::string &state : states) {
			files++;
			reachable++;
			if (rerun(dir, m, state).kind != decision::refused ||
			    state == merged_of(m, rdo))
				continue;
			std::string why = refusal_class(m, rdo, state);
			EXPECT_NE(why, "") << "a state of the merge refused";
			refused[why]++;
		}
		for (int e = 0; e < 8; e++, files++)
			rerun(dir, m, random_edit(gen, m, seen[gen() % seen.size()]));
		for (int e = 0; e < 3; e++, files++)
			rerun(dir, m, random_foreign(gen, m));
	}
	printf("%zu files decided as the reference does; of %zu that a power "
	       "cut leaves, refused by the rule:\n",
	    files, reachable);
	for (const auto &[why, n] : refused)
		printf("  %zu %s\n", n, why.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    , kivmerge_rule, testing::ValuesIn(generated_cases), row_name());

struct stays_refused_case {
	const char *name;
	int written; // of the blocks of merged_5()
	uint64_t block = 0; // changed afterwards
	char byte = 0;      // its new first byte
};

// Rdofiles that no merge of kivfile_5() cut short explains, although
// the fingerprint differs: each is refused with the fingerprint message
// and left as it is.  Block 1 is unmarked and inside the window, block
// 5 marked and past it.
const stays_refused_case stays_refused_cases[] = {
    {.name = "completed_merge", .written = 4, .block = 3, .byte = 4},
    {.name = "unmarked_window_block_changed",
	.written = 4,
	.block = 1,
	.byte = 9},
    {.name = "unmarked_window_block_zeroed",
	.written = 3,
	.block = 1,
	.byte = 0},
    {.name = "marked_block_after_window_changed",
	.written = 4,
	.block = 5,
	.byte = 'x'},
    {.name = "cut_short_then_marked_block_after_window_changed",
	.written = 3,
	.block = 8,
	.byte = 'x'},
    {.name = "foreign_rdofile", .written = -1},
};

class kivmerge_stays_refused
    : public testing::TestWithParam<stays_refused_case> {};

TEST_P(kivmerge_stays_refused, fingerprint_message)
{
	const stays_refused_case &c = GetParam();
	temp_dir dir;
	std::string rdo;
	if (c.written < 0) {
		for (int i = 0; i < 8; i++)
			rdo += char(9 - i) + std::string(unit - 1, '\x01');
	} else {
		rdo = merged_5(c.written);
		if (rdo.size() < (c.block + 1) * unit)
			rdo.resize((c.block + 1) * unit, '\0');
		rdo[c.block * unit] = c.byte;
	}
	write_file(dir / "r", rdo);
	write_file(dir / "k", kivfile_5());
	run_result r = merge(dir, {"r", "k"}, "Y\n");
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "kivmerge - fingerprint of r does not correspond "
			 "with k\n");
	EXPECT_EQ(r.status, 1);
	EXPECT_TRUE(read_file(dir / "r") == rdo);
}

INSTANTIATE_TEST_SUITE_P(, kivmerge_stays_refused,
    testing::ValuesIn(stays_refused_cases), row_name());

struct kill_case {
	const char *name;
	// Block k of the rdofile, as written before the merge, or empty.
	std::string (*rdo_block)(uint64_t k);
	uint64_t rdo_blocks;
	std::vector<uint64_t> marks;
};

constexpr uint32_t kill_unit = 65536;

std::string
zero_block(uint64_t)
{
	return std::string(kill_unit, '\0');
}

// A sum in block 0, 1024 blocks (64 MiB) of hole, the sums 2 to 4 that
// end the fingerprint's window at block 1028, data after it.
std::string
window_block(uint64_t k)
{
	if (k != 0 && k < 1025)
		return "";
	std::string b(kill_unit, '\0');
	b[0] = char(k == 0 ? 1 : k < 1028 ? k - 1023 : 0x40);
	return b;
}

std::vector<uint64_t>
kill_marks(uint64_t from, uint64_t to, uint64_t step,
    std::vector<uint64_t> more = {})
{
	std::vector<uint64_t> v;
	for (uint64_t k = from; k < to; k += step)
		v.push_back(k);
	v.insert(v.end(), more.begin(), more.end());
	return v;
}

const kill_case kill_cases[] = {
    // All in the last phase; the last block makes the rdofile grow.
    {.name = "all_zero_rdofile",
	.rdo_block = zero_block,
	.rdo_blocks = 64,
	.marks = kill_marks(0, 64, 3, {70})},
    {.name = "window_of_64_mib",
	.rdo_block = window_block,
	.rdo_blocks = 1040,
	.marks = kill_marks(0, 1040, 13, {1100})},
};

class kivmerge_kill : public testing::TestWithParam<kill_case> {};

// kill -9 of the merge at random writes and syncs of the rdofile, then
// of the rerun at another, then a last rerun: it always ends as an
// uninterrupted merge.
TEST_P(kivmerge_kill, rerun_finishes)
{
	const kill_case &c = GetParam();
	temp_dir dir;
	std::string bitmap(kill_unit, '\0');
	std::map<uint64_t, std::string> blocks;
	for (uint64_t k : c.marks) {
		bitmap[k / 8] |= char(1 << (k % 8));
		std::string b(kill_unit, char(k * 37 + 1));
		memcpy(b.data(), &k, sizeof k);
		blocks[k] = b;
	}
	auto make_rdo = [&] {
		write_file(dir / "r", "");
		for (uint64_t k = 0; k < c.rdo_blocks; k++)
			if (!c.rdo_block(k).empty())
				write_at(dir / "r", k * kill_unit, c.rdo_block(k));
		ASSERT_EQ(truncate((dir / "r").c_str(),
			      (off_t)(c.rdo_blocks * kill_unit)), 0);
	};
	make_rdo();
	kivhead h = head_of{.mapunit = kill_unit,
	    .mapsize = kill_unit,
	    .dataoffset = 2 * kill_unit,
	    .fingerprint = fingerprint_of(read_file(dir / "r"), kill_unit)};
	write_kivfile(dir / "k", h, bitmap, blocks);
	const std::string count = "Number of blocks modified in r: " +
	    std::to_string(c.marks.size()) + "\n";
	run_result r = merge(dir, {"r", "k"}, "Y\n");
	ASSERT_EQ(r.out, prompt + count);
	ASSERT_EQ(rename((dir / "r").c_str(), (dir / "ref").c_str()), 0);

	unsigned seed = test_seed();
	SCOPED_TRACE("TEST_SEED=" + std::to_string(seed));
	std::mt19937 gen(seed);
	// A write of the rdofile, or one of its syncs.
	std::uniform_int_distribution<size_t> moment(1, c.marks.size() + 2);
	auto kill_at = [&] {
		size_t n = moment(gen);
		return n <= c.marks.size()
			   ? "write@r:" + std::to_string(n) + ":KILL"
			   : "fdatasync@r:" + std::to_string(n - c.marks.size()) +
				 ":KILL";
	};
	const std::string cut = "kivmerge - r holds a merge of k cut short: ";
	for (int run = 0; run < 6; run++) {
		make_rdo();
		for (std::string fault : {kill_at(), kill_at(), std::string()}) {
			SCOPED_TRACE("run " + std::to_string(run) + ", " +
			    (fault.empty() ? "to the end" : fault));
			// A rerun writes only what is missing: the call to
			// kill may never come.
			r = merge(dir, {"r", "k"}, "Y\n", fault, "",
			    {.env = {"FAULTINJECT_CHECK=0"}});
			// A sync to kill that never comes: the merge is done.
			bool done = r.signal == 0 && r.status == 1 &&
			    r.err == "kivmerge - fingerprint of r does not "
				     "correspond with k\n";
			if (!done && (r.signal == 0 || fault.empty())) {
				EXPECT_EQ(r.signal, 0);
				EXPECT_EQ(r.status, 0);
				EXPECT_EQ(r.out, prompt + count);
			}
			EXPECT_TRUE(r.err.empty() || done ||
			    r.err.compare(0, cut.size(), cut) == 0)
			    << r.err;
		}
		EXPECT_TRUE(same_content(dir / "r", dir / "ref"));
		if (HasFailure())
			break;
	}
}

INSTANTIATE_TEST_SUITE_P(
    , kivmerge_kill, testing::ValuesIn(kill_cases), row_name());

// The files of the slow merges: n blocks marked past the rdofile's end,
// every other one so that each takes a write of its own, of which block 8
// holds data.  The tool's clock runs 300 ms a reading, so that the
// progress line is due after a few blocks and at every block after that.
const std::string fast_clock = "clock:1+:+300";

void
write_slow_merge(const temp_dir &dir, int n = 100)
{
	std::string bitmap(64, '\0');
	for (int k = 8; k < 8 + 2 * n; k += 2)
		bitmap[k / 8] |= char(1 << (k % 8));
	kivhead h = head_of{.mapunit = unit,
	    .mapsize = 64,
	    .dataoffset = doff,
	    .fingerprint = rdo_fingerprint};
	write_kivfile(dir / "k", h, bitmap, {{8, A}}, doff + (8 + 2 * n) * unit);
	write_file(dir / "r", rdofile());
}

// Starts "kivmerge r k" in dir in the pane, width columns wide, under
// fault (with a STOP rule), the answer typed, or piped in when piped;
// false unless it has stopped itself, its process id in *pid.
[[nodiscard]] bool
start_stopped(tmux_pane &pane, const temp_dir &dir, const std::string &fault,
    int width, pid_t *pid, bool piped = false)
{
	// Not in the background, which would take the typed answer away.
	if (!pane.start("cd " + dir.path + " && " + (piped ? "echo Y | " : "") +
		"sh -c 'echo $$ >pid; exec env " + faulty_env(fault) +
		" " TOOL_KIVMERGE " r k'; echo status $?; sleep 600",
	    width, 24))
		return false;
	if (!piped) {
		screen_wait asked = pane.wait_for("(Y/N)?");
		EXPECT_TRUE(asked.done) << asked.screen;
		if (!asked.done)
			return false;
		pane.keys({"Y", "Enter"});
	}
	screen_wait started = pane.wait_for([&](const std::string &) {
		return access((dir / "pid").c_str(), F_OK) == 0 &&
		    read_file(dir / "pid").ends_with("\n");
	});
	EXPECT_TRUE(started.done) << started.screen;
	if (!started.done)
		return false;
	*pid = std::stoi(read_file(dir / "pid"));
	EXPECT_TRUE(wait_stopped(*pid)) << "kivmerge did not stop itself";
	return !::testing::Test::HasFailure();
}

// The rows that scrolled out of the pane, then its screen, trimmed.
std::string
with_history(const tmux_pane &pane)
{
	return trimmed_screen(pane.cmd({"capture-pane", "-p", "-S", "-"}));
}

// text as a terminal of width columns shows it, a row a line, without
// the blanks that end a row.
std::string
wrapped(const std::string &text, size_t width)
{
	std::string out, line, row;
	std::istringstream in(text);
	while (std::getline(in, line)) {
		do {
			row = line.substr(0, width);
			out += row.substr(0, row.find_last_not_of(' ') + 1) +
			    "\n";
			line.erase(0, std::min(width, line.size()));
		} while (!line.empty());
	}
	return out;
}

// The progress line on the screen, or "".
std::string
progress_row(const std::string &screen)
{
	std::string row;
	std::istringstream rows(screen);
	while (std::getline(rows, row))
		if (row.find(" blocks (") != std::string::npos)
			return row;
	return "";
}

// The screen once its progress line begins with head: the tool has
// stopped itself after drawing it, but the pane may not have shown it yet.
screen_wait
wait_for_row(const tmux_pane &pane, const std::string &head)
{
	return pane.wait_for([&](const std::string &screen) {
		return progress_row(screen).starts_with(head);
	});
}

// A merge of 100 blocks in a real terminal (a tmux pane of 80 by 24),
// stopped at its 50th write: the progress line shows, and the screen at
// the end is that of a run without it.  Without a terminal nothing at
// all goes to standard error.
TEST(kivmerge, progress_line_on_terminal_only)
{
	tmux_pane pane;
	SKIP_WITHOUT_TMUX(pane);
	temp_dir dir;
	write_slow_merge(dir);
	// Without a terminal the clock is never read.
	run_result r = merge(dir, {"r", "k"}, "Y\n", fast_clock, "",
	    {.env = {"FAULTINJECT_CHECK=0"}});
	EXPECT_EQ(r.out, prompt + "Number of blocks modified in r: 100\n");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);

	write_file(dir / "r", rdofile());
	pid_t pid;
	ASSERT_TRUE(start_stopped(
	    pane, dir, fast_clock + ",write@r:50:STOP", 80, &pid));
	screen_wait held = wait_for_row(pane, "49 of 100 blocks ");
	EXPECT_TRUE(held.done) << held.screen;
	kill(pid, SIGCONT);
	screen_wait end = pane.wait_for("status ");
	ASSERT_TRUE(end.done) << end.screen;
	EXPECT_EQ(trimmed_screen(end.screen),
	    prompt + "Y\nNumber of blocks modified in r: 100\nstatus 0\n");
	EXPECT_EQ(read_file(dir / "r").size(), 207 * unit);
}

struct piped_case {
	const char *name;
	int width;
};

// The prompt and the count fit on one row of the wide pane; in the
// narrow one the prompt alone wraps, and the count goes on after it.
const piped_case piped_cases[] = {
	{"wide_pane", 120},
	{"narrow_pane", 40},
};

class kivmerge_piped : public testing::TestWithParam<piped_case> {};

// The same merge in a terminal, with the answer from a pipe: nothing ends
// the prompt's line, so the progress line is drawn below it, and the
// screen at the end is that of a run without it.
TEST_P(kivmerge_piped, progress_line_after_piped_answer)
{
	const piped_case &c = GetParam();
	tmux_pane pane;
	SKIP_WITHOUT_TMUX(pane);
	temp_dir dir;
	write_slow_merge(dir);
	pid_t pid;
	ASSERT_TRUE(start_stopped(
	    pane, dir, fast_clock + ",write@r:50:STOP", c.width, &pid, true));
	screen_wait w = wait_for_row(pane, "49 of 100 blocks ");
	ASSERT_TRUE(w.done) << w.screen;
	std::string held = trimmed_screen(w.screen);
	std::string row = progress_row(held);
	EXPECT_LT(row.size(), (size_t)c.width);
	EXPECT_EQ(held, wrapped(prompt, c.width) + row + "\n");
	kill(pid, SIGCONT);
	screen_wait end = pane.wait_for("status ");
	ASSERT_TRUE(end.done) << end.screen;
	EXPECT_EQ(trimmed_screen(end.screen),
	    wrapped(prompt + "Number of blocks modified in r: 100\nstatus 0\n",
		c.width));
}

INSTANTIATE_TEST_SUITE_P(
    , kivmerge_piped, testing::ValuesIn(piped_cases), row_name());

// A pane narrowed from 100 to 30 columns while the line is up: the
// terminal rewraps the old line, and the next redraw leaves one row that
// fits the new width, with no rows of the old line below it.  The pane
// keeps the cursor's row on the screen and moves the rows above it into
// its history.
TEST(kivmerge, progress_line_follows_narrowing)
{
	tmux_pane pane;
	SKIP_WITHOUT_TMUX(pane);
	temp_dir dir;
	write_slow_merge(dir);
	pid_t pid;
	ASSERT_TRUE(start_stopped(pane, dir,
	    fast_clock + ",write@r:50:STOP,write@r:60:STOP", 100, &pid));
	screen_wait wide = wait_for_row(pane, "49 of 100 blocks ");
	ASSERT_TRUE(wide.done) << wide.screen;
	EXPECT_GT(progress_row(wide.screen).size(), 30u) << wide.screen;
	pane.resize(30, 24);
	kill(pid, SIGCONT);
	ASSERT_TRUE(wait_stopped(pid));
	screen_wait narrow = wait_for_row(pane, "59 of 100 blocks ");
	ASSERT_TRUE(narrow.done) << narrow.screen;
	std::string held = with_history(pane);
	std::string row = progress_row(held);
	EXPECT_EQ(held, wrapped(prompt + "Y", 30) + row.substr(0, 29) + "\n");
	kill(pid, SIGCONT);
	screen_wait end = pane.wait_for("status ");
	ASSERT_TRUE(end.done) << end.screen;
	EXPECT_EQ(with_history(pane),
	    wrapped(prompt + "Y\nNumber of blocks modified in r: 100\nstatus 0\n",
		30));
}

// With standard input and output closed, kivfile and rdofile are opened
// as those descriptors.  Nobody answered the question: the rdofile must
// stay as it was, whatever the tool printed.
TEST(kivmerge, closed_standard_descriptors_leave_the_rdofile_alone)
{
	const char *const redirects[] = {"<&- >&-", ">&-", "<&-", "<&- 2>&-"};
	for (const char *redirect : redirects) {
		SCOPED_TRACE(redirect);
		temp_dir dir;
		write_file(dir / "k", kivfile());
		write_file(dir / "r", rdofile());
		run_redirected(
		    TOOL_KIVMERGE, {"r", "k"}, redirect, {.cwd = dir.path});
		// Whole files compared: a diff of them is too long to read.
		EXPECT_TRUE(read_file(dir / "r") == rdofile());
		EXPECT_TRUE(read_file(dir / "k") == kivfile());
	}
}

} // namespace

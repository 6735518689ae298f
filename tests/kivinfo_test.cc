// SPDX-License-Identifier: GPL-2.0-or-later
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "run_tool.h"

namespace {

using ::PrintTo;

// Checks the kivinfo tool, which prints the header of a kivfile in readable form or refuses the
// file with a message and status 1. Tests write header bytes into a scratch directory, run the
// tool there so that bare file names appear in its output, and compare output, errors and status.
// Several also read the file back, because inspecting a kivfile must not change it. Separate tests
// cover a zero mapunit, output that cannot be written and a closed standard error.
struct report_case {
	const char *name;
	kivhead head;
	const char *want;
};

const report_case report_cases[] = {
	{"example",
	    head_of{.flags = KIVDIRTY,
		.mapunit = 4096,
		.mapsize = 4096,
		.dataoffset = 8192,
		.rdosize = 32768,
		.fingerprint = 0xdeadbeef,
		.kivblocks = 153},
	    "\nInfo about kivfile disk0:\n"
	    "     state kivfile:     dirty\n"
	    "    header-version:         1\n"
	    "       data offset:      8192\n"
	    "           mapunit:      4096\n"
	    "     bitmap-blocks:         1 (of 4096 bytes)\n"
	    "  kivblocks in use:       153 (of 4096 bytes)\n"
	    "      size rdofile:     32768 (of 4096 bytes)\n"},
	{"clean",
	    head_of{.mapunit = 4096,
		.mapsize = 4096,
		.dataoffset = 8192,
		.rdosize = 1,
		.fingerprint = 0xdeadbeef,
		.kivblocks = 0},
	    "\nInfo about kivfile disk0:\n"
	    "     state kivfile:     clean\n"
	    "    header-version:         1\n"
	    "       data offset:      8192\n"
	    "           mapunit:      4096\n"
	    "     bitmap-blocks:         1 (of 4096 bytes)\n"
	    "  kivblocks in use:         0 (of 4096 bytes)\n"
	    "      size rdofile:         1 (of 4096 bytes)\n"},
	// Bits without meaning do not change the state word.
	{"packed",
	    head_of{.flags = KIVPACKED | 0x8000,
		.mapunit = 512,
		.mapsize = 1546,
		.dataoffset = 1024,
		.rdosize = 9,
		.fingerprint = 0xdeadbeef,
		.kivblocks = 7},
	    "\nInfo about kivfile disk0:\n"
	    "     state kivfile:     clean packed\n"
	    "    header-version:         1\n"
	    "       data offset:      1024\n"
	    "           mapunit:       512\n"
	    "     bitmap-blocks:         3 (of 512 bytes)\n"
	    "  kivblocks in use:         7 (of 512 bytes)\n"
	    "      size rdofile:         9 (of 512 bytes)\n"},
	{"dirty_packed",
	    head_of{.version = 0,
		.flags = KIVDIRTY | KIVPACKED,
		.mapunit = 32,
		.mapsize = 31,
		.dataoffset = 64,
		.rdosize = 0,
		.fingerprint = 0xdeadbeef,
		.kivblocks = 0},
	    "\nInfo about kivfile disk0:\n"
	    "     state kivfile:     dirty packed\n"
	    "    header-version:         0\n"
	    "       data offset:        64\n"
	    "           mapunit:        32\n"
	    "     bitmap-blocks:         0 (of 32 bytes)\n"
	    "  kivblocks in use:         0 (of 32 bytes)\n"
	    "      size rdofile:         0 (of 32 bytes)\n"},
	{"version_2",
	    head_of{.version = 2,
		.mapunit = 4096,
		.mapsize = 8192,
		.dataoffset = 8192,
		.rdosize = 1,
		.fingerprint = 0xdeadbeef,
		.kivblocks = 1},
	    "\nInfo about kivfile disk0:\n"
	    "     state kivfile:     clean\n"
	    "    header-version:         2\n"
	    "       data offset:      8192\n"
	    "           mapunit:      4096\n"
	    "     bitmap-blocks:         2 (of 4096 bytes)\n"
	    "  kivblocks in use:         1 (of 4096 bytes)\n"
	    "      size rdofile:         1 (of 4096 bytes)\n"},
	// Wide values widen their field; nothing is cut.
	{"version_minus_1_wide",
	    head_of{.version = -1,
		.mapunit = 4294967295u,
		.mapsize = 4294967295u,
		.dataoffset = 4294967295u,
		.rdosize = 4294967295u,
		.fingerprint = 0xdeadbeef,
		.kivblocks = 4294967295u},
	    "\nInfo about kivfile disk0:\n"
	    "     state kivfile:     clean\n"
	    "    header-version:        -1\n"
	    "       data offset: 4294967295\n"
	    "           mapunit: 4294967295\n"
	    "     bitmap-blocks:         1 (of 4294967295 bytes)\n"
	    "  kivblocks in use: 4294967295 (of 4294967295 bytes)\n"
	    "      size rdofile: 4294967295 (of 4294967295 bytes)\n"},
};

class kivinfo_report : public testing::TestWithParam<report_case> {};

TEST_P(kivinfo_report, prints_header)
{
	const report_case &c = GetParam();
	temp_dir dir;
	// A file of exactly 32 bytes: nothing beyond the header is needed.
	write_file(dir / "disk0", head_bytes(c.head));
	run_result r = run_tool(TOOL_KIVINFO, {"kivinfo", "disk0"},
	    {.cwd = dir.path});
	EXPECT_EQ(r.out, c.want);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	// The file must be byte for byte what was written, even where the header is marked dirty.
	EXPECT_EQ(read_file(dir / "disk0"), head_bytes(c.head));
}

INSTANTIATE_TEST_SUITE_P(
    , kivinfo_report, testing::ValuesIn(report_cases), row_name());

// Because empty content means that "f" is not created, a row cannot ask for an empty "f"; the test
// provides a separate file called "empty" for that.
struct fail_case {
	const char *name;
	std::string content = ""; // written to "f" unless empty
	std::vector<std::string> args;
	const char *want_err;
	// Runs the tool as an unprivileged user, since root would pass the permission check.
	bool as_nobody = false;
};

const std::string good = head_bytes(head_of{
    .flags = KIVDIRTY, .mapunit = 4096, .mapsize = 4096, .dataoffset = 8192});

const fail_case fail_cases[] = {
    {.name = "no_operand",
	.args = {"./kiv-info"},
	.want_err = "Usage: ./kiv-info kivfile\n"},
    {.name = "missing",
	.args = {"kivinfo", "nofile"},
	.want_err = "nofile: No such file or directory\n"},
    {.name = "directory",
	.args = {"kivinfo", "."},
	.want_err = ".: Is a directory\n"},
    {.name = "through_non_directory",
	.content = good,
	.args = {"kivinfo", "f/x"},
	.want_err = "f/x: Not a directory\n"},
    {.name = "read_only_for_caller",
	.content = good,
	.args = {"kivinfo", "f"},
	.want_err = "f: Permission denied\n",
	.as_nobody = true},
    {.name = "empty_file",
	.args = {"kivinfo", "empty"},
	.want_err = "error during read of kivheader: unexpected end of file\n"},
    {.name = "short_file",
	.content = good.substr(0, 31),
	.args = {"kivinfo", "f"},
	.want_err = "error during read of kivheader: unexpected end of file\n"},
    {.name = "wrong_magic",
	.content = "\x7fKIW" + good.substr(4),
	.args = {"kivinfo", "f"},
	.want_err = "f is not a valid kivfile (wrong magic)\n"},
    {.name = "magic_byte_order",
	.content = "VIK\x7f" + good.substr(4),
	.args = {"kivinfo", "f"},
	.want_err = "f is not a valid kivfile (wrong magic)\n"},
    // No option parsing: a leading dash is part of a file name.
    {.name = "dash_operand",
	.args = {"kivinfo", "-h"},
	.want_err = "-h: No such file or directory\n"},
};

class kivinfo_fail : public testing::TestWithParam<fail_case> {};

TEST_P(kivinfo_fail, refuses)
{
	const fail_case &c = GetParam();
	temp_dir dir;
	run_opts o{.cwd = dir.path};
	if (!c.content.empty())
		write_file(dir / "f", c.content);
	write_file(dir / "empty", "");
	if (c.as_nobody) {
		if (geteuid() != 0)
			GTEST_SKIP() << "needs root to run as nobody";
		chmod(dir.path.c_str(), 0755);
		chmod((dir / "f").c_str(), 0644);
		o.uid = nobody_uid;
		o.gid = nogroup_gid;
	}
	run_result r = run_tool(TOOL_KIVINFO, c.args, o);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, c.want_err);
	EXPECT_EQ(r.status, 1);
	if (!c.content.empty()) {
		EXPECT_EQ(read_file(dir / "f"), c.content);
	}
}

INSTANTIATE_TEST_SUITE_P(
    , kivinfo_fail, testing::ValuesIn(fail_cases), row_name());

TEST(kivinfo, only_first_operand_is_inspected)
{
	temp_dir dir;
	write_file(dir / "a",
	    head_bytes(
		head_of{.mapunit = 512, .mapsize = 512, .dataoffset = 1024}));
	run_result r = run_tool(TOOL_KIVINFO, {"kivinfo", "a", "nofile"},
	    {.cwd = dir.path});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out.substr(0, 24), "\nInfo about kivfile a:\n ");
}

TEST(kivinfo, mapunit_zero_reports_other_lines_and_fails)
{
	temp_dir dir;
	kivhead h = head_of{.mapunit = 0,
	    .mapsize = 4096,
	    .dataoffset = 8192,
	    .rdosize = 5,
	    .kivblocks = 3};
	write_file(dir / "z", head_bytes(h));
	run_result r = run_tool(TOOL_KIVINFO, {"kivinfo", "z"},
	    {.cwd = dir.path});
	EXPECT_EQ(r.out, "\nInfo about kivfile z:\n"
			 "     state kivfile:     clean\n"
			 "    header-version:         1\n"
			 "       data offset:      8192\n"
			 "           mapunit:         0\n"
			 "  kivblocks in use:         3 (of 0 bytes)\n"
			 "      size rdofile:         5 (of 0 bytes)\n");
	EXPECT_EQ(r.err, "kivfile z has mapunit 0: no valid layout\n");
	EXPECT_EQ(r.status, 1);
}

// args holds operands only, without the program name, as run_redirected expects.
struct full_case {
	const char *name;
	std::vector<std::string> args;
	std::string want_err;
	int want_status;
};

// A report that does not reach its file is a failure; a run that writes
// nothing to standard output has nothing to lose there.
const full_case full_cases[] = {
	{.name = "report",
	    .args = {"a"},
	    .want_err = "write to standard output: No space left on device\n",
	    .want_status = 1},
	{.name = "report_mapunit_zero",
	    .args = {"z"},
	    .want_err = "write to standard output: No space left on device\n",
	    .want_status = 1},
	{.name = "refused_before_report",
	    .args = {"nofile"},
	    .want_err = "nofile: No such file or directory\n",
	    .want_status = 1},
};

class kivinfo_full : public testing::TestWithParam<full_case> {};

TEST_P(kivinfo_full, fails_when_report_is_lost)
{
	const full_case &c = GetParam();
	temp_dir dir;
	write_file(dir / "a", head_bytes(head_of{.flags = KIVDIRTY,
				  .mapunit = 512,
				  .mapsize = 512,
				  .dataoffset = 1024}));
	write_file(dir / "z",
	    head_bytes(
		head_of{.mapunit = 0, .mapsize = 512, .dataoffset = 1024}));
	run_result r = run_redirected(
	    TOOL_KIVINFO, c.args, ">/dev/full", {.cwd = dir.path});
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, c.want_err);
	EXPECT_EQ(r.status, c.want_status);
}

INSTANTIATE_TEST_SUITE_P(
    , kivinfo_full, testing::ValuesIn(full_cases), row_name());

// With standard error closed, the kivfile is opened as descriptor 2: the
// message about its short header must not be written into it.
TEST(kivinfo, closed_stderr_leaves_the_kivfile_alone)
{
	temp_dir dir;
	kivhead h = head_of{.mapunit = 512, .mapsize = 512, .dataoffset = 1024};
	const std::string short_head = head_bytes(h).substr(0, 31);
	write_file(dir / "k", short_head);
	run_redirected(TOOL_KIVINFO, {"k"}, "2>&-", {.cwd = dir.path});
	EXPECT_EQ(read_file(dir / "k"), short_head);
}

} // namespace

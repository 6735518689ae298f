// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include "kivdriver.h"

namespace {

using ::PrintTo;

// Builds the whole text expected on standard error. The name comes in as a parameter because the
// tool repeats argv[0] as it was given, blank and path included, as the row with "./kiv reopen"
// checks.
std::string
usage(const std::string &prog)
{
	return "Usage:\n"
	       "\t" + prog + " -c kivdevice\tclose kivfile related to device\n"
	       "\t" + prog + " -r kivdevice\treopen kivfile read-only\n";
}

struct usage_case {
	const char *name;
	// The full argument vector, program name first, since that name shows up in the expected text.
	std::vector<std::string> argv;
};

// No row has exactly one device after a plain -c or -r. "-cr" is refused although it begins like a
// good option, and "cc" although its second letter is right.
const usage_case usage_cases[] = {
	{"no_argument", {"kivreopen"}},
	{"invocation_name_as_given", {"./kiv reopen", "-x", "d"}},
	{"close_without_device", {"kivreopen", "-c"}},
	{"reopen_without_device", {"kivreopen", "-r"}},
	{"close_two_devices", {"kivreopen", "-c", "a", "b"}},
	{"reopen_two_devices", {"kivreopen", "-r", "a", "b"}},
	{"upper_c", {"kivreopen", "-C", "a"}},
	{"upper_r", {"kivreopen", "-R", "a"}},
	{"other_letter", {"kivreopen", "-x", "a"}},
	{"three_chars", {"kivreopen", "-cr", "a"}},
	{"no_dash", {"kivreopen", "cc", "a"}},
	{"lone_dash", {"kivreopen", "-", "a"}},
	{"empty_word", {"kivreopen", "", "a"}},
	{"device_only", {"kivreopen", "/dev/loop0"}},
};

class kivreopen_usage : public testing::TestWithParam<usage_case> {};

TEST_P(kivreopen_usage, prints_usage)
{
	const usage_case &c = GetParam();
	kiv_env env;
	run_result r = run_tool(TOOL_KIVREOPEN, c.argv, env.opts());
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, usage(c.argv[0]));
	EXPECT_EQ(r.status, 1);
	// An empty log means the arguments are rejected before the control device is opened; a run
	// that gets further logs at least "open 0".
	EXPECT_EQ(env.log(), "");
}

INSTANTIATE_TEST_SUITE_P(
    , kivreopen_usage, testing::ValuesIn(usage_cases), row_name());

// The defaults describe a silent success that logs nothing, so a row names just what differs.
// Designated initializers must keep the order of these fields.
struct run_case {
	const char *name;
	std::vector<std::string> args;
	drv_setup drv = {};
	std::string want_err = "";
	// 0 is success and 2 a failure at the control device, the block device or the request; usage
	// errors give 1 and are tested above.
	int want_status = 0;
	// The device is logged as major << 20 | minor: /dev/loop0 is 7:0, so 7 << 20 gives 0x00700000.
	std::string want_log = "";
};

const std::string ctl_missing = "/dev/kiv/ctl: No such file or directory\n";
// Closing and reopening share this one message, so only the log tells which request was refused.
const std::string refused = "close/reopen kivfile: Operation not permitted\n";

// Success prints nothing in every row.
const run_case run_cases[] = {
    {.name = "close",
	.args = {"-c", "blk"},
	.drv = {.root = true},
	.want_log = "open 0\nclose device=0x1030012c\n"},
    {.name = "reopen",
	.args = {"-r", "hi"},
	.drv = {.root = true},
	.want_log = "open 0\nreopen device=0x00811170\n"},
    {.name = "close_symlink_to_node",
	.args = {"-c", "link"},
	.drv = {.root = true},
	.want_log = "open 0\nclose device=0x1030012c\n"},
    {.name = "reopen_largest_node",
	.args = {"-r", "big"},
	.drv = {.root = true},
	.want_log = "open 0\nreopen device=0xffffffff\n"},
    {.name = "close_loop0",
	.args = {"-c", "/dev/loop0"},
	.want_log = "open 0\nclose device=0x00700000\n"},
    {.name = "close_refused",
	.args = {"-c", "/dev/loop0"},
	.drv = {.fail = "close EPERM"},
	.want_err = refused,
	.want_status = 2,
	.want_log = "open 0\nclose device=0x00700000\n"},
    {.name = "reopen_refused",
	.args = {"-r", "/dev/loop0"},
	.drv = {.fail = "reopen EPERM"},
	.want_err = refused,
	.want_status = 2,
	.want_log = "open 0\nreopen device=0x00700000\n"},
    {.name = "device_missing",
	.args = {"-c", "nonode"},
	.want_err = "stat preferred device: No such file or directory\n",
	.want_status = 2,
	.want_log = "open 0\n"},
    {.name = "device_regular",
	.args = {"-r", "file"},
	.want_err = "file: not a block device\n",
	.want_status = 2,
	.want_log = "open 0\n"},
    {.name = "device_char",
	.args = {"-c", "chr"},
	.want_err = "chr: not a block device\n",
	.want_status = 2,
	.want_log = "open 0\n"},
    {.name = "ctl_before_device",
	.args = {"-r", "nonode"},
	.drv = {.no_ctl = true},
	.want_err = ctl_missing,
	.want_status = 2},
    {.name = "ctl_refused",
	.args = {"-c", "/dev/loop0"},
	.drv = {.fail = "open EACCES"},
	.want_err = "/dev/kiv/ctl: Permission denied\n",
	.want_status = 2},
    {.name = "without_driver",
	.args = {"-c", "/dev/loop0"},
	.drv = {.no_standin = true},
	.want_err = ctl_missing,
	.want_status = 2},
};

class kivreopen_run : public testing::TestWithParam<run_case> {};

TEST_P(kivreopen_run, runs)
{
	const run_case &c = GetParam();
	kiv_env env(c.drv);
	if (env.lacks_nodes())
		GTEST_SKIP() << "mknod needs root";
	SKIP_WITHOUT_LOOP0(c.args);
	std::vector<std::string> argv = {"kivreopen"};
	argv.insert(argv.end(), c.args.begin(), c.args.end());
	run_result r = run_tool(TOOL_KIVREOPEN, argv, env.opts());
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, c.want_err);
	EXPECT_EQ(r.status, c.want_status);
	EXPECT_EQ(env.log(), c.want_log);
}

INSTANTIATE_TEST_SUITE_P(
    , kivreopen_run, testing::ValuesIn(run_cases), row_name());

} // namespace

// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "kivdriver.h"

namespace {

using ::PrintTo;

// Runs kivwatch against a prepared driver state and checks its output, exit status and the driver
// calls it made. Tables cover wrong argument counts, plain reports, failures and threshold
// parsing, and single tests cover wide figures and lost output. For the blocking case a helper
// thread changes a state file while the tool waits. The state files have to be set before the tool
// is started, and the log is read once it has ended.
std::string
usage(const std::string &prog)
{
	return "Usage: " + prog + " kivdevice [threshold]\n"
	    "\tWhen a threshold-value is specified, kivwatch\n"
	    "\tblocks till the available space for the kivfile\n"
	    "\tdrops below the threshold-value (in Kb).\n";
}

// Here argv holds the whole command line, program name included, because the usage text must
// repeat argv[0] exactly, even with a blank in it.
struct usage_case {
	const char *name;
	std::vector<std::string> argv;
};

const usage_case usage_cases[] = {
	{"no_argument", {"kivwatch"}},
	{"invocation_name_as_given", {"/opt/kiv watch"}},
	{"three_arguments", {"kivwatch", "/dev/loop0", "1", "2"}},
};

class kivwatch_usage : public testing::TestWithParam<usage_case> {};

TEST_P(kivwatch_usage, prints_usage)
{
	const usage_case &c = GetParam();
	kiv_env env;
	run_result r = run_tool(TOOL_KIVWATCH, c.argv, env.opts());
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, usage(c.argv[0]));
	EXPECT_EQ(r.status, 1);
	// An empty log means the argument count is checked before the control device is opened.
	EXPECT_EQ(env.log(), "");
}

INSTANTIATE_TEST_SUITE_P(
    , kivwatch_usage, testing::ValuesIn(usage_cases), row_name());

// Unlike usage_case, args leaves out the program name; the test puts "kivwatch" in front.
struct run_case {
	const char *name;
	std::vector<std::string> args;
	drv_setup drv = {};
	std::string want_out = "", want_err = "";
	int want_status = 0;
	std::string want_log = "";
};

const std::string ctl_missing = "/dev/kiv/ctl: No such file or directory\n";
// Figures are right-aligned in nine columns after one blank, so 2048 gets five more blanks of
// padding.
const std::string figures = "Total:      2048 Kb\nAvail:      1000 Kb\n";

// Builds the log of a run that got as far as the watch request. The defaults match a run without a
// threshold; with one, flags is 1. The device number has the major above a 20-bit minor:
// /dev/loop0 is major 7, minor 0, and 7 << 20 gives 0x00700000.
std::string
watch_log(const std::string &dev, int flags = 0, int threshold = 0)
{
	return "open 0\nwatch flags=" + std::to_string(flags) + " device=" +
	    dev + " threshold=" + std::to_string(threshold) + "\n";
}

// Rows with two faults pin the order of checks: control device, then device node, then threshold.
// With no_ctl, "nonode" and "08" together, just the control device error appears. Status 2 covers
// the first two stages and 5 a failed watch.
const run_case run_cases[] = {
    {.name = "report",
	.args = {"blk"},
	.drv = {.root = true},
	.want_out = figures,
	.want_log = watch_log("0x1030012c")},
    {.name = "report_minor_above_255",
	.args = {"hi"},
	.drv = {.root = true},
	.want_out = figures,
	.want_log = watch_log("0x00811170")},
    {.name = "report_symlink_to_node",
	.args = {"link"},
	.drv = {.root = true},
	.want_out = figures,
	.want_log = watch_log("0x1030012c")},
    {.name = "report_loop0",
	.args = {"/dev/loop0"},
	.want_out = figures,
	.want_log = watch_log("0x00700000")},
    {.name = "ctl_before_device_and_threshold",
	.args = {"nonode", "08"},
	.drv = {.no_ctl = true},
	.want_err = ctl_missing,
	.want_status = 2},
    {.name = "without_driver",
	.args = {"/dev/loop0"},
	.drv = {.no_standin = true},
	.want_err = ctl_missing,
	.want_status = 2},
    {.name = "ctl_refused",
	.args = {"/dev/loop0"},
	.drv = {.fail = "open EACCES"},
	.want_err = "/dev/kiv/ctl: Permission denied\n",
	.want_status = 2},
    {.name = "device_missing",
	.args = {"nonode"},
	.want_err = "stat kivdevice: No such file or directory\n",
	.want_status = 2,
	.want_log = "open 0\n"},
    {.name = "device_missing_before_bad_threshold",
	.args = {"nonode", "08"},
	.want_err = "stat kivdevice: No such file or directory\n",
	.want_status = 2,
	.want_log = "open 0\n"},
    {.name = "device_regular_before_bad_threshold",
	.args = {"file", "x"},
	.want_err = "file: not a block device\n",
	.want_status = 2,
	.want_log = "open 0\n"},
    {.name = "device_directory",
	.args = {"sub"},
	.want_err = "sub: not a block device\n",
	.want_status = 2,
	.want_log = "open 0\n"},
    {.name = "device_char",
	.args = {"chr", "10"},
	.want_err = "chr: not a block device\n",
	.want_status = 2,
	.want_log = "open 0\n"},
    {.name = "watch_fails",
	.args = {"/dev/loop0"},
	.drv = {.fail = "watch EIO"},
	.want_err = "watch space information: Input/output error\n",
	.want_status = 5,
	.want_log = watch_log("0x00700000")},
    {.name = "watch_fails_with_threshold",
	.args = {"/dev/loop0", "4096"},
	.drv = {.fail = "watch EINTR"},
	.want_err = "watch space information: Interrupted system call\n",
	.want_status = 5,
	.want_log = watch_log("0x00700000", 1, 4096)},
};

class kivwatch_run : public testing::TestWithParam<run_case> {};

TEST_P(kivwatch_run, runs)
{
	const run_case &c = GetParam();
	kiv_env env(c.drv);
	if (env.lacks_nodes())
		GTEST_SKIP() << "mknod needs root";
	SKIP_WITHOUT_LOOP0(c.args);
	env.set("space", "2048 1000\n");
	std::vector<std::string> argv = {"kivwatch"};
	argv.insert(argv.end(), c.args.begin(), c.args.end());
	run_result r = run_tool(TOOL_KIVWATCH, argv, env.opts());
	EXPECT_EQ(r.out, c.want_out);
	EXPECT_EQ(r.err, c.want_err);
	EXPECT_EQ(r.status, c.want_status);
	EXPECT_EQ(env.log(), c.want_log);
}

INSTANTIATE_TEST_SUITE_P(
    , kivwatch_run, testing::ValuesIn(run_cases), row_name());

// value is read just for valid rows. The parse must use up the whole argument: "02000" is octal
// 1024, while "08" stops at the 8 and is rejected. The lowest int is written as -2147483647 - 1
// because 2147483648 does not fit an int.
struct threshold_case {
	const char *name;
	const char *arg;
	bool valid;
	int value = 0; // what crosses when valid
};

// strtol in base 0, clamped to 32 bits on every target.
const threshold_case threshold_cases[] = {
	{"decimal", "1024", true, 1024},
	{"hex", "0x400", true, 1024},
	{"hex_upper", "0X400", true, 1024},
	{"octal", "02000", true, 1024},
	{"leading_blanks_and_sign", " \t+1024", true, 1024},
	{"empty", "", true, 0},
	{"zero", "0", true, 0},
	{"negative", "-5", true, -5},
	{"negative_hex", "-0x10", true, -16},
	{"int32_max", "2147483647", true, 2147483647},
	{"above_int32_clamped", "2147483648", true, 2147483647},
	{"above_long_clamped", "99999999999999999999", true, 2147483647},
	{"int32_min", "-2147483648", true, -2147483647 - 1},
	{"below_int32_clamped", "-2147483649", true, -2147483647 - 1},
	{"not_octal", "08", false},
	{"trailing_blank", "1024 ", false},
	{"unit_suffix", "12k", false},
	{"hex_prefix_only", "0x", false},
	{"word", "abc", false},
	{"sign_then_blank", "- 5", false},
};

class kivwatch_threshold : public testing::TestWithParam<threshold_case> {};

TEST_P(kivwatch_threshold, parses)
{
	const threshold_case &c = GetParam();
	// The device is checked before the threshold, valid or not.
	SKIP_WITHOUT_LOOP0(std::vector<std::string>{"/dev/loop0"});
	kiv_env env;
	env.set("space", "10 5\n");
	env.set("nowait", "");
	run_result r = run_tool(TOOL_KIVWATCH,
	    {"kivwatch", "/dev/loop0", c.arg}, env.opts());
	if (c.valid) {
		EXPECT_EQ(r.out, "Total:        10 Kb\nAvail:         5 Kb\n");
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(env.log(), watch_log("0x00700000", 1, c.value));
	} else {
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err,
		    std::string(c.arg) + ": not a valid numerical value\n");
		EXPECT_EQ(r.status, 3);
		EXPECT_EQ(env.log(), "open 0\n");
	}
}

INSTANTIATE_TEST_SUITE_P(
    , kivwatch_threshold, testing::ValuesIn(threshold_cases), row_name());

TEST(kivwatch, wide_figures_widen_their_fields)
{
	SKIP_WITHOUT_LOOP0(std::vector<std::string>{"/dev/loop0"});
	kiv_env env;
	env.set("space", "4294967295 1234567890\n");
	run_result r = run_tool(TOOL_KIVWATCH, {"kivwatch", "/dev/loop0"},
	    env.opts());
	EXPECT_EQ(r.out, "Total: 4294967295 Kb\nAvail: 1234567890 Kb\n");
	EXPECT_EQ(r.status, 0);
}

// Once the watch request has reached the stand-in, replaces one of its
// state files.  Bounded: gives up after about 20 s.
std::thread
once_waiting(const kiv_env &env, const std::string &name,
    const std::string &content)
{
	// env is captured by reference, so it must outlive the thread and the caller has to join
	// first; name and content are copied.
	return std::thread([&env, name, content] {
		for (int i = 0; i < 2000; i++) {
			if (env.log().find("watch flags=1") != std::string::npos)
				break;
			usleep(10000);
		}
		// The content goes to a second file that is then renamed over the real one, so a reader
		// sees the old or the new text, never half of it. This also runs after the polling gives
		// up, so the waiting tool still gets its change.
		env.set(name + ".new", content);
		rename((env.state + "/" + name + ".new").c_str(),
		    (env.state + "/" + name).c_str());
	});
}

struct wait_case {
	const char *name;
	const char *file, *content; // state file replaced while waiting
	std::string want_out = "", want_err = "";
	int want_status = 0;
};

// The wait starts with 800 Kb available and a threshold of 500, so 499 is the first value below
// it. The second row makes the pending request fail instead.
const wait_case wait_cases[] = {
	{"returns_after_space_drops", "space", "1000 499\n",
	    "Total:      1000 Kb\nAvail:       499 Kb\n", "", 0},
	{"fails_while_waiting", "fail", "watch EINTR\n", "",
	    "watch space information: Interrupted system call\n", 5},
};

class kivwatch_wait : public testing::TestWithParam<wait_case> {};

TEST_P(kivwatch_wait, waits)
{
	const wait_case &c = GetParam();
	SKIP_WITHOUT_LOOP0(std::vector<std::string>{"/dev/loop0"});
	kiv_env env;
	env.set("space", "1000 800\n");
	std::thread t = once_waiting(env, c.file, c.content);
	run_result r = run_tool(TOOL_KIVWATCH, {"kivwatch", "/dev/loop0", "500"},
	    env.opts());
	t.join();
	EXPECT_EQ(r.out, c.want_out);
	EXPECT_EQ(r.err, c.want_err);
	EXPECT_EQ(r.status, c.want_status);
	EXPECT_EQ(env.log(), watch_log("0x00700000", 1, 500));
}

INSTANTIATE_TEST_SUITE_P(
    , kivwatch_wait, testing::ValuesIn(wait_cases), row_name());

// The figures are the result: when they cannot be written the run fails
// with the device tools' status.
TEST(kivwatch, lost_figures_fail)
{
	SKIP_WITHOUT_LOOP0(std::vector<std::string>{"/dev/loop0"});
	kiv_env env;
	env.set("space", "2048 1000\n");
	run_result r = run_redirected(
	    TOOL_KIVWATCH, {"/dev/loop0"}, ">/dev/full", env.opts());
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "write to standard output: No space left on device\n");
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(env.log(), watch_log("0x00700000"));
}

} // namespace

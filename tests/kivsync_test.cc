// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include "kivdriver.h"

namespace {

using ::PrintTo;

// Runs kivsync once per table row and compares what it prints, its exit status and the log of
// driver calls with the row's expectations. A row sets up the driver through drv, and that setup
// has to exist before the tool starts because its options are passed to the run. Fields left out
// stand for a quiet success with an empty log, so a row names just what differs.
struct sync_case {
	const char *name;
	std::vector<std::string> argv;
	drv_setup drv = {};
	std::string want_err = "";
	int want_status = 0;
	std::string want_log = ""; // opens, syncs and flushes in order
};

const std::string ctl_missing = "/dev/kiv/ctl: No such file or directory\n";
// The second sync comes after the flush. A failing flush ends the run before it, so those rows
// spell out a log that stops at the flush.
const std::string all_steps = "open 0\nsync\nflush arg=0\nsync\n";
const std::string flush_fails = "ioctl/dev/kiv/ctl: Input/output error\n";

// Arguments change nothing: each outcome appears with and without them.
const sync_case sync_cases[] = {
    {.name = "flush", .argv = {"kivsync"}, .want_log = all_steps},
    {.name = "flush_arguments_ignored",
	.argv = {"kivsync", "-h", "--help", "x"},
	.want_log = all_steps},
    {.name = "flush_fails_after_first_sync",
	.argv = {"kivsync"},
	.drv = {.fail = "flush EIO"},
	.want_err = flush_fails,
	.want_status = 1,
	.want_log = "open 0\nsync\nflush arg=0\n"},
    {.name = "flush_fails_arguments_ignored",
	.argv = {"kivsync", "-x"},
	.drv = {.fail = "flush EIO"},
	.want_err = flush_fails,
	.want_status = 1,
	.want_log = "open 0\nsync\nflush arg=0\n"},
    {.name = "no_ctl_nothing_synced",
	.argv = {"kivsync"},
	.drv = {.no_ctl = true},
	.want_err = ctl_missing,
	.want_status = 1},
    {.name = "no_ctl_arguments_ignored",
	.argv = {"kivsync", "a", "b"},
	.drv = {.no_ctl = true},
	.want_err = ctl_missing,
	.want_status = 1},
    {.name = "ctl_refused",
	.argv = {"kivsync"},
	.drv = {.fail = "open EACCES"},
	.want_err = "/dev/kiv/ctl: Permission denied\n",
	.want_status = 1},
    {.name = "without_driver",
	.argv = {"kivsync"},
	.drv = {.no_standin = true},
	.want_err = ctl_missing,
	.want_status = 1},
};

class kivsync_run : public testing::TestWithParam<sync_case> {};

TEST_P(kivsync_run, runs)
{
	const sync_case &c = GetParam();
	kiv_env env(c.drv);
	run_result r = run_tool(TOOL_KIVSYNC, c.argv, env.opts());
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, c.want_err);
	EXPECT_EQ(r.status, c.want_status);
	// When the open fails the expected log is empty, which shows that no sync ran before the
	// control device was opened.
	EXPECT_EQ(env.log(), c.want_log);
}

INSTANTIATE_TEST_SUITE_P(
    , kivsync_run, testing::ValuesIn(sync_cases), row_name());

} // namespace

// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include "kivdriver.h"

namespace {

struct sync_case {
	const char *name;
	std::vector<std::string> argv;
	drv_setup drv;
	std::string want_err;
	int want_status;
	std::string want_log; // opens, syncs and flushes in order
};

const std::string ctl_missing = "/dev/kiv/ctl: No such file or directory\n";
const std::string all_steps = "open 0\nsync\nflush arg=0\nsync\n";
const std::string flush_fails = "ioctl/dev/kiv/ctl: Input/output error\n";

// Arguments change nothing: each outcome appears with and without them.
const sync_case sync_cases[] = {
	{"flush", {"kivsync"}, {}, "", 0, all_steps},
	{"flush_arguments_ignored", {"kivsync", "-h", "--help", "x"}, {}, "", 0,
	    all_steps},
	{"flush_fails_after_first_sync", {"kivsync"}, {.fail = "flush 5"},
	    flush_fails, 1, "open 0\nsync\nflush arg=0\n"},
	{"flush_fails_arguments_ignored", {"kivsync", "-x"},
	    {.fail = "flush 5"}, flush_fails, 1, "open 0\nsync\nflush arg=0\n"},
	{"no_ctl_nothing_synced", {"kivsync"}, {.no_ctl = true}, ctl_missing, 1,
	    ""},
	{"no_ctl_arguments_ignored", {"kivsync", "a", "b"}, {.no_ctl = true},
	    ctl_missing, 1, ""},
	{"ctl_refused", {"kivsync"}, {.fail = "open 13"},
	    "/dev/kiv/ctl: Permission denied\n", 1, ""},
	{"without_driver", {"kivsync"}, {.no_standin = true}, ctl_missing, 1,
	    ""},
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
	EXPECT_EQ(env.log(), c.want_log);
}

INSTANTIATE_TEST_SUITE_P(, kivsync_run, testing::ValuesIn(sync_cases),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

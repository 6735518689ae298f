// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include <map>

#include "kivdriver.h"

namespace {

using ::PrintTo;

std::string
usage(const std::string &prog)
{
	return "Usage:\n"
	       "\t" + prog + " -l                          \tlist active kivdevices\n"
	       "\t" + prog + " -a rdofile kivfile [devfile]\tactivate new kivdevice\n"
	       "\t" + prog + " -d devfile                  \tdeactivate existing kivdevice\n";
}

// argv holds the whole command line, program name included. The test reads argv[0] to build the
// expected text, so a row must never leave it empty.
struct usage_case {
	const char *name;
	std::vector<std::string> argv;
};

// Between them the rows fix the accepted forms: a single dash and one lower-case letter, with no
// operand for -l, two or three for -a, and exactly one for -d. "-A r k" has a valid operand count,
// so the letter's case alone is what makes it wrong. The name in the usage text is printed as
// given, with its directory and even a blank in it.
const usage_case usage_cases[] = {
	{"no_argument", {"kivadmin"}},
	{"invocation_name_as_given", {"./sbin/kiv admin"}},
	{"lone_dash", {"kivadmin", "-"}},
	{"no_dash", {"kivadmin", "l"}},
	{"two_chars_no_dash", {"kivadmin", "ll"}},
	{"three_chars", {"kivadmin", "-la"}},
	{"double_dash", {"kivadmin", "--l"}},
	{"empty_word", {"kivadmin", ""}},
	{"upper_case", {"kivadmin", "-L"}},
	{"upper_case_a", {"kivadmin", "-A", "r", "k"}},
	{"other_letter", {"kivadmin", "-x"}},
	{"list_with_argument", {"kivadmin", "-l", "x"}},
	{"activate_one", {"kivadmin", "-a", "r"}},
	{"activate_four", {"kivadmin", "-a", "r", "k", "d", "e"}},
	{"activate_none", {"kivadmin", "-a"}},
	{"deactivate_none", {"kivadmin", "-d"}},
	{"deactivate_two", {"kivadmin", "-d", "x", "y"}},
};

class kivadmin_usage : public testing::TestWithParam<usage_case> {};

TEST_P(kivadmin_usage, prints_usage)
{
	const usage_case &c = GetParam();
	// The default setup has a control device that can be opened, so a tool that opened it before
	// checking its arguments would leave a line in the log.
	kiv_env env;
	run_result r = run_tool(TOOL_KIVADMIN, c.argv, env.opts());
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, usage(c.argv[0]));
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(env.log(), ""); // the control device was not opened
}

// The empty first argument leaves the test names without a prefix, and row_name() supplies the
// part after the slash. googletest needs these suffixes to be unique within a suite.
INSTANTIATE_TEST_SUITE_P(
    , kivadmin_usage, testing::ValuesIn(usage_cases), row_name());

// Left-aligned in a field of w, never cut.
std::string
pad(const std::string &s, size_t w)
{
	// The size is compared first because w - s.size() is unsigned: 40 characters in a field of 32
	// would wrap round to a huge count instead of giving -8.
	return s.size() < w ? s + std::string(w - s.size(), ' ') : s;
}

// One line of the listing. "/dev/kiv/0" has 10 characters and gets two blanks of padding before
// the two separating ones. The last column is padded as well, so trailing blanks are part of what
// the tool must print.
std::string
row(const std::string &dev, const std::string &rdo, const std::string &kiv)
{
	return pad(dev, 12) + "  " + pad(rdo, 32) + " " + pad(kiv, 32) + "\n";
}

// The titles use the column widths of row(): 12 + 2, 32 + 1 and 32 make 79 characters. The rule
// below them has 80 dashes, one more than a row whose values all fit.
const std::string header =
    "kivdevice     read-only file                   copy-on-write file"
    "              \n" +
    std::string(80, '-') + "\n";

// The text of a well-formed status file. The values go in unchanged, so a row can pass one with
// leading blanks or trailing words to test how the tool picks out the path.
std::string
status(const std::string &rdo, const std::string &kiv)
{
	return "read-only file:   " + rdo + "\ncopy-on-write file: " + kiv + "\n";
}

// Longer than the 32 columns of a path field, so it shows that a value is printed whole and moves
// what follows it.
const std::string v40(40, 'v');
// "copy-on-write file:" has 19 characters, and 19 + 236 = 255 fills exactly one piece of the
// longest line the tool reads at once.
const std::string k236(236, 'k');

struct list_case {
	const char *name;
	std::map<int, std::string> files; // status files by number
	// The complete standard output. With at least one device it is the header, the rows in
	// ascending device number and an empty line; with none it is nothing, not even the header.
	std::string want;
};

// A line counts when the text before its colon contains one of the two phrases, so a key naming
// both fills both columns. The value starts after the colon, skips blanks and tabs and ends at the
// next blank: "/my disk.rdo" is listed as "/my". A later match replaces an earlier one, but a line
// without a colon, key or value changes nothing. Device numbers may have gaps, as with 0 and 5,
// and 1023 is the last one looked at.
const list_case list_cases[] = {
	{"no_status_file", {}, ""},
	{"devices_0_and_5",
	    {{0, status("/data/a.rdo", "/data/a.kiv")},
		{5, status("b.rdo", "b.kiv")}},
	    header + row("/dev/kiv/0", "/data/a.rdo", "/data/a.kiv") +
		row("/dev/kiv/5", "b.rdo", "b.kiv") + "\n"},
	{"other_lines_any_order_last_wins",
	    {{2, "state: active\ncopy-on-write file: /x.kiv\n"
		 "read-only file: /old.rdo\nblocks: 12\n"
		 "read-only file:\t/new.rdo\n"}},
	    header + row("/dev/kiv/2", "/new.rdo", "/x.kiv") + "\n"},
	{"value_cut_at_blank",
	    {{1, status("/my disk.rdo", "  /k.kiv trailing words")}},
	    header + row("/dev/kiv/1", "/my", "/k.kiv") + "\n"},
	// Skipped lines leave the earlier value in place.
	{"lines_skipped",
	    {{1, "read-only file: /good.rdo\n"
		 "read-only file:    \n"
		 "read-only file /nocolon.rdo\n"
		 ":read-only file: /emptykey.rdo\n"
		 "copy-on-write file:\n"
		 "copy-on-write file: /good.kiv\n"}},
	    header + row("/dev/kiv/1", "/good.rdo", "/good.kiv") + "\n"},
	{"key_contains_text",
	    {{1, "the read-only file (path): /a\n"
		 "copy-on-write files:/b\n"},
		{2, "read-only file and copy-on-write file:/both\n"}},
	    header + row("/dev/kiv/1", "/a", "/b") +
		row("/dev/kiv/2", "/both", "/both") + "\n"},
	// Left open by the driver's contract: a missing key gives an empty
	// column, and nothing carries over from the previous device.
	{"missing_key_empty_column",
	    {{3, "read-only file: /r3\ncopy-on-write file: /k3\n"},
		{4, "copy-on-write file: /k4\n"},
		{6, "read-only file: /r6\n"},
		{7, ""}},
	    header + row("/dev/kiv/3", "/r3", "/k3") + row("/dev/kiv/4", "", "/k4") +
		row("/dev/kiv/6", "/r6", "") + row("/dev/kiv/7", "", "") + "\n"},
	{"long_values_and_names_push_columns",
	    {{999, status(v40, "k")}, {1000, status("r", v40)},
		{1023, status(v40, v40)}},
	    header + "/dev/kiv/999  " + v40 + " " + pad("k", 32) + "\n" +
		"/dev/kiv/1000  " + pad("r", 32) + " " + v40 + "\n" +
		"/dev/kiv/1023  " + v40 + " " + v40 + "\n\n"},
	{"numbers_from_1024_never_read",
	    {{1023, status("r", "k")}, {1024, status("r1024", "k1024")},
		{2047, status("r2047", "k2047")}},
	    header + row("/dev/kiv/1023", "r", "k") + "\n"},
	// 255 characters, then the rest of the line as a line of its own.
	{"long_line_read_in_pieces",
	    {{9, "copy-on-write file:" + k236 + "read-only file:/tail\n"}},
	    header + row("/dev/kiv/9", "/tail", k236) + "\n"},
	{"line_of_255_then_newline",
	    {{9, "copy-on-write file:" + k236 + "\nread-only file:/next\n"}},
	    header + row("/dev/kiv/9", "/next", k236) + "\n"},
};

class kivadmin_list : public testing::TestWithParam<list_case> {};

TEST_P(kivadmin_list, lists)
{
	const list_case &c = GetParam();
	kiv_env env;
	// The directory for status files is created by the first call to status(), so the row without
	// files also covers a missing directory, not just an empty one.
	for (const auto &[n, content] : c.files)
		env.status(n, content);
	run_result r = run_tool(TOOL_KIVADMIN, {"kivadmin", "-l"}, env.opts());
	EXPECT_EQ(r.out, c.want);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(env.log(), ""); // listing needs no control device
}

INSTANTIATE_TEST_SUITE_P(
    , kivadmin_list, testing::ValuesIn(list_cases), row_name());

TEST(kivadmin, list_without_driver_prints_nothing)
{
	kiv_env env({.no_standin = true});
	run_result r = run_tool(TOOL_KIVADMIN, {"kivadmin", "-l"}, env.opts());
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
}

// Fields left out of a row expect success: nothing printed, status 0. Designated initialisers must
// keep the order of declaration, so a new field has to be placed where the rows can name it in
// turn.
struct device_case {
	const char *name;
	std::vector<std::string> args; // after the program name
	drv_setup drv = {};
	std::string want_out = "", want_err = "";
	int want_status = 0;
	std::string want_log = "";
};

// Shared by the rows where the control device cannot be found, whether it alone is missing or the
// whole driver is.
const std::string ctl_missing = "/dev/kiv/ctl: No such file or directory\n";

// The log of one activation: the open, then the record as the driver received it. Lengths count
// the bytes of the path without a terminator, so "my disk.rdo" gives 11 and an empty path 0. The
// device is passed as text because the log shows it as eight hexadecimal digits.
std::string
activate_log(const std::string &rdo, const std::string &kiv,
    const std::string &dev)
{
	return "open 0\nactivate rdofile=" + rdo +
	    " rdofile_len=" + std::to_string(rdo.size()) + " kivfile=" + kiv +
	    " kivfile_len=" + std::to_string(kiv.size()) + " device=" + dev +
	    "\n";
}

// A device number is major << 20 | minor: 259:300 is 0x103 and 0x12c, hence 0x1030012c. With no
// devfile the tool sends 0xffffffff. The printed name comes from the minor the driver writes back,
// not from the one requested: "hi" sends 0x00811170, 0x00f00007 comes back, and /dev/kiv/7 is
// printed. The control device is opened before the devfile is examined, so a missing control
// device is reported first, and a bad devfile leaves "open 0" with no command after it.
const device_case device_cases[] = {
    {.name = "activate_driver_chooses",
	.args = {"-a", "disk0.rdo", "../kiv/disk0.kiv"},
	.drv = {.next_device = "0x00f00003"},
	.want_out = "/dev/kiv/3\n",
	.want_log =
	    activate_log("disk0.rdo", "../kiv/disk0.kiv", "0xffffffff")},
    {.name = "activate_paths_as_typed",
	.args = {"-a", "my disk.rdo", ""},
	.drv = {.next_device = "0"},
	.want_out = "/dev/kiv/0\n",
	.want_log = activate_log("my disk.rdo", "", "0xffffffff")},
    {.name = "activate_preferred",
	.args = {"-a", "r", "k", "blk"},
	.drv = {.root = true, .next_device = "0x1030012c"},
	.want_out = "/dev/kiv/300\n",
	.want_log = activate_log("r", "k", "0x1030012c")},
    {.name = "activate_preferred_loop0",
	.args = {"-a", "r", "k", "/dev/loop0"},
	.drv = {.next_device = "0x00700000"},
	.want_out = "/dev/kiv/0\n",
	.want_log = activate_log("r", "k", "0x00700000")},
    {.name = "activate_prints_written_back_minor",
	.args = {"-a", "r", "k", "hi"},
	.drv = {.root = true, .next_device = "0x00f00007"},
	.want_out = "/dev/kiv/7\n",
	.want_log = activate_log("r", "k", "0x00811170")},
    {.name = "activate_wide_minor_written_back",
	.args = {"-a", "r", "k"},
	.drv = {.next_device = "0xffffffff"},
	.want_out = "/dev/kiv/1048575\n",
	.want_log = activate_log("r", "k", "0xffffffff")},
    {.name = "activate_symlink_to_node",
	.args = {"-a", "r", "k", "link"},
	.drv = {.root = true, .next_device = "0x1030012c"},
	.want_out = "/dev/kiv/300\n",
	.want_log = activate_log("r", "k", "0x1030012c")},
    // The largest node gives the number that also means "none".
    {.name = "activate_largest_node",
	.args = {"-a", "r", "k", "big"},
	.drv = {.root = true, .next_device = "0x00f00001"},
	.want_out = "/dev/kiv/1\n",
	.want_log = activate_log("r", "k", "0xffffffff")},
    {.name = "activate_devfile_missing",
	.args = {"-a", "r", "k", "nonode"},
	.want_err = "stat preferred kivdevice: No such file or directory\n",
	.want_status = 2,
	.want_log = "open 0\n"},
    {.name = "activate_devfile_empty",
	.args = {"-a", "r", "k", ""},
	.want_err = "stat preferred kivdevice: No such file or directory\n",
	.want_status = 2,
	.want_log = "open 0\n"},
    {.name = "activate_devfile_regular",
	.args = {"-a", "r", "k", "file"},
	.want_err = "file: not a block device\n",
	.want_status = 2,
	.want_log = "open 0\n"},
    {.name = "activate_devfile_directory",
	.args = {"-a", "r", "k", "sub"},
	.want_err = "sub: not a block device\n",
	.want_status = 2,
	.want_log = "open 0\n"},
    {.name = "activate_devfile_char_device",
	.args = {"-a", "r", "k", "chr"},
	.want_err = "chr: not a block device\n",
	.want_status = 2,
	.want_log = "open 0\n"},
    {.name = "activate_refused",
	.args = {"-a", "r", "k"},
	.drv = {.fail = "activate EBUSY"},
	.want_err = "activate new kivdevice: Device or resource busy\n",
	.want_status = 2,
	.want_log = activate_log("r", "k", "0xffffffff")},
    {.name = "activate_ctl_before_devfile",
	.args = {"-a", "r", "k", "nonode"},
	.drv = {.no_ctl = true},
	.want_err = ctl_missing,
	.want_status = 2},
    {.name = "activate_ctl_refused",
	.args = {"-a", "r", "k"},
	.drv = {.fail = "open EACCES"},
	.want_err = "/dev/kiv/ctl: Permission denied\n",
	.want_status = 2},
    {.name = "activate_without_driver",
	.args = {"-a", "r", "k", "nonode"},
	.drv = {.no_standin = true},
	.want_err = ctl_missing,
	.want_status = 2},
    {.name = "deactivate",
	.args = {"-d", "blk"},
	.drv = {.root = true},
	.want_log = "open 0\ndeactivate device=0x1030012c\n"},
    {.name = "deactivate_minor_above_255",
	.args = {"-d", "hi"},
	.drv = {.root = true},
	.want_log = "open 0\ndeactivate device=0x00811170\n"},
    {.name = "deactivate_symlink_to_node",
	.args = {"-d", "link"},
	.drv = {.root = true},
	.want_log = "open 0\ndeactivate device=0x1030012c\n"},
    {.name = "deactivate_loop0",
	.args = {"-d", "/dev/loop0"},
	.want_log = "open 0\ndeactivate device=0x00700000\n"},
    {.name = "deactivate_missing",
	.args = {"-d", "nonode"},
	.want_err = "stat preferred device: No such file or directory\n",
	.want_status = 2,
	.want_log = "open 0\n"},
    {.name = "deactivate_empty",
	.args = {"-d", ""},
	.want_err = "stat preferred device: No such file or directory\n",
	.want_status = 2,
	.want_log = "open 0\n"},
    {.name = "deactivate_through_file",
	.args = {"-d", "file/x"},
	.want_err = "stat preferred device: Not a directory\n",
	.want_status = 2,
	.want_log = "open 0\n"},
    {.name = "deactivate_regular",
	.args = {"-d", "file"},
	.want_err = "file: not a block device\n",
	.want_status = 2,
	.want_log = "open 0\n"},
    {.name = "deactivate_refused",
	.args = {"-d", "/dev/loop0"},
	.drv = {.fail = "deactivate ENXIO"},
	.want_err =
	    "deactivate existing kivdevice: No such device or address\n",
	.want_status = 2,
	.want_log = "open 0\ndeactivate device=0x00700000\n"},
    {.name = "deactivate_ctl_before_devfile",
	.args = {"-d", "nonode"},
	.drv = {.no_ctl = true},
	.want_err = ctl_missing,
	.want_status = 2},
    {.name = "deactivate_without_driver",
	.args = {"-d", "nonode"},
	.drv = {.no_standin = true},
	.want_err = ctl_missing,
	.want_status = 2},
};

class kivadmin_device : public testing::TestWithParam<device_case> {};

TEST_P(kivadmin_device, runs)
{
	const device_case &c = GetParam();
	kiv_env env(c.drv);
	if (env.lacks_nodes())
		GTEST_SKIP() << "mknod needs root";
	SKIP_WITHOUT_LOOP0(c.args);
	std::vector<std::string> argv = {"kivadmin"};
	argv.insert(argv.end(), c.args.begin(), c.args.end());
	run_result r = run_tool(TOOL_KIVADMIN, argv, env.opts());
	EXPECT_EQ(r.out, c.want_out);
	EXPECT_EQ(r.err, c.want_err);
	EXPECT_EQ(r.status, c.want_status);
	EXPECT_EQ(env.log(), c.want_log);
}

INSTANTIATE_TEST_SUITE_P(
    , kivadmin_device, testing::ValuesIn(device_cases), row_name());

// The record's lengths have 16 bits: a longer path would cross cut short.
TEST(kivadmin, activate_path_longer_than_record_refused)
{
	// 65535 is the largest value 16 bits can hold; 65536 would be stored as 0.
	const std::string longest(65535, 'p'), over(65536, 'p');
	// Each row makes just one path too long, so both lengths have to be checked.
	struct {
		std::string rdo, kiv;
	} rows[] = {{over, "k"}, {"r", over}};
	for (const auto &row : rows) {
		// A new environment for each pass keeps the log of the previous run out of the comparison.
		kiv_env env;
		run_result r = run_tool(TOOL_KIVADMIN,
		    {"kivadmin", "-a", row.rdo, row.kiv}, env.opts());
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "activate new kivdevice: File name too long\n");
		EXPECT_EQ(r.status, 2);
		// The refusal comes after the open but before any command, so the driver never sees a
		// shortened path.
		EXPECT_EQ(env.log(), "open 0\n");
	}
	// The other side of the limit: both paths at the maximum are accepted together and must arrive
	// complete, with lengths of 65535.
	kiv_env env({.next_device = "2"});
	run_result r = run_tool(TOOL_KIVADMIN,
	    {"kivadmin", "-a", longest, longest}, env.opts());
	EXPECT_EQ(r.out, "/dev/kiv/2\n");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(env.log(), activate_log(longest, longest, "0xffffffff"));
}

struct full_case {
	const char *name;
	// Operands only, without the program name, unlike the vectors given to run_tool.
	std::vector<std::string> args;
	drv_setup drv = {};
	bool devices = false; // status files of two devices
	std::string want_err = "";
	int want_status;
	std::string want_log = "";
};

// The text for ENOSPC, which /dev/full returns for every write. Runs with nothing to print are
// unaffected: an empty listing still ends with 0, and a refused activation reports only the
// driver's error.
const std::string no_space =
    "write to standard output: No space left on device\n";

// With standard output on /dev/full: a listing or a new device's name
// that does not arrive fails the run with the device tools' status.
const full_case full_cases[] = {
	{.name = "list",
	    .args = {"-l"},
	    .devices = true,
	    .want_err = no_space,
	    .want_status = 2},
	{.name = "list_empty", .args = {"-l"}, .want_status = 0},
	// The device is active, but its name is lost.
	{.name = "activate",
	    .args = {"-a", "r", "k"},
	    .drv = {.next_device = "0x00f00003"},
	    .want_err = no_space,
	    .want_status = 2,
	    .want_log = activate_log("r", "k", "0xffffffff")},
	{.name = "activate_fails",
	    .args = {"-a", "r", "k"},
	    .drv = {.fail = "activate EBUSY"},
	    .want_err = "activate new kivdevice: Device or resource busy\n",
	    .want_status = 2,
	    .want_log = activate_log("r", "k", "0xffffffff")},
};

class kivadmin_full : public testing::TestWithParam<full_case> {};

TEST_P(kivadmin_full, fails_when_output_is_lost)
{
	const full_case &c = GetParam();
	kiv_env env(c.drv);
	// Gives the listing something to write. Without these files "-l" prints nothing and cannot
	// fail on /dev/full.
	if (c.devices) {
		env.status(0, status("/a.rdo", "/a.kiv"));
		env.status(5, status("/b.rdo", "/b.kiv"));
	}
	run_result r =
	    run_redirected(TOOL_KIVADMIN, c.args, ">/dev/full", env.opts());
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, c.want_err);
	EXPECT_EQ(r.status, c.want_status);
	// For the row "activate" this shows that the command did reach the driver although the run
	// reports failure; the tool does not follow up with a deactivate.
	EXPECT_EQ(env.log(), c.want_log);
}

INSTANTIATE_TEST_SUITE_P(
    , kivadmin_full, testing::ValuesIn(full_cases), row_name());

} // namespace

// SPDX-License-Identifier: GPL-2.0-or-later
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "run_tool.h"

namespace {

using ::PrintTo;
using namespace std::string_literals;

// The order is used, not just the set: the store tests number the files from it and compare with
// settings(), which takes its arguments in the same order.
const char *const names[] = {"punct", "rate", "pitch", "voice", "vol"};

bool
as_root()
{
	return geteuid() == 0;
}

// The screen reader's five files in proc, a home directory and the write
// log of the stand-in, all reachable by the unprivileged user the tool runs
// as (tests of root's own paths set uid 0).
struct reader {
	// Declared first because members are initialised in this order: proc, home and log are built
	// from dir, and conf from home.
	temp_dir dir;
	std::string proc = dir / "proc";
	std::string home = dir / "home";
	std::string log = dir / "log";
	std::string conf = home + "/.voxttyctl";
	// What the next run gets. Tests change it between runs, so a changed entry stays in force for
	// the later runs of the same reader.
	run_opts opts;

	explicit reader(const char *value = "5\n")
	{
		chmod(dir.path.c_str(), 0755);
		mkdir(proc.c_str(), 0755);
		mkdir(home.c_str(), 0755);
		for (const char *n : names)
			set(n, value);
		set_file(log, "");
		opts.env = {"VOXTTY_DIR=" + proc, "VOXTTY_LOG=" + log,
		    "HOME=" + home};
		opts.preload = STANDIN_VOXTTY;
		if (as_root()) {
			give(home);
			opts.uid = nobody_uid;
			opts.gid = nogroup_gid;
		}
	}
	// Hands path to the user the tool runs as.
	static void
	give(const std::string &path)
	{
		if (as_root() && chown(path.c_str(), nobody_uid, nogroup_gid))
			ADD_FAILURE() << "chown " << path;
	}
	// A file the unprivileged user may read and write.
	static void
	set_file(const std::string &path, const std::string &data)
	{
		write_file(path, data);
		chmod(path.c_str(), 0666);
	}
	void
	set(const std::string &name, const std::string &data)
	{
		set_file(proc + "/" + name, data);
	}
	std::string
	get(const std::string &name) const
	{
		return read_file(proc + "/" + name);
	}
	// The screen reader not loaded, or some of its files missing or
	// given mode.
	void
	take_away(bool loaded, const std::vector<std::string> &gone,
	    const std::vector<std::string> &changed, mode_t mode)
	{
		if (!loaded)
			opts.env[0] = "VOXTTY_DIR";
		for (const auto &n : gone)
			unlink((proc + "/" + n).c_str());
		for (const auto &n : changed)
			chmod((proc + "/" + n).c_str(), mode);
	}
	std::string
	writes() const
	{
		return read_file(log);
	}
	run_result
	run(const std::vector<std::string> &args) const
	{
		return run_tool(TOOL_VOXTTYCTL, args, opts);
	}
};

// The text store is expected to write, its lines in the order punct, rate, pitch, voice, vol. Five
// ints of at most 11 characters, 22 letters of names, five blanks and five line ends make 87
// bytes, so buf has room to spare.
std::string
settings(int punct, int rate, int pitch, int voice, int vol)
{
	char buf[200];
	snprintf(buf, sizeof buf, "punct %d\nrate %d\npitch %d\nvoice %d\nvol %d\n",
	    punct, rate, pitch, voice, vol);
	return buf;
}

// The names in dir, sorted because a directory is read in no fixed order. Tests compare the whole
// list, so a temporary file left behind by the tool shows up as an extra name.
std::vector<std::string>
entries(const std::string &dir)
{
	std::vector<std::string> v;
	for (const auto &e : std::filesystem::directory_iterator(dir))
		v.push_back(e.path().filename());
	std::sort(v.begin(), v.end());
	return v;
}

// A writable layer over /etc in this process's mount namespace: the tool
// may write /etc/voxttyctl.conf while the machine's file stays untouched.
struct etc_layer {
	temp_dir dir;
	// Stays false unless the overlay itself was mounted; the destructor detaches /etc only when it
	// is true, and NEED_ETC_LAYER skips the test when it is not.
	bool ok = false;

	etc_layer()
	{
		std::string up = dir / "layer";
		// The tests run left to right: nothing is mounted before private_mounts() has succeeded,
		// so that the mounts stay in this process's namespace.
		if (!private_mounts() || mkdir(up.c_str(), 0755) != 0 ||
		    mount("tmpfs", up.c_str(), "tmpfs", 0, "size=1m") != 0)
			return;
		mkdir((up + "/upper").c_str(), 0755);
		mkdir((up + "/work").c_str(), 0755);
		// An overlay wants its upper and work directories on one file system, so both lie in the
		// tmpfs just mounted.
		std::string o = "lowerdir=/etc,upperdir=" + up +
		    "/upper,workdir=" + up + "/work";
		ok = mount("overlay", "/etc", "overlay", 0, o.c_str()) == 0;
		unlink("/etc/voxttyctl.conf");
	}
	// The overlay goes first, as it rests on the tmpfs. Both are detached before dir, a member, is
	// destroyed after this body. The second result is ignored because the tmpfs may never have
	// been mounted.
	~etc_layer()
	{
		if (ok)
			umount2("/etc", MNT_DETACH);
		umount2((dir / "layer").c_str(), MNT_DETACH);
	}
};

// GTEST_SKIP returns from the function it stands in, so this belongs in the test body itself,
// right after the layer is made and before anything touches /etc.
#define NEED_ETC_LAYER(layer)                                                 \
	if (!(layer).ok)                                                      \
	GTEST_SKIP() << "needs root for a private layer over /etc"

TEST(voxttyctl, usage_names_the_invocation)
{
	reader rd;
	// Both names run the same program: the usage line must repeat argv[0] as given, path included.
	for (const char *prog : {"voxttyctl", "./bin/vc"}) {
		run_result r = rd.run({prog});
		EXPECT_EQ(r.out, std::string("usage:  ") + prog +
		    " store|restore\n");
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.status, 1);
	}
	EXPECT_EQ(rd.writes(), "");
}

// Any other first argument does nothing at all, even without HOME.
TEST(voxttyctl, other_commands_do_nothing)
{
	reader rd;
	rd.set_file(rd.conf, settings(1, 2, 3, 4, 5));
	rd.opts.env.push_back("HOME");
	// The words miss by case, by one character more or by being empty, so only an exact match may
	// count. The "store" after each shows that a later argument is not taken for the command.
	for (const char *cmd : {"Store", "RESTORE", "list", "", "store2"}) {
		run_result r = rd.run({"voxttyctl", cmd, "store"});
		EXPECT_EQ(r.out, "") << cmd;
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.status, 0);
	}
	EXPECT_EQ(rd.writes(), "");
	EXPECT_EQ(read_file(rd.conf), settings(1, 2, 3, 4, 5));
	EXPECT_EQ(rd.get("rate"), "5\n");
}

struct parse_case {
	const char *name;
	const char *content; // of all five parameter files; NULL: missing
	// Expected on all five lines of the settings file, as the test gives every parameter the same
	// content.
	int want;
};

// The results are those of a number read from at most six characters of the first line. "1234567"
// is cut to 123456, while "-99999" is exactly six and stays whole. Reading stops at a letter, so
// "12ab" gives 12, and a line without a leading number gives 0. Numbers are written afresh: "007"
// is stored as 7.
const parse_case parse_cases[] = {
	{"plain", "42\n", 42},
	{"seven_digits", "1234567\n", 123456},
	{"blank_seven", " 7\n", 7},
	{"minus_three", "-3\n", -3},
	{"letters", "abc\n", 0},
	{"empty", "", 0},
	{"empty_first_line", "\n7\n", 0},
	{"no_line_end", "8", 8},
	{"second_line_unread", "1\n2\n", 1},
	{"digits_then_letters", "12ab\n", 12},
	{"plus_sign", "+9\n", 9},
	{"leading_zeros", "007\n", 7},
	{"six_then_line_end", "-99999\n", -99999},
};

class voxttyctl_store_parse : public testing::TestWithParam<parse_case> {};

TEST_P(voxttyctl_store_parse, first_line_value)
{
	const parse_case &c = GetParam();
	reader rd;
	for (const char *n : names)
		rd.set(n, c.content);
	run_result r = rd.run({"voxttyctl", "store"});
	EXPECT_EQ(r.out, "settings saved to " + rd.conf + "\n");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	int v = c.want;
	EXPECT_EQ(read_file(rd.conf), settings(v, v, v, v, v));
	// Storing only reads: nothing may be written to the parameters, whose files keep their exact
	// text.
	EXPECT_EQ(rd.writes(), "");
	EXPECT_EQ(rd.get("rate"), c.content);
}

INSTANTIATE_TEST_SUITE_P(
    , voxttyctl_store_parse, testing::ValuesIn(parse_cases), row_name());

// Five different values, so that two parameters swapped on the way would show.
TEST(voxttyctl, store_reads_each_parameter_in_its_place)
{
	reader rd;
	rd.set("punct", "1\n");
	rd.set("rate", "2\n");
	rd.set("pitch", "3\n");
	rd.set("voice", "4\n");
	rd.set("vol", "5\n");
	// 239 bytes of old text against 37 of new: a store that wrote over the file without cutting it
	// would leave a tail of the old text.
	rd.set_file(rd.conf, "old settings, longer than the new ones\n" +
	    std::string(200, 'x'));
	// After set_file, which sets 0666. Mode 0640 shuts out other users, so the file must then be
	// handed to the one the tool runs as.
	chmod(rd.conf.c_str(), 0640);
	rd.give(rd.conf);
	run_result r = rd.run({"voxttyctl", "store", "extra"});
	EXPECT_EQ(r.out, "settings saved to " + rd.conf + "\n");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(read_file(rd.conf), settings(1, 2, 3, 4, 5));
	struct stat st;
	ASSERT_EQ(stat(rd.conf.c_str(), &st), 0);
	// The old file's mode must survive the store; the mask leaves out the file type bits that
	// st_mode also holds.
	EXPECT_EQ(st.st_mode & 07777, 0640u);
	EXPECT_EQ(entries(rd.home), std::vector<std::string>{".voxttyctl"});
}

struct reader_case {
	const char *name;
	bool loaded = true;                       // the screen reader is there
	std::vector<std::string> gone = {};       // parameter files missing
	std::vector<std::string> unreadable = {}; // mode 0, for the user
	const char *want_out; // with @ for the settings path
	int want_status = 0;
	std::string want_conf; // the settings file afterwards
};

// Used in tables further down, whose contents are built when the program starts, in the order of
// their definitions: it has to stay above them.
const std::string kept_conf = settings(1, 2, 3, 4, 5);

// Values of the reader's files: punct 1, rate 2, pitch 3, voice 4, vol 5.
const reader_case reader_cases[] = {
    {.name = "not_loaded",
	.loaded = false,
	.want_out = "can't read /proc/voxtty\n",
	.want_status = 1,
	.want_conf = kept_conf},
    {.name = "all_files_missing",
	.gone = {"punct", "rate", "pitch", "voice", "vol"},
	.want_out = "can't read /proc/voxtty\n",
	.want_status = 1,
	.want_conf = kept_conf},
    {.name = "all_files_unreadable",
	.unreadable = {"punct", "rate", "pitch", "voice", "vol"},
	.want_out = "can't read /proc/voxtty\n",
	.want_status = 1,
	.want_conf = kept_conf},
    {.name = "missing_and_unreadable",
	.gone = {"punct", "rate", "pitch"},
	.unreadable = {"voice", "vol"},
	.want_out = "can't read /proc/voxtty\n",
	.want_status = 1,
	.want_conf = kept_conf},
    // One file that opens is enough: the others count as 0.
    {.name = "one_missing",
	.gone = {"pitch"},
	.want_out = "settings saved to @\n",
	.want_conf = settings(6, 7, 0, 9, 10)},
    {.name = "one_unreadable",
	.unreadable = {"vol"},
	.want_out = "settings saved to @\n",
	.want_conf = settings(6, 7, 8, 9, 0)},
    {.name = "only_one_left",
	.gone = {"punct", "rate", "pitch", "voice"},
	.want_out = "settings saved to @\n",
	.want_conf = settings(0, 0, 0, 0, 10)},
};

class voxttyctl_store_reader : public testing::TestWithParam<reader_case> {};

// Without the screen reader, store keeps the settings saved before instead
// of replacing them with zeros.
TEST_P(voxttyctl_store_reader, keeps_settings_without_reader)
{
	const reader_case &c = GetParam();
	reader rd;
	int v = 6;
	for (const char *n : names)
		rd.set(n, std::to_string(v++) + "\n");
	rd.take_away(c.loaded, c.gone, c.unreadable, 0);
	rd.set_file(rd.conf, kept_conf);
	chmod(rd.conf.c_str(), 0640);
	rd.give(rd.conf);
	run_result r = rd.run({"voxttyctl", "store"});
	std::string want_out = c.want_out;
	if (want_out.find('@') != std::string::npos)
		want_out.replace(want_out.find('@'), 1, rd.conf);
	EXPECT_EQ(r.out, want_out);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, c.want_status);
	EXPECT_EQ(read_file(rd.conf), c.want_conf);
	struct stat st;
	ASSERT_EQ(stat(rd.conf.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0640u);
	EXPECT_EQ(entries(rd.home), std::vector<std::string>{".voxttyctl"});
	EXPECT_EQ(rd.writes(), "");
}

INSTANTIATE_TEST_SUITE_P(
    , voxttyctl_store_reader, testing::ValuesIn(reader_cases), row_name());

TEST(voxttyctl, store_through_symlink_replaces_target)
{
	reader rd;
	std::string target = rd.home + "/keep/saved";
	mkdir((rd.home + "/keep").c_str(), 0755);
	// The tool needs write permission in the target's folder to put a new file beside the target
	// and rename it into place.
	rd.give(rd.home + "/keep");
	rd.set_file(target, "old\n");
	chmod(target.c_str(), 0600);
	rd.give(target);
	// The relative target counts from the folder the link is in, not from the directory the tool
	// runs in, so a tool that resolves the link itself has to add that folder.
	ASSERT_EQ(symlink("keep/saved", rd.conf.c_str()), 0);
	run_result r = rd.run({"voxttyctl", "store"});
	EXPECT_EQ(r.out, "settings saved to " + rd.conf + "\n");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(read_file(target), settings(5, 5, 5, 5, 5));
	struct stat st;
	// lstat looks at the link itself, which must still be a link; the stat below follows it to the
	// target, which must keep its mode.
	ASSERT_EQ(lstat(rd.conf.c_str(), &st), 0);
	EXPECT_TRUE(S_ISLNK(st.st_mode));
	ASSERT_EQ(stat(target.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Renaming over a device would destroy the node: it takes the text in place.
TEST(voxttyctl, store_through_symlink_to_device_keeps_node)
{
	if (!as_root())
		GTEST_SKIP() << "needs root for mknod";
	reader rd;
	std::string node = rd.dir / "null";
	ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
	// mknod's mode is narrowed by the umask, and the unprivileged user must be able to write to
	// the node.
	chmod(node.c_str(), 0666);
	ASSERT_EQ(symlink(node.c_str(), rd.conf.c_str()), 0);
	run_result r = rd.run({"voxttyctl", "store"});
	EXPECT_EQ(r.out, "settings saved to " + rd.conf + "\n");
	EXPECT_EQ(r.status, 0);
	struct stat st;
	ASSERT_EQ(lstat(node.c_str(), &st), 0);
	EXPECT_TRUE(S_ISCHR(st.st_mode));
	EXPECT_EQ(entries(rd.home), std::vector<std::string>{".voxttyctl"});
}

// Without a new file beside it, a writable settings file is rewritten in
// place, as a plain open for writing would.
TEST(voxttyctl, store_in_read_only_folder_rewrites_file)
{
	reader rd;
	rd.set_file(rd.conf, "old\n");
	// The folder now refuses new files even to its owner, while the settings file itself can still
	// be written.
	chmod(rd.home.c_str(), 0555);
	run_result r = rd.run({"voxttyctl", "store"});
	// Given back before the checks, because removing the folder's entries later needs write
	// permission on it.
	chmod(rd.home.c_str(), 0755);
	EXPECT_EQ(r.out, "settings saved to " + rd.conf + "\n");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(read_file(rd.conf), settings(5, 5, 5, 5, 5));
	EXPECT_EQ(entries(rd.home), std::vector<std::string>{".voxttyctl"});
}

// The round trip: what store saved comes back in the file's order, one
// write per parameter.
TEST(voxttyctl, store_then_restore_writes_five_in_order)
{
	reader rd;
	rd.set("punct", "2\n");
	rd.set("rate", "1234567\n");
	rd.set("pitch", "-3\n");
	rd.set("voice", " 7\n");
	rd.set("vol", "x\n");
	ASSERT_EQ(rd.run({"voxttyctl", "store"}).status, 0);
	run_result r = rd.run({"voxttyctl", "restore"});
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	// Only the restore has written. The values are the ones store made of the files: "1234567"
	// came back as 123456, " 7" as 7 and "x" as 0.
	EXPECT_EQ(rd.writes(),
	    "punct 2\nrate 123456\npitch -3\nvoice 7\nvol 0\n");
	// The bare value, without the line end that set() had put there.
	EXPECT_EQ(rd.get("rate"), "123456");
	EXPECT_EQ(rd.get("vol"), "0");
}

struct restore_case {
	const char *name;
	// A std::string, and not a char pointer as for the other texts, because some cases hold NUL
	// bytes that would end a C string early.
	std::string settings;
	const char *want_writes; // in the stand-in's log: "NAME CONTENT\n"
};

// Tokens are taken strictly in pairs: "rate pitch pitch 2" is rate with the value "pitch", then
// pitch with 2. Six characters are the longest value accepted, so "-12345" passes and "1234567"
// does not. In the literals an octal escape ends after three digits: "3\0004" is a 3, a NUL and a
// 4. The s suffix keeps the text after a NUL.
const restore_case restore_cases[] = {
	{"one_line_pairs", "rate 7 pitch 3", "rate 7\npitch 3\n"},
	{"unknown_key_between", "punct 1\nspeed 9\nrate 2\n",
	    "punct 1\nrate 2\n"},
	{"value_written_as_is", "vol x9\n", "vol x9\n"},
	{"empty_file", "", ""},
	{"only_white_space", " \n\t\n", ""},
	{"lone_key_at_end", "rate 7\npitch", "rate 7\n"},
	{"lone_key_then_blanks", "rate 7 pitch \n\n", "rate 7\n"},
	{"repeated_key", "rate 1\nrate 2\n", "rate 1\nrate 2\n"},
	{"keys_have_case", "Rate 1 RATE 2 vol 3", "vol 3\n"},
	{"any_white_space", "\t rate\t\t4\r\nvoice\v5\f", "rate 4\nvoice 5\n"},
	{"value_is_a_key", "rate pitch pitch 2", "rate pitch\npitch 2\n"},
	{"six_characters", "voice -12345", "voice -12345\n"},
	// Pairs with a token longer than store writes are passed over whole.
	{"long_value", "rate 1234567 pitch 3", "pitch 3\n"},
	{"long_key", "punctuation 2 vol 4", "vol 4\n"},
	{"long_both", "aaaaaaaaaaaaaaaa bbbbbbbbbbbbbbbbbb rate 1", "rate 1\n"},
	{"very_long_value", "rate " + std::string(5000, '9') + " vol 1",
	    "vol 1\n"},
	// A NUL byte would cut the token short: such pairs are passed over
	// whole too.
	{"nul_in_key", "vol\0xx 5 rate 1"s, "rate 1\n"},
	{"nul_value", "rate \0 pitch 2"s, "pitch 2\n"},
	{"nul_inside_value", "rate 3\0004 pitch 2"s, "pitch 2\n"},
	{"nul_ends_value", "rate 3\0\npitch 2\n"s, "pitch 2\n"},
	{"nul_starts_key", "\0rate 3 vol 4"s, "vol 4\n"},
	{"nul_in_long_value", "rate 123\0004567 vol 4"s, "vol 4\n"},
	{"nul_in_unknown_key", "sp\0eed 3 vol 4"s, "vol 4\n"},
	{"nul_key_then_lone_key", "vol\0 5 rate"s, ""},
};

class voxttyctl_restore : public testing::TestWithParam<restore_case> {};

TEST_P(voxttyctl_restore, applies_pairs)
{
	const restore_case &c = GetParam();
	reader rd;
	rd.set_file(rd.conf, c.settings);
	run_result r = rd.run({"voxttyctl", "restore"});
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(rd.writes(), c.want_writes);
	EXPECT_EQ(read_file(rd.conf), c.settings);
}

INSTANTIATE_TEST_SUITE_P(
    , voxttyctl_restore, testing::ValuesIn(restore_cases), row_name());

TEST(voxttyctl, restore_writes_exactly_the_value)
{
	reader rd;
	rd.set_file(rd.conf, "vol x9\nrate 7\n");
	ASSERT_EQ(rd.run({"voxttyctl", "restore"}).status, 0);
	EXPECT_EQ(rd.get("vol"), "x9");
	EXPECT_EQ(rd.get("rate"), "7");
	// Not named in the settings, so it keeps its old text, line end included.
	EXPECT_EQ(rd.get("pitch"), "5\n");
}

// Settings that cannot be read to their end are not reported as restored:
// a directory in the settings file's place opens, and its first read fails.
TEST(voxttyctl, unreadable_settings_fail_restore)
{
	reader rd;
	// Mode 0755 lets the unprivileged user open the directory, so that the failure comes from the
	// read and not from the open.
	mkdir(rd.conf.c_str(), 0755);
	run_result r = rd.run({"voxttyctl", "restore"});
	EXPECT_EQ(r.out, "can't read " + rd.conf + "\n");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(rd.writes(), "");
}

// A parameter file that cannot be opened loses only its own pair.
TEST(voxttyctl, restore_passes_over_missing_parameter)
{
	reader rd;
	unlink((rd.proc + "/pitch").c_str());
	rd.set_file(rd.conf, settings(1, 2, 3, 4, 5));
	run_result r = rd.run({"voxttyctl", "restore"});
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(rd.writes(), "punct 1\nrate 2\nvoice 4\nvol 5\n");
	// Restoring must not create the missing file either.
	EXPECT_FALSE(std::filesystem::exists(rd.proc + "/pitch"));
}

struct restore_reader_case {
	const char *name;
	bool loaded = true;                      // the screen reader is there
	std::vector<std::string> gone = {};      // parameter files missing
	std::vector<std::string> read_only = {}; // mode 0444, for the user
	std::string settings = kept_conf;
	const char *want_out = "";
	int want_status = 0;
	const char *want_writes = "";
};

const restore_reader_case restore_reader_cases[] = {
    {.name = "not_loaded",
	.loaded = false,
	.want_out = "can't write to /proc/voxtty\n",
	.want_status = 1},
    {.name = "all_files_missing",
	.gone = {"punct", "rate", "pitch", "voice", "vol"},
	.want_out = "can't write to /proc/voxtty\n",
	.want_status = 1},
    {.name = "all_files_read_only",
	.read_only = {"punct", "rate", "pitch", "voice", "vol"},
	.want_out = "can't write to /proc/voxtty\n",
	.want_status = 1},
    {.name = "missing_and_read_only",
	.gone = {"punct", "rate"},
	.read_only = {"pitch", "voice", "vol"},
	.want_out = "can't write to /proc/voxtty\n",
	.want_status = 1},
    // One file that takes its value is a restore; the others lose their
    // pairs silently.
    {.name = "one_read_only",
	.read_only = {"voice"},
	.want_writes = "punct 1\nrate 2\npitch 3\nvol 5\n"},
    {.name = "only_one_left",
	.gone = {"punct", "rate", "pitch", "voice"},
	.want_writes = "vol 5\n"},
    // The only pair asked for is lost, but the screen reader is there.
    {.name = "only_pair_missing",
	.gone = {"pitch"},
	.settings = "pitch 3\n"},
    // Nothing to restore is no failure, with or without the screen reader.
    {.name = "empty_settings_not_loaded",
	.loaded = false,
	.settings = ""},
    {.name = "unknown_keys_not_loaded",
	.loaded = false,
	.settings = "speed 3\nrate\n"},
};

class voxttyctl_restore_reader
    : public testing::TestWithParam<restore_reader_case> {};

// Without the screen reader restore is refused, as store is, and no
// parameter file appears.
TEST_P(voxttyctl_restore_reader, refuses_without_reader)
{
	const restore_reader_case &c = GetParam();
	reader rd;
	rd.take_away(c.loaded, c.gone, c.read_only, 0444);
	rd.set_file(rd.conf, c.settings);
	run_result r = rd.run({"voxttyctl", "restore"});
	EXPECT_EQ(r.out, c.want_out);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, c.want_status);
	EXPECT_EQ(rd.writes(), c.want_writes);
	EXPECT_EQ(read_file(rd.conf), c.settings);
	for (const auto &n : c.gone)
		EXPECT_FALSE(std::filesystem::exists(rd.proc + "/" + n)) << n;
	for (const auto &n : c.read_only)
		EXPECT_EQ(rd.get(n), "5\n") << n;
}

INSTANTIATE_TEST_SUITE_P(, voxttyctl_restore_reader,
    testing::ValuesIn(restore_reader_cases), row_name());

struct fail_case {
	const char *name;
	std::string home; // HOME=..., with @ for the reader's home; "" unsets
	const char *cmd;
	const char *want_out; // with @ for the reader's home
};

// With 200 characters in one name, the settings path is well past the 99 that a later test shows
// to be accepted.
const std::string long_home = "@/" + std::string(200, 'h');

const fail_case fail_cases[] = {
    {.name = "store_home_unset",
	.home = "",
	.cmd = "store",
	.want_out = "HOME is not set\n"},
    {.name = "restore_home_unset",
	.home = "",
	.cmd = "restore",
	.want_out = "HOME is not set\n"},
    {.name = "store_home_empty",
	.home = "HOME=",
	.cmd = "store",
	.want_out = "HOME is not set\n"},
    {.name = "restore_home_empty",
	.home = "HOME=",
	.cmd = "restore",
	.want_out = "HOME is not set\n"},
    {.name = "store_path_too_long",
	.home = "HOME=" + long_home,
	.cmd = "store",
	.want_out = "settings path too long: @/hhh/.voxttyctl\n"},
    {.name = "restore_path_too_long",
	.home = "HOME=" + long_home,
	.cmd = "restore",
	.want_out = "settings path too long: @/hhh/.voxttyctl\n"},
    {.name = "store_no_home_directory",
	.home = "HOME=@/gone",
	.cmd = "store",
	.want_out = "can't write to @/gone/.voxttyctl\n"},
    {.name = "store_settings_is_directory",
	.home = "HOME=@/dir",
	.cmd = "store",
	.want_out = "can't write to @/dir/.voxttyctl\n"},
    {.name = "store_read_only_settings",
	.home = "HOME=@/ro",
	.cmd = "store",
	.want_out = "can't write to @/ro/.voxttyctl\n"},
    {.name = "store_dangling_link_to_nowhere",
	.home = "HOME=@/dangle",
	.cmd = "store",
	.want_out = "can't write to @/dangle/.voxttyctl\n"},
    {.name = "store_link_loop",
	.home = "HOME=@/loop",
	.cmd = "store",
	.want_out = "can't write to @/loop/.voxttyctl\n"},
};

// Fills in the table's shorthand. Each '@' becomes home, which must hold no '@' itself or the loop
// would not end. Then "/hhh/" becomes a slash, 200 h's and a slash. The HOME entry built from
// long_home has its h's in full with no slash after three of them, so this second step leaves it
// alone.
std::string
subst(std::string s, const std::string &home)
{
	size_t at;
	while ((at = s.find('@')) != std::string::npos)
		s.replace(at, 1, home);
	// The long name in messages is shortened in the table.
	if ((at = s.find("/hhh/")) != std::string::npos)
		s.replace(at + 1, 3, std::string(200, 'h'));
	return s;
}

class voxttyctl_fail : public testing::TestWithParam<fail_case> {};

TEST_P(voxttyctl_fail, refuses_and_changes_nothing)
{
	const fail_case &c = GetParam();
	reader rd;
	std::string h = rd.home;
	// Every case gets all the folders, whichever one its HOME names, so that one list of home
	// taken before the run serves them all.
	mkdir((h + "/dir").c_str(), 0777);
	mkdir((h + "/dir/.voxttyctl").c_str(), 0777);
	mkdir((h + "/ro").c_str(), 0777);
	rd.set_file(h + "/ro/.voxttyctl", "kept\n");
	// The folder around it is writable, so a rename could replace this file; the case expects its
	// read-only mode to be respected all the same.
	chmod((h + "/ro/.voxttyctl").c_str(), 0444);
	mkdir((h + "/dangle").c_str(), 0777);
	// Leads to nodir/x in the home directory. As nodir does not exist, no file can be created at
	// the link's end.
	symlink("../nodir/x", (h + "/dangle/.voxttyctl").c_str());
	mkdir((h + "/loop").c_str(), 0777);
	// The link names itself, so following it never reaches a file.
	symlink(".voxttyctl", (h + "/loop/.voxttyctl").c_str());
	// The umask may have narrowed the modes given to mkdir. With the folders open to everyone, a
	// refusal has to come from what is in them.
	for (const char *d : {"dir", "ro", "dangle", "loop"})
		chmod((h + "/" + d).c_str(), 0777);
	std::vector<std::string> before = entries(h);
	rd.opts.env[2] = c.home.empty() ? "HOME" : subst(c.home, h);
	run_result r = rd.run({"voxttyctl", c.cmd});
	EXPECT_EQ(r.out, subst(c.want_out, h));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(rd.writes(), "");
	// Neither the folder "gone" nor "nodir" may have been made on the way.
	EXPECT_EQ(entries(h), before);
	for (const char *d : {"ro", "dangle", "loop"})
		EXPECT_EQ(entries(h + "/" + d),
		    std::vector<std::string>{".voxttyctl"});
	EXPECT_EQ(read_file(h + "/ro/.voxttyctl"), "kept\n");
}

INSTANTIATE_TEST_SUITE_P(
    , voxttyctl_fail, testing::ValuesIn(fail_cases), row_name());

struct full_case {
	const char *name;
	// With the program's name first, which the test leaves out: run_redirected passes the path as
	// argv[0] instead.
	std::vector<std::string> args;
	// Replaces HOME=..., with @ for the reader's home; "" keeps it.
	std::string home = "";
	int want_status = 0;
	const char *want_writes = "";
	// A failed message does not undo the work: store_saved expects status 1 and yet the new values
	// in the file.
	std::string want_conf;
};

// A message that cannot be written ends the run with status 1; a run that
// prints nothing keeps its status.
const full_case full_cases[] = {
    {.name = "usage",
	.args = {"voxttyctl"},
	.want_status = 1,
	.want_conf = kept_conf},
    {.name = "store_saved",
	.args = {"voxttyctl", "store"},
	.want_status = 1,
	.want_conf = settings(5, 5, 5, 5, 5)},
    {.name = "store_cannot_write",
	.args = {"voxttyctl", "store"},
	.home = "HOME=@/gone",
	.want_status = 1,
	.want_conf = kept_conf},
    {.name = "home_unset",
	.args = {"voxttyctl", "store"},
	.home = "HOME",
	.want_status = 1,
	.want_conf = kept_conf},
    {.name = "restore_prints_nothing",
	.args = {"voxttyctl", "restore"},
	.want_writes = "punct 1\nrate 2\npitch 3\nvoice 4\nvol 5\n",
	.want_conf = kept_conf},
    {.name = "other_command",
	.args = {"voxttyctl", "list"},
	.want_conf = kept_conf},
};

class voxttyctl_full : public testing::TestWithParam<full_case> {};

TEST_P(voxttyctl_full, output_failure_is_status_1)
{
	const full_case &c = GetParam();
	reader rd;
	rd.set_file(rd.conf, kept_conf);
	rd.give(rd.conf);
	// An empty home leaves HOME as it is here, unlike in fail_cases, so unsetting it takes the
	// bare name.
	if (!c.home.empty())
		rd.opts.env[2] = subst(c.home, rd.home);
	// The redirection is the shell's, so r.out stays empty whatever the tool tries to print; the
	// exit status is the tool's own, as the shell replaces itself with it.
	run_result r = run_redirected(TOOL_VOXTTYCTL,
	    {c.args.begin() + 1, c.args.end()}, ">/dev/full", rd.opts);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, c.want_status);
	EXPECT_EQ(rd.writes(), c.want_writes);
	EXPECT_EQ(read_file(rd.conf), c.want_conf);
	EXPECT_EQ(entries(rd.home), std::vector<std::string>{".voxttyctl"});
}

INSTANTIATE_TEST_SUITE_P(
    , voxttyctl_full, testing::ValuesIn(full_cases), row_name());

TEST(voxttyctl, path_of_99_characters_is_used)
{
	reader rd;
	// 99 = len(home) + len("/.voxttyctl")
	std::string home = rd.home + "/" +
	    std::string(99 - 11 - rd.home.size() - 1, 'd');
	// "/.voxttyctl" has 11 characters, which leaves 88 for the directory. With an rd.home of 30,
	// that is one slash and 57 d's. The sum needs an rd.home of at most 87, as its size is
	// unsigned.
	ASSERT_EQ(home.size() + 11, 99u);
	mkdir(home.c_str(), 0777);
	chmod(home.c_str(), 0777);
	rd.opts.env[2] = "HOME=" + home;
	run_result r = rd.run({"voxttyctl", "store"});
	EXPECT_EQ(r.out, "settings saved to " + home + "/.voxttyctl\n");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(read_file(home + "/.voxttyctl"), settings(5, 5, 5, 5, 5));
	r = rd.run({"voxttyctl", "restore"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(rd.writes(), "punct 5\nrate 5\npitch 5\nvoice 5\nvol 5\n");
}

// A store that cannot write its file whole leaves the old one as it was.
TEST(voxttyctl, store_on_full_filesystem_keeps_old_settings)
{
	if (!private_mounts())
		GTEST_SKIP() << "needs root for a private tmpfs";
	reader rd;
	std::string fs = rd.dir / "small";
	mkdir(fs.c_str(), 0755);
	// Small enough to fill quickly, and open to the unprivileged user, so that lack of space is
	// the only obstacle.
	ASSERT_EQ(mount("tmpfs", fs.c_str(), "tmpfs", 0, "size=16k,mode=0777"),
	    0);
	std::string old = settings(1, 2, 3, 4, 5);
	// Written before the filler, while there is still room for it.
	rd.set_file(fs + "/.voxttyctl", old);
	{
		unique_fd fd(
		    open((fs + "/fill").c_str(), O_WRONLY | O_CREAT, 0644));
		std::string chunk(512, 'f');
		// Ends at the first write that stores nothing. The block around it closes the file before
		// the tool runs.
		while (write(fd.get(), chunk.data(), chunk.size()) > 0)
			;
	}
	rd.opts.env[2] = "HOME=" + fs;
	run_result r = rd.run({"voxttyctl", "store"});
	EXPECT_EQ(r.out, "can't write to " + fs + "/.voxttyctl\n");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(read_file(fs + "/.voxttyctl"), old);
	// A new file begun and not finished must be gone again.
	EXPECT_EQ(entries(fs), (std::vector<std::string>{".voxttyctl", "fill"}));
	// Detached here, before rd removes the directory it is mounted in.
	umount2(fs.c_str(), MNT_DETACH);
}

// Root's settings are the system file; HOME plays no part.
TEST(voxttyctl, root_uses_system_settings)
{
	etc_layer etc;
	NEED_ETC_LAYER(etc);
	reader rd;
	// run_tool changes user only for a uid other than 0, so the tool keeps root's rights.
	rd.opts.uid = 0;
	// A decoy: the restore has to report the missing system file instead of applying this one.
	rd.set_file(rd.conf, "rate 1\n");

	run_result r = rd.run({"voxttyctl", "restore"});
	EXPECT_EQ(r.out, "can't read /etc/voxttyctl.conf\n");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(rd.writes(), "");

	rd.opts.env[2] = "HOME";
	// Differs from the 5 of the others, so that the rate is seen to reach its own line.
	rd.set("rate", "7\n");
	r = rd.run({"voxttyctl", "store"});
	EXPECT_EQ(r.out, "settings saved to /etc/voxttyctl.conf\n");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(read_file("/etc/voxttyctl.conf"), settings(5, 7, 5, 5, 5));
	EXPECT_EQ(read_file(rd.conf), "rate 1\n");
	struct stat st;
	ASSERT_EQ(stat("/etc/voxttyctl.conf", &st), 0);
	// Other users fall back to this file, so it must be readable by all.
	EXPECT_EQ(st.st_mode & 07777, 0644u);

	// Changed after the store, so that the 7 restored below can come only from the saved file.
	rd.set("rate", "1\n");
	r = rd.run({"voxttyctl", "restore"});
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(rd.writes(), "punct 5\nrate 7\npitch 5\nvoice 5\nvol 5\n");
}

// Without the screen reader, root's store keeps the system settings.
TEST(voxttyctl, root_store_without_reader_keeps_system_settings)
{
	etc_layer etc;
	NEED_ETC_LAYER(etc);
	reader rd;
	rd.opts.uid = 0;
	// Unsets the variable by its bare name; the HOME entry in env[2] keeps its place.
	rd.opts.env[0] = "VOXTTY_DIR";
	write_file("/etc/voxttyctl.conf", kept_conf);
	run_result r = rd.run({"voxttyctl", "store"});
	EXPECT_EQ(r.out, "can't read /proc/voxtty\n");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(read_file("/etc/voxttyctl.conf"), kept_conf);
}

// Other users fall back to the system file when they have none of their
// own, and then name it when it is missing too.
TEST(voxttyctl, user_falls_back_to_system_settings)
{
	etc_layer etc;
	NEED_ETC_LAYER(etc);
	reader rd;

	run_result r = rd.run({"voxttyctl", "restore"});
	EXPECT_EQ(r.out, "can't read /etc/voxttyctl.conf\n");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(rd.writes(), "");

	// Pitch and vol are not in store's order here: the writes must follow the file.
	write_file("/etc/voxttyctl.conf", "vol 3\npitch 4\n");
	r = rd.run({"voxttyctl", "restore"});
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(rd.writes(), "vol 3\npitch 4\n");

	// A store writes the user's own file, which then wins.
	r = rd.run({"voxttyctl", "store"});
	EXPECT_EQ(r.out, "settings saved to " + rd.conf + "\n");
	struct stat st;
	ASSERT_EQ(stat(rd.conf.c_str(), &st), 0);
	// The test made no such file, so the tool created it, under the unprivileged user's own id.
	EXPECT_EQ(st.st_uid, nobody_uid);
	// Other content than the system file's, so that the log shows which of the two was read.
	rd.set_file(rd.conf, "rate 8\n");
	// The log still holds the writes of the first restore.
	rd.set_file(rd.log, "");
	r = rd.run({"voxttyctl", "restore"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(rd.writes(), "rate 8\n");
	EXPECT_EQ(read_file("/etc/voxttyctl.conf"), "vol 3\npitch 4\n");
}

// An unreadable own file counts as missing.
TEST(voxttyctl, unreadable_user_settings_fall_back)
{
	etc_layer etc;
	NEED_ETC_LAYER(etc);
	reader rd;
	write_file("/etc/voxttyctl.conf", "voice 2\n");
	rd.set_file(rd.conf, "rate 9\n");
	// The mode binds the unprivileged user the tool runs as; root would read the file regardless.
	chmod(rd.conf.c_str(), 0);
	run_result r = rd.run({"voxttyctl", "restore"});
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(rd.writes(), "voice 2\n");
}

} // namespace

// SPDX-License-Identifier: GPL-2.0-or-later
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "pane.h"
#include "run_tool.h"

namespace {

using ::PrintTo;
using namespace std::string_literals;

// The keys as xterm's terminfo entry has them in keypad mode (kcuu1,
// kcud1, kcub1, kcuf1).
const std::string UP = "\033OA", DOWN = "\033OB", LEFT = "\033OD",
		  RIGHT = "\033OC";

const char *const names[] = {"punct", "rate", "pitch", "voice", "vol"};

const char opening[] = "Voxttycfg v1.0 by the kivtools maintainers\n"
		       "Modified for use with Voxtty v-2.0 by the kivtools maintainers\n"
		       "Type q to quit.\n";
const char closing[] =
    "remember to save your settings with the command \"voxttyctl store\"\n";

// The screen reader's files, and the tool run on a pseudo-terminal.
struct reader {
	temp_dir dir;
	std::string proc = dir / "proc";
	std::string log = dir / "log";
	run_opts opts;

	reader()
	{
		mkdir(proc.c_str(), 0755);
		for (const char *n : names)
			set(n, "5\n");
		write_file(log, "");
		opts.env = {"VOXTTY_DIR=" + proc, "VOXTTY_LOG=" + log,
		    "TERM=xterm"};
		opts.preload = STANDIN_VOXTTY;
		opts.pty = true;
		opts.pty_ready = "Type q to quit.";
		opts.timeout = 20;
	}
	void
	set(const std::string &name, const std::string &data)
	{
		write_file(proc + "/" + name, data);
	}
	std::string
	get(const std::string &name) const
	{
		return read_file(proc + "/" + name);
	}
	run_result
	run(const std::string &keys)
	{
		opts.input = keys;
		return run_tool(TOOL_VOXTTYCFG, {"voxttycfg"}, opts);
	}
};

// Where the terminal's control sequences end at i, or i when none starts.
size_t
skip_control(const std::string &s, size_t i)
{
	if (s[i] != '\033' || i + 1 >= s.size())
		return i;
	size_t j = i + 1;
	if (s[j] == '[') {
		for (j++; j < s.size() && s[j] >= 0x20 && s[j] < 0x40; j++)
			;
		return j + 1;
	}
	if (s[j] == '(' || s[j] == ')')
		return j + 2;
	return j + 1;
}

// The text lines the tool printed, without what curses sent the terminal
// and without the carriage returns of the terminal's line ends.
std::string
text(const std::string &raw)
{
	std::string t;
	for (size_t i = 0; i < raw.size();) {
		size_t j = skip_control(raw, i);
		if (j != i) {
			i = j;
			continue;
		}
		if (raw[i] != '\r')
			t += raw[i];
		i++;
	}
	return t;
}

// What follows curses' last control sequence.
std::string
after_curses(const std::string &raw)
{
	size_t last = raw.rfind('\033');
	if (last == std::string::npos)
		return raw;
	return raw.substr(skip_control(raw, last));
}

struct key_case {
	const char *name;
	std::map<std::string, std::string> files = {}; // changed from "5\n"
	std::string keys = "";                         // q is added
	const char *want_lines;                        // display lines
	const char *want_writes = "";                  // "NAME CONTENT\n" each
	std::map<std::string, std::string> want_files = {};
	const char *clamp = nullptr; // VOXTTY_CLAMP for the stand-in
};

const key_case key_cases[] = {
    {.name = "first_display_is_rate", .want_lines = "rate 5\n"},
    {.name = "left_at_rate_stays",
	.keys = LEFT + LEFT,
	.want_lines = "rate 5\nrate 5\nrate 5\n"},
    {.name = "right_through_all",
	.files = {{"pitch", "1\n"}, {"voice", "2\n"}, {"vol", "3\n"},
	    {"punct", "4\n"}},
	.keys = RIGHT + RIGHT + RIGHT + RIGHT + RIGHT + LEFT,
	.want_lines = "rate 5\npitch 1\nvoice 2\nvolume 3\n"
		      "punctuation level 4\npunctuation level 4\nvolume 3\n"},
    {.name = "up_writes_plus_one",
	.keys = UP + UP,
	.want_lines = "rate 5\nrate 6\nrate 7\n",
	.want_writes = "rate 6\nrate 7\n",
	.want_files = {{"rate", "7"}}},
    {.name = "down_writes_minus_one",
	.files = {{"rate", "2\n"}},
	.keys = DOWN,
	.want_lines = "rate 2\nrate 1\n",
	.want_writes = "rate 1\n",
	.want_files = {{"rate", "1"}}},
    {.name = "down_on_zero",
	.files = {{"rate", "0\n"}},
	.keys = DOWN + DOWN,
	.want_lines = "rate 0\nrate -1\nrate -2\n",
	.want_writes = "rate -1\nrate -2\n",
	.want_files = {{"rate", "-2"}}},
    {.name = "up_from_negative",
	.files = {{"rate", "-1"}},
	.keys = UP,
	.want_lines = "rate -1\nrate 0\n",
	.want_writes = "rate 0\n",
	.want_files = {{"rate", "0"}}},
    {.name = "five_digits_read_as_four",
	.files = {{"rate", "12345\n"}},
	.keys = UP,
	.want_lines = "rate 1234\nrate 1235\n",
	.want_writes = "rate 1235\n",
	.want_files = {{"rate", "1235"}}},
    {.name = "first_line_only",
	.files = {{"pitch", " 42\n7\n"}},
	.keys = RIGHT + UP,
	.want_lines = "rate 5\npitch 42\npitch 43\n",
	.want_writes = "pitch 43\n"},
    {.name = "letters_are_zero",
	.files = {{"voice", "ab\n"}},
	.keys = RIGHT + RIGHT + UP,
	.want_lines = "rate 5\npitch 5\nvoice 0\nvoice 1\n",
	.want_writes = "voice 1\n"},
    {.name = "empty_is_zero",
	.files = {{"rate", ""}},
	.keys = UP,
	.want_lines = "rate 0\nrate 1\n",
	.want_writes = "rate 1\n"},
    {.name = "up_on_volume",
	.keys = RIGHT + RIGHT + RIGHT + UP,
	.want_lines = "rate 5\npitch 5\nvoice 5\nvolume 5\nvolume 6\n",
	.want_writes = "vol 6\n",
	.want_files = {{"vol", "6"}, {"rate", "5\n"}}},
    {.name = "up_on_punct",
	.keys = RIGHT + RIGHT + RIGHT + RIGHT + UP,
	.want_lines =
	    "rate 5\npitch 5\nvoice 5\nvolume 5\npunctuation level 5\n"
	    "punctuation level 6\n",
	.want_writes = "punct 6\n",
	.want_files = {{"punct", "6"}}},
    {.name = "capital_q_and_others_redisplay",
	.keys = "Qx \033OP" + LEFT,
	.want_lines = "rate 5\nrate 5\nrate 5\nrate 5\nrate 5\nrate 5\n"},
    // The screen reader keeps the rate within 0 to 9: the display reads
    // back what it holds, and the next step starts from there.
    {.name = "clamp_high",
	.files = {{"rate", "9\n"}},
	.keys = UP + UP + DOWN,
	.want_lines = "rate 9\nrate 9\nrate 9\nrate 8\n",
	.want_writes = "rate 10\nrate 10\nrate 8\n",
	.want_files = {{"rate", "8\n"}},
	.clamp = "rate=0:9"},
    {.name = "clamp_low",
	.files = {{"rate", "0\n"}},
	.keys = DOWN + UP,
	.want_lines = "rate 0\nrate 0\nrate 1\n",
	.want_writes = "rate -1\nrate 1\n",
	.want_files = {{"rate", "1\n"}},
	.clamp = "rate=0:9"},
};

class voxttycfg_keys : public testing::TestWithParam<key_case> {};

TEST_P(voxttycfg_keys, one_display_per_key)
{
	const key_case &c = GetParam();
	reader rd;
	for (const auto &[n, data] : c.files)
		rd.set(n, data);
	if (c.clamp)
		rd.opts.env.push_back(std::string("VOXTTY_CLAMP=") + c.clamp);
	run_result r = rd.run(c.keys + "q");
	EXPECT_EQ(text(r.out),
	    std::string(opening) + c.want_lines + closing);
	// endwin has given the terminal back (its line ends again) before the
	// closing line.
	EXPECT_EQ(after_curses(r.out),
	    std::string(closing, sizeof closing - 2) + "\r\n");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.signal, 0);
	EXPECT_EQ(read_file(rd.log), c.want_writes);
	for (const auto &[n, data] : c.want_files)
		EXPECT_EQ(rd.get(n), data) << n;
}

INSTANTIATE_TEST_SUITE_P(
    , voxttycfg_keys, testing::ValuesIn(key_cases), row_name());

// A file that cannot be opened shows 0 and takes no change.
TEST(voxttycfg, missing_parameter_file)
{
	reader rd;
	unlink((rd.proc + "/rate").c_str());
	run_result r = rd.run(UP + DOWN + RIGHT + UP + "q");
	EXPECT_EQ(text(r.out), std::string(opening) +
	    "rate 0\nrate 0\nrate 0\npitch 5\npitch 6\n" + closing);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(read_file(rd.log), "pitch 6\n");
	EXPECT_FALSE(std::filesystem::exists(rd.proc + "/rate"));
}

// Without the screen reader the program stops at once, leaves the
// terminal alone and opens no file of those names elsewhere.
TEST(voxttycfg, no_screen_reader)
{
	reader rd;
	rd.opts.env[0] = "VOXTTY_DIR";
	rd.opts.cwd = rd.proc;
	run_result r = rd.run(UP + "q");
	EXPECT_EQ(r.out, "can't change to /proc/voxtty\r\n");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(rd.get("rate"), "5\n");
	EXPECT_EQ(read_file(rd.log), "");
}

// Input that ends can bring no q: the program ends instead of showing the
// parameter for ever.
TEST(voxttycfg, input_at_end_stops)
{
	reader rd;
	rd.opts.pty = false;
	rd.opts.no_stdin = true;
	run_result r = run_tool(TOOL_VOXTTYCFG, {"voxttycfg"}, rd.opts);
	EXPECT_EQ(text(r.out), std::string(opening) + "rate 5\n");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.signal, 0);
	EXPECT_EQ(read_file(rd.log), "");
}

// Ctrl-C ends the run as the curses library does: the terminal given back,
// status 1, and no closing line, since the user did not quit.
TEST(voxttycfg, ctrl_c_is_status_1)
{
	reader rd;
	rd.opts.pty_ready = "rate 5";
	run_result r = rd.run("\003");
	EXPECT_EQ(text(r.out), std::string(opening) + "rate 5\n");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.signal, 0);
	EXPECT_EQ(read_file(rd.log), "");
}

struct full_case {
	const char *name;
	bool loaded; // the screen reader is there
	std::string keys;
};

// Keys come through a pipe: on a terminal, keys typed before the program
// has set its input modes are echoed, so that what the terminal shows
// would not be the same from run to run.
const full_case full_cases[] = {
	{"opening_line", true, UP + "q"},
	{"no_screen_reader", false, UP + "q"},
};

class voxttycfg_full : public testing::TestWithParam<full_case> {};

// With standard output on /dev/full the first line fails: the program ends
// there with status 1, before it acts on any key.
TEST_P(voxttycfg_full, output_failure_is_status_1)
{
	const full_case &c = GetParam();
	reader rd;
	if (!c.loaded)
		rd.opts.env[0] = "VOXTTY_DIR";
	rd.opts.pty = false;
	rd.opts.input = c.keys;
	run_result r = run_redirected(
	    TOOL_VOXTTYCFG, {}, ">/dev/full", rd.opts);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.signal, 0);
	EXPECT_EQ(read_file(rd.log), "");
	EXPECT_EQ(rd.get("rate"), "5\n");
}

INSTANTIATE_TEST_SUITE_P(
    , voxttycfg_full, testing::ValuesIn(full_cases), row_name());

// The program on a real terminal: a shell in an 80x24 tmux pane, where
// the user types the command and then the keys.  What the user sees is
// what capture-pane shows.
bool
start_shell(tmux_pane &pane, const reader &rd, const std::string &term)
{
	std::string bin = std::filesystem::path(TOOL_VOXTTYCFG).parent_path();
	return pane.start("exec env -i PATH=" + bin + ":/usr/bin:/bin TERM=" +
	    term + " PS1='$ ' ENV= HOME=" + rd.dir.path + " VOXTTY_DIR=" +
	    rd.proc + " VOXTTY_LOG=" + rd.log + " P=" + STANDIN_VOXTTY +
	    " ASAN_OPTIONS=verify_asan_link_order=0 sh");
}

// The screen once it is want, or the last one seen, which the caller
// compares with want.  A line drawn too many shows in the next screen
// asked for.
std::string
until_screen(const tmux_pane &pane, const std::string &want)
{
	return pane.wait_for([&](const std::string &s) { return s == want; })
	    .screen;
}

// The 24 lines of the pane after the lines of a session, with the cursor on
// the line cursor_line: the last lines when the text has scrolled.
std::string
pane_of(std::vector<std::string> lines, const std::string &cursor_line)
{
	lines.push_back(cursor_line);
	if (lines.size() > 24)
		lines.erase(lines.begin(), lines.end() - 24);
	std::string s;
	for (const auto &l : lines)
		s += l + "\n";
	for (size_t i = lines.size(); i < 24; i++)
		s += "\n";
	return s;
}

std::vector<std::string>
split_lines(const std::string &text)
{
	std::vector<std::string> v;
	std::stringstream ss(text);
	std::string l;
	while (std::getline(ss, l))
		v.push_back(l);
	return v;
}

struct screen_case {
	const char *name;
	const char *term;
	const char *pipe = ""; // after the command: where its output goes
	std::vector<std::string> keys;       // tmux key names, q is added
	std::vector<std::string> want_lines; // display lines
};

const std::vector<std::string> many_lefts(30, "Left");

const screen_case screen_cases[] = {
    {.name = "xterm",
	.term = "xterm",
	.keys = {"Up", "Up", "Right", "Down", "x"},
	.want_lines = {"rate 5", "rate 6", "rate 7", "pitch 5", "pitch 4",
	    "pitch 4"}},
    {.name = "linux",
	.term = "linux",
	.keys = {"Up", "Up", "Right", "Down", "x"},
	.want_lines = {"rate 5", "rate 6", "rate 7", "pitch 5", "pitch 4",
	    "pitch 4"}},
    {.name = "xterm_scrolls",
	.term = "xterm",
	.keys = many_lefts,
	.want_lines = std::vector<std::string>(31, "rate 5")},
    {.name = "linux_scrolls",
	.term = "linux",
	.keys = many_lefts,
	.want_lines = std::vector<std::string>(31, "rate 5")},
    // With standard output piped, curses takes the terminal through
    // standard error: its lines still start at column 0.
    {.name = "xterm_piped",
	.term = "xterm",
	.pipe = " | cat",
	.keys = {"Up", "Right", "x"},
	.want_lines = {"rate 5", "rate 6", "pitch 5", "pitch 5"}},
    {.name = "linux_piped_to_tee",
	.term = "linux",
	.pipe = " | tee \"$HOME/out\"",
	.keys = {"Up", "Right", "x"},
	.want_lines = {"rate 5", "rate 6", "pitch 5", "pitch 5"}},
};

class voxttycfg_screen : public testing::TestWithParam<screen_case>
{
};

// The opening lines and the first display stay on the screen, every later
// display line starts its own line at column 0 and scrolls like any output,
// and after q the whole session is still there, the reminder below it and
// the shell's prompt on a fresh line.
TEST_P(voxttycfg_screen, lines_stay_on_screen)
{
	const screen_case &c = GetParam();
	tmux_pane p;
	SKIP_WITHOUT_TMUX(p);
	reader rd;
	ASSERT_TRUE(start_shell(p, rd, c.term));
	std::vector<std::string> lines;
	ASSERT_EQ(until_screen(p, pane_of(lines, "$")), pane_of(lines, "$"));

	std::string command = "LD_PRELOAD=$P voxttycfg"s + c.pipe;
	p.keys({command, "Enter"});
	lines.push_back("$ " + command);
	for (const auto &l : split_lines(opening))
		lines.push_back(l);
	lines.push_back(c.want_lines[0]);
	EXPECT_EQ(until_screen(p, pane_of(lines, "")), pane_of(lines, ""))
	    << "after start-up";

	p.keys(c.keys);
	lines.insert(lines.end(), c.want_lines.begin() + 1, c.want_lines.end());
	EXPECT_EQ(until_screen(p, pane_of(lines, "")), pane_of(lines, ""))
	    << "after the keys";

	p.keys({"q"});
	lines.push_back(split_lines(closing)[0]);
	EXPECT_EQ(until_screen(p, pane_of(lines, "$")), pane_of(lines, "$"))
	    << "after q";
}

INSTANTIATE_TEST_SUITE_P(
    , voxttycfg_screen, testing::ValuesIn(screen_cases), row_name());

} // namespace

// SPDX-License-Identifier: GPL-2.0-or-later
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include <gtest/gtest.h>
#include <hunspell.hxx>

#include "fixtures.h"
#include "run_tool.h"

namespace {

using ::PrintTo;

// A dictionary small enough that every suggestion can be named.  The
// forbidden flag lets two extra dictionaries disagree about a word, which
// shows the order they were added in: the first one holding it decides.
const char base_aff[] = "SET UTF-8\n"
			"TRY abcdefghijklmnopqrstuvwxyz\n"
			"FORBIDDENWORD !\n";
const std::pair<const char *, const char *> dics[] = {
	{"base.dic", "3\ncat\ncart\ndog\n"},
	{"mouse.dic", "1\nmouse\n"},
	{"mice.dic", "1\nmice\n"},
	{"nomice.dic", "1\nmice/!\n"},
	{"empty.dic", ""},
};

void
write_fixture(const temp_dir &dir)
{
	write_file(dir / "base.aff", base_aff);
	for (const auto &[name, text] : dics)
		write_file(dir / name, text);
}

std::string
okay(const std::string &word)
{
	return "\"" + word + "\" is okay\n\n";
}

std::string
wrong(const std::string &word, const std::vector<std::string> &sugs = {})
{
	std::string s = "\"" + word + "\" is incorrect!\n   suggestions:\n";
	for (const auto &w : sugs)
		s += "    ...\"" + w + "\"\n";
	return s + "\n";
}

std::vector<std::string>
command(const std::vector<std::string> &dicts, const char *words = "words")
{
	std::vector<std::string> argv = {"wordprobe", "base.aff"};
	argv.insert(argv.end(), dicts.begin(), dicts.end());
	argv.push_back(words);
	return argv;
}

// Runs the program on the fixture's affix file, dicts and a word file of
// the given text.
run_result
probe(const std::vector<std::string> &dicts, const std::string &words)
{
	temp_dir dir;
	write_fixture(dir);
	write_file(dir / "words", words);
	return run_tool(TOOL_WORDPROBE, command(dicts), {.cwd = dir.path});
}

struct words_case {
	const char *name;
	std::string words;
	std::string want;
};

const words_case words_cases[] = {
	{"report_format", "cat\ncst\ncaat\ncatdog\n",
	    okay("cat") + wrong("cst", {"cat"}) +
		wrong("caat", {"cat", "cart"}) +
		wrong("catdog", {"cat dog", "cat-dog", "cat"})},
	{"no_suggestions", "qqqq\ncat\n", wrong("qqqq") + okay("cat")},
	{"empty_file", "", ""},
	// The last line loses its last letter in place of a newline.
	{"last_line_without_newline", "cat\ndogs", okay("cat") + okay("dog")},
	{"last_line_one_letter", "q", okay("")},
	{"empty_line", "cat\n\ndog\n", okay("cat") + okay("") + okay("dog")},
	{"no_trimming", "cat \n cat\ncat\r\n",
	    wrong("cat ", {"cat"}) + okay(" cat") + wrong("cat\r", {"cat"})},
	{"no_case_folding", "Cat\nCAT\ncAT\n",
	    okay("Cat") + okay("CAT") + wrong("cAT", {"cat", "cart"})},
	// 98 characters and the newline fit into one read.
	{"line_of_98", std::string(98, 'q') + "\ncat\n",
	    wrong(std::string(98, 'q')) + okay("cat")},
	// One more and the newline comes as a piece of its own: an empty word.
	{"line_of_99", std::string(99, 'q') + "\ncat\n",
	    wrong(std::string(98, 'q')) + okay("") + okay("cat")},
	// Each piece of 99 characters loses its last one.
	{"long_line_in_pieces",
	    std::string(98, 'q') + "x" + std::string(98, 'q') + "ydog\n",
	    wrong(std::string(98, 'q')) + wrong(std::string(98, 'q')) +
		okay("dog")},
	// A zero byte ends the text: at the start nothing is removed.
	{"zero_byte_first", std::string("\0cat\ndog\n", 9),
	    okay("") + okay("dog")},
	{"zero_byte_inside", std::string("ca\0t\n", 5), wrong("c", {"cat"})},
};

class wordprobe_words : public testing::TestWithParam<words_case> {};

TEST_P(wordprobe_words, reports)
{
	const words_case &c = GetParam();
	run_result r = probe({"base.dic"}, c.words);
	EXPECT_EQ(r.out, c.want);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    , wordprobe_words, testing::ValuesIn(words_cases), row_name());

struct dict_case {
	const char *name;
	std::vector<std::string> dicts;
	std::string words;
	std::string want_out;
	const char *want_err = "";
};

const dict_case dict_cases[] = {
    // The word file doubles as a dictionary holding "mice": it must not
    // be added as one.
    {.name = "three_args_add_nothing",
	.dicts = {"base.dic"},
	.words = "1\nmice\n",
	.want_out = okay("1") + wrong("mice")},
    {.name = "word_file_not_added",
	.dicts = {"base.dic", "mouse.dic"},
	.words = "1\nmice\n",
	.want_out = okay("1") + wrong("mice")},
    {.name = "second_extra_counts",
	.dicts = {"base.dic", "mouse.dic", "mice.dic"},
	.words = "mice\nmouse\ncat\n",
	.want_out = okay("mice") + okay("mouse") + okay("cat")},
    {.name = "extras_in_order",
	.dicts = {"base.dic", "nomice.dic", "mice.dic"},
	.words = "mice\n",
	.want_out = wrong("mice", {"mice"})},
    {.name = "extras_in_order_swapped",
	.dicts = {"base.dic", "mice.dic", "nomice.dic"},
	.words = "mice\n",
	.want_out = okay("mice")},
    // An empty file can be read: what it holds is the library's affair.
    {.name = "empty_extra",
	.dicts = {"base.dic", "empty.dic", "mice.dic"},
	.words = "mice\n",
	.want_out = okay("mice")},
};

class wordprobe_dicts : public testing::TestWithParam<dict_case> {};

TEST_P(wordprobe_dicts, loads)
{
	const dict_case &c = GetParam();
	run_result r = probe(c.dicts, c.words);
	EXPECT_EQ(r.out, c.want_out);
	EXPECT_EQ(r.err, c.want_err);
	EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    , wordprobe_dicts, testing::ValuesIn(dict_cases), row_name());

const char usage_text[] =
    "wordprobe (now it works with more dictionary files):\n"
    "wordprobe affix_file dictionary_file(s) file_of_words_to_check\n";
const char no_words[] = "Error - could not open file of words to check\n";

struct fail_case {
	const char *name;
	std::vector<std::string> argv;
	const char *want_err;
	// A file of the fixture only root may read.
	const char *unreadable = nullptr;
};

const fail_case fail_cases[] = {
    {.name = "no_args", .argv = {"./spell-demo"}, .want_err = usage_text},
    {.name = "one_arg",
	.argv = {"/usr/bin/probe", "base.aff"},
	.want_err = usage_text},
    {.name = "two_args",
	.argv = {"wp", "base.aff", "base.dic"},
	.want_err = usage_text},
    // Nothing of the library speaks up: no dictionary was read.
    {.name = "missing_word_file",
	.argv = {"wordprobe", "nx.aff", "nx.dic", "nowords"},
	.want_err = no_words},
    {.name = "missing_word_file_extras",
	.argv = {"wordprobe", "base.aff", "base.dic", "nx.dic", "nowords"},
	.want_err = no_words},
    {.name = "word_file_through_file",
	.argv = {"wordprobe", "base.aff", "base.dic", "base.dic/w"},
	.want_err = no_words},
    // Every file for the checker must be readable before it is made,
    // in command-line order; the word file's check comes first.
    {.name = "missing_affix",
	.argv = {"wordprobe", "nx.aff", "nx.dic", "words"},
	.want_err = "Error - could not read affix file nx.aff: No such "
		    "file or directory\n"},
    {.name = "missing_first",
	.argv = {"wordprobe", "base.aff", "nx.dic", "mice.dic", "words"},
	.want_err = "Error - could not read dictionary file nx.dic: No "
		    "such file or directory\n"},
    {.name = "missing_extras",
	.argv = {"wordprobe", "base.aff", "base.dic", "mice.dic", "nx1.dic",
	    "nx2.dic", "words"},
	.want_err = "Error - could not read dictionary file nx1.dic: No "
		    "such file or directory\n"},
    {.name = "directory_as_dictionary",
	.argv = {"wordprobe", "base.aff", "base.dic", ".", "words"},
	.want_err =
	    "Error - could not read dictionary file .: Is a directory\n"},
    {.name = "affix_denied",
	.argv = {"wordprobe", "base.aff", "base.dic", "words"},
	.want_err = "Error - could not read affix file base.aff: "
		    "Permission denied\n",
	.unreadable = "base.aff"},
    {.name = "extra_denied",
	.argv = {"wordprobe", "base.aff", "base.dic", "mice.dic", "words"},
	.want_err = "Error - could not read dictionary file mice.dic: "
		    "Permission denied\n",
	.unreadable = "mice.dic"},
};

class wordprobe_fail : public testing::TestWithParam<fail_case> {};

TEST_P(wordprobe_fail, refuses)
{
	const fail_case &c = GetParam();
	temp_dir dir;
	write_fixture(dir);
	write_file(dir / "words", "cat\n");
	run_opts o = {.cwd = dir.path};
	if (c.unreadable != nullptr) {
		if (geteuid() != 0)
			GTEST_SKIP() << "needs root to run as nobody";
		chmod(dir.path.c_str(), 0755);
		chmod((dir / c.unreadable).c_str(), 0600);
		o.uid = nobody_uid;
		o.gid = nogroup_gid;
	}
	run_result r = run_tool(TOOL_WORDPROBE, c.argv, o);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, c.want_err);
	EXPECT_EQ(r.status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    , wordprobe_fail, testing::ValuesIn(fail_cases), row_name());

// Standard output that cannot take the report: a clear message and status
// 1, also when the disk fills long before the last word.  With no word to
// report nothing is lost.
struct output_case {
	const char *name;
	std::string words;
	const char *redirect;
	const char *want_err = "";
	int want_status = 0;
};

const char full_disk[] =
    "Error - could not write to standard output: No space left on device\n";

std::string
many_words()
{
	std::string s;
	for (int i = 0; i < 20000; i++)
		s += "cat\ncst\n";
	return s;
}

const output_case output_cases[] = {
    {.name = "full",
	.words = "cat\n",
	.redirect = ">/dev/full",
	.want_err = full_disk,
	.want_status = 1},
    {.name = "full_many_words",
	.words = many_words(),
	.redirect = ">/dev/full",
	.want_err = full_disk,
	.want_status = 1},
    {.name = "full_no_words", .words = "", .redirect = ">/dev/full"},
    {.name = "closed",
	.words = "cat\n",
	.redirect = ">&-",
	.want_err = "Error - could not write to standard output: Bad file "
		    "descriptor\n",
	.want_status = 1},
    {.name = "closed_no_words", .words = "", .redirect = ">&-"},
};

class wordprobe_output : public testing::TestWithParam<output_case>
{
};

TEST_P(wordprobe_output, checked)
{
	const output_case &c = GetParam();
	temp_dir dir;
	write_fixture(dir);
	write_file(dir / "words", c.words);
	run_result r = run_redirected(TOOL_WORDPROBE,
	    {"base.aff", "base.dic", "words"}, c.redirect,
	    {.cwd = dir.path, .timeout = 20});
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, c.want_err);
	EXPECT_EQ(r.status, c.want_status);
}

INSTANTIATE_TEST_SUITE_P(
    , wordprobe_output, testing::ValuesIn(output_cases), row_name());

// A word file that cannot be read to its end was not checked whole: a
// directory opens for reading, and its first read fails.
TEST(wordprobe, unreadable_word_file_fails)
{
	temp_dir dir;
	write_fixture(dir);
	mkdir((dir / "words").c_str(), 0755);
	run_result r = run_tool(TOOL_WORDPROBE,
	    {"wordprobe", "base.aff", "base.dic", "words"}, {.cwd = dir.path});
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "Error - could not read file of words to check: Is a "
			 "directory\n");
	EXPECT_EQ(r.status, 1);
}

// The check of a dictionary takes nothing from it: one on a pipe is read
// whole by the library.
TEST(wordprobe, dictionary_on_a_pipe)
{
	temp_dir dir;
	write_fixture(dir);
	write_file(dir / "words", "mice\ncat\n");
	run_result r = run_tool(TOOL_WORDPROBE,
	    {"wordprobe", "base.aff", "base.dic", "/dev/stdin", "words"},
	    {.input = "1\nmice\n", .cwd = dir.path});
	EXPECT_EQ(r.out, okay("mice") + okay("cat"));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
}

// An affix file announcing ten million replacement rules makes Hunspell
// 1.7.1 (Debian 12) reserve more memory than the address-space limit
// allows, and its constructor raises the allocation failure; 1.7.2
// (Debian 13) reserves nothing for the count.  Whether this library does
// is asked of the library itself, in a child under the same limit.
constexpr rlim_t checker_limit = 512 << 20;

bool
library_runs_out(const temp_dir &dir)
{
	pid_t pid = fork();
	if (pid == 0) {
		struct rlimit rl = {checker_limit, checker_limit};
		if (setrlimit(RLIMIT_AS, &rl) != 0)
			_exit(2);
		try {
			Hunspell h((dir / "rep.aff").c_str(),
			    (dir / "base.dic").c_str());
		} catch (const std::bad_alloc &) {
			_exit(3);
		}
		_exit(0);
	}
	int st = 0;
	return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) &&
	       WEXITSTATUS(st) == 3;
}

// The reason is the C++ library's text; the one line and its start are
// the program's.
TEST(wordprobe, checker_error_ends_program)
{
#if defined(__SANITIZE_ADDRESS__)
	GTEST_SKIP() << "the sanitizer's allocator aborts instead of raising "
			"an allocation failure";
#endif
	temp_dir dir;
	write_fixture(dir);
	write_file(dir / "rep.aff", "SET UTF-8\nREP 10000000\n");
	write_file(dir / "words", "cat\n");
	if (!library_runs_out(dir))
		GTEST_SKIP() << "this Hunspell reserves no memory for an announced "
				"REP count: no allocation failure to inject";
	run_result r = run_tool("/bin/sh",
	    {"sh", "-c",
		"ulimit -v " + std::to_string(checker_limit >> 10) +
		    " && exec \"$0\" \"$@\"",
		TOOL_WORDPROBE, "rep.aff", "base.dic", "words"},
	    {.cwd = dir.path});
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err.rfind("Error - could not create the checker: ", 0), 0u)
	    << r.err;
	EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
	EXPECT_EQ(r.err.back(), '\n');
	EXPECT_EQ(r.status, 1);
}

TEST(wordprobe, real_english_dictionary)
{
	const std::string aff = "/usr/share/hunspell/en_US.aff";
	const std::string dic = "/usr/share/hunspell/en_US.dic";
	ASSERT_EQ(access(dic.c_str(), R_OK), 0)
	    << dic << " is missing: run ./setup.sh";
	temp_dir dir;
	write_file(dir / "words", "hello\nworld\nwrold\nrecieve\nAmerica\n"
				  "don't\nthe\n");
	run_result r = run_tool(TOOL_WORDPROBE,
	    {"wordprobe", aff, dic, "words"}, {.cwd = dir.path});
	EXPECT_EQ(r.out, okay("hello") + okay("world") +
		wrong("wrold", {"world", "wold"}) +
		wrong("recieve", {"receive", "relieve", "reverie"}) +
		okay("America") + okay("don't") + okay("the"));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
}

} // namespace

// SPDX-License-Identifier: GPL-2.0-or-later
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "run_tool.h"

using namespace std::string_literals;

namespace {

using ::PrintTo;

// The whole output for array "css" around the given literal lines.
std::string
generated(const std::string &lines, const std::string &name = "css")
{
	return "/* Automatically generated file - do not edit */\n\n"
	       "#include \"vz.h\"\n#include \"css.h\"\n\n"
	       "const char " + name + "[] = {\n" + lines + "};\n\n";
}

// One literal line holding text exactly as written.
std::string
lit(const std::string &text)
{
	return "    \"" + text + "\"\n";
}

const std::string a60(60, 'a');
const std::string a62(62, 'a');
const std::string a63(63, 'a');
const std::string a64(64, 'a');

struct convert_case {
	const char *name;
	std::string input;
	std::string want; // the literal lines
};

const convert_case convert_cases[] = {
	// White space outside strings.
	{"ws_word_blank", "1px solid", lit("1px solid")},
	{"ws_brace", "a { b", lit("a{b")},
	{"ws_comma", "x , y", lit("x,y")},
	{"ws_minus", "0 -1px", lit("0-1px")},
	{"ws_rule", "p  {  color : red ; }", lit("p{color:red;}")},
	{"ws_tab_newline", "\ta\t\n b\n", lit("a b")},
	{"ws_digits", "0 1 x2 y", lit("0 1 x2 y")},
	{"ws_underscore_no_word", "a _b", lit("a_b")},
	// In the default locale only ASCII letters and digits are words.
	{"ws_high_bytes_no_word", "caf\303\251 au", lit("caf\303\251au")},
	// Nothing to write: an empty string, not an empty initializer.
	{"empty", "", lit("")},
	{"only_space_and_comments", " \t\n/* x */\n// y\n  /**/ \n", lit("")},
	{"only_open_comment", "\n/* never closed", lit("")},
	// Line breaking.
	{"exactly_64", a64, lit(a64)},
	{"exactly_64_then_space", a64 + " \n", lit(a64)},
	{"65", a64 + "b", lit(a64) + lit("b")},
	{"escape_at_63", a63 + "'b", lit(a63 + "\\'") + lit("b")},
	{"blank_at_63", a63 + " b c", lit(a63 + " b") + lit(" c")},
	{"many_lines", std::string(130, 'x'),
	    lit(std::string(64, 'x')) + lit(std::string(64, 'x')) + lit("xx")},
	// Comments.
	{"empty_comment", "a/**/b", lit("a b")},
	{"stars_before_close", "a/* x ***/b", lit("a b")},
	{"slash_after_open", "a/*/ b */c", lit("a c")},
	{"first_close_ends", "a/* x */b */", lit("a b*/")},
	{"comment_between_words", "margin:0/* top */auto", lit("margin:0 auto")},
	{"comment_between_symbols", "a{/* x */b", lit("a{b")},
	{"line_comment_between_words", "a// c\nb", lit("a b")},
	{"ends_in_block_comment", "a{b:c}/* never closed", lit("a{b:c}")},
	{"ends_on_star_in_comment", "x/* a *", lit("x")},
	{"ends_in_line_comment", "a{b:c} // no newline", lit("a{b:c}")},
	{"slash_at_end", "a/", lit("a/")},
	{"lone_slash", "1 / 2", lit("1/2")},
	// Strings and escapes.
	{"string_kept_raw", "x:\"a  /* b */ c\";", lit("x:\\\"a  /* b */ c\\\";")},
	{"ends_in_string", "a{content:\"open  /* x",
	    lit("a{content:\\\"open  /* x")},
	{"string_newline_tab", "\"a\n\tb\"", lit("\\\"a\\n\tb\\\"")},
	{"backslash_does_not_protect", "\"a\\\"b c\" d",
	    lit("\\\"a\\\\\\\"b c\\\" d")},
	{"single_quotes_collapse", "'a  b/*x*/'", lit("\\'a b\\'")},
	{"backslash_outside", "a\\  b", lit("a\\\\b")},
	// Other bytes are ordinary; the line ends are written as escapes.
	{"carriage_return", "a\r\nb", lit("a\\rb")},
	{"crlf_in_string", "\"a\r\nb\"", lit("\\\"a\\r\\nb\\\"")},
	{"form_feed", "a\f b", lit("a\fb")},
	{"nul_and_controls", "a\0\1\177b"s, lit("a\\000\1\177b")},
	// A NUL byte is three octal digits, which a digit after it cannot
	// join; the four characters count toward the line like any escape.
	{"nul_then_digits", "a\0""12"s, lit("a\\00012")},
	{"only_nul", "\0"s, lit("\\000")},
	{"nul_in_string", "\"a\0 b\""s, lit("\\\"a\\000 b\\\"")},
	{"nul_fills_64", a60 + "\0b"s, lit(a60 + "\\000") + lit("b")},
	{"nul_at_63", a63 + "\0b"s, lit(a63 + "\\000") + lit("b")},
	{"high_bytes", "\200\377", lit("\200\377")},
	// A question mark written straight after another one is escaped, so
	// that no two stand side by side to start a trigraph.
	{"trigraph_outside", "a?\?=b", lit("a?\\?=b")},
	{"trigraph_in_string", "\"?\?/\"", lit("\\\"?\\?/\\\"")},
	{"question_run", "?\??\?", lit("?\\?\\?\\?")},
	{"questions_apart_by_space", "? ?\n?", lit("?\\?\\?")},
	{"questions_apart_by_comment", "?/* x */?-", lit("?\\?-")},
	{"questions_apart_in_string", "\"? ?\n?\"", lit("\\\"? ?\\n?\\\"")},
	{"questions_apart_by_quote", "?'?", lit("?\\'?")},
	{"question_escape_at_63", a62 + "?\?=", lit(a62 + "?\\?") + lit("=")},
	// The line break stands between the two: the second one is not
	// written after the first.
	{"questions_across_lines", a63 + "?\?=", lit(a63 + "?") + lit("?=")},
	{"question_run_across_lines", a63 + "?\??\?",
	    lit(a63 + "?") + lit("?\\?\\?")},
};

class csstovz_convert : public testing::TestWithParam<convert_case> {};

TEST_P(csstovz_convert, writes_literals)
{
	const convert_case &c = GetParam();
	run_result r = run_tool(TOOL_CSSTOVZ, {"csstovz", "css"},
	    {.input = c.input});
	EXPECT_EQ(r.out, generated(c.want));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    , csstovz_convert, testing::ValuesIn(convert_cases), row_name());

// The name is used as given and further arguments are ignored.
TEST(csstovz, array_name_unchanged)
{
	run_result r = run_tool(TOOL_CSSTOVZ,
	    {"csstovz", "x[2]; int y", "more", "args"}, {.input = "a b"});
	EXPECT_EQ(r.out, generated(lit("a b"), "x[2]; int y"));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
}

TEST(csstovz, stdin_at_end)
{
	run_result r = run_tool(TOOL_CSSTOVZ, {"csstovz", "css"},
	    {.no_stdin = true});
	EXPECT_EQ(r.out, generated(lit("")));
	EXPECT_EQ(r.status, 0);
}

struct usage_case {
	const char *name;
	std::vector<std::string> argv;
};

// The usage line names the program by its own name, not by argv[0].
const usage_case usage_cases[] = {
	{"no_argument", {"csstovz"}},
	{"other_name", {"./css2c"}},
};

class csstovz_usage : public testing::TestWithParam<usage_case> {};

TEST_P(csstovz_usage, refuses)
{
	run_result r = run_tool(TOOL_CSSTOVZ, GetParam().argv,
	    {.input = "a{b:c}"});
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "usage: csstovz array_name\n");
	EXPECT_EQ(r.status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    , csstovz_usage, testing::ValuesIn(usage_cases), row_name());

// What long.css compacts to: 210 rules, 4,200 characters.
std::string
long_text()
{
	std::string t;
	char rule[32];
	for (int i = 0; i < 210; i++) {
		snprintf(rule, sizeof rule, ".i%03d{margin:0 auto}", i);
		t += rule;
	}
	return t;
}

struct compiled_case {
	const char *name;
	// Built in the compiler's default mode, in C99 and in C11 -pedantic.
	const char *programs[3];
	std::string want;
};

#define PRINTERS(s)                                                            \
	{                                                                      \
		TOOL_CSSTOVZ_PRINT_##s, TOOL_CSSTOVZ_PRINT_##s##_C99,          \
		    TOOL_CSSTOVZ_PRINT_##s##_C11                               \
	}

// Programs built from tests/csstovz/*.css through csstovz_generate(): the
// generated source compiles in every mode, and the array holds the
// compacted text and its terminating NUL.
const compiled_case compiled_cases[] = {
    {"examples", PRINTERS(EXAMPLES), "1px solid a{b x,y 0-1px p{color:red;}"},
    {"sheet", PRINTERS(SHEET),
	"body{margin:0 auto;font:12px/1.5\"DejaVu Sans\",sans-serif;}"
	"a:hover,a:focus{color:#c00;text-decoration:underline}"
	"li::before{content:\"\\2022  \";}"
	"div.box{border:1px solid rgb(0,0,0);"
	"background:url('a b.png')}"
	"p{padding:0 4px 2px}"},
    {"special", PRINTERS(SPECIAL),
	"p{content:\"two\nlines\"}\r"
	"q{font-family:'Caf\303\251Sans'}\r"
	"\f\r{a:b\\c}"
	"s::before{content:\"\\201C \\\"x\" ; } \200\377 t {}\n"},
    {"trigraphs", PRINTERS(TRIGRAPHS),
	"a::after{content:\"?\?= ?\?/ ?\?' ?\?( ?\?) ?\?! ?\?< ?\?> ?\?-\";}"
	"b{x:?\?(;y:?\?;z:?\?-;w:\"?\"?\"?\"}"
	"c{content:\"?\?\?\"\"? ?\"\"?\n?\"}"
	"d{content:\"" +
	    std::string(40, 'a') + "?\?/?\?=\"}"},
    {"nul", PRINTERS(NUL),
	"p{content:\"a\0b\"}\0q\0" "1{x:y}r{s:\"\0\"}\0"s},
    {"blank", PRINTERS(BLANK), ""},
    // Past the 4,095 characters ISO C promises for a literal, built with
    // -Wno-overlength-strings in the -pedantic modes.
    {"long", PRINTERS(LONG), long_text()},
};

class csstovz_compiled : public testing::TestWithParam<compiled_case>
{
};

TEST_P(csstovz_compiled, prints_compacted_text)
{
	const compiled_case &c = GetParam();
	for (const char *program : c.programs) {
		run_result r = run_tool(program, {c.name}, {.no_stdin = true});
		EXPECT_EQ(r.out, c.want) << program;
		EXPECT_EQ(r.err, "") << program;
		EXPECT_EQ(r.status, 0) << program;
	}
}

INSTANTIATE_TEST_SUITE_P(
    , csstovz_compiled, testing::ValuesIn(compiled_cases), row_name());

// Standard output that cannot take the source: a clear message and
// status 1, whether the disk is full at the first line or at the end.
struct output_case {
	const char *name;
	std::string input;
	const char *redirect;
	const char *want_err;
};

const char full_disk[] =
    "csstovz: cannot write standard output: No space left on device\n";

const output_case output_cases[] = {
    {.name = "full_short",
	.input = "a{b:c}",
	.redirect = ">/dev/full",
	.want_err = full_disk},
    {.name = "full_empty_input",
	.input = "",
	.redirect = ">/dev/full",
	.want_err = full_disk},
    // Far more than the stream's buffer: the failure is seen on the way.
    {.name = "full_long",
	.input = std::string(1 << 20, 'x'),
	.redirect = ">/dev/full",
	.want_err = full_disk},
    {.name = "closed",
	.input = "a{b:c}",
	.redirect = ">&-",
	.want_err =
	    "csstovz: cannot write standard output: Bad file descriptor\n"},
};

class csstovz_output : public testing::TestWithParam<output_case>
{
};

TEST_P(csstovz_output, fails)
{
	const output_case &c = GetParam();
	run_result r = run_redirected(
	    TOOL_CSSTOVZ, {"css"}, c.redirect, {.input = c.input});
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, c.want_err);
	EXPECT_EQ(r.status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    , csstovz_output, testing::ValuesIn(output_cases), row_name());

// A style sheet that cannot be read to its end gives no finished source:
// a directory opens as standard input, and its first read fails.
TEST(csstovz, unreadable_input_fails)
{
	temp_dir dir;
	run_result r =
	    run_redirected(TOOL_CSSTOVZ, {"css"}, "<" + dir.path);
	EXPECT_EQ(r.out, "/* Automatically generated file - do not edit */\n\n"
			 "#include \"vz.h\"\n#include \"css.h\"\n\n"
			 "const char css[] = {\n");
	EXPECT_EQ(r.err, "csstovz: cannot read standard input: Is a directory\n");
	EXPECT_EQ(r.status, 1);
}

// A program of another project, built against a cmake --install of this
// build in a temporary prefix: the sources of tests/csstovz/consumer with
// a style sheet of the test's own.
struct consumer {
	temp_dir dir;
	std::string src = dir / "src", build = dir / "build",
		    prefix = dir / "prefix";

	consumer()
	{
		mkdir(src.c_str(), 0755);
		for (const char *f :
		    {"CMakeLists.txt", "show.c", "css.h", "vz.h"})
			write_file(src + "/" + f,
			    read_file(std::string(CONSUMER_DIR) + "/" + f));
		run_result r =
		    cmake({"--install", BUILD_DIR, "--prefix", prefix});
		EXPECT_EQ(r.status, 0) << r.out << r.err;
	}

	run_result cmake(const std::vector<std::string> &args, run_opts o = {})
	{
		std::vector<std::string> argv = {"cmake"};
		argv.insert(argv.end(), args.begin(), args.end());
		o.no_stdin = true;
		o.timeout = 120;
		return run_tool(CMAKE_PROGRAM, argv, o);
	}

	// A new style sheet.  File times move in clock ticks, so that it
	// could carry the time of what the last build wrote: it is dated
	// after the newest of those instead.
	void sheet(const std::string &text)
	{
		std::string path = src + "/panel.css";
		write_file(path, text);
		struct stat st;
		auto ns = [&] {
			return st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec;
		};
		long long newest = 0;
		for (const auto &e :
		    std::filesystem::recursive_directory_iterator(dir.path))
			if (e.path() != path && lstat(e.path().c_str(), &st) == 0)
				newest = std::max(newest, ns());
		ASSERT_EQ(stat(path.c_str(), &st), 0);
		if (ns() > newest)
			return;
		newest++;
		struct timespec times[2] = {{0, UTIME_OMIT}, {}};
		times[1].tv_sec = (time_t)(newest / 1000000000);
		times[1].tv_nsec = (long)(newest % 1000000000);
		ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
	}

	run_result configure(
	    const std::vector<std::string> &defs = {}, const run_opts &o = {})
	{
		std::vector<std::string> args = {
		    "-S", src, "-B", build, "-DCMAKE_PREFIX_PATH=" + prefix};
		args.insert(args.end(), defs.begin(), defs.end());
		return cmake(args, o);
	}

	run_result make() { return cmake({"--build", build}); }

	run_result show() { return run_tool(build + "/show", {"show"}); }
};

// What csstovz itself makes of a style sheet.
std::string
generate(const std::string &sheet)
{
	return run_tool(
	    TOOL_CSSTOVZ, {"csstovz", "panel_css"}, {.input = sheet})
	    .out;
}

struct consumer_case {
	const char *name;
	// include() of the module, with csstovz on the PATH
	bool plain_include = false;
};

const consumer_case consumer_cases[] = {
    {.name = "find_package"},
    {.name = "plain_include", .plain_include = true},
};

class csstovz_consumer : public testing::TestWithParam<consumer_case>
{
};

// The generated source lands in a directory of its own that the build
// makes, and follows every change of the style sheet.
TEST_P(csstovz_consumer, builds_and_rebuilds)
{
	const consumer_case &c = GetParam();
	consumer p;
	run_opts o;
	std::vector<std::string> defs = {"-DGEN_DIR=gen/css"};
	if (c.plain_include) {
		defs.push_back("-DCSSTOVZ_MODULE=" + p.prefix +
			       "/share/kivtools/cmake/csstovz.cmake");
		o.env = {"PATH=" + p.prefix + "/bin:" + getenv("PATH")};
	}
	p.sheet("p { color : red } /* x */\n");
	run_result r = p.configure(defs, o);
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	r = p.make();
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(read_file(p.build + "/gen/css/panel_css.c"),
	    generate("p { color : red } /* x */\n"));
	EXPECT_EQ(p.show().out, "p{color:red}");

	const std::string next = "q { content: \"?\?=\" }\n";
	p.sheet(next);
	r = p.make();
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_NE(r.out.find("Generating gen/css/panel_css.c from panel.css"),
	    std::string::npos)
	    << r.out;
	EXPECT_EQ(read_file(p.build + "/gen/css/panel_css.c"), generate(next));
	EXPECT_EQ(p.show().out, "q{content:\"?\?=\"}");
}

INSTANTIATE_TEST_SUITE_P(
    , csstovz_consumer, testing::ValuesIn(consumer_cases), row_name());

TEST(csstovz_consumer_package, version_and_component)
{
	consumer p;
	p.sheet("a{b}");
	// Another major version is refused, a component other than csstovz too.
	write_file(p.src + "/CMakeLists.txt",
	    "cmake_minimum_required(VERSION 3.17)\nproject(v NONE)\n"
	    "find_package(kivtools 2 QUIET)\n"
	    "message(NOTICE \"2: ${kivtools_FOUND}\")\n"
	    "find_package(kivtools 1.0 QUIET COMPONENTS csstovz nothing)\n"
	    "message(NOTICE \"nothing: ${kivtools_FOUND}\")\n"
	    "find_package(kivtools 1.0 REQUIRED COMPONENTS csstovz)\n"
	    "get_target_property(loc kivtools::csstovz IMPORTED_LOCATION)\n"
	    "message(NOTICE \"${kivtools_VERSION} ${loc}\")\n");
	run_result r = p.configure();
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(
	    r.err, "2: 0\nnothing: 0\n1.0.0 " + p.prefix + "/bin/csstovz\n");
}

// A failing step says so in csstovz's name and fails the build, leaving
// nothing; the reason after the name is CMake's or the system's.
TEST(csstovz_consumer_package, output_directory_not_made)
{
	consumer p;
	write_file(p.dir / "afile", "");
	p.sheet("a{b}");
	run_result r = p.configure({"-DGEN_DIR=" + p.dir / "afile/gen"});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	r = p.make();
	EXPECT_NE(r.status, 0);
	for (size_t at; (at = r.err.find("\n  ")) != std::string::npos;)
		r.err.replace(at, 3, " ");
	EXPECT_NE(r.err.find("(message): csstovz panel_css <" + p.src +
			     "/panel.css >" +
			     p.dir / "afile/gen/panel_css.c.tmp: "),
	    std::string::npos)
	    << r.err;
	EXPECT_EQ(read_file(p.dir / "afile"), "");
	for (const auto &e :
	    std::filesystem::recursive_directory_iterator(p.build))
		EXPECT_EQ(e.path().string().find("panel_css.c"),
		    std::string::npos)
		    << e.path();
}

// A build killed at a random moment of the rule leaves no partial source
// in place, and a plain rerun finishes it.
TEST(csstovz_consumer_package, killed_build_then_rerun)
{
	consumer p;
	const std::string old = "p { color : red }\n";
	p.sheet(old);
	run_result r = p.configure();
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	r = p.make();
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	std::string big;
	for (int i = 0; i < 200000; i++)
		big += "p" + std::to_string(i) + " { color : red } /* c */\n";
	const std::string want_old = generate(old), want_big = generate(big);
	std::string out = p.build + "/gen/panel_css.c";

	std::set<std::string> whole = {want_old};
	srand(test_seed());
	for (int round = 0; round < 3; round++) {
		p.sheet(big + std::to_string(round));
		size_t at = rand() % want_big.size();
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			setpgid(0, 0);
			int fd = open("/dev/null", O_WRONLY);
			dup2(fd, 1);
			dup2(fd, 2);
			execl(CMAKE_PROGRAM, "cmake", "--build",
			    p.build.c_str(), (char *)nullptr);
			_exit(127);
		}
		setpgid(pid, pid);
		// Killed once the rule has written at bytes of the new source,
		// or not at all when the build ends before.
		int st;
		bool ended = false;
		for (int i = 0; i < 120000 && !ended; i++) {
			struct stat tmp;
			if (stat((out + ".tmp").c_str(), &tmp) == 0 &&
			    (size_t)tmp.st_size >= at)
				break;
			ended = waitpid(pid, &st, WNOHANG) == pid;
			usleep(1000);
		}
		if (!ended) {
			kill(-pid, SIGKILL);
			waitpid(pid, &st, 0);
		}
		// Whatever was killed, the source in place is one of the
		// style sheets' whole.
		whole.insert(generate(big + std::to_string(round)));
		EXPECT_EQ(whole.count(read_file(out)), 1u)
		    << "round " << round << ": " << read_file(out).size()
		    << " bytes";
	}
	p.sheet(big);
	r = p.make();
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(read_file(out), want_big);
	EXPECT_FALSE(std::filesystem::exists(out + ".tmp"));
}

// The generated source goes to a small file system that fills up: the
// build step fails, and the last good source stays in place, whole, until
// a build that fits replaces it.
TEST(csstovz_consumer_package, full_file_system_keeps_last_source)
{
	if (!private_mounts())
		GTEST_SKIP() << "needs root for a private tmpfs";
	consumer p;
	std::string fs = p.dir / "small";
	mkdir(fs.c_str(), 0755);
	ASSERT_EQ(mount("tmpfs", fs.c_str(), "tmpfs", 0, "size=16k"), 0);
	const std::string small = "p { color : red }\n";
	p.sheet(small);
	run_result r = p.configure({"-DGEN_DIR=" + fs + "/gen"});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	r = p.make();
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	const std::string good = generate(small);
	ASSERT_EQ(read_file(fs + "/gen/panel_css.c"), good);

	std::string big;
	for (int i = 0; i < 2000; i++)
		big += "p" + std::to_string(i) + " { color : red }\n";
	p.sheet(big);
	// A second run finds nothing up to date either.
	for (int run = 0; run < 2; run++) {
		r = p.make();
		// CMake wraps its messages.
		for (size_t at; (at = r.err.find("\n  ")) != std::string::npos;)
			r.err.replace(at, 3, " ");
		EXPECT_NE(r.status, 0) << r.out << r.err;
		EXPECT_NE(r.err.find("csstovz: cannot write standard output: "
				     "No space left on device\n"),
		    std::string::npos)
		    << r.err;
		EXPECT_NE(r.err.find("csstovz panel_css <" + p.src +
				     "/panel.css: exit status 1; " + fs +
				     "/gen/panel_css.c left as it was"),
		    std::string::npos)
		    << r.err;
		EXPECT_EQ(read_file(fs + "/gen/panel_css.c"), good);
		EXPECT_FALSE(
		    std::filesystem::exists(fs + "/gen/panel_css.c.tmp"));
		EXPECT_EQ(p.show().out, "p{color:red}");
	}

	ASSERT_EQ(
	    mount(nullptr, fs.c_str(), nullptr, MS_REMOUNT, "size=1m"), 0);
	r = p.make();
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(read_file(fs + "/gen/panel_css.c"), generate(big));
	umount2(fs.c_str(), MNT_DETACH);
}

} // namespace

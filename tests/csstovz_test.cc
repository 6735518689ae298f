// SPDX-License-Identifier: GPL-2.0-or-later
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_tool.h"

using namespace std::string_literals;

namespace {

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
	// Nothing to write.
	{"empty", "", ""},
	{"only_space_and_comments", " \t\n/* x */\n// y\n  /**/ \n", ""},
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
	{"nul_and_controls", "a\0\1\177b"s, lit("a\0\1\177b"s)},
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

INSTANTIATE_TEST_SUITE_P(, csstovz_convert, testing::ValuesIn(convert_cases),
    [](const auto &info) { return std::string(info.param.name); });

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
	EXPECT_EQ(r.out, generated(""));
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

INSTANTIATE_TEST_SUITE_P(, csstovz_usage, testing::ValuesIn(usage_cases),
    [](const auto &info) { return std::string(info.param.name); });

struct compiled_case {
	const char *name;
	// Built in the compiler's default mode, in C99 and in C11 -pedantic.
	const char *programs[3];
	std::string want;
};

#define PRINTERS(s) {TOOL_CSSTOVZ_PRINT_##s, TOOL_CSSTOVZ_PRINT_##s##_C99, \
	TOOL_CSSTOVZ_PRINT_##s##_C11}

// Programs built from tests/csstovz/*.css through csstovz_generate(): the
// generated source compiles in every mode, and the array holds the
// compacted text.
const compiled_case compiled_cases[] = {
	{"examples", PRINTERS(EXAMPLES),
	    "1px solid a{b x,y 0-1px p{color:red;}"},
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
	    "d{content:\"" + std::string(40, 'a') + "?\?/?\?=\"}"},
};

class csstovz_compiled : public testing::TestWithParam<compiled_case> {};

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

INSTANTIATE_TEST_SUITE_P(, csstovz_compiled, testing::ValuesIn(compiled_cases),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

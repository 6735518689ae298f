// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * csstovz: compact a style sheet on standard input into a C source file
 * that defines one character array holding it.
 */
#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>

/* Closes a literal line once it holds this many characters or more. */
constexpr int LINE_CHARS = 64;

/*
 * The bytes copied as they are wherever they stand: all but white space,
 * the comment and string markers and the bytes written as escapes.
 */
static constexpr std::array<bool, 256> plain = [] {
	std::array<bool, 256> t{};

	for (int c = 0; c < 256; c++)
		t[c] = true;
	/* The string's own terminating NUL stands for the NUL byte. */
	for (unsigned char c : " \t\n/\"'\\\r?")
		t[c] = false;
	return t;
}();

/* Every failure: one message on standard error, then status 1. */
[[noreturn, gnu::format(printf, 1, 2)]] static void
die(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	exit(1);
}

/* The fixed program name, whatever argv[0] says. */
[[noreturn]] static void
usage(void)
{
	die("usage: csstovz array_name\n");
}

/*
 * Returns the next input character without consuming it.  Only used after
 * a slash outside strings, so ungetc's locking costs nothing worth saving.
 */
static int
peekc(void)
{
	int c;

	c = getc_unlocked(stdin);
	if (c != EOF)
		ungetc(c, stdin);
	return c;
}

/*
 * A generated source that did not reach its file whole must not pass for
 * an up-to-date one: exits with 1 when the stream or its close failed.  A
 * close that fails with EBADF after nothing was written means there was
 * no standard output to check.
 */
static void
close_stdout(void)
{
	if (fflush(stdout) != 0) {
		/* errno is the reason of the write that failed */
	} else if (ferror(stdout)) {
		/* an earlier write failed and its reason is gone */
		errno = EIO;
	} else if (fclose(stdout) == 0 || errno == EBADF) {
		return;
	}
	die("csstovz: cannot write standard output: %s\n", strerror(errno));
}

/*
 * Skips a comment whose opening slash is read and whose second character,
 * kind, is next.  Returns false when the input ends inside it.
 */
static bool
skip_comment(int kind)
{
	int c;

	if (kind == '/') {
		do {
			if ((c = getc_unlocked(stdin)) == EOF)
				return false;
		} while (c != '\n');
		return true;
	}
	getc_unlocked(stdin);
	/* Stars may pile up before the slash. */
	for (;;) {
		if ((c = getc_unlocked(stdin)) == EOF)
			return false;
		if (c == '*' && peekc() == '/')
			break;
	}
	getc_unlocked(stdin);
	return true;
}

static void
begin_array(const char *name)
{
	fputs_unlocked("/* Automatically generated file - do not edit */\n\n"
		       "#include \"vz.h\"\n#include \"css.h\"\n\n",
	    stdout);
	printf("const char %s[] = {\n", name);
}

/*
 * The array's literal lines, in one pass, one byte at a time.  The program
 * is single-threaded, so every call made per byte is an unlocked stream
 * call, on streams held in locals: any byte stored into a stream's buffer
 * could alias the globals, which would be loaded again after each one.  An
 * open comment or string at the end of the input is closed silently: the
 * text so far.
 */
static void
compact(void)
{
	int c, next, n = 0, last_c = 0, got_space = 0, in_string = 0;
	bool any_line = false;
	FILE *in = stdin, *out = stdout;

	while ((c = getc_unlocked(in)) != EOF) {
		/*
		 * Most bytes only add one character to the open line, which
		 * the steps below would do after testing for every case.
		 */
		if (plain[c] && !got_space && n > 0 && n < LINE_CHARS - 1) {
			putc_unlocked(c, out);
			n++;
			last_c = c;
			continue;
		}
		if (!in_string) {
			if (c == ' ' || c == '\t' || c == '\n') {
				got_space = 1;
				continue;
			}
			if (c == '/' &&
			    ((next = peekc()) == '/' || next == '*')) {
				if (!skip_comment(next))
					break;
				got_space = 1;
				continue;
			}
		}

		if (n == 0) {
			fputs_unlocked("    \"", out);
			any_line = true;
		}
		/* A blank survives only where it keeps two words apart. */
		if (!in_string && got_space && isalnum(c) && isalnum(last_c)) {
			putc_unlocked(' ', out);
			n++;
		}
		/*
		 * A raw newline or carriage return would end the C literal
		 * (the compiler takes a lone carriage return as a line end),
		 * so both are written as escapes, like quotes and backslashes.
		 * A question mark written straight after another one could
		 * start a trigraph in the ISO modes; one at the start of a
		 * literal follows a quote.
		 */
		if (c == '\0') {
			/*
			 * A raw NUL byte draws a warning in every mode; three
			 * digits, so that a digit after it cannot join the
			 * escape.
			 */
			fputs_unlocked("\\000", out);
			n += 4;
		} else {
			if (c == '"' || c == '\'' || c == '\\' || c == '\n' ||
			    c == '\r' || (c == '?' && last_c == '?' && n > 0)) {
				putc_unlocked('\\', out);
				n++;
			}
			putc_unlocked(
			    c == '\n' ? 'n' : c == '\r' ? 'r' : c, out);
			n++;
		}
		if (c == '"')
			in_string = !in_string;
		last_c = c;
		got_space = 0;
		if (n >= LINE_CHARS) {
			fputs_unlocked("\"\n", out);
			n = 0;
			/* A full disk need not wait for the input's end. */
			if (ferror_unlocked(out))
				close_stdout();
		}
	}
	/* A style sheet that could not be read whole must not pass as one. */
	if (ferror_unlocked(in))
		die("csstovz: cannot read standard input: %s\n",
		    strerror(errno));
	if (n > 0)
		fputs_unlocked("\"\n", out);
	/*
	 * ISO C has no empty initializer and no array of size 0: a sheet
	 * with nothing to write is an empty string, one byte like any other
	 * terminated one.
	 */
	if (!any_line)
		fputs_unlocked("    \"\"\n", out);
}

int
main(int argc, char *argv[])
{
	if (argc < 2)
		usage();
	begin_array(argv[1]);
	compact();
	fputs_unlocked("};\n\n", stdout);
	close_stdout();
	return 0;
}

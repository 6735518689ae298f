// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * csstovz: compact a style sheet on standard input into a C source file
 * that defines one character array holding it.
 */
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Closes a literal line once it holds this many characters or more. */
#define LINE_CHARS 64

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
	fprintf(stderr, "csstovz: cannot write standard output: %s\n",
	    strerror(errno));
	exit(1);
}

/*
 * One pass, one byte at a time.  The program is single-threaded, so every
 * call made per byte is an unlocked stream call.
 */
int
main(int argc, char *argv[])
{
	int c, n = 0, last_c = 0, got_space = 0, in_string = 0;

	if (argc < 2) {
		/* The fixed program name, whatever argv[0] says. */
		fputs("usage: csstovz array_name\n", stderr);
		return 1;
	}
	fputs_unlocked("/* Automatically generated file - do not edit */\n\n"
		       "#include \"vz.h\"\n#include \"css.h\"\n\n",
	    stdout);
	printf("const char %s[] = {\n", argv[1]);

	while ((c = getc_unlocked(stdin)) != EOF) {
		if (!in_string) {
			if (c == ' ' || c == '\t' || c == '\n') {
				got_space = 1;
				continue;
			}
			if (c == '/') {
				switch (peekc()) {
				case '/':
					do {
						c = getc_unlocked(stdin);
						if (c == EOF)
							goto end_of_input;
					} while (c != '\n');
					got_space = 1;
					continue;
				case '*':
					getc_unlocked(stdin);
					/* Stars may pile up before the slash. */
					for (;;) {
						c = getc_unlocked(stdin);
						if (c == EOF)
							goto end_of_input;
						if (c == '*' && peekc() == '/')
							break;
					}
					getc_unlocked(stdin);
					got_space = 1;
					continue;
				}
			}
		}

		if (n == 0)
			fputs_unlocked("    \"", stdout);
		/* A blank survives only where it keeps two words apart. */
		if (!in_string && got_space && isalnum(c) && isalnum(last_c)) {
			putc_unlocked(' ', stdout);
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
		if (c == '"' || c == '\'' || c == '\\' || c == '\n' ||
		    c == '\r' || (c == '?' && last_c == '?' && n > 0)) {
			putc_unlocked('\\', stdout);
			n++;
		}
		putc_unlocked(c == '\n' ? 'n' : c == '\r' ? 'r' : c, stdout);
		n++;
		if (c == '"')
			in_string = !in_string;
		last_c = c;
		got_space = 0;
		if (n >= LINE_CHARS) {
			fputs_unlocked("\"\n", stdout);
			n = 0;
			/* A full disk need not wait for the input's end. */
			if (ferror_unlocked(stdout))
				close_stdout();
		}
	}

end_of_input:
	/* A style sheet that could not be read whole must not pass as one. */
	if (ferror_unlocked(stdin)) {
		fprintf(stderr, "csstovz: cannot read standard input: %s\n",
		    strerror(errno));
		exit(1);
	}
	/* An open comment or string is closed silently: the text so far. */
	if (n > 0)
		fputs_unlocked("\"\n", stdout);
	fputs_unlocked("};\n\n", stdout);
	close_stdout();
	return 0;
}

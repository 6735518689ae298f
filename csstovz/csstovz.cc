// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * csstovz: compact a style sheet on standard input into a C source file
 * that defines one character array holding it.
 */
#include <ctype.h>
#include <stdio.h>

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
		 */
		if (c == '"' || c == '\'' || c == '\\' || c == '\n' ||
		    c == '\r') {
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
		}
	}

end_of_input:
	/* An open comment or string is closed silently: the text so far. */
	if (n > 0)
		fputs_unlocked("\"\n", stdout);
	fputs_unlocked("};\n\n", stdout);
	return 0;
}

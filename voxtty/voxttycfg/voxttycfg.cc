// SPDX-License-Identifier: GPL-2.0-or-later
/* voxttycfg: step through the screen reader's settings with the arrow keys. */
#include <curses.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <term.h>
#include <termios.h>
#include <unistd.h>

constexpr char PROC_DIR[] = "/proc/voxtty";
constexpr size_t VALUE_SIZE = 5; /* value text: at most 4 characters */

struct param {
	const char *file;
	const char *label;
};

/* Navigation order; the files are found in PROC_DIR by their bare names. */
static constexpr struct param params[] = {
    {"rate", "rate "},
    {"pitch", "pitch "},
    {"voice", "voice "},
    {"vol", "volume "},
    {"punct", "punctuation level "},
};
constexpr int NPARAMS = sizeof params / sizeof params[0];

/* Ends the run, giving the terminal back first if curses has it. */
[[noreturn]] static void
leave(int status)
{
	if (stdscr != NULL && !isendwin())
		endwin();
	exit(status);
}

/*
 * Every line goes out as soon as it is complete.  Output that cannot be
 * written ends the run: the terminal is given back and nothing else is
 * tried.
 */
[[gnu::format(printf, 1, 2)]] static void
say(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	vprintf(fmt, ap);
	va_end(ap);
	putchar('\n');
	if (fflush(stdout) != 0 || ferror(stdout))
		leave(1);
}

/*
 * Curses turns off the newline translation of the terminal it takes, which
 * is standard error when standard output is not one (voxttycfg | tee log):
 * the program's lines, through whichever descriptor they reach the
 * terminal, would then start where the last one ended.  The translation
 * goes back on wherever it was on before.
 */
static void
give_back_newlines(int fd, const struct termios *before)
{
	struct termios t;

	if ((before->c_oflag & (OPOST | ONLCR)) != (OPOST | ONLCR) ||
	    tcgetattr(fd, &t) != 0 ||
	    (t.c_oflag & (OPOST | ONLCR)) == (OPOST | ONLCR))
		return;
	t.c_oflag |= OPOST | ONLCR;
	tcsetattr(fd, TCSADRAIN, &t);
}

/*
 * Curses for its input modes and key decoding only: the program's lines
 * scroll by as ordinary output and stay on the screen after it ends.
 * filter() keeps curses to one line, so that it never clears the screen,
 * addresses the cursor or sets a scrolling region, and endwin ends with a
 * carriage return.  The full-screen mode some terminals enter at start-up
 * (an alternate screen) is left at once and not entered again.  stdscr
 * stays untouched, so that wgetch has nothing to refresh.
 */
static void
start_terminal(void)
{
	struct termios before[3];
	bool tty[3];

	for (int fd = 0; fd < 3; fd++)
		tty[fd] = tcgetattr(fd, &before[fd]) == 0;
	filter();
	initscr();
	noecho();
	cbreak();
	keypad(stdscr, TRUE);
	if (exit_ca_mode != NULL)
		putp(exit_ca_mode);
	enter_ca_mode = NULL;
	exit_ca_mode = NULL;
	for (int fd = 0; fd < 3; fd++)
		if (tty[fd])
			give_back_newlines(fd, &before[fd]);
	def_prog_mode();
}

/*
 * Reads the parameter's value again and prints its display line.  A file
 * that does not open reads as 0.
 */
static int
display(const struct param *p)
{
	char buf[VALUE_SIZE] = "";
	FILE *f = fopen(p->file, "r");
	int value;

	if (f != NULL && fgets(buf, sizeof buf, f) == NULL)
		buf[0] = '\0';
	buf[strcspn(buf, "\n")] = '\0';
	value = (int)strtol(buf, NULL, 10);
	say("%s%d", p->label, value);
	if (f != NULL)
		fclose(f);
	return value;
}

/*
 * Hands the screen reader a new value: one write, at the close.  What it
 * made of it shows in the next display.
 */
static void
change(const struct param *p, int value)
{
	FILE *f;

	if ((f = fopen(p->file, "w")) == NULL)
		return;
	fprintf(f, "%d", value);
	fclose(f);
}

/* The next key; an interrupted read is not a key. */
static int
next_key(void)
{
	int key;

	do {
		untouchwin(stdscr);
		errno = 0;
		key = wgetch(stdscr);
	} while (key == ERR && errno == EINTR);
	return key;
}

/*
 * A standard descriptor left closed by the caller would be taken by the
 * next file opened, and lines meant for the terminal would be written into that
 * file.  Each closed one is held by /dev/null, opened the other way round so
 * that using it still fails as on a closed descriptor.
 */
static void
hold_std_fds(void)
{
	for (int fd = 0; fd <= 2; fd++)
		if (fcntl(fd, F_GETFD) < 0 &&
		    open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY) != fd)
			_exit(1);
}

/*
 * Shows the current parameter and acts on the key that follows, until the
 * user asks to quit.
 */
static void
configure(void)
{
	int cur = 0, value;

	for (;;) {
		value = display(&params[cur]);
		switch (next_key()) {
		case KEY_UP:
			change(&params[cur], value + 1);
			break;
		case KEY_DOWN:
			change(&params[cur], value - 1);
			break;
		case KEY_RIGHT:
			if (cur < NPARAMS - 1)
				cur++;
			break;
		case KEY_LEFT:
			if (cur > 0)
				cur--;
			break;
		case 'q':
			return;
		case ERR:
			/* The terminal is gone: no key will ever come. */
			leave(1);
		default:
			break;
		}
	}
}

int
main(void)
{
	hold_std_fds();
	if (chdir(PROC_DIR) != 0) {
		say("can't change to %s", PROC_DIR);
		leave(1);
	}
	start_terminal();
	say("Voxttycfg v1.0 by the kivtools maintainers");
	say("Modified for use with Voxtty v-2.0 by the kivtools maintainers");
	say("Type q to quit.");
	configure();
	endwin();
	say("remember to save your settings with the command \"voxttyctl store\"");
	return 0;
}

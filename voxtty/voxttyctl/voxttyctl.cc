// SPDX-License-Identifier: GPL-2.0-or-later
/* voxttyctl: save the screen reader's settings to a file and restore them. */
#include <sys/stat.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define SYSTEM_SETTINGS "/etc/voxttyctl.conf"
#define PROC_DIR "/proc/voxtty"
#define PATH_SIZE 100 /* settings path: at most 99 characters */
#define TOKEN_SIZE 7  /* a token or a value text: at most 6 characters */
#define MAX_LINKS 40

struct param {
	const char *key;
	const char *file;
};

/* Store's order, and the order of the settings file's lines. */
static const struct param params[] = {
    {"punct", "/proc/voxtty/punct"},
    {"rate", "/proc/voxtty/rate"},
    {"pitch", "/proc/voxtty/pitch"},
    {"voice", "/proc/voxtty/voice"},
    {"vol", "/proc/voxtty/vol"},
};
#define NPARAMS (sizeof params / sizeof params[0])

/*
 * Every message is one line on standard output, out at once.  A message
 * that cannot be written ends the run with status 1: there is nowhere
 * left to report anything.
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
		exit(1);
}

/*
 * The settings file of the real user.  A path that cannot be made whole
 * is refused rather than cut or replaced by another file.
 */
static int
settings_path(char *path, size_t size)
{
	const char *home;
	int n;

	if (getuid() == 0) {
		snprintf(path, size, "%s", SYSTEM_SETTINGS);
		return 0;
	}
	home = getenv("HOME");
	if (home == NULL || *home == '\0') {
		say("HOME is not set");
		return -1;
	}
	n = snprintf(path, size, "%s/.voxttyctl", home);
	if (n < 0 || (size_t)n >= size) {
		say("settings path too long: %s/.voxttyctl", home);
		return -1;
	}
	return 0;
}

/*
 * The value of a parameter file's first line in *value, 0 when there is
 * none.  Returns -1 when the file cannot be opened.
 */
static int
read_param(const char *file, int *value)
{
	char buf[TOKEN_SIZE];
	FILE *f;

	*value = 0;
	if ((f = fopen(file, "r")) == NULL)
		return -1;
	if (fgets(buf, sizeof buf, f) == NULL)
		buf[0] = '\0';
	fclose(f);
	buf[strcspn(buf, "\n")] = '\0';
	*value = (int)strtol(buf, NULL, 10);
	return 0;
}

/*
 * The file that writing to path changes: path itself, or the end of its
 * chain of symbolic links, which need not exist yet.
 */
static int
link_target(const char *path, char target[PATH_MAX])
{
	char buf[PATH_MAX], *slash;
	struct stat st;
	ssize_t n;
	int len;

	if (snprintf(target, PATH_MAX, "%s", path) >= PATH_MAX)
		return -1;
	for (int i = 0; i < MAX_LINKS; i++) {
		if (lstat(target, &st) != 0 || !S_ISLNK(st.st_mode))
			return 0;
		if ((n = readlink(target, buf, sizeof buf - 1)) < 0)
			return -1;
		buf[n] = '\0';
		slash = strrchr(target, '/');
		if (buf[0] == '/' || slash == NULL)
			len = snprintf(target, PATH_MAX, "%s", buf);
		else
			len = snprintf(slash + 1,
				  PATH_MAX - (slash + 1 - target), "%s", buf) +
			      (int)(slash + 1 - target);
		if (len >= PATH_MAX)
			return -1;
	}
	return -1;
}

static int
write_all(int fd, const char *buf, size_t len)
{
	ssize_t n;

	while (len > 0) {
		if ((n = write(fd, buf, len)) <= 0) {
			if (n < 0 && errno == EINTR)
				continue;
			return -1;
		}
		buf += n;
		len -= n;
	}
	return 0;
}

/*
 * Rewrites the file in place, as an ordinary create-or-truncate open does:
 * the only way into a device or FIFO, and into a file whose folder the
 * caller may not write.
 */
static int
write_in_place(const char *file, const char *text, size_t len)
{
	int fd, failed;

	if ((fd = open(file, O_WRONLY | O_CREAT | O_TRUNC, 0666)) < 0)
		return -1;
	failed = write_all(fd, text, len) != 0;
	return close(fd) != 0 || failed ? -1 : 0;
}

/*
 * Replaces the settings file with text.  The text goes to a new file beside
 * the one it replaces and takes its place only once it is on disk whole, so
 * that a failure leaves the previous settings as they were.  The new file
 * keeps the old one's mode and, where permitted, its owner.  A target that
 * is not a regular file, or a writable one in a folder the caller may not
 * write, is written in place instead: renaming over a device node would
 * destroy it.
 */
static int
replace_settings(const char *path, const char *text, size_t len)
{
	char target[PATH_MAX], tmp[PATH_MAX + 8];
	struct stat st;
	mode_t mode, mask;
	int fd, failed, exists;

	if (link_target(path, target) != 0)
		return -1;
	if ((exists = stat(target, &st) == 0)) {
		/* A settings file its owner may not write stays unwritten. */
		if (access(target, W_OK) != 0)
			return -1;
		if (!S_ISREG(st.st_mode))
			return write_in_place(target, text, len);
		mode = st.st_mode & 07777;
	} else if (errno == ENOENT) {
		mask = umask(0);
		umask(mask);
		mode = 0666 & ~mask;
		st.st_uid = (uid_t)-1;
	} else {
		return -1;
	}
	snprintf(tmp, sizeof tmp, "%s.XXXXXX", target);
	if ((fd = mkstemp(tmp)) < 0) {
		if (exists && (errno == EACCES || errno == EPERM))
			return write_in_place(target, text, len);
		return -1;
	}
	failed = fchmod(fd, mode) != 0;
	if (!failed && st.st_uid != (uid_t)-1 &&
	    (st.st_uid != geteuid() || st.st_gid != getegid()))
		(void)!fchown(fd, st.st_uid, st.st_gid);
	failed = failed || write_all(fd, text, len) != 0 || fsync(fd) != 0;
	failed = close(fd) != 0 || failed;
	if (failed || rename(tmp, target) != 0) {
		unlink(tmp);
		return -1;
	}
	return 0;
}

/*
 * Saves the five values.  Without the screen reader no parameter file
 * opens, and the settings saved before are kept rather than replaced by
 * zeros; a single file missing among the others still counts as 0.
 */
static int
store(const char *path)
{
	char text[NPARAMS * 32];
	int value[NPARAMS];
	size_t len = 0, opened = 0;

	for (size_t i = 0; i < NPARAMS; i++)
		if (read_param(params[i].file, &value[i]) == 0)
			opened++;
	if (opened == 0) {
		say("can't read %s", PROC_DIR);
		return 1;
	}
	for (size_t i = 0; i < NPARAMS; i++)
		len += snprintf(text + len, sizeof text - len, "%s %d\n",
		    params[i].key, value[i]);
	if (replace_settings(path, text, len) != 0) {
		say("can't write to %s", path);
		return 1;
	}
	say("settings saved to %s", path);
	return 0;
}

/*
 * Reads the next token, white-space separated, into buf of TOKEN_SIZE
 * bytes.  A token that store never writes, longer than that or holding a
 * NUL byte, is read to its end and marked in *bad: as a string it would
 * stand for another one.  Returns 0 at the end of the file or on a read
 * error.
 */
static int
read_token(FILE *f, char *buf, int *bad)
{
	size_t n = 0;
	int c;

	while ((c = getc(f)) != EOF && isspace(c))
		;
	if (c == EOF)
		return 0;
	*bad = 0;
	do {
		if (c == '\0' || n == TOKEN_SIZE - 1)
			*bad = 1;
		else
			buf[n++] = (char)c;
	} while ((c = getc(f)) != EOF && !isspace(c));
	buf[n] = '\0';
	return 1;
}

static void
write_param(const char *file, const char *value)
{
	FILE *f;

	if ((f = fopen(file, "w")) == NULL)
		return;
	fputs(value, f);
	fclose(f);
}

/*
 * Applies the (key, value) pairs of the settings file in their order.  A
 * pair with a token that store never writes is passed over whole: cutting
 * the value would send the screen reader a different one.
 */
static int
restore(char *path, size_t size)
{
	char key[TOKEN_SIZE], value[TOKEN_SIZE];
	int key_bad, value_bad;
	FILE *f;

	if ((f = fopen(path, "r")) == NULL && getuid() != 0) {
		snprintf(path, size, "%s", SYSTEM_SETTINGS);
		f = fopen(path, "r");
	}
	if (f == NULL) {
		say("can't read %s", path);
		return 1;
	}
	while (
	    read_token(f, key, &key_bad) && read_token(f, value, &value_bad)) {
		if (key_bad || value_bad)
			continue;
		for (size_t i = 0; i < NPARAMS; i++)
			if (strcmp(key, params[i].key) == 0)
				write_param(params[i].file, value);
	}
	/* Settings that could not be read to the end were not restored. */
	if (ferror(f)) {
		fclose(f);
		say("can't read %s", path);
		return 1;
	}
	fclose(f);
	return 0;
}

[[noreturn]] static void
usage(const char *prog)
{
	say("usage:  %s store|restore", prog);
	exit(1);
}

/*
 * A standard descriptor left closed by the caller would be taken by the
 * next file opened, and messages meant for the terminal would be written into
 * that file.  Each closed one is held by /dev/null, opened the other way round
 * so that using it still fails as on a closed descriptor.
 */
static void
hold_std_fds(void)
{
	for (int fd = 0; fd <= 2; fd++)
		if (fcntl(fd, F_GETFD) < 0 &&
		    open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY) != fd)
			_exit(1);
}

int
main(int argc, char *argv[])
{
	char path[PATH_SIZE];

	hold_std_fds();
	if (argc < 2)
		usage(argv[0]);
	if (strcmp(argv[1], "store") != 0 && strcmp(argv[1], "restore") != 0)
		return 0;
	if (settings_path(path, sizeof path) != 0)
		return 1;
	if (strcmp(argv[1], "store") == 0)
		return store(path);
	return restore(path, sizeof path);
}

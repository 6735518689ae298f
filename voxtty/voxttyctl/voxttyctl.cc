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

#include <optional>

constexpr char SYSTEM_SETTINGS[] = "/etc/voxttyctl.conf";
constexpr char PROC_DIR[] = "/proc/voxtty";
constexpr size_t PATH_SIZE = 100; /* settings path: at most 99 characters */
constexpr size_t TOKEN_SIZE = 7;  /* a token or a value: at most 6 characters */
constexpr int MAX_LINKS = 40;

enum class command { STORE, RESTORE };

struct param {
	const char *key;
	const char *file;
};

/* Store's order, and the order of the settings file's lines. */
static constexpr struct param params[] = {
    {"punct", "/proc/voxtty/punct"},
    {"rate", "/proc/voxtty/rate"},
    {"pitch", "/proc/voxtty/pitch"},
    {"voice", "/proc/voxtty/voice"},
    {"vol", "/proc/voxtty/vol"},
};
constexpr size_t NPARAMS = sizeof params / sizeof params[0];

/*
 * Text in a fixed buffer, as the functions that find it return it: the
 * settings path, the end of a chain of links, a token of the settings file.
 */
struct settings_path {
	char s[PATH_SIZE];
};

struct file_path {
	char s[PATH_MAX];
};

struct token {
	char s[TOKEN_SIZE];
	bool bad; /* longer than TOKEN_SIZE - 1 or holding a NUL byte */
};

/*
 * Every message is one line on standard output, out at once.  A message
 * that cannot be written ends the run with status 1: there is nowhere
 * left to report anything.
 */
static void
vsay(const char *fmt, va_list ap)
{
	vprintf(fmt, ap);
	putchar('\n');
	if (fflush(stdout) != 0 || ferror(stdout))
		exit(1);
}

[[gnu::format(printf, 1, 2)]] static void
say(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	vsay(fmt, ap);
	va_end(ap);
}

/* Every failure: its message, then status 1. */
[[noreturn, gnu::format(printf, 1, 2)]] static void
die(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	vsay(fmt, ap);
	va_end(ap);
	exit(1);
}

[[noreturn]] static void
usage(const char *prog)
{
	die("usage:  %s store|restore", prog);
}

/* The command in the first argument; any other word asks for nothing. */
static std::optional<command>
parse_command(const char *arg)
{
	if (strcmp(arg, "store") == 0)
		return command::STORE;
	if (strcmp(arg, "restore") == 0)
		return command::RESTORE;
	return std::nullopt;
}

/*
 * The settings file of the real user.  A path that cannot be made whole
 * is refused rather than cut or replaced by another file.
 */
static struct settings_path
choose_settings_path(void)
{
	struct settings_path path;
	const char *home;
	int n;

	if (getuid() == 0) {
		snprintf(path.s, sizeof path.s, "%s", SYSTEM_SETTINGS);
		return path;
	}
	home = getenv("HOME");
	if (home == NULL || *home == '\0')
		die("HOME is not set");
	n = snprintf(path.s, sizeof path.s, "%s/.voxttyctl", home);
	if (n < 0 || (size_t)n >= sizeof path.s)
		die("settings path too long: %s/.voxttyctl", home);
	return path;
}

/*
 * The value of a parameter file's first line, 0 when there is none, or
 * nothing when the file cannot be opened.
 */
static std::optional<int>
read_param(const char *file)
{
	char buf[TOKEN_SIZE];
	FILE *f;

	if ((f = fopen(file, "r")) == NULL)
		return std::nullopt;
	if (fgets(buf, sizeof buf, f) == NULL)
		buf[0] = '\0';
	fclose(f);
	buf[strcspn(buf, "\n")] = '\0';
	return (int)strtol(buf, NULL, 10);
}

/*
 * The file that writing to path changes: path itself, or the end of its
 * chain of symbolic links, which need not exist yet.
 */
static std::optional<struct file_path>
link_target(const char *path)
{
	struct file_path target;
	char buf[PATH_MAX], *slash;
	struct stat st;
	ssize_t n;
	int len;

	if (snprintf(target.s, PATH_MAX, "%s", path) >= PATH_MAX)
		return std::nullopt;
	for (int i = 0; i < MAX_LINKS; i++) {
		if (lstat(target.s, &st) != 0 || !S_ISLNK(st.st_mode))
			return target;
		if ((n = readlink(target.s, buf, sizeof buf - 1)) < 0)
			return std::nullopt;
		buf[n] = '\0';
		slash = strrchr(target.s, '/');
		if (buf[0] == '/' || slash == NULL)
			len = snprintf(target.s, PATH_MAX, "%s", buf);
		else
			len =
			    snprintf(slash + 1,
				PATH_MAX - (slash + 1 - target.s), "%s", buf) +
			    (int)(slash + 1 - target.s);
		if (len >= PATH_MAX)
			return std::nullopt;
	}
	return std::nullopt;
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
	std::optional<struct file_path> found = link_target(path);
	char tmp[PATH_MAX + 8];
	const char *target;
	struct stat st;
	mode_t mode, mask;
	int fd, failed, exists;

	if (!found)
		return -1;
	target = found->s;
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
static void
store(const struct settings_path *path)
{
	char text[NPARAMS * 32];
	size_t len = 0, opened = 0;

	for (const struct param &p : params) {
		std::optional<int> value = read_param(p.file);

		opened += value.has_value();
		len += snprintf(text + len, sizeof text - len, "%s %d\n", p.key,
		    value.value_or(0));
	}
	if (opened == 0)
		die("can't read %s", PROC_DIR);
	if (replace_settings(path->s, text, len) != 0)
		die("can't write to %s", path->s);
	say("settings saved to %s", path->s);
}

/*
 * Reads the next token, white-space separated, or nothing at the end of
 * the file or on a read error.  A token that store never writes, longer
 * than TOKEN_SIZE - 1 or holding a NUL byte, is read to its end and marked
 * bad: as a string it would stand for another one.
 */
static std::optional<struct token>
read_token(FILE *f)
{
	struct token t = {};
	size_t n = 0;
	int c;

	while ((c = getc(f)) != EOF && isspace(c))
		;
	if (c == EOF)
		return std::nullopt;
	do {
		if (c == '\0' || n == TOKEN_SIZE - 1)
			t.bad = true;
		else
			t.s[n++] = (char)c;
	} while ((c = getc(f)) != EOF && !isspace(c));
	t.s[n] = '\0';
	return t;
}

/* Whether the parameter file opened, and so had the value to take. */
static bool
write_param(const char *file, const char *value)
{
	FILE *f;

	if ((f = fopen(file, "w")) == NULL)
		return false;
	fputs(value, f);
	fclose(f);
	return true;
}

/* One parameter file that the caller may write is a screen reader there. */
static bool
reader_writable(void)
{
	for (const struct param &p : params)
		if (access(p.file, W_OK) == 0)
			return true;
	return false;
}

/*
 * Applies the (key, value) pairs of the settings file in their order.  A
 * pair with a token that store never writes is passed over whole: cutting
 * the value would send the screen reader a different one.  A parameter file
 * that does not open loses its pair; when none of the five can be written,
 * the screen reader is not there and nothing was restored.
 */
static void
restore(struct settings_path *path)
{
	std::optional<struct token> key, value;
	size_t asked = 0, taken = 0;
	FILE *f;

	if ((f = fopen(path->s, "r")) == NULL && getuid() != 0) {
		snprintf(path->s, sizeof path->s, "%s", SYSTEM_SETTINGS);
		f = fopen(path->s, "r");
	}
	if (f == NULL)
		die("can't read %s", path->s);
	while ((key = read_token(f)) && (value = read_token(f))) {
		if (key->bad || value->bad)
			continue;
		for (const struct param &p : params)
			if (strcmp(key->s, p.key) == 0) {
				asked++;
				taken += write_param(p.file, value->s);
			}
	}
	/* Settings that could not be read to the end were not restored. */
	if (ferror(f)) {
		fclose(f);
		die("can't read %s", path->s);
	}
	fclose(f);
	if (asked > 0 && taken == 0 && !reader_writable())
		die("can't write to %s", PROC_DIR);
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
	std::optional<command> cmd;
	struct settings_path path;

	hold_std_fds();
	if (argc < 2)
		usage(argv[0]);
	if (!(cmd = parse_command(argv[1])))
		return 0;
	path = choose_settings_path();
	if (*cmd == command::STORE)
		store(&path);
	else
		restore(&path);
	return 0;
}

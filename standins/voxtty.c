// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * The screen reader's parameter files, for tests: "/proc/voxtty/NAME" for
 * the five parameter names, opened or checked with access() by absolute
 * path or by bare name after chdir("/proc/voxtty"), is the file NAME in
 * $VOXTTY_DIR.  Without VOXTTY_DIR the screen reader is not loaded and
 * nothing is changed.
 *
 * Like the real files these cannot be created: a missing one fails to open
 * with ENOENT in every mode.  When a file opened for writing is closed,
 * the screen reader takes the value: the content is appended as one line
 * "NAME CONTENT" to $VOXTTY_LOG, and a limit in $VOXTTY_CLAMP (entries
 * "NAME=LOW:HIGH" separated by commas) rewrites the file with the decimal
 * value held, as the next read shows.  Every other path passes through.
 */
#define _GNU_SOURCE
#include <sys/stat.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "standins/openwrap.h"

#define PROCDIR "/proc/voxtty"
#define NTRACK 16

static const char *const names[] = {"punct", "rate", "pitch", "voice", "vol"};

/* Open handles for writing, waiting for their close. */
static struct {
	FILE *f;
	int fd;
	const char *name;
} track[NTRACK];

/* The working directory is the stand-in's /proc/voxtty. */
static int in_procdir;

static const char *
param_name(const char *s)
{
	for (size_t i = 0; i < sizeof names / sizeof names[0]; i++)
		if (strcmp(s, names[i]) == 0)
			return names[i];
	return NULL;
}

/*
 * The parameter that path names, or NULL.  For an absolute path the backing
 * file is put in buf; a bare name after our chdir resolves there already.
 */
static const char *
lookup(const char *path, char *buf, size_t len, const char **use)
{
	const char *dir = getenv("VOXTTY_DIR");
	const char *name;
	int n;

	*use = path;
	if (dir == NULL || path == NULL)
		return NULL;
	if (strncmp(path, PROCDIR "/", sizeof PROCDIR) == 0) {
		if ((name = param_name(path + sizeof PROCDIR)) == NULL)
			return NULL;
		n = snprintf(buf, len, "%s/%s", dir, name);
		if (n < 0 || (size_t)n >= len)
			return NULL;
		*use = buf;
		return name;
	}
	if (in_procdir && strchr(path, '/') == NULL)
		return param_name(path);
	return NULL;
}

/* The screen reader has no file of that name: nothing is created. */
static int
missing(const char *use)
{
	struct stat st;

	if (stat(use, &st) == 0)
		return 0;
	errno = ENOENT;
	return 1;
}

static void
remember(FILE *f, int fd, const char *name)
{
	for (int i = 0; i < NTRACK; i++)
		if (track[i].name == NULL) {
			track[i].f = f;
			track[i].fd = fd;
			track[i].name = name;
			return;
		}
}

static const char *
forget(FILE *f, int fd)
{
	const char *name;

	for (int i = 0; i < NTRACK; i++)
		if (track[i].name != NULL && track[i].f == f &&
		    (f != NULL || track[i].fd == fd)) {
			name = track[i].name;
			track[i].name = NULL;
			return name;
		}
	return NULL;
}

/* The limits of name in $VOXTTY_CLAMP; 0 when it has none. */
static int
limits(const char *name, long *lo, long *hi)
{
	const char *s = getenv("VOXTTY_CLAMP");
	size_t len = strlen(name);

	while (s != NULL && *s != '\0') {
		if (strncmp(s, name, len) == 0 && s[len] == '=' &&
		    sscanf(s + len + 1, "%ld:%ld", lo, hi) == 2)
			return 1;
		if ((s = strchr(s, ',')) != NULL)
			s++;
	}
	return 0;
}

/* Writes text to path, opened by the next open and not by ours. */
static void
put(const char *path, int flags, const char *text)
{
	ssize_t len = (ssize_t)strlen(text);
	int fd;

	if ((fd = openwrap_next("open", path, O_WRONLY | flags, 0666)) < 0)
		return;
	if (write(fd, text, len) != len)
		abort();
	close(fd);
}

/* The screen reader takes what was written to name. */
static void
take(const char *name)
{
	const char *dir = getenv("VOXTTY_DIR");
	const char *log = getenv("VOXTTY_LOG");
	char path[PATH_MAX], buf[256], line[300];
	long lo, hi, v;
	ssize_t n = 0;
	int fd;

	snprintf(path, sizeof path, "%s/%s", dir ? dir : ".", name);
	if ((fd = openwrap_next("open", path, O_RDONLY, 0)) >= 0) {
		n = read(fd, buf, sizeof buf - 1);
		close(fd);
	}
	if (n < 0)
		n = 0;
	buf[n] = '\0';
	if (log != NULL) {
		snprintf(line, sizeof line, "%s %s\n", name, buf);
		put(log, O_APPEND | O_CREAT, line);
	}
	if (limits(name, &lo, &hi)) {
		v = strtol(buf, NULL, 10);
		v = v < lo ? lo : v > hi ? hi : v;
		snprintf(line, sizeof line, "%ld\n", v);
		put(path, O_TRUNC, line);
	}
}

/*
 * Parameter files open as their backing files, and one opened for writing
 * is remembered until its close.
 */
static FILE *
fopen_hook(const char *sym, const char *path, const char *mode)
{
	char buf[PATH_MAX];
	const char *use, *name;
	FILE *f;

	if ((name = lookup(path, buf, sizeof buf, &use)) == NULL)
		return openwrap_next_stream(sym, path, mode);
	if (missing(use))
		return NULL;
	if ((f = openwrap_next_stream(sym, use, mode)) != NULL &&
	    strpbrk(mode, "wa+") != NULL)
		remember(f, -1, name);
	return f;
}

OPENWRAP_STREAMS(fopen_hook)

/* As fopen_hook, for descriptors. */
static int
open_hook(const char *sym, const char *path, int flags, mode_t mode)
{
	char buf[PATH_MAX];
	const char *use, *name;
	int fd;

	name = lookup(path, buf, sizeof buf, &use);
	if (name != NULL && missing(use))
		return -1;
	fd = openwrap_next(sym, use, flags, mode);
	if (fd >= 0 && name != NULL && (flags & O_ACCMODE) != O_RDONLY)
		remember(NULL, fd, name);
	return fd;
}

OPENWRAP_DEFINE(open_hook)

int
fclose(FILE *f)
{
	const char *name = forget(f, -1);
	int r = STANDIN_NEXT(fclose)(f);

	if (name != NULL)
		take(name);
	return r;
}

int
close(int fd)
{
	const char *name = forget(NULL, fd);
	int r = STANDIN_NEXT(close)(fd);

	if (name != NULL)
		take(name);
	return r;
}

int
access(const char *path, int mode)
{
	char buf[PATH_MAX];
	const char *use;

	if (lookup(path, buf, sizeof buf, &use) != NULL && missing(use))
		return -1;
	return STANDIN_NEXT(access)(use, mode);
}

int
chdir(const char *path)
{
	const char *dir = getenv("VOXTTY_DIR");
	int r;

	if (dir != NULL &&
	    (strcmp(path, PROCDIR) == 0 || strcmp(path, PROCDIR "/") == 0)) {
		if ((r = STANDIN_NEXT(chdir)(dir)) == 0)
			in_procdir = 1;
		return r;
	}
	if ((r = STANDIN_NEXT(chdir)(path)) == 0)
		in_procdir = 0;
	return r;
}

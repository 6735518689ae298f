// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * faultinject: an LD_PRELOAD library for the tests that makes chosen calls
 * of a program fail, and can log the file calls the program makes.
 *
 * FAULTINJECT holds rules separated by commas, each FUNC:N:ERR:
 *   FUNC  read, write, pread, pwrite, lseek, fsync, fdatasync, open, close.
 *         A family counts all its entry points as one function, so that a
 *         rule means the same on both targets: lseek is lseek and lseek64,
 *         pread is pread and pread64, open is open, open64, __open_2 and
 *         __open64_2.
 *   N     the call to fail, counted from 1 within the family over the whole
 *         process; "N+" fails that call and every later one.
 *   ERR   an errno name (EIO, ENOSPC, EINVAL, ...) or number: the call does
 *         nothing and returns -1 with that errno.  "short", for read, write,
 *         pread and pwrite only: the call moves one byte fewer than asked.
 *         "KILL", for any family: the process is killed with SIGKILL
 *         instead of making the call, as by a crash or kill -9 there.
 *         "DELAY", for any family: the call is made as usual after a pause
 *         of 20 ms, for a slow disk.
 * Example: FAULTINJECT=write:2:ENOSPC,fdatasync:1:EIO
 *
 * FAULTINJECT_LOG names a file to which one line is appended per call seen,
 * failed or not: the family, the file's base name (from /proc/self/fd),
 * the arguments, "=" and the result, then the errno name on failure:
 *   lseek disk.kiv 4096 SET = 4096
 *   write disk.kiv 4096 = -1 ENOSPC
 * The offsets of lseek and pread/pwrite are printed in decimal, whence as
 * SET, CUR, END, DATA or HOLE.
 *
 * Only calls that the program makes through the dynamic linker are seen:
 * stdio's own reads and writes, and calls inside the C library, are not.
 * Build without _FILE_OFFSET_BITS=64, so that each entry point is its own
 * definition.
 */
#define _GNU_SOURCE
#include <sys/types.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "standins/openwrap.h"

enum family { F_READ, F_WRITE, F_PREAD, F_PWRITE, F_LSEEK, F_FSYNC,
	F_FDATASYNC, F_OPEN, F_CLOSE, NFAMILY };

static const char *const family_names[NFAMILY] = {
	"read", "write", "pread", "pwrite", "lseek", "fsync", "fdatasync",
	"open", "close",
};

#define SHORT (-1)
#define KILL (-2)
#define DELAY (-3)
#define MAXRULES 16

struct rule {
	enum family fam;
	long n;
	int from_n; /* "N+": every call from the N-th on */
	int err;    /* errno, or SHORT */
};

static struct rule rules[MAXRULES];
static int nrules;
static int parsed;
static long calls[NFAMILY];

/*
 * Reads FAULTINJECT once.  A rule that cannot be understood stops the
 * program, so that a mistyped test cannot pass by injecting nothing.
 */
static void
parse_rules(void)
{
	char text[512], *save, *tok;
	const char *env;

	parsed = 1;
	if ((env = getenv("FAULTINJECT")) == NULL || *env == '\0')
		return;
	snprintf(text, sizeof text, "%s", env);
	for (tok = strtok_r(text, ",", &save); tok != NULL;
	    tok = strtok_r(NULL, ",", &save)) {
		char *n = strchr(tok, ':'), *err, *end;
		struct rule r = {0};
		int f;

		if (n == NULL || (err = strchr(n + 1, ':')) == NULL)
			goto bad;
		*n++ = '\0';
		*err++ = '\0';
		for (f = 0; f < NFAMILY; f++)
			if (strcmp(family_names[f], tok) == 0)
				break;
		if (f == NFAMILY)
			goto bad;
		r.fam = (enum family)f;
		r.n = strtol(n, &end, 10);
		if (end == n || r.n < 1)
			goto bad;
		if (*end == '+') {
			r.from_n = 1;
			end++;
		}
		if (*end != '\0')
			goto bad;
		if (strcmp(err, "short") == 0) {
			if (f != F_READ && f != F_WRITE && f != F_PREAD &&
			    f != F_PWRITE)
				goto bad;
			r.err = SHORT;
		} else if (strcmp(err, "KILL") == 0) {
			r.err = KILL;
		} else if (strcmp(err, "DELAY") == 0) {
			r.err = DELAY;
		} else if ((r.err = standin_errno(err)) < 0) {
			goto bad;
		}
		if (nrules == MAXRULES)
			goto bad;
		rules[nrules++] = r;
	}
	return;
bad:
	dprintf(2, "faultinject: bad rule in FAULTINJECT=%s\n", env);
	_exit(125);
}

/* Counts a call of fam; returns the rule's error for it, or 0. */
static int
next_call(enum family fam)
{
	long n;
	int i;

	if (!parsed)
		parse_rules();
	n = ++calls[fam];
	for (i = 0; i < nrules; i++)
		if (rules[i].fam == fam &&
		    (n == rules[i].n || (rules[i].from_n && n > rules[i].n))) {
			if (rules[i].err == KILL)
				raise(SIGKILL);
			if (rules[i].err == DELAY) {
				usleep(20000);
				return 0;
			}
			return rules[i].err;
		}
	return 0;
}

/* Base name of the file open on fd, or the number where none is known. */
static void
fd_name(int fd, char *buf, size_t len)
{
	char link[64], target[4096], *base;
	ssize_t n;

	snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
	if ((n = readlink(link, target, sizeof target - 1)) < 0) {
		snprintf(buf, len, "%d", fd);
		return;
	}
	target[n] = '\0';
	base = strrchr(target, '/');
	snprintf(buf, len, "%s", base != NULL ? base + 1 : target);
}

/*
 * Appends "FAM NAME ARGS = RESULT [ERRNO]" to FAULTINJECT_LOG, through a
 * descriptor of its own that is closed again, so that the program's own
 * descriptor numbers stay as they would be.
 */
static void
log_call(enum family fam, const char *name, const char *args, long long res,
    int err)
{
	const char *path = getenv("FAULTINJECT_LOG");
	char line[4300];
	int fd, len;

	if (path == NULL || *path == '\0')
		return;
	len = snprintf(line, sizeof line, "%s %s%s%s = %lld%s%s\n",
	    family_names[fam], name, *args ? " " : "", args, res,
	    res < 0 ? " " : "", res < 0 ? standin_errno_name(err) : "");
	if (len < 0 || (size_t)len >= sizeof line)
		len = (int)sizeof line - 1;
	if ((fd = openwrap_next("open", path,
		 O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) < 0)
		return;
	STANDIN_NEXT(write)(fd, line, (size_t)len);
	STANDIN_NEXT(close)(fd);
}

static void
log_fd_call(enum family fam, int fd, const char *args, long long res, int err)
{
	char name[4096];

	if (getenv("FAULTINJECT_LOG") == NULL)
		return;
	fd_name(fd, name, sizeof name);
	log_call(fam, name, args, res, err);
}

static const char *
whence_name(int whence)
{
	switch (whence) {
	case SEEK_SET:
		return "SET";
	case SEEK_CUR:
		return "CUR";
	case SEEK_END:
		return "END";
	case SEEK_DATA:
		return "DATA";
	case SEEK_HOLE:
		return "HOLE";
	}
	return "?";
}

/*
 * Logs a finished call on fd and returns its result, with errno as the
 * call left it.
 */
static long long
done(enum family fam, int fd, const char *args, long long r)
{
	int saved = errno;

	log_fd_call(fam, fd, args, r, saved);
	errno = saved;
	return r;
}

/*
 * One call of the read and write families: the fault, else the real call,
 * then the log.  width is 0 for read and write, else the width of the
 * offset argument: the plain pread and pwrite take a 32-bit off_t on
 * i386, their 64 variants a 64-bit one.
 */
static ssize_t
transfer(enum family fam, const char *sym, int fd, void *buf, size_t n,
    long long off, int width)
{
	char args[64];
	ssize_t r = -1;
	int fault = next_call(fam);

	if (fault == SHORT && n > 0)
		n--;
	if (width != 0)
		snprintf(args, sizeof args, "%zu %lld", n, off);
	else
		snprintf(args, sizeof args, "%zu", n);
	if (fault > 0)
		errno = fault;
	else if (width == 0)
		r = ((__typeof__(read) *)standin_next(sym))(fd, buf, n);
	else if (width == 8 * (int)sizeof(off_t))
		r = ((__typeof__(pread) *)standin_next(sym))(
		    fd, buf, n, (off_t)off);
	else
		r = ((__typeof__(pread64) *)standin_next(sym))(fd, buf, n, off);
	return (ssize_t)done(fam, fd, args, r);
}

ssize_t
read(int fd, void *buf, size_t n)
{
	return transfer(F_READ, "read", fd, buf, n, 0, 0);
}

ssize_t
write(int fd, const void *buf, size_t n)
{
	return transfer(F_WRITE, "write", fd, (void *)buf, n, 0, 0);
}

ssize_t
pread(int fd, void *buf, size_t n, off_t off)
{
	return transfer(F_PREAD, "pread", fd, buf, n, off,
	    8 * (int)sizeof(off_t));
}

ssize_t
pwrite(int fd, const void *buf, size_t n, off_t off)
{
	return transfer(F_PWRITE, "pwrite", fd, (void *)buf, n, off,
	    8 * (int)sizeof(off_t));
}

ssize_t
pread64(int fd, void *buf, size_t n, off64_t off)
{
	return transfer(F_PREAD, "pread64", fd, buf, n, off, 64);
}

ssize_t
pwrite64(int fd, const void *buf, size_t n, off64_t off)
{
	return transfer(F_PWRITE, "pwrite64", fd, (void *)buf, n, off, 64);
}

/* As transfer, for lseek (off_t) and lseek64. */
static long long
do_lseek(const char *sym, int fd, long long off, int whence, int width)
{
	char args[64];
	long long r = -1;
	int fault = next_call(F_LSEEK);

	snprintf(args, sizeof args, "%lld %s", off, whence_name(whence));
	if (fault > 0)
		errno = fault;
	else if (width == 8 * (int)sizeof(off_t))
		r = ((__typeof__(lseek) *)standin_next(sym))(
		    fd, (off_t)off, whence);
	else
		r = ((__typeof__(lseek64) *)standin_next(sym))(fd, off, whence);
	return done(F_LSEEK, fd, args, r);
}

off_t
lseek(int fd, off_t off, int whence)
{
	return (off_t)do_lseek("lseek", fd, off, whence,
	    8 * (int)sizeof(off_t));
}

off64_t
lseek64(int fd, off64_t off, int whence)
{
	return do_lseek("lseek64", fd, off, whence, 64);
}

static int
do_sync(enum family fam, int fd)
{
	int r = -1, fault = next_call(fam);

	if (fault > 0)
		errno = fault;
	else
		r = ((__typeof__(fsync) *)standin_next(family_names[fam]))(fd);
	return (int)done(fam, fd, "", r);
}

int
fsync(int fd)
{
	return do_sync(F_FSYNC, fd);
}

int
fdatasync(int fd)
{
	return do_sync(F_FDATASYNC, fd);
}

static int
do_open(const char *sym, const char *path, int flags, mode_t mode)
{
	const char *base = strrchr(path, '/');
	int r, fault = next_call(F_OPEN), saved;

	if (fault > 0) {
		r = -1;
		errno = fault;
	} else {
		r = openwrap_next(sym, path, flags, mode);
	}
	saved = errno;
	log_call(F_OPEN, base != NULL ? base + 1 : path, "", r, saved);
	errno = saved;
	return r;
}

OPENWRAP_DEFINE(do_open)

int
close(int fd)
{
	char name[4096] = "";
	int r, fault = next_call(F_CLOSE), saved;
	int logging = getenv("FAULTINJECT_LOG") != NULL;

	if (logging)
		fd_name(fd, name, sizeof name);
	if (fault > 0) {
		r = -1;
		errno = fault;
	} else {
		r = STANDIN_NEXT(close)(fd);
	}
	saved = errno;
	if (logging)
		log_call(F_CLOSE, name, "", r, saved);
	errno = saved;
	return r;
}

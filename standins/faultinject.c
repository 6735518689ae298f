// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * faultinject: an LD_PRELOAD library for the tests that makes chosen calls
 * of a program fail, and can log the file calls the program makes.
 *
 * FAULTINJECT holds rules separated by commas, each
 * FUNC[@FILE][=OFF|~OFF][/WHENCE]:N:ERR:
 *   FUNC  read, write, pread, pwrite, lseek, fsync, fdatasync, open, close,
 *         clock.
 *         A family counts all its entry points as one function, so that a
 *         rule means the same on both targets: lseek is lseek and lseek64,
 *         pread is pread and pread64, open is open, open64, __open_2 and
 *         __open64_2.
 *   FILE  only calls on the file of this base name count, as the log names
 *         it; for open, the base name of the path opened.
 *   OFF   for read, write, pread, pwrite and lseek: only calls at this
 *         offset count.  It is the offset argument of lseek, pread and
 *         pwrite, and the file's position before a read or write.
 *         ~OFF, for read, write, pread and pwrite: only calls whose bytes
 *         hold this offset count, wherever they begin, so that a rule can
 *         name a byte of the file however the program divides its
 *         transfers.
 *   WHENCE for lseek: only seeks with this whence count, named as in the
 *         log (SET, CUR, END, DATA, HOLE).
 *   N     the call to fail, counted from 1 among the calls the rule
 *         selects: without FILE and OFF, every call of the family over the
 *         whole process; "N+" fails that call and every later one.  Each
 *         rule counts on its own; of two that pick the same call, the
 *         first given wins.
 *   ERR   an errno name (EIO, ENOSPC, EINVAL, ...) or number: the call does
 *         nothing and returns -1 with that errno.  "short", for read, write,
 *         pread and pwrite only: the call moves one byte fewer than asked;
 *         with ~OFF, only the bytes before OFF (none for a call that
 *         begins there), as a transfer stopped at a bad sector.
 *         "KILL", for any family: the process is killed with SIGKILL
 *         instead of making the call, as by a crash or kill -9 there.
 *         "DELAY", for any family: the call is made as usual after a pause
 *         of 20 ms, for a slow disk.
 *         "STOP", for any family: the process stops itself with SIGSTOP
 *         before the call, and makes it once a SIGCONT wakes it, so that a
 *         test can look at it in mid-run for as long as it needs.
 *         "+MS", for clock only: clock is clock_gettime(CLOCK_MONOTONIC),
 *         and each call it selects moves that clock on by MS milliseconds
 *         more than the real time that passed, so that a test sees a
 *         program's timed behaviour without waiting for it.  The other
 *         clocks are left alone.
 * Examples: FAULTINJECT=write:2:ENOSPC,fdatasync:1:EIO
 *   clock:1+:+300                 every reading of the clock 300 ms later
 *   lseek@disk.kiv=4096:1:EIO     the first seek of disk.kiv to offset 4096
 *   lseek@disk.kiv/DATA:1:EINVAL  the first seek of disk.kiv for data
 *   write@disk.kiv:2:ENOSPC       the second write to disk.kiv
 *   write@disk.kiv=0:1:EIO        the first write at its start
 *   read@disk.kiv~5000:1:short    the first read of byte 5000 stops there
 * A selector that names a file or an offset makes a rule independent of
 * the calls a program makes elsewhere.
 *
 * FAULTINJECT_LOG names a file to which one line is appended per call seen,
 * failed or not: the family, the file's base name (from /proc/self/fd),
 * the arguments, "=" and the result, then the errno name on failure:
 *   lseek disk.kiv 4096 SET = 4096
 *   write disk.kiv 4096 = -1 ENOSPC
 * The offsets of lseek and pread/pwrite are printed in decimal, whence as
 * SET, CUR, END, DATA or HOLE.
 *
 * FAULTINJECT_CHECK set to 1 makes the program's exit report each rule
 * whose turn never came on standard error, "faultinject: rule N never
 * applied" (N counted from 1), so that a test whose fault missed the call
 * it was meant for fails instead of passing without it.
 *
 * FAULTINJECT_RECORD names a file to which every write and pwrite that
 * moved bytes is appended with what it wrote, and every fsync and
 * fdatasync that succeeded, so that a test can rebuild what a power cut
 * at any moment could leave on the disk:
 *   write NAME OFF LEN\n, then the LEN bytes written, then \n
 *   fdatasync NAME\n
 * OFF is the file offset the bytes went to.
 *
 * Only calls that the program makes through the dynamic linker are seen:
 * stdio's own reads and writes, and calls inside the C library, are not.
 * Build without _FILE_OFFSET_BITS=64, so that each entry point is its own
 * definition.
 */
#define _GNU_SOURCE
#include <sys/syscall.h>
#include <sys/types.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "standins/openwrap.h"

enum family { F_READ, F_WRITE, F_PREAD, F_PWRITE, F_LSEEK, F_FSYNC,
	F_FDATASYNC, F_OPEN, F_CLOSE, F_CLOCK, NFAMILY };

static const char *const family_names[NFAMILY] = {
	"read", "write", "pread", "pwrite", "lseek", "fsync", "fdatasync",
	"open", "close", "clock",
};

#define SHORT (-1)
#define KILL (-2)
#define DELAY (-3)
#define ADVANCE (-4)
#define STOP (-5)
#define MAXRULES 16

struct rule {
	enum family fam;
	char file[256]; /* base name of the file; "": any file */
	int at;         /* only calls at offset off */
	int holds;      /* only calls whose bytes hold offset off */
	long long off;
	int whence; /* lseek's whence, or -1: any */
	long n;
	int from_n; /* "N+": every call from the N-th on */
	int err;    /* errno, or SHORT, KILL, DELAY, ADVANCE, STOP */
	long long step; /* ADVANCE: milliseconds per call */
	long seen;  /* the calls selected so far */
};

/*
 * One call as the rules see it.  The file's name and, for read and write,
 * its position are looked up only when a rule asks for them.
 */
struct call {
	enum family fam;
	int fd;
	const char *path; /* open's path; the name comes from fd otherwise */
	long long off;    /* the offset of lseek, pread and pwrite */
	int placed;       /* off is known */
	size_t n;         /* the bytes a transfer asks for */
	const struct rule *fault; /* the rule whose fault it gets, or NULL */
	int whence;       /* lseek's */
	int named;
	char name[4096];
};

static struct rule rules[MAXRULES];
static int nrules;
static int parsed;
static long long clock_ahead; /* ms added to CLOCK_MONOTONIC so far */

static void fd_name(int fd, char *buf, size_t len);
static const char *whence_name(int whence);

/*
 * Parses the "FUNC[@FILE][=OFF|~OFF][/WHENCE]" of a rule into r; -1 if it
 * cannot be understood.  A base name holds no '/', so the whence is cut off
 * first.
 */
static int
parse_target(char *s, struct rule *r)
{
	static const int whences[] = {
	    SEEK_SET, SEEK_CUR, SEEK_END, SEEK_DATA, SEEK_HOLE};
	char *whence = strchr(s, '/'), *off, *file, *end;
	size_t i;
	int f, holds = 0;

	if (whence != NULL)
		*whence++ = '\0';
	if ((off = strpbrk(s, "=~")) != NULL) {
		holds = *off == '~';
		*off++ = '\0';
	}
	if ((file = strchr(s, '@')) != NULL)
		*file++ = '\0';
	for (f = 0; f < NFAMILY; f++)
		if (strcmp(family_names[f], s) == 0)
			break;
	if (f == NFAMILY)
		return -1;
	r->fam = (enum family)f;
	if (file != NULL && (*file == '\0' || strlen(file) >= sizeof r->file))
		return -1;
	if (file != NULL)
		snprintf(r->file, sizeof r->file, "%s", file);
	r->whence = -1;
	if (whence != NULL) {
		for (i = 0; i < sizeof whences / sizeof whences[0]; i++)
			if (strcmp(whence_name(whences[i]), whence) == 0)
				r->whence = whences[i];
		if (f != F_LSEEK || r->whence < 0)
			return -1;
	}
	if (off == NULL)
		return 0;
	if (f != F_READ && f != F_WRITE && f != F_PREAD && f != F_PWRITE &&
	    (f != F_LSEEK || holds))
		return -1;
	r->at = !holds;
	r->holds = holds;
	r->off = strtoll(off, &end, 10);
	/* A read or write position is never negative. */
	if (end == off || *end != '\0' || (r->off < 0 && f != F_LSEEK))
		return -1;
	return 0;
}

/*
 * Reads FAULTINJECT once.  A rule that cannot be understood stops the
 * program, so that a mistyped test cannot pass by injecting nothing.
 */
static void
parse_rules(void)
{
	char text[1024], *save, *tok;
	const char *env;
	int saved = errno;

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
		if (parse_target(tok, &r) < 0)
			goto bad;
		f = r.fam;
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
		} else if (strcmp(err, "STOP") == 0) {
			r.err = STOP;
		} else if (err[0] == '+') {
			r.step = strtoll(err + 1, &end, 10);
			if (f != F_CLOCK || end == err + 1 || *end != '\0' ||
			    r.step < 0)
				goto bad;
			r.err = ADVANCE;
		} else if (f == F_CLOCK || (r.err = standin_errno(err)) < 0) {
			goto bad;
		}
		if (nrules == MAXRULES)
			goto bad;
		rules[nrules++] = r;
	}
	errno = saved;
	return;
bad:
	dprintf(2, "faultinject: bad rule in FAULTINJECT=%s\n", env);
	_exit(125);
}

/* The report of FAULTINJECT_CHECK, as the program exits. */
__attribute__((destructor)) static void
check_rules(void)
{
	const char *check = getenv("FAULTINJECT_CHECK");
	int i;

	if (check == NULL || strcmp(check, "1") != 0)
		return;
	for (i = 0; i < nrules; i++)
		if (rules[i].seen < rules[i].n)
			dprintf(2, "faultinject: rule %d never applied\n", i + 1);
}

/*
 * The position of fd, straight from the kernel so that the program's
 * calls stay as they were; -1 where it has none.
 */
static long long
position(int fd)
{
	int saved = errno;
	long long pos;

#ifdef SYS__llseek
	if (syscall(SYS__llseek, fd, 0UL, 0UL, &pos, SEEK_CUR) != 0)
		pos = -1;
#else
	pos = syscall(SYS_lseek, fd, 0L, SEEK_CUR);
#endif
	errno = saved;
	return pos;
}

/* Whether rule r picks call c. */
static int
selects(const struct rule *r, struct call *c)
{
	if (r->fam != c->fam)
		return 0;
	if (r->file[0] != '\0' && !c->named) {
		const char *base = c->path ? strrchr(c->path, '/') : NULL;

		if (c->path != NULL)
			snprintf(c->name, sizeof c->name, "%s",
			    base != NULL ? base + 1 : c->path);
		else
			fd_name(c->fd, c->name, sizeof c->name);
		c->named = 1;
	}
	if (r->file[0] != '\0' && strcmp(r->file, c->name) != 0)
		return 0;
	if ((r->at || r->holds) && !c->placed) {
		c->off = position(c->fd);
		c->placed = 1;
	}
	if (r->at && c->off != r->off)
		return 0;
	if (r->holds && (r->off < c->off || r->off - c->off >= (long long)c->n))
		return 0;
	return r->whence < 0 || r->whence == c->whence;
}

/*
 * Counts call c with every rule that picks it; returns the error of the
 * first rule whose turn it is, or 0.
 */
static int
next_call(struct call *c)
{
	int i, fault = 0;

	if (!parsed)
		parse_rules();
	for (i = 0; i < nrules; i++) {
		struct rule *r = &rules[i];

		if (!selects(r, c))
			continue;
		r->seen++;
		if (fault == 0 &&
		    (r->seen == r->n || (r->from_n && r->seen > r->n))) {
			fault = r->err;
			c->fault = r;
			if (fault == ADVANCE)
				clock_ahead += r->step;
		}
	}
	if (fault == ADVANCE)
		return 0;
	if (fault == STOP) {
		raise(SIGSTOP);
		return 0;
	}
	if (fault == KILL)
		raise(SIGKILL);
	if (fault == DELAY) {
		usleep(20000);
		return 0;
	}
	return fault;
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

/*
 * Appends a record of a call that wrote n bytes of buf at off to fd, or
 * (buf NULL) of a successful sync, to FAULTINJECT_RECORD.
 */
static void
record(enum family fam, int fd, const void *buf, size_t n, long long off)
{
	const char *path = getenv("FAULTINJECT_RECORD");
	char name[4096], head[4200];
	int rfd, len;

	if (path == NULL || *path == '\0')
		return;
	fd_name(fd, name, sizeof name);
	if (buf != NULL)
		len = snprintf(head, sizeof head, "write %s %lld %zu\n", name,
		    off, n);
	else
		len = snprintf(head, sizeof head, "%s %s\n", family_names[fam],
		    name);
	if (len < 0 || (size_t)len >= sizeof head)
		return;
	if ((rfd = openwrap_next("open", path,
		 O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) < 0)
		return;
	STANDIN_NEXT(write)(rfd, head, (size_t)len);
	if (buf != NULL) {
		STANDIN_NEXT(write)(rfd, buf, n);
		STANDIN_NEXT(write)(rfd, "\n", 1);
	}
	STANDIN_NEXT(close)(rfd);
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
	struct call c = {
	    .fam = fam, .fd = fd, .off = off, .placed = width != 0, .n = n};
	int fault = next_call(&c), saved;
	long long at = off;

	if (fault == SHORT && c.fault->holds)
		n = (size_t)(c.fault->off - c.off);
	else if (fault == SHORT && n > 0)
		n--;
	if (width == 0 && fam == F_WRITE && getenv("FAULTINJECT_RECORD"))
		at = position(fd);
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
	saved = errno;
	if (r > 0 && (fam == F_WRITE || fam == F_PWRITE))
		record(fam, fd, buf, (size_t)r, at);
	errno = saved;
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
	struct call c = {.fam = F_LSEEK,
	    .fd = fd,
	    .off = off,
	    .placed = 1,
	    .whence = whence};
	int fault = next_call(&c);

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
	struct call c = {.fam = fam, .fd = fd};
	int r = -1, fault = next_call(&c);

	if (fault > 0)
		errno = fault;
	else
		r = ((__typeof__(fsync) *)standin_next(family_names[fam]))(fd);
	if (r == 0)
		record(fam, fd, NULL, 0, 0);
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
	struct call c = {.fam = F_OPEN, .fd = -1, .path = path};
	int r, fault = next_call(&c), saved;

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
	struct call c = {.fam = F_CLOSE, .fd = fd};
	int r, fault = next_call(&c), saved;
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

/*
 * The monotonic clock, moved on by the clock rules; ts is the real reading,
 * which the calls of other clocks keep.
 */
static void
advance(clockid_t id, long long *sec, long *nsec)
{
	struct call c = {.fam = F_CLOCK, .fd = -1};
	long long ns;

	if (id != CLOCK_MONOTONIC)
		return;
	next_call(&c);
	ns = *nsec + clock_ahead % 1000 * 1000000;
	*sec += clock_ahead / 1000 + ns / 1000000000;
	*nsec = (long)(ns % 1000000000);
}

int
clock_gettime(clockid_t id, struct timespec *ts)
{
	int r = ((__typeof__(clock_gettime) *)standin_next("clock_gettime"))(
	    id, ts);
	long long sec;
	long nsec;

	if (r == 0) {
		sec = ts->tv_sec;
		nsec = ts->tv_nsec;
		advance(id, &sec, &nsec);
		ts->tv_sec = (time_t)sec;
		ts->tv_nsec = nsec;
	}
	return r;
}

#if defined(__i386__)
/* The entry point of programs built with a 64-bit time_t on i386. */
struct standin_timespec64 {
	long long tv_sec;
	long tv_nsec;
	long pad;
};

int __clock_gettime64(clockid_t id, struct standin_timespec64 *ts);

int
__clock_gettime64(clockid_t id, struct standin_timespec64 *ts)
{
	int r = ((__typeof__(__clock_gettime64) *)standin_next(
	    "__clock_gettime64"))(id, ts);

	if (r == 0)
		advance(id, &ts->tv_sec, &ts->tv_nsec);
	return r;
}
#endif

// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * Stand-in for the copy-on-write driver, loaded with LD_PRELOAD into the
 * unchanged device tools.  It answers behind the driver's fixed paths from a
 * state directory named by KIVDRIVER_DIR; without that variable, and for
 * every other path, descriptor and request, the calls pass through untouched.
 *
 * The state directory:
 *	ctl		present: "/dev/kiv/ctl" opens (as this file)
 *	proc/N		served as "/proc/kiv/N"
 *	log		appended: one line per control open, command and sync
 *	fail		lines "step ERRNO": that step fails with ERRNO, an
 *			errno name (EINTR) or number; the steps are open,
 *			flush, activate, deactivate, watch, close, reopen
 *	next_device	device number KIV_ACTIVATE writes back
 *	space		"total avail" in KB, returned by KIV_WATCH
 *	nowait		present: KIV_WATCH never waits
 *
 * KIV_ACTIVATE writes back next_device, else the preferred device, else
 * major 240 with the first minor that has no proc file; when proc/ exists
 * it also writes the new device's status file, which KIV_DEACTIVATE
 * removes.  A waiting KIV_WATCH polls space (and fail) every 10 ms until
 * avail < threshold, and gives up with ETIMEDOUT after 30 s.
 */
#define _GNU_SOURCE
#include <sys/types.h>
#include <sys/stat.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "kiv/kiv.h"
#include "standins/openwrap.h"

#define STATE_ENV "KIVDRIVER_DIR"
#define WAIT_POLLS 3000 /* of 10 ms each */

static const char *
state_dir(void)
{
	return getenv(STATE_ENV);
}

/*
 * The state file behind one of the driver's paths, in buf; NULL when path
 * is none of them or no state directory is set.
 */
static const char *
map_path(const char *path, char *buf, size_t n)
{
	const char *dir = state_dir();

	if (dir == NULL || path == NULL)
		return NULL;
	if (strcmp(path, KIV_CTL) == 0)
		snprintf(buf, n, "%s/ctl", dir);
	else if (strncmp(path, "/proc/kiv/", 10) == 0)
		snprintf(buf, n, "%s/proc/%s", dir, path + 10);
	else
		return NULL;
	return buf;
}

/* Opens the state file name by the next open, not by ours. */
static int
open_state(const char *name, int flags)
{
	char path[4096];

	snprintf(path, sizeof path, "%s/%s", state_dir(), name);
	return openwrap_next("open", path, flags | O_CLOEXEC, 0644);
}

/* Reads the state file name into buf as a string; -1 if it is absent. */
static ssize_t
read_state(const char *name, char *buf, size_t n)
{
	ssize_t got;
	int fd;

	if ((fd = open_state(name, O_RDONLY)) < 0)
		return -1;
	got = read(fd, buf, n - 1);
	close(fd);
	buf[got < 0 ? 0 : got] = '\0';
	return got;
}

static int
state_exists(const char *name)
{
	char path[4096];
	struct stat64 st;

	snprintf(path, sizeof path, "%s/%s", state_dir(), name);
	return stat64(path, &st) == 0;
}

__attribute__((format(printf, 1, 2))) static void
log_event(const char *fmt, ...)
{
	va_list ap;
	int fd;

	if ((fd = open_state("log", O_WRONLY | O_APPEND | O_CREAT)) < 0)
		return;
	va_start(ap, fmt);
	vdprintf(fd, fmt, ap);
	va_end(ap);
	close(fd);
}

/*
 * The errno the fail file sets for step name, or 0.  A step without a
 * known errno ends the process, so that a mistyped test cannot pass by
 * failing nothing.
 */
static int
failure(const char *name)
{
	char buf[4096], step[32], err[32];
	const char *p;
	int e, n, used;

	if (read_state("fail", buf, sizeof buf) < 0)
		return 0;
	for (p = buf; (n = sscanf(p, "%31s %31s%n", step, err, &used)) > 0;
	     p += used) {
		if (n != 2 || (e = standin_errno(err)) < 0) {
			dprintf(
			    2, "kivdriver: bad rule in %s/fail\n", state_dir());
			_exit(125);
		}
		if (strcmp(step, name) == 0)
			return e;
	}
	return 0;
}

static int
fail_with(int e)
{
	errno = e;
	return -1;
}

/* Opens the state file behind the control device, as asked. */
static int
open_ctl(const char *mapped, int flags, mode_t mode)
{
	int e, fd;

	if ((e = failure("open")) != 0)
		return fail_with(e);
	if ((fd = openwrap_next("open", mapped, flags, mode)) >= 0)
		log_event("open %#o\n", (unsigned)flags);
	return fd;
}

/* Sends the driver's paths to their state files, all else through. */
static int
open_hook(const char *sym, const char *path, int flags, mode_t mode)
{
	char buf[4096];
	const char *m = map_path(path, buf, sizeof buf);

	if (m == NULL)
		return openwrap_next(sym, path, flags, mode);
	if (strcmp(path, KIV_CTL) == 0)
		return open_ctl(m, flags, mode);
	return openwrap_next(sym, m, flags, mode);
}

OPENWRAP_DEFINE(open_hook)

static FILE *
fopen_hook(const char *sym, const char *path, const char *mode)
{
	char buf[4096];
	const char *m = map_path(path, buf, sizeof buf);

	return openwrap_next_stream(sym, m != NULL ? m : path, mode);
}

OPENWRAP_STREAMS(fopen_hook)

void
sync(void)
{
	if (state_dir() != NULL)
		log_event("sync\n");
	STANDIN_NEXT(sync)();
}

/* Whether fd is open on the state directory's control file. */
static int
is_ctl(int fd)
{
	char path[4096];
	struct stat64 a, b;

	if (state_dir() == NULL)
		return 0;
	snprintf(path, sizeof path, "%s/ctl", state_dir());
	return fstat64(fd, &a) == 0 && stat64(path, &b) == 0 &&
	       a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

static void
write_status(uint32_t minor, const char *rdofile, const char *kivfile)
{
	char name[32];
	int fd;

	snprintf(name, sizeof name, "proc/%u", (unsigned)minor);
	if ((fd = open_state(name, O_WRONLY | O_CREAT | O_TRUNC)) < 0)
		return;
	dprintf(fd, "read-only file:      %s\ncopy-on-write file:  %s\n",
	    rdofile, kivfile);
	close(fd);
}

static int
do_activate(struct kiv_activate_req *r)
{
	char buf[64], name[32];
	uint32_t dev;
	int e;

	log_event(
	    "activate rdofile=%s rdofile_len=%u kivfile=%s kivfile_len=%u device=0x%08x\n",
	    r->rdofile, (unsigned)r->rdofile_len, r->kivfile,
	    (unsigned)r->kivfile_len, (unsigned)r->device);
	if ((e = failure("activate")) != 0)
		return fail_with(e);
	if (read_state("next_device", buf, sizeof buf) >= 0) {
		dev = (uint32_t)strtoul(buf, NULL, 0);
	} else if (r->device != 0xFFFFFFFF) {
		dev = r->device;
	} else {
		dev = 0;
		do
			snprintf(name, sizeof name, "proc/%u", (unsigned)dev);
		while (state_exists(name) && ++dev < 1023);
		dev |= 240U << 20;
	}
	r->device = dev;
	if (state_exists("proc"))
		write_status(dev & 0xFFFFF, r->rdofile, r->kivfile);
	return 0;
}

/* Commands naming one device: deactivate, close, reopen. */
static int
do_device(const char *name, const uint32_t *devno)
{
	char path[4096];
	int e;

	log_event("%s device=0x%08x\n", name, (unsigned)*devno);
	if ((e = failure(name)) != 0)
		return fail_with(e);
	if (strcmp(name, "deactivate") == 0) {
		snprintf(path, sizeof path, "%s/proc/%u", state_dir(),
		    (unsigned)(*devno & 0xFFFFF));
		unlink(path);
	}
	return 0;
}

static int
do_watch(struct kiv_watch_req *r)
{
	struct timespec tick = {0, 10 * 1000 * 1000};
	unsigned total, avail;
	char buf[256];
	int i, e;

	log_event("watch flags=%u device=0x%08x threshold=%d\n",
	    (unsigned)r->flags, (unsigned)r->device, (int)r->threshold);
	for (i = 0;; i++) {
		if ((e = failure("watch")) != 0)
			return fail_with(e);
		total = avail = 0;
		if (read_state("space", buf, sizeof buf) >= 0 &&
		    sscanf(buf, "%u %u", &total, &avail) != 2)
			total = avail = 0;
		if (!(r->flags & KIV_WATCH_WAIT) || state_exists("nowait") ||
		    (int64_t)avail < (int64_t)r->threshold)
			break;
		if (i == WAIT_POLLS)
			return fail_with(ETIMEDOUT);
		nanosleep(&tick, NULL);
	}
	r->total = total;
	r->avail = avail;
	return 0;
}

static int
do_flush(unsigned long arg)
{
	int e;

	log_event("flush arg=%lu\n", arg);
	if ((e = failure("flush")) != 0)
		return fail_with(e);
	return 0;
}

int
ioctl(int fd, unsigned long req, ...)
{
	va_list ap;
	void *arg;

	va_start(ap, req);
	arg = va_arg(ap, void *);
	va_end(ap);
	if (!is_ctl(fd))
		return STANDIN_NEXT(ioctl)(fd, req, arg);
	switch (req) {
	case KIV_FLUSH:
		return do_flush((unsigned long)arg);
	case KIV_ACTIVATE:
		return do_activate((struct kiv_activate_req *)arg);
	case KIV_DEACTIVATE:
		return do_device("deactivate", (const uint32_t *)arg);
	case KIV_WATCH:
		return do_watch((struct kiv_watch_req *)arg);
	case KIV_CLOSE:
		return do_device("close", (const uint32_t *)arg);
	case KIV_REOPEN:
		return do_device("reopen", (const uint32_t *)arg);
	}
	log_event("ioctl 0x%lx\n", req);
	return fail_with(ENOTTY);
}

// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * pcidev: a PCI graphics device and its register window for the tests,
 * loaded with LD_PRELOAD.
 *
 * PCIDEV_ROOT names a directory that stands for the machine:
 *   PCIDEV_ROOT/devices/0000:BB:DD.F/{vendor,device,resource}
 *	the PCI tree in its sysfs form; every path under /sys/bus/pci that
 *	libpci reads is taken from PCIDEV_ROOT instead.
 *   PCIDEV_ROOT/mem
 *	physical memory: "/dev/mem" opens this file with the caller's flags
 *	(its mode and the caller's rights decide), and a mapping of it at an
 *	offset is the memory at that physical address.
 *   PCIDEV_ROOT/log
 *	what crossed: the open of "/dev/mem", each mapping of it, its close.
 * PCIDEV_STICKY, a hexadecimal physical address, names one register whose
 * top byte ignores writes and keeps reading back what it held, so that a
 * read after a write is seen to be a second load from the device.
 *
 * Without PCIDEV_ROOT everything passes through unchanged.
 */
#define _GNU_SOURCE
#include <sys/types.h>
#include <sys/mman.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <ucontext.h>
#include <unistd.h>

#include "standins/openwrap.h"

#define SYSFS_PCI "/sys/bus/pci"
#define EFLAGS_TF 0x100

static int mem_fd = -1;

/* The sticky register once mapped, and its value before the last store. */
static volatile uint32_t *sticky_reg;
static char *sticky_page;
static uint32_t sticky_old;
static struct sigaction old_segv;

/*
 * Gives the path to use instead of path: under PCIDEV_ROOT for the PCI
 * tree, path itself otherwise.
 */
static const char *
redirect(const char *path, char *buf, size_t size)
{
	const char *root = getenv("PCIDEV_ROOT");
	size_t n = strlen(SYSFS_PCI);
	int len;

	if (root == NULL || path == NULL || strncmp(path, SYSFS_PCI, n) != 0 ||
	    (path[n] != '\0' && path[n] != '/'))
		return path;
	len = snprintf(buf, size, "%s%s", root, path + n);
	if (len < 0 || (size_t)len >= size)
		return path;
	return buf;
}

static int
is_devmem(const char *path)
{
	return getenv("PCIDEV_ROOT") != NULL && path != NULL &&
	       strcmp(path, "/dev/mem") == 0;
}

/* Appends one line to the log, leaving errno as the caller's call set it. */
static void
note(const char *fmt, ...)
{
	const char *root = getenv("PCIDEV_ROOT");
	char path[PATH_MAX], line[256];
	int saved = errno, fd, n;
	va_list ap;

	va_start(ap, fmt);
	n = vsnprintf(line, sizeof line, fmt, ap);
	va_end(ap);
	if (n > 0 && (size_t)n < sizeof line &&
	    snprintf(path, sizeof path, "%s/log", root) < (int)sizeof path &&
	    (fd = openwrap_next(
		 "open", path, O_WRONLY | O_CREAT | O_APPEND, 0666)) >= 0) {
		if (write(fd, line, n) != n)
			abort();
		close(fd);
	}
	errno = saved;
}

/* Opens "/dev/mem" as PCIDEV_ROOT/mem, or path where the tree redirects. */
static int
open_hook(const char *name, const char *path, int flags, mode_t mode)
{
	char buf[PATH_MAX];
	int fd;

	if (is_devmem(path)) {
		if (snprintf(buf, sizeof buf, "%s/mem",
			getenv("PCIDEV_ROOT")) >= (int)sizeof buf)
			abort();
		fd = openwrap_next(name, buf, flags, mode);
		note("open /dev/mem 0%o = %s\n", flags & O_ACCMODE,
		    fd < 0 ? strerrorname_np(errno) : "ok");
		if (fd >= 0)
			mem_fd = fd;
		return fd;
	}
	return openwrap_next(name, redirect(path, buf, sizeof buf), flags, mode);
}

OPENWRAP_DEFINE(open_hook)

/* The PCI tree's files open under PCIDEV_ROOT. */
static FILE *
fopen_hook(const char *name, const char *path, const char *how)
{
	char buf[PATH_MAX];

	return openwrap_next_stream(name, redirect(path, buf, sizeof buf), how);
}

OPENWRAP_STREAMS(fopen_hook)

int
access(const char *path, int how)
{
	char buf[PATH_MAX];

	return STANDIN_NEXT(access)(redirect(path, buf, sizeof buf), how);
}

DIR *
opendir(const char *path)
{
	char buf[PATH_MAX];

	return STANDIN_NEXT(opendir)(redirect(path, buf, sizeof buf));
}

ssize_t
readlink(const char *path, char *out, size_t size)
{
	char buf[PATH_MAX];

	return STANDIN_NEXT(readlink)(
	    redirect(path, buf, sizeof buf), out, size);
}

char *
realpath(const char *path, char *out)
{
	char buf[PATH_MAX];

	return STANDIN_NEXT(realpath)(redirect(path, buf, sizeof buf), out);
}

int
close(int fd)
{
	if (fd >= 0 && fd == mem_fd) {
		mem_fd = -1;
		note("close /dev/mem\n");
	}
	return STANDIN_NEXT(close)(fd);
}

/*
 * A store into the sticky register's page: let it through once, with the
 * page writable and the trap flag set, so that the step after it comes
 * back to on_step.  Faults elsewhere go to whoever handled them before.
 */
static void
on_segv(int sig, siginfo_t *si, void *ctx)
{
	ucontext_t *uc = ctx;
	char *a = si->si_addr;

	(void)sig;
	if (sticky_page == NULL || a < sticky_page ||
	    a >= sticky_page + sysconf(_SC_PAGESIZE)) {
		sigaction(SIGSEGV, &old_segv, NULL);
		return;
	}
	sticky_old = *sticky_reg;
	mprotect(sticky_page, sysconf(_SC_PAGESIZE), PROT_READ | PROT_WRITE);
	uc->uc_mcontext.gregs[REG_EFL] |= EFLAGS_TF;
}

/* After the store: the top byte goes back to what it was. */
static void
on_step(int sig, siginfo_t *si, void *ctx)
{
	ucontext_t *uc = ctx;

	(void)sig;
	(void)si;
	*sticky_reg = (*sticky_reg & 0x00FFFFFF) | (sticky_old & 0xFF000000);
	mprotect(sticky_page, sysconf(_SC_PAGESIZE), PROT_READ);
	uc->uc_mcontext.gregs[REG_EFL] &= ~EFLAGS_TF;
}

/* Arms the sticky register if the new mapping of "/dev/mem" holds it. */
static void
arm_sticky(char *map, size_t len, unsigned long long off)
{
	const char *s = getenv("PCIDEV_STICKY");
	unsigned long long at;
	long page = sysconf(_SC_PAGESIZE);
	struct sigaction sa;

	if (s == NULL)
		return;
	at = strtoull(s, NULL, 16);
	if (at < off || at - off + 4 > len)
		return;
	sticky_reg = (volatile uint32_t *)(map + (at - off));
	sticky_page = map + ((at - off) & ~(unsigned long long)(page - 1));
	memset(&sa, 0, sizeof sa);
	sa.sa_flags = SA_SIGINFO;
	sa.sa_sigaction = on_segv;
	sigaction(SIGSEGV, &sa, &old_segv);
	sa.sa_sigaction = on_step;
	sigaction(SIGTRAP, &sa, NULL);
	mprotect(sticky_page, page, PROT_READ);
}

static void *
do_mmap(
    void *map, size_t len, int prot, int flags, int fd, unsigned long long off)
{
	if (map != MAP_FAILED && fd >= 0 && fd == mem_fd)
		arm_sticky(map, len, off);
	if (fd >= 0 && fd == mem_fd)
		note("mmap 0x%llx 0x%zx prot %d flags %d = %s\n", off, len,
		    prot, flags,
		    map == MAP_FAILED ? strerrorname_np(errno) : "ok");
	return map;
}

void *
mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
	void *map = STANDIN_NEXT(mmap)(addr, len, prot, flags, fd, off);

	/* On the 32-bit target this offset is 32 bits wide and unsigned. */
	return do_mmap(map, len, prot, flags, fd,
	    sizeof off == 4 ? (uint32_t)off : (unsigned long long)off);
}

void *
mmap64(void *addr, size_t len, int prot, int flags, int fd, off64_t off)
{
	void *map = STANDIN_NEXT(mmap64)(addr, len, prot, flags, fd, off);

	return do_mmap(map, len, prot, flags, fd, (unsigned long long)off);
}

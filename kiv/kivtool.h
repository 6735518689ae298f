/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * What the copy-on-write tools do alike: report a failure and exit with
 * its status, check a kivfile header, move whole transfers, guard the
 * standard descriptors and standard output, read an option word, and open
 * the control device.  Every helper that can end the run takes the status
 * it exits with.
 */
#ifndef KIVTOOL_H
#define KIVTOOL_H

#include <sys/stat.h>
#include <sys/types.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "kiv/kiv.h"

/* ---- Failures: one call reports one and exits ---- */

/*
 * Exit statuses.  A kivfile tool fails with 1, as every usage error does;
 * a device tool with 2 once its command line is accepted, kivwatch with
 * two more of its own, and kivsync with 1.
 */
enum kiv_status {
	KIV_OK = 0,
	KIV_NOT_DIRTY = 0, /* kivrepair: a clean kivfile is left as it is */
	KIV_USAGE = 1,
	KIV_FAILED = 1,       /* kivinfo, kivrepair, kivmerge and kivsync */
	KIV_DEVICE = 2,       /* kivadmin, kivwatch and kivreopen */
	KIV_NOT_NUMBER = 3,   /* kivwatch: the threshold is not a number */
	KIV_WATCH_FAILED = 5, /* kivwatch: KIV_WATCH failed */
};

/* What "what: reason" says of a read that met the end of the file first. */
constexpr char KIV_SHORT_READ[] = "unexpected end of file";

/*
 * How every kivfile tool refuses a file without the magic, and a header
 * without a usable block size.
 */
constexpr char KIV_MAGIC_FMT[] = "%s is not a valid kivfile (wrong magic)\n";
constexpr char KIV_MAPUNIT0_FMT[] =
    "kivfile %s has mapunit 0: no valid layout\n";

[[noreturn]] static inline void
kiv_exit(kiv_status st)
{
	exit(st);
}

/*
 * Called before a failure's message, when set: the progress line
 * (kivscan.h) is erased there, so that the message starts a line of its
 * own.
 */
static void (*kiv_before_failure)(void);

static inline void
kiv_failure_begins(void)
{
	int saved = errno;

	if (kiv_before_failure != NULL)
		kiv_before_failure();
	errno = saved;
}

/*
 * A failed call, reported as perror(3) does, "what: reason" with the reason
 * of errno; then the exit with st.  errno 0 is a read that found the end
 * of the file before all it asked for (kiv_read_full), which perror would
 * call "Success".  exit(3), not _exit: what the tool wrote to standard
 * output so far still reaches it.
 */
[[noreturn]] static inline void
kiv_fail(kiv_status st, const char *what)
{
	kiv_failure_begins();
	if (errno == 0)
		fprintf(stderr, "%s: %s\n", what, KIV_SHORT_READ);
	else
		perror(what);
	kiv_exit(st);
}

/* A refusal, formatted as printf(3) does on standard error; then the exit. */
[[noreturn, gnu::format(printf, 2, 3)]] static inline void
kiv_refuse(kiv_status st, const char *fmt, ...)
{
	va_list ap;

	kiv_failure_begins();
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	kiv_exit(st);
}

/*
 * n bytes set to zero, named by what in the refusal when there is no room.
 * A length of 0 still gets a buffer, so that NULL always means failure.
 */
static inline unsigned char *
kiv_alloc(kiv_status st, size_t n, const char *what)
{
	void *p;

	if ((p = calloc(n ? n : 1, 1)) == NULL)
		kiv_refuse(st, "cannot allocate %lu bytes for %s\n",
		    (unsigned long)n, what);
	return (unsigned char *)p;
}

/*
 * Refuses a header that kivrepair and kivmerge must not take: one without
 * the magic, of another version than 1, or packed; packed says why.
 */
static inline void
kiv_check_head(kiv_status st, const struct kivhead *h, const char *path,
    const char *packed)
{
	if (h->magic != KIVMAGIC)
		kiv_refuse(st, KIV_MAGIC_FMT, path);
	if (h->version != 1)
		kiv_refuse(st, "version of kivfile %s not supported\n", path);
	if (h->flags & KIVPACKED)
		kiv_refuse(st, "kivfile %s %s\n", path, packed);
}

/* ---- Transfers, standard descriptors, standard output, options ---- */

/*
 * Moves up to n bytes between buf and fd: at its current offset when off is
 * negative, else at off without moving it.  Goes on after a partial
 * transfer and after EINTR: one call moves at most 0x7ffff000 bytes, and a
 * file system that fills up answers a short write first, then fails the
 * next write with the real reason (ENOSPC).  Returns the bytes moved, n
 * unless a call failed (errno is its reason) or moved nothing: the end of
 * the file for a read (errno 0), EIO for a write.
 */
static inline size_t
kiv_transfer(int fd, char *buf, size_t n, off_t off, int out)
{
	size_t done = 0;
	ssize_t r;

	while (done < n) {
		char *p = buf + done;
		size_t left = n - done;
		off_t at = off + (off_t)done;

		if (off < 0)
			r = out ? write(fd, p, left) : read(fd, p, left);
		else
			r = out ? pwrite(fd, p, left, at)
				: pread(fd, p, left, at);
		if (r < 0) {
			if (errno == EINTR)
				continue;
			return done;
		}
		if (r == 0) {
			errno = out ? EIO : 0;
			return done;
		}
		done += (size_t)r;
	}
	return done;
}

/* Reads n bytes at the current offset: 1 when all came, else as above. */
static inline int
kiv_read_full(int fd, void *buf, size_t n)
{
	return kiv_transfer(fd, (char *)buf, n, -1, 0) == n;
}

/* Writes n bytes at the current offset; buf is only read from. */
static inline int
kiv_write_full(int fd, const void *buf, size_t n)
{
	return kiv_transfer(fd, (char *)buf, n, -1, 1) == n;
}

/*
 * Reads up to n bytes as kiv_transfer does (at off, or at the current
 * offset when off is negative) and returns how many came: fewer only where
 * the file ends.  A failed read ends the run with st, reported as what.
 */
static inline size_t
kiv_read_some(
    kiv_status st, int fd, void *buf, size_t n, off_t off, const char *what)
{
	size_t got = kiv_transfer(fd, (char *)buf, n, off, 0);

	if (got < n && errno != 0)
		kiv_fail(st, what);
	return got;
}

/* ---- Block contents: the zero test and the byte sum, a word at a time ---- */

/* Whether the n bytes at p are all zero. */
static inline int
kiv_all_zero(const unsigned char *p, size_t n)
{
	size_t i = 0;
	uint64_t w, any = 0;

	for (; i + 32 <= n; i += 32) {
		uint64_t a, b, c, d;
		__builtin_memcpy(&a, p + i, 8);
		__builtin_memcpy(&b, p + i + 8, 8);
		__builtin_memcpy(&c, p + i + 16, 8);
		__builtin_memcpy(&d, p + i + 24, 8);
		if ((a | b | c | d) != 0)
			return 0;
	}
	for (; i + 8 <= n; i += 8) {
		__builtin_memcpy(&w, p + i, 8);
		any |= w;
	}
	for (; i < n; i++)
		any |= p[i];
	return any == 0;
}

/* The four 16-bit lanes of x added up. */
static inline unsigned
kiv_lane_sum(uint64_t x)
{
	return (unsigned)((x & 0xFFFF) + (x >> 16 & 0xFFFF) +
			  (x >> 32 & 0xFFFF) + (x >> 48));
}

/*
 * The sum of the n bytes at p modulo 256.  With SSE2 (every x86-64), the
 * instruction that sums the differences of 16 bytes from zero does it a
 * vector at a time; else eight bytes a step: the even and the odd bytes of
 * each word go to the 16-bit lanes of two sums, added up after 256 steps
 * at most, before a lane can overflow.
 */
static inline unsigned char
kiv_byte_sum(const unsigned char *p, size_t n)
{
	const uint64_t bytes = 0x00FF00FF00FF00FFULL;
	unsigned total = 0;
	size_t i = 0, end;
	uint64_t even, odd, w;

#ifdef __SSE2__
	/* Two sums, so that each addition need not wait for the last. */
	const __m128i zero = _mm_setzero_si128();
	__m128i a = zero, b = zero, lo, hi;
	uint64_t lanes[2];

	for (; n - i >= 32; i += 32) {
		lo = _mm_loadu_si128((const __m128i *)(p + i));
		hi = _mm_loadu_si128((const __m128i *)(p + i + 16));
		a = _mm_add_epi64(a, _mm_sad_epu8(lo, zero));
		b = _mm_add_epi64(b, _mm_sad_epu8(hi, zero));
	}
	_mm_storeu_si128((__m128i *)lanes, _mm_add_epi64(a, b));
	total = (unsigned)(lanes[0] + lanes[1]);
#endif
	while (n - i >= 8) {
		end = i + (n - i >= 256 * 8 ? 256 * 8 : (n - i) / 8 * 8);
		for (even = odd = 0; i < end; i += 8) {
			__builtin_memcpy(&w, p + i, 8);
			even += w & bytes;
			odd += w >> 8 & bytes;
		}
		total += kiv_lane_sum(even) + kiv_lane_sum(odd);
	}
	for (; i < n; i++)
		total += p[i];
	return (unsigned char)total;
}

/*
 * A standard descriptor left closed by the caller would be taken by the
 * next file opened, and messages meant for the terminal would be written
 * into that file.  Each closed one is held by /dev/null, opened the other
 * way round so that using it still fails as on a closed descriptor.
 */
static inline void
kiv_hold_std_fds(kiv_status st)
{
	int fd;

	for (fd = 0; fd <= 2; fd++)
		if (fcntl(fd, F_GETFD) < 0 &&
		    open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY) != fd)
			_exit(st);
}

/*
 * Output so far must have reached standard output: exits with st after
 * "write to standard output: <reason>" when a write of the stream failed.
 * For a tool that must know before it goes on to change a file.
 */
static inline void
kiv_flush_stdout(kiv_status st)
{
	if (fflush(stdout) != 0) {
		/* errno is the reason of the write that failed */
	} else if (ferror(stdout)) {
		/* an earlier write failed and its reason is gone */
		errno = EIO;
	} else {
		return;
	}
	kiv_fail(st, "write to standard output");
}

/*
 * Ends the report on standard output: a report that did not reach its file
 * is a failure, whatever came before.  As kiv_flush_stdout, and the close
 * must succeed too; one that fails with EBADF after nothing was written
 * means there was no standard output to check.
 */
static inline void
kiv_close_stdout(kiv_status st)
{
	kiv_flush_stdout(st);
	if (fclose(stdout) != 0 && errno != EBADF)
		kiv_fail(st, "write to standard output");
}

/*
 * The letter of an option word that is a dash and one character, the one
 * form of option word that kivadmin and kivreopen take; 0 for any other.
 */
static inline char
kiv_option_letter(const char *word)
{
	if (word[0] != '-' || word[1] == '\0' || word[2] != '\0')
		return 0;
	return word[1];
}

/* ---- The control device ---- */

/* The control device open for the commands, or the exit with st. */
static inline int
kiv_open_ctl(kiv_status st)
{
	int ctl;

	if ((ctl = open(KIV_CTL, O_RDONLY)) < 0)
		kiv_fail(st, KIV_CTL);
	return ctl;
}

/*
 * Kernel device number of the block-device node path, or the exit with st
 * when there is none; what names the stat(2) for its message.
 */
static inline uint32_t
kiv_node_devno(kiv_status st, const char *path, const char *what)
{
	struct stat sb;

	if (stat(path, &sb) < 0)
		kiv_fail(st, what);
	if (!S_ISBLK(sb.st_mode))
		kiv_refuse(st, "%s: not a block device\n", path);
	return kiv_devno(sb.st_rdev);
}

#endif

/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Shared definitions of the copy-on-write device tools, in four parts: the
 * one way to report a failure and exit; the kivfile header record and the
 * rules every tool must apply to it in the same way; the transfers and the
 * output every tool handles alike; the control device's records, commands
 * and plumbing.
 */
#ifndef KIV_H
#define KIV_H

#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

/* ---- Failures: one call reports one and exits ---- */

/*
 * Exit statuses.  A kivfile tool fails with 1, as every usage error does;
 * a device tool with 2 once its command line is accepted, kivwatch with
 * two more of its own, and kivsync with 1.
 */
enum class kiv_status : int {
	OK = 0,
	USAGE = 1,
	FAILED = 1, /* kivinfo, kivrepair, kivmerge and kivsync */
	DEVICE = 2, /* kivadmin, kivwatch and kivreopen */
	NUMBER = 3, /* kivwatch: the threshold is not a number */
	WATCH = 5,  /* kivwatch: KIV_WATCH failed */
};

[[noreturn]] static inline void
kiv_exit(kiv_status st)
{
	exit(static_cast<int>(st));
}

/*
 * The progress line on the screen, if one was started: a failure erases
 * it, so that the message starts a line of its own.
 */
struct kiv_progress;
static inline void kiv_progress_clear(struct kiv_progress *p);
static struct kiv_progress *kiv_progress_line;

static inline void
kiv_failure_begins(void)
{
	int saved = errno;

	if (kiv_progress_line != NULL)
		kiv_progress_clear(kiv_progress_line);
	errno = saved;
}

/*
 * A failed call, reported as perror(3) does, "what: reason" with the reason
 * of errno; then the exit with st.  exit(3), not _exit: what the tool
 * wrote to standard output so far still reaches it.
 */
[[noreturn]] static inline void
kiv_fail(kiv_status st, const char *what)
{
	kiv_failure_begins();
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
 * Only the kivfile tools allocate.
 */
static inline unsigned char *
kiv_alloc(size_t n, const char *what)
{
	void *p;

	if ((p = calloc(n ? n : 1, 1)) == NULL)
		kiv_refuse(kiv_status::FAILED,
		    "cannot allocate %lu bytes for %s\n", (unsigned long)n,
		    what);
	return (unsigned char *)p;
}

/* ---- The kivfile: its header record and the rules for it ---- */

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
    "the kivfile header is read and written in host order");

constexpr uint32_t KIVMAGIC = 0x56494B7F; /* "\x7fKIV" in file order */
constexpr uint16_t KIVDIRTY = 0x0001;
constexpr uint16_t KIVPACKED = 0x0002;

/*
 * How every kivfile tool refuses a file without the magic, and a header
 * without a usable block size.
 */
constexpr char KIV_MAGIC_FMT[] = "%s is not a valid kivfile (wrong magic)\n";
constexpr char KIV_MAPUNIT0_FMT[] =
    "kivfile %s has mapunit 0: no valid layout\n";

/* Header record at offset 0 of a kivfile, little-endian on disk. */
struct kivhead {
	uint32_t magic;
	int16_t version;
	uint16_t flags;
	uint32_t mapunit;    /* bytes per block; also the bitmap's offset */
	uint32_t mapsize;    /* bitmap length in bytes */
	uint32_t dataoffset; /* file offset of data block 0 */
	uint32_t rdosize;    /* rdofile size in blocks */
	uint32_t fingerprint;
	uint32_t kivblocks; /* bits set in the bitmap */
};

static_assert(sizeof(struct kivhead) == 32, "kivhead is 32 bytes");
static_assert(offsetof(struct kivhead, magic) == 0, "magic at 0");
static_assert(offsetof(struct kivhead, version) == 4, "version at 4");
static_assert(offsetof(struct kivhead, flags) == 6, "flags at 6");
static_assert(offsetof(struct kivhead, mapunit) == 8, "mapunit at 8");
static_assert(offsetof(struct kivhead, mapsize) == 12, "mapsize at 12");
static_assert(offsetof(struct kivhead, dataoffset) == 16, "dataoffset at 16");
static_assert(offsetof(struct kivhead, rdosize) == 20, "rdosize at 20");
static_assert(offsetof(struct kivhead, fingerprint) == 24, "fingerprint at 24");
static_assert(offsetof(struct kivhead, kivblocks) == 28, "kivblocks at 28");

/*
 * base + k * mapunit as a file offset.  Returns 0 and leaves *off alone when
 * the result does not fit in off_t: a wrapped offset would address the
 * wrong place of the file.
 */
static inline int
kiv_offset(uint64_t base, uint64_t k, uint32_t mapunit, off_t *off)
{
	uint64_t prod, sum;

	if (__builtin_mul_overflow(k, (uint64_t)mapunit, &prod) ||
	    __builtin_add_overflow(base, prod, &sum) || sum > INT64_MAX)
		return 0;
	*off = (off_t)sum;
	return 1;
}

/*
 * Refuses a header that kivrepair and kivmerge must not take: one without
 * the magic, of another version than 1, or packed; packed says why.
 */
static inline void
kiv_check_head(const struct kivhead *h, const char *path, const char *packed)
{
	if (h->magic != KIVMAGIC)
		kiv_refuse(kiv_status::FAILED, KIV_MAGIC_FMT, path);
	if (h->version != 1)
		kiv_refuse(kiv_status::FAILED,
		    "version of kivfile %s not supported\n", path);
	if (h->flags & KIVPACKED)
		kiv_refuse(kiv_status::FAILED, "kivfile %s %s\n", path, packed);
}

/* Bit k of the bitmap: byte k / 8, mask 1 << (k % 8). */
static inline int
kiv_bit_test(const unsigned char *map, uint64_t k)
{
	return (map[k >> 3] >> (k & 7)) & 1;
}

static inline void
kiv_bit_set(unsigned char *map, uint64_t k)
{
	map[k >> 3] |= (unsigned char)(1U << (k & 7));
}

/*
 * Number of set bits over the n bytes of a bitmap, eight bytes at a time.
 * Counted by hand: the compiler's popcount builtin would tie the tools to
 * libgcc_s on processors without the instruction.
 */
static inline uint64_t
kiv_count_bits(const unsigned char *map, size_t n)
{
	uint64_t count = 0;
	size_t i = 0;

	for (; i + 8 <= n; i += 8) {
		uint64_t w;
		__builtin_memcpy(&w, map + i, 8);
		w -= (w >> 1) & 0x5555555555555555ULL;
		w = (w & 0x3333333333333333ULL) + ((w >> 2) & 0x3333333333333333ULL);
		w = (w + (w >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
		count += (w * 0x0101010101010101ULL) >> 56;
	}
	for (; i < n; i++) {
		unsigned b = map[i];
		for (; b != 0; b &= b - 1)
			count++;
	}
	return count;
}

/* ---- Transfers, standard descriptors and the progress line ---- */

/*
 * Reads n bytes at the current offset, going on after a partial read and
 * after EINTR: one read(2) moves at most 0x7ffff000 bytes.  Returns 1 once
 * all n bytes arrived; 0 when a read failed (errno is its reason) or the
 * file ended first (errno 0).
 */
static inline int
kiv_read_full(int fd, void *buf, size_t n)
{
	char *p = (char *)buf;
	ssize_t got;

	while (n > 0) {
		if ((got = read(fd, p, n)) < 0) {
			if (errno == EINTR)
				continue;
			return 0;
		}
		if (got == 0) {
			errno = 0;
			return 0;
		}
		p += got;
		n -= (size_t)got;
	}
	return 1;
}

/*
 * Writes n bytes at the current offset, going on after a partial write and
 * after EINTR.  A file system that fills up answers a short write first;
 * the next write then fails with the real reason (ENOSPC), which is what
 * errno holds when this returns 0.  Returns 1 once all n bytes are out.
 */
static inline int
kiv_write_full(int fd, const void *buf, size_t n)
{
	const char *p = (const char *)buf;
	ssize_t put;

	while (n > 0) {
		if ((put = write(fd, p, n)) < 0) {
			if (errno == EINTR)
				continue;
			return 0;
		}
		if (put == 0) {
			errno = EIO;
			return 0;
		}
		p += put;
		n -= (size_t)put;
	}
	return 1;
}

/*
 * A standard descriptor left closed by the caller would be taken by the
 * next file opened, and messages meant for the terminal would be written
 * into that file.  Each closed one is held by /dev/null, opened the other
 * way round so that using it still fails as on a closed descriptor.
 */
static inline void
kiv_hold_std_fds(void)
{
	int fd;

	for (fd = 0; fd <= 2; fd++)
		if (fcntl(fd, F_GETFD) < 0 &&
		    open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY) != fd)
			_exit(static_cast<int>(kiv_status::FAILED));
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
 * Data extents of a file open on fd, walked with SEEK_DATA a bounded window
 * ahead of a reader that goes through the file in rising offsets, and
 * announced to the kernel with POSIX_FADV_WILLNEED.  A cold scan of a
 * sparse file then keeps the disk busy with the blocks to come instead of
 * waiting for one block at a time.
 *
 * Most extents of a sparse file are a page long, so an extent is first
 * taken to end one page after its start, and SEEK_HOLE is asked only when
 * the next SEEK_DATA finds the data going on there: one seek per short
 * extent instead of two.  A page that is not wholly data is read as if it
 * were; holes read as zero bytes, so only time is at stake.
 *
 * The announcements of a batch are skipped when pages of the batch's
 * extents, sampled with mincore(2), are all in the page cache already: on
 * a warm file they would be one call per extent for nothing.  Of a long
 * extent only the head is announced: the reads in it are sequential, and
 * the kernel's own readahead serves them better than announcements in the
 * reader's path.  That readahead is left as it is (POSIX_FADV_NORMAL): the
 * reader finds the blocks of short extents in the page cache, so it seldom
 * reads holes into the cache, and turning it off (RANDOM) slows dense
 * files down.
 */
constexpr off_t KIV_EXTENT_WINDOW = (off_t)128 << 20; /* bytes walked ahead */
constexpr unsigned KIV_EXTENT_QUEUE = 512;            /* extents known ahead */
/* Bytes announced of a long extent. */
constexpr off_t KIV_EXTENT_HEAD = (off_t)1 << 20;
/* Pages looked up in the page cache before a batch is announced. */
constexpr unsigned KIV_EXTENT_SAMPLES = 4;
/* The largest off_t, also where a unit is built without large files. */
constexpr off_t KIV_OFF_MAX =
    (off_t)((UINT64_C(1) << (8 * sizeof(off_t) - 1)) - 1);

struct kiv_extents {
	int fd;
	int last;        /* the walk has reached the end of the data */
	off_t page;      /* bytes of a page, the length first assumed */
	off_t walked;    /* the extents below this offset are queued */
	off_t announced; /* and announced up to here */
	unsigned head, count;
	off_t data[KIV_EXTENT_QUEUE], hole[KIV_EXTENT_QUEUE];
};

/* Starts the walk at offset from. */
static inline void
kiv_extents_start(struct kiv_extents *x, int fd, off_t from)
{
	long page = sysconf(_SC_PAGESIZE);

	x->fd = fd;
	x->last = 0;
	x->page = page > 0 ? (off_t)page : 4096;
	x->walked = x->announced = from;
	x->head = x->count = 0;
}

/* The queued extent i places after the first. */
static inline unsigned
kiv_extent_at(const struct kiv_extents *x, unsigned i)
{
	return (x->head + i) % KIV_EXTENT_QUEUE;
}

/*
 * Queues extents up to limit.  Where the file system cannot tell holes
 * (SEEK_DATA fails other than with ENXIO), all the rest of the file counts
 * as one extent of data.  Returns whether the file offset moved.
 */
static inline int
kiv_extents_walk(struct kiv_extents *x, off_t limit)
{
	off_t d, h;
	unsigned t;
	int moved = 0;

	while (!x->last && x->count < KIV_EXTENT_QUEUE && x->walked < limit) {
		if ((d = lseek(x->fd, x->walked, SEEK_DATA)) < 0) {
			if (errno == ENXIO) {
				x->last = 1;
				break;
			}
			d = x->walked;
			h = KIV_OFF_MAX;
		} else if (d == x->walked) {
			/* The data goes on past the page assumed. */
			moved = 1;
			if ((h = lseek(x->fd, d, SEEK_HOLE)) < 0)
				h = KIV_OFF_MAX;
		} else {
			moved = 1;
			h = d < KIV_OFF_MAX - x->page ? d + x->page
						      : KIV_OFF_MAX;
		}
		if (x->count > 0 &&
		    x->hole[t = kiv_extent_at(x, x->count - 1)] == d) {
			x->hole[t] = h;
		} else {
			t = kiv_extent_at(x, x->count++);
			x->data[t] = d;
			x->hole[t] = h;
		}
		x->walked = h;
		if (h == KIV_OFF_MAX)
			x->last = 1;
	}
	return moved;
}

/*
 * The part of queued extent j to announce below limit: from the last
 * offset announced, and no more than the head of a long extent.  Returns
 * 0 when there is none.
 */
static inline int
kiv_extent_due(
    const struct kiv_extents *x, unsigned j, off_t limit, off_t *lo, off_t *hi)
{
	*lo = x->data[j] > x->announced ? x->data[j] : x->announced;
	*hi = x->hole[j] < limit ? x->hole[j] : limit;
	if (*hi - x->data[j] > KIV_EXTENT_HEAD)
		*hi = x->data[j] + KIV_EXTENT_HEAD;
	return *lo < *hi;
}

/*
 * Whether the pages at the n rising offsets at[] are all in the page
 * cache.  No when that cannot be told: the announcements then go out.
 */
static inline int
kiv_extents_cached(const struct kiv_extents *x, const off_t *at, unsigned n)
{
	off_t base = at[0] / x->page * x->page;
	size_t len = (size_t)(at[n - 1] / x->page * x->page - base + x->page);
	unsigned char in;
	unsigned i;
	int all = 1;
	void *map;

	/* The samples lie in one window: their span fits in size_t. */
	if (at[n - 1] - base > KIV_EXTENT_WINDOW + KIV_EXTENT_HEAD ||
	    (map = mmap(NULL, len, PROT_READ, MAP_SHARED, x->fd, base)) ==
		MAP_FAILED)
		return 0;
	for (i = 0; i < n && all; i++)
		all = mincore((char *)map + (at[i] / x->page * x->page - base),
			  1, &in) == 0 &&
		      (in & 1);
	munmap(map, len);
	return all;
}

/*
 * Queues extents up to the window ahead of pos and announces them, unless
 * they are in the page cache already.  Returns 0 when the file offset could
 * not be put back to pos.
 */
static inline int
kiv_extents_fill(struct kiv_extents *x, off_t pos)
{
	off_t limit = pos < KIV_OFF_MAX - KIV_EXTENT_WINDOW
			  ? pos + KIV_EXTENT_WINDOW
			  : KIV_OFF_MAX;
	off_t lo, hi, at[KIV_EXTENT_SAMPLES];
	unsigned i, j, n = 0, due = 0, s = 0;
	int moved = kiv_extents_walk(x, limit), cached;

	for (i = 0; i < x->count; i++) {
		j = kiv_extent_at(x, i);
		if (x->data[j] >= limit)
			break;
		due += kiv_extent_due(x, j, limit, &lo, &hi);
	}
	/* Samples spread over the extents due: the first, the last, between. */
	for (i = 0; i < x->count && n < KIV_EXTENT_SAMPLES; i++) {
		j = kiv_extent_at(x, i);
		if (x->data[j] >= limit)
			break;
		if (kiv_extent_due(x, j, limit, &lo, &hi) &&
		    s++ * (KIV_EXTENT_SAMPLES - 1) >= n * (due - 1))
			at[n++] = lo;
	}
	cached = n > 0 && kiv_extents_cached(x, at, n);
	for (i = 0; i < x->count; i++) {
		j = kiv_extent_at(x, i);
		if (x->data[j] >= limit)
			break;
		if (kiv_extent_due(x, j, limit, &lo, &hi)) {
			if (!cached)
				posix_fadvise(
				    x->fd, lo, hi - lo, POSIX_FADV_WILLNEED);
			x->announced = hi;
		}
		/* The rest of a long extent is left to the kernel. */
		if (hi == x->data[j] + KIV_EXTENT_HEAD && hi < x->hole[j])
			x->announced = x->hole[j];
	}
	return !moved || lseek(x->fd, pos, SEEK_SET) == pos;
}

/*
 * The extent of data [*data, *hole) that holds pos, or the first one after
 * it, for a reader about to read at pos; pos must not go back between
 * calls.  Keeps the window ahead of pos announced and leaves the file
 * offset at pos.  Returns 1 with the extent, 0 when only a hole is left,
 * -1 when the file offset could not be put back (errno tells why).
 */
static inline int
kiv_extent_next(struct kiv_extents *x, off_t pos, off_t *data, off_t *hole)
{
	while (x->count > 0 && x->hole[x->head] <= pos) {
		x->head = (x->head + 1) % KIV_EXTENT_QUEUE;
		x->count--;
	}
	/* Walks and announces in batches of half the queue or window. */
	if ((!x->last && x->count < KIV_EXTENT_QUEUE / 2 &&
		x->walked - pos < KIV_EXTENT_WINDOW / 2) ||
	    (x->count > 0 &&
		x->announced <
		    x->hole[(x->head + x->count - 1) % KIV_EXTENT_QUEUE] &&
		x->announced - pos < KIV_EXTENT_WINDOW / 2))
		if (!kiv_extents_fill(x, pos))
			return -1;
	if (x->count == 0)
		return 0;
	*data = x->data[x->head];
	*hole = x->hole[x->head];
	return 1;
}

/*
 * For a reader of whole blocks of mapunit bytes, at pos with block *k
 * next: passes over the whole blocks of the hole before the next data,
 * which read as zero bytes, moving pos and *k on, and seeks there unless
 * *k has reached limit.  Returns 1 with a block to read at pos, 0 when
 * only a hole is left or *k reached limit, -1 when a seek failed (errno
 * tells why).
 */
static inline int
kiv_skip_to_data(struct kiv_extents *x, off_t *pos, uint64_t *k,
    uint32_t mapunit, uint64_t limit)
{
	off_t data, hole;
	uint64_t skip;
	int more;

	if ((more = kiv_extent_next(x, *pos, &data, &hole)) <= 0)
		return more;
	if (data - *pos < (off_t)mapunit)
		return 1;
	skip = (uint64_t)(data - *pos) / mapunit;
	*k += skip;
	*pos += (off_t)(skip * mapunit);
	if (*k >= limit)
		return 0;
	return lseek(x->fd, *pos, SEEK_SET) < 0 ? -1 : 1;
}

/*
 * Progress line of a long run, on standard error when that is a terminal:
 * what is done of the total, the percentage, the rate and the time left,
 * drawn after the first second and redrawn in place four times a second
 * at most.  It must be erased (kiv_progress_clear) before anything else is
 * written to the terminal, and at the end, so that the output left on the
 * screen is that of a run without it.  Where standard error is no
 * terminal nothing is ever written.  unit is "blocks" or "bytes"; bytes
 * are shown with binary prefixes.  A failure erases the line of the last
 * start before its message (kiv_fail, kiv_refuse).
 *
 * The terminal's width is asked at every redraw, so that a narrowed
 * terminal gets a line that fits.  The cursor rests at the start of the
 * line, and every redraw and the erasing clear from there to the end of
 * the screen: a terminal that rewraps the old, longer line on narrowing
 * (as tmux and most emulators do) keeps the cursor on its first row, and
 * its other rows go too.
 */
struct kiv_progress {
	const char *unit;
	uint64_t total;
	int64_t start, next; /* milliseconds on the monotonic clock */
	int tty;             /* standard error is a terminal */
	int shown;           /* a line is on the screen */
	int after;           /* characters of unfinished text, or 0 */
};

static inline int64_t
kiv_progress_now(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* The terminal's width now; 80 where it does not say. */
static inline int
kiv_progress_cols(void)
{
	struct winsize ws;

	if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1)
		return ws.ws_col;
	return 80;
}

static inline void
kiv_progress_start(struct kiv_progress *p, uint64_t total, const char *unit)
{
	p->unit = unit;
	p->total = total;
	p->shown = 0;
	p->after = 0;
	p->tty = isatty(STDERR_FILENO);
	p->start = p->tty ? kiv_progress_now() : 0;
	p->next = p->start + 1000;
	kiv_progress_line = p;
}

/*
 * The terminal's current text, begun at its first column, has col
 * characters still to be continued, as a question answered through a pipe
 * leaves it (no echo ends the line): the progress line is then drawn on
 * the line below, and erasing it puts the cursor back after that text.
 * Call after kiv_progress_start.
 */
static inline void
kiv_progress_after(struct kiv_progress *p, int col)
{
	p->after = col > 0 ? col : 0;
}

/* n of the progress line's unit as text: a count, or bytes with a prefix. */
static inline void
kiv_progress_amount(
    const struct kiv_progress *p, uint64_t n, char *buf, size_t len)
{
	static const char prefix[] = "KMGTPE";
	double v = (double)n;
	int i = -1;

	if (p->unit[0] != 'b' || p->unit[1] != 'y' || n < 1024) {
		snprintf(buf, len, "%llu", (unsigned long long)n);
		return;
	}
	while (v >= 1024 && i < 5) {
		v /= 1024;
		i++;
	}
	snprintf(buf, len, "%.1f %ci", v, prefix[i]);
}

/* Redraws the line with done of the total, when it is due. */
static inline void
kiv_progress_show(struct kiv_progress *p, uint64_t done)
{
	char line[256], a[32], b[32], r[32];
	int64_t now, ms;
	uint64_t rate, left;
	int len, cols;

	if (!p->tty || (now = kiv_progress_now()) < p->next)
		return;
	p->next = now + 250;
	ms = now - p->start;
	rate = (uint64_t)((double)done * 1000 / (double)ms);
	if (done > p->total)
		done = p->total;
	left = rate > 0 ? (p->total - done) / rate : 0;
	kiv_progress_amount(p, done, a, sizeof a);
	kiv_progress_amount(p, p->total, b, sizeof b);
	kiv_progress_amount(p, rate, r, sizeof r);
	len = snprintf(line, sizeof line,
	    "%s of %s %s (%d%%), %s %s/s, %llu:%02llu:%02llu left", a, b,
	    p->unit, p->total ? (int)(done * 100 / p->total) : 100, r, p->unit,
	    (unsigned long long)(left / 3600),
	    (unsigned long long)(left / 60 % 60),
	    (unsigned long long)(left % 60));
	if (len < 0)
		return;
	/* A line that wraps could not be drawn over again. */
	cols = kiv_progress_cols();
	if (len >= cols)
		len = cols - 1;
	if (len >= (int)sizeof line)
		len = (int)sizeof line - 1;
	fflush(stdout);
	if (!p->shown && p->after > 0)
		fputc('\n', stderr);
	fprintf(stderr, "\r%.*s\033[J\r", len, line);
	p->shown = 1;
}

/*
 * Erases the line, if one is shown.  Unfinished text above it is ended
 * where the terminal's width now puts it; one that fills its last row
 * whole is continued on the line below, as the terminal would.
 */
static inline void
kiv_progress_clear(struct kiv_progress *p)
{
	int col;

	if (!p->shown)
		return;
	/*
	 * The row, then the rest of the screen from its second column: at
	 * the screen's first cell the erase would be taken for clearing the
	 * screen, which a tmux pane moves into its history.
	 */
	fputs("\r\033[K\033[C\033[J\r", stderr);
	if (p->after > 0 && (col = p->after % kiv_progress_cols()) > 0)
		fprintf(stderr, "\033[A\033[%dC", col);
	p->shown = 0;
}

/* ---- The control device: its records, commands and plumbing ---- */

/*
 * Control device of the copy-on-write driver.  Each command is one ioctl(2)
 * on "/dev/kiv/ctl", numbered in the Linux encoding (direction, argument
 * size, type 'C', number).  KIV_ACTIVATE and KIV_WATCH are declared as
 * writes although the driver also returns data in their records.
 */
constexpr char KIV_CTL[] = "/dev/kiv/ctl";

/* kiv_watch_req.flags: wait for avail < threshold */
constexpr uint32_t KIV_WATCH_WAIT = 1;

struct kiv_activate_req {
	const char *rdofile; /* the paths exactly as typed */
	const char *kivfile;
	uint16_t rdofile_len; /* without the NUL */
	uint16_t kivfile_len;
	uint32_t device; /* in: preferred, 0xFFFFFFFF for none; out: new */
};

struct kiv_watch_req {
	uint32_t flags;
	uint32_t device;
	int32_t threshold; /* KB, looked at only with KIV_WATCH_WAIT */
	uint32_t total;    /* KB, out */
	uint32_t avail;    /* KB, out */
};

constexpr unsigned long KIV_FLUSH = _IO('C', 1);
constexpr unsigned long KIV_ACTIVATE = _IOW('C', 2, struct kiv_activate_req);
constexpr unsigned long KIV_DEACTIVATE = _IOW('C', 3, uint32_t);
constexpr unsigned long KIV_WATCH = _IOW('C', 4, struct kiv_watch_req);
constexpr unsigned long KIV_CLOSE = _IOW('C', 5, uint32_t);
constexpr unsigned long KIV_REOPEN = _IOW('C', 6, uint32_t);

static_assert(sizeof(struct kiv_watch_req) == 20, "kiv_watch_req is 20 bytes");
static_assert(offsetof(struct kiv_watch_req, flags) == 0, "flags at 0");
static_assert(offsetof(struct kiv_watch_req, device) == 4, "device at 4");
static_assert(offsetof(struct kiv_watch_req, threshold) == 8, "threshold at 8");
static_assert(offsetof(struct kiv_watch_req, total) == 12, "total at 12");
static_assert(offsetof(struct kiv_watch_req, avail) == 16, "avail at 16");

#if defined(__i386__)
/* The driver's own target: the layout and numbers it was built with. */
static_assert(
    sizeof(struct kiv_activate_req) == 16, "kiv_activate_req is 16 bytes");
static_assert(offsetof(struct kiv_activate_req, rdofile) == 0, "rdofile at 0");
static_assert(offsetof(struct kiv_activate_req, kivfile) == 4, "kivfile at 4");
static_assert(
    offsetof(struct kiv_activate_req, rdofile_len) == 8, "rdofile_len at 8");
static_assert(
    offsetof(struct kiv_activate_req, kivfile_len) == 10, "kivfile_len at 10");
static_assert(offsetof(struct kiv_activate_req, device) == 12, "device at 12");
static_assert(KIV_FLUSH == 0x4301, "KIV_FLUSH");
static_assert(KIV_ACTIVATE == 0x40104302, "KIV_ACTIVATE");
static_assert(KIV_DEACTIVATE == 0x40044303, "KIV_DEACTIVATE");
static_assert(KIV_WATCH == 0x40144304, "KIV_WATCH");
static_assert(KIV_CLOSE == 0x40044305, "KIV_CLOSE");
static_assert(KIV_REOPEN == 0x40044306, "KIV_REOPEN");
#elif defined(__x86_64__)
/* Native pointers widen the activate record; the other numbers stay. */
static_assert(
    sizeof(struct kiv_activate_req) == 24, "kiv_activate_req is 24 bytes");
static_assert(KIV_ACTIVATE == 0x40184302, "KIV_ACTIVATE");
static_assert(KIV_WATCH == 0x40144304, "KIV_WATCH");
#endif

/*
 * Kernel device number of a device node: major in bits 20-31, minor in bits
 * 0-19, from st_rdev as stat(2) gives it.  The minor's high part sits above
 * the major's 12 bits there, which keeps minors above 255 intact.
 */
static inline uint32_t
kiv_devno(dev_t rdev)
{
	uint64_t r = (uint64_t)rdev;
	uint32_t major = (uint32_t)((r >> 8) & 0xFFF);
	uint32_t minor = (uint32_t)((r & 0xFF) | ((r >> 12) & 0xFFF00));

	return major << 20 | minor;
}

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
 * Kernel device number of the block-device node path, or a device tool's
 * failure when there is none; what names the stat(2) for its message.
 */
static inline uint32_t
kiv_node_devno(const char *path, const char *what)
{
	struct stat st;

	if (stat(path, &st) < 0)
		kiv_fail(kiv_status::DEVICE, what);
	if (!S_ISBLK(st.st_mode))
		kiv_refuse(
		    kiv_status::DEVICE, "%s: not a block device\n", path);
	return kiv_devno(st.st_rdev);
}

#endif

/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * The scan machinery of the tools that read a whole file, kivrepair and
 * kivmerge: the walk over a file's extents of data that keeps the disk
 * busy ahead of the reader, and the progress line of a long run.
 */
#ifndef KIVSCAN_H
#define KIVSCAN_H

#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include "kiv/kivtool.h"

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
 * Whether the pages of fd at the n rising offsets at[] are all in the page
 * cache, pages being page bytes long.  No when that cannot be told (the
 * samples must lie within one window of the walk): the announcements then
 * go out.
 */
static inline int
kiv_pages_cached(int fd, off_t page, const off_t *at, unsigned n)
{
	off_t base = at[0] / page * page;
	size_t len = (size_t)(at[n - 1] / page * page - base + page);
	unsigned char in;
	unsigned i;
	int all = 1;
	void *map;

	/* The span must fit in size_t on every target. */
	if (at[n - 1] - base > KIV_EXTENT_WINDOW + KIV_EXTENT_HEAD ||
	    (map = mmap(NULL, len, PROT_READ, MAP_SHARED, fd, base)) ==
		MAP_FAILED)
		return 0;
	for (i = 0; i < n && all; i++)
		all = mincore((char *)map + (at[i] / page * page - base), 1,
			  &in) == 0 &&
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
	cached = n > 0 && kiv_pages_cached(x->fd, x->page, at, n);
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
 * *k has reached limit.  *run becomes the number of blocks from *k to the
 * first block boundary at or after the end of that extent of data, no
 * more than limit - *k, and at least one.  Returns 1 with a run to read at
 * pos, 0 when only a hole is left or *k reached limit, -1 when a seek
 * failed (errno tells why).
 */
static inline int
kiv_skip_to_run(struct kiv_extents *x, off_t *pos, uint64_t *k,
    uint32_t mapunit, uint64_t limit, uint64_t *run)
{
	off_t data, hole;
	uint64_t skip;
	int more;

	if ((more = kiv_extent_next(x, *pos, &data, &hole)) <= 0)
		return more;
	if (data - *pos >= (off_t)mapunit) {
		skip = (uint64_t)(data - *pos) / mapunit;
		*k += skip;
		*pos += (off_t)(skip * mapunit);
		if (*k >= limit)
			return 0;
		if (lseek(x->fd, *pos, SEEK_SET) < 0)
			return -1;
	}
	*run = ((uint64_t)(hole - *pos) - 1) / mapunit + 1;
	if (*run > limit - *k)
		*run = limit - *k;
	return 1;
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

static inline void kiv_progress_clear(struct kiv_progress *p);

/* The line of the last start, which a failure erases first. */
static struct kiv_progress *kiv_progress_line;

static inline void
kiv_progress_clear_line(void)
{
	kiv_progress_clear(kiv_progress_line);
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
	kiv_before_failure = kiv_progress_clear_line;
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

#endif

// SPDX-License-Identifier: GPL-2.0-or-later
/* kivmerge: write the blocks in use of a kivfile back into its rdofile. */
#include <sys/types.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kiv/kiv.h"
#include "kiv/kivtool.h"
#include "kiv/kivscan.h"

constexpr uint64_t NO_BLOCK = UINT64_MAX;
constexpr char NOT_A_FILE_FMT[] =
    "%s - %s is not a regular file or block device\n";
constexpr char FINGERPRINT_FMT[] =
    "%s - fingerprint of %s does not correspond with %s\n";
/* Bytes of marked blocks announced to the kernel ahead of their reads. */
constexpr uint64_t ANNOUNCE_BYTES = (uint64_t)32 << 20;
/*
 * Bytes of the two buffers of the check, in whole blocks, at least one: it
 * reads a run of the rdofile into one and the kivfile's data beside it into
 * the other.  Where blocks are smaller, the two are halves of one buffer,
 * and the copy moves runs of its whole size.
 */
constexpr size_t RUN_BYTES = (size_t)512 << 10;
/* The unit in which a power cut leaves a write done or not done. */
constexpr uint32_t SECTOR = 512;

static const char *prog; /* as invoked, the head of most messages */

/* A window of the read-ahead over one file's marked blocks. */
struct ahead {
	int fd;
	uint64_t base;      /* the file offset of block 0 */
	uint64_t announced; /* the blocks below are announced */
	uint64_t contig;    /* where the last run announced ends */
};

/* One merge: the two files, the kivfile's header and bitmap, the copy. */
struct merge {
	const char *rdopath, *kivpath;
	int kivfd, rdofd;
	struct stat kivst, rdost;
	uint64_t rdolen; /* the rdofile's length as it was opened */
	struct kivhead h;
	unsigned char *bitmap; /* released by the exit, as the rest */
	unsigned char *whole;  /* marked blocks found holding their data */
	unsigned char *rbuf, *kbuf; /* the check's buffers, in whole blocks */
	size_t bufsize;             /* bytes of each */
	size_t runsize;             /* bytes of the copy's transfers, at rbuf */
	uint64_t kmax;   /* the highest marked block, or NO_BLOCK */
	uint64_t window; /* blocks the fingerprint walk read, or NO_BLOCK */
	int resumed;     /* the rdofile holds a merge cut short */
	uint64_t marked, held; /* marked blocks, those holding their data */
	struct ahead kivahead, rdoahead;
	int asked;     /* characters of the question on its line */
	int32_t count; /* blocks written */
	struct kiv_progress progress;
};

[[noreturn]] static void
usage(void)
{
	fprintf(stderr,
	    "Usage: %s rdofile kivfile\n"
	    "\trdofile\tread-only file to be updated\n"
	    "\tkivfile\tkivfile containing the updates\n",
	    prog);
	kiv_exit(KIV_USAGE);
}

static int
holds_data(const struct stat *st)
{
	return S_ISREG(st->st_mode) || S_ISBLK(st->st_mode);
}

/*
 * Opens path or exits with "PROG - can not open PATH: error".  Only a
 * regular file or a block device can hold the blocks: anything else is
 * refused, if possible without opening it, since opening a FIFO waits for
 * a writer and opening some character devices acts on the device.
 */
static int
open_or_exit(const char *path, int flags, struct stat *st)
{
	int fd, fl, saved;

	if (stat(path, st) == 0 && !holds_data(st) && !S_ISDIR(st->st_mode))
		kiv_refuse(KIV_FAILED, NOT_A_FILE_FMT, prog, path);
	if ((fd = open(path, flags | O_NONBLOCK | O_NOCTTY)) < 0) {
		saved = errno;
		fprintf(stderr, "%s - can not open ", prog);
		errno = saved;
		kiv_fail(KIV_FAILED, path);
	}
	if (fstat(fd, st) != 0)
		kiv_fail(KIV_FAILED, path);
	if (!holds_data(st))
		kiv_refuse(KIV_FAILED, NOT_A_FILE_FMT, prog, path);
	if ((fl = fcntl(fd, F_GETFL)) < 0 ||
	    fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0)
		kiv_fail(KIV_FAILED, path);
	return fd;
}

/* Length of the open file in bytes; a block device is asked for its size. */
static uint64_t
file_size(int fd, const struct stat *st, const char *what)
{
	uint64_t size;

	if (!S_ISBLK(st->st_mode))
		return (uint64_t)st->st_size;
	if (ioctl(fd, BLKGETSIZE64, &size) != 0)
		kiv_fail(KIV_FAILED, what);
	return size;
}

/* Opens the kivfile and takes its header, refused unless it is usable. */
static void
read_head(struct merge *m)
{
	const struct kivhead *h = &m->h;

	m->kivfd = open_or_exit(m->kivpath, O_RDONLY, &m->kivst);
	if (!kiv_read_full(m->kivfd, &m->h, sizeof m->h))
		kiv_fail(KIV_FAILED, "read of kivheader");
	kiv_check_head(
	    KIV_FAILED, h, m->kivpath, "is packed (kivpack -u needed)");
	if (h->mapunit == 0)
		kiv_refuse(KIV_FAILED, KIV_MAPUNIT0_FMT, m->kivpath);
}


/* The highest block whose bit is set, or NO_BLOCK. */
static uint64_t
last_marked(const unsigned char *bitmap, uint32_t mapsize)
{
	uint32_t i = mapsize;
	int j;

	while (i > 0 && bitmap[i - 1] == 0)
		i--;
	if (i == 0)
		return NO_BLOCK;
	for (j = 7; !(bitmap[i - 1] & 1U << j); j--)
		;
	return (uint64_t)(i - 1) * 8 + (uint64_t)j;
}

/*
 * Takes the bitmap and the buffers, and reads the bitmap.  Offsets grow
 * with the block number: when the highest marked block fits, every other
 * one does.  Its end in the kivfile bounds its end in the rdofile too.
 */
static void
load_bitmap(struct merge *m)
{
	const struct kivhead *h = &m->h;
	off_t end;

	m->bitmap = kiv_alloc(KIV_FAILED, h->mapsize, "bitmap");
	if (lseek(m->kivfd, h->mapunit, SEEK_SET) < 0)
		kiv_fail(KIV_FAILED, "lseek to bitmap in kivfile");
	if (!kiv_read_full(m->kivfd, m->bitmap, h->mapsize))
		kiv_fail(KIV_FAILED, "read bitmap from kivfile");
	if (h->mapunit <= RUN_BYTES) {
		/* One buffer: the check's two halves, the copy's runs whole. */
		m->bufsize = RUN_BYTES / h->mapunit * h->mapunit;
		m->rbuf = kiv_alloc(KIV_FAILED, 2 * m->bufsize, "data0block");
		m->kbuf = m->rbuf + m->bufsize;
		m->runsize = 2 * m->bufsize;
	} else {
		m->bufsize = m->runsize = h->mapunit;
		m->rbuf = kiv_alloc(KIV_FAILED, h->mapunit, "data0block");
		m->kbuf = kiv_alloc(KIV_FAILED, h->mapunit, "data0block");
	}
	/* Untouched, and so not resident, unless a rerun finds blocks in place. */
	m->whole = kiv_alloc(KIV_FAILED, h->mapsize, "bitmap");
	m->marked = kiv_count_bits(m->bitmap, h->mapsize);
	if ((m->kmax = last_marked(m->bitmap, h->mapsize)) == NO_BLOCK)
		return;
	if (!kiv_offset(h->dataoffset, m->kmax + 1, h->mapunit, &end))
		kiv_refuse(KIV_FAILED,
		    "%s - block %llu of %s does not fit in a file offset\n",
		    prog, (unsigned long long)m->kmax, m->kivpath);
	if ((uint64_t)end > file_size(m->kivfd, &m->kivst, "size of kivfile"))
		kiv_refuse(KIV_FAILED,
		    "%s - %s does not hold block %llu whole\n", prog,
		    m->kivpath, (unsigned long long)m->kmax);
}

/*
 * Seeks fd to base + k * mapunit.  An offset that a file offset cannot
 * hold fails with EOVERFLOW rather than wrapping to another block.
 */
static int
seek_block(int fd, uint64_t base, uint64_t k, uint32_t mapunit)
{
	off_t off;

	if (!kiv_offset(base, k, mapunit, &off)) {
		errno = EOVERFLOW;
		return -1;
	}
	return lseek(fd, off, SEEK_SET) < 0 ? -1 : 0;
}

/* Whether block k is marked; blocks past the bitmap are not. */
static int
is_marked(const struct merge *m, uint64_t k)
{
	return m->kmax != NO_BLOCK && k <= m->kmax &&
	    kiv_bit_test(m->bitmap, k);
}

/* The first marked block from k on, or NO_BLOCK. */
static uint64_t
next_marked(const struct merge *m, uint64_t k)
{
	if (m->kmax == NO_BLOCK)
		return NO_BLOCK;
	for (; k <= m->kmax; k = (k | 7) + 1) {
		if (m->bitmap[k / 8] >> (k & 7) == 0)
			continue;
		while (!kiv_bit_test(m->bitmap, k))
			k++;
		return k;
	}
	return NO_BLOCK;
}

/*
 * The first block from k on that the copy writes, or NO_BLOCK: a marked
 * one, and in a rerun one that does not hold its data yet.
 */
static uint64_t
next_to_write(const struct merge *m, uint64_t k)
{
	while ((k = next_marked(m, k)) != NO_BLOCK && m->resumed &&
	       kiv_bit_test(m->whole, k))
		k++;
	return k;
}

/*
 * The blocks from k that the copy writes as one transfer, below limit: k
 * and the adjacent ones after it, as many as the buffer holds.
 */
static uint64_t
run_length(const struct merge *m, uint64_t k, uint64_t limit)
{
	uint64_t n = 1, most = m->runsize / m->h.mapunit;

	while (n < most && k + n < limit && next_to_write(m, k + n) == k + n)
		n++;
	return n;
}

/* The first block from k on that a reader reads: all marked, or to write. */
static uint64_t
next_read(const struct merge *m, uint64_t k, int all)
{
	return all ? next_marked(m, k) : next_to_write(m, k);
}

/* The end of the run of adjacent blocks read from k, below end. */
static uint64_t
run_end(const struct merge *m, uint64_t k, uint64_t end, int all)
{
	while (++k < end && next_read(m, k, all) == k)
		;
	return k;
}

/*
 * Announces to the kernel the blocks that will be read next from the file
 * of a, from k on and below limit: every marked one (all), or those the
 * copy writes.  The announcements run a bounded window ahead, refilled
 * when half of it is read, and give the head of each run of adjacent
 * blocks that follows a gap, so that a cold file keeps the disk busy with
 * the blocks to come; the rest of a run, read in sequence, the kernel's own
 * readahead serves better.  Where the pages at the starts of the window's
 * runs, sampled, are all in the page cache, nothing is announced: on a
 * warm file the calls would only cost time.
 */
static void
announce(const struct merge *m, struct ahead *a, uint64_t k, uint64_t limit,
    int all)
{
	const uint32_t unit = m->h.mapunit;
	uint64_t ahead = ANNOUNCE_BYTES / unit + 1, end, first, runs, i;
	long page = sysconf(_SC_PAGESIZE);
	off_t lo, len, at[KIV_EXTENT_SAMPLES];
	unsigned s = 0;

	if (a->announced > k && a->announced - k > ahead / 2)
		return;
	if (a->announced < k)
		a->announced = k;
	end = limit - a->announced > ahead ? a->announced + ahead : limit;
	if (m->kmax != NO_BLOCK && end > m->kmax + 1)
		end = m->kmax + 1;
	first = next_read(m, a->announced, all);
	a->announced = end;
	if (first >= end || page <= 0)
		return;
	runs = 0;
	for (k = first; k < end; k = next_read(m, run_end(m, k, end, all), all))
		runs++;
	/* Samples spread over the runs: the first, the last, between. */
	for (i = 0, k = first; k < end && s < KIV_EXTENT_SAMPLES;
	     k = next_read(m, run_end(m, k, end, all), all))
		if (i++ * (KIV_EXTENT_SAMPLES - 1) >= s * (runs - 1) &&
		    kiv_offset(a->base, k, unit, &lo))
			at[s++] = lo;
	if (s > 0 && kiv_pages_cached(a->fd, (off_t)page, at, s))
		return;
	for (k = first; k < end; k = next_read(m, a->contig, all)) {
		i = run_end(m, k, end, all);
		len = (off_t)((i - k) * unit);
		if (len > KIV_EXTENT_HEAD)
			len = KIV_EXTENT_HEAD;
		if (k != a->contig && kiv_offset(a->base, k, unit, &lo))
			posix_fadvise(a->fd, lo, len, POSIX_FADV_WILLNEED);
		a->contig = i;
	}
}

/* ---- The fingerprint, and the check for a merge cut short ---- */

/*
 * A power cut lands each write in 512-byte sectors of the file: the pieces
 * of a block are its parts in one sector each.  The length of the piece at
 * i of the block at offset off, of which the file holds n bytes.
 */
static size_t
piece_len(uint64_t off, size_t i, size_t n)
{
	size_t len = SECTOR - (size_t)((off + i) % SECTOR);

	return len < n - i ? len : n - i;
}

/*
 * Whether the piece of that block that ends at end can be one that a
 * write landed: a landed sector makes the file reach the sector's end, or
 * the end of the write.
 */
static int
landed(uint64_t off, size_t end, size_t n, uint32_t unit)
{
	return end < n || n == unit || (off + n) % SECTOR == 0;
}

/* Whether the piece [i, i + len) of two blocks is the same and not all 0. */
static int
shows_at(const unsigned char *r, const unsigned char *d, size_t i, size_t len)
{
	return memcmp(r + i, d + i, len) == 0 && !kiv_all_zero(d + i, len);
}

/* The end of the last byte that is not 0 of p[0..n), or 0. */
static size_t
nonzero_end(const unsigned char *p, size_t n)
{
	while (n >= 8 && kiv_all_zero(p + n - 8, 8))
		n -= 8;
	while (n > 0 && p[n - 1] == 0)
		n--;
	return n;
}

/*
 * What the check makes of the rdofile's blocks before the one it reads
 * next, in the terms of the rule above copy(), with the fingerprint walk
 * itself beside them.
 */
struct check {
	uint32_t value;  /* the fingerprint walk, while it may match: value */
	int n;           /* and the sums it found */
	int differs;     /* the value can no longer be the header's */
	unsigned counts; /* bit n: the rule's walk may have found n sums */
	uint64_t window; /* W: its last window found, or NO_BLOCK */
	uint64_t end;    /* G: the last block before which it may have
			    ended, with no unfinished block below, or NO_BLOCK */
	uint64_t first_unfinished, last_unfinished; /* or NO_BLOCK */
	int growth;      /* G is possible: a file that ends with a marked block */
	uint64_t tail;   /* G: from this offset on, zeros and data alone */
	uint64_t shown;  /* G: where the last sector that shows its data in the
			    last block begins, or NO_BLOCK */
};

/* Whether the rule's walk, at counts, may end with the bytes left all 0. */
static int
may_end(unsigned counts, uint32_t fp)
{
	unsigned n;

	for (n = 0; n < 4; n++)
		if (counts & 1U << n && fp >> (8 * n) == 0)
			return 1;
	return 0;
}

/*
 * The boundaries before blocks from..to, with the counts unchanged over
 * them: the last one G may take, below no unfinished block and not past
 * the last block, last.
 */
static void
may_end_before(struct check *c, uint32_t fp, uint64_t from, uint64_t to,
    uint64_t last)
{
	if (to > c->first_unfinished)
		to = c->first_unfinished;
	if (to > last)
		to = last;
	if (c->growth && from <= to && may_end(c->counts, fp))
		c->end = to;
}

/* Both walks over whole block k with the sum sum, free or not for the rule. */
static void
walk_block(struct check *c, uint32_t fp, uint64_t k, unsigned sum, int free)
{
	unsigned next = 0, n, byte;

	if (!c->differs && c->n < 4 && sum != 0) {
		c->differs = sum != (fp >> (8 * c->n) & 0xff);
		c->value |= (uint32_t)sum << (8 * c->n++);
	}
	for (n = 0; n < 4; n++) {
		if (!(c->counts & 1U << n))
			continue;
		byte = fp >> (8 * n) & 0xff;
		if (free || sum == 0)
			next |= 1U << n; /* it summed to 0 */
		if (byte != 0 && (free || sum == byte)) {
			if (n < 3)
				next |= 1U << (n + 1);
			else
				c->window = k + 1;
		}
	}
	c->counts = next;
}

/* Notes the bytes of block k at off that no write of the merge put there. */
static void
see_tail(struct check *c, uint64_t off, const unsigned char *r, size_t n,
    const unsigned char *d, uint32_t unit)
{
	size_t e, i, len;

	if (d == NULL) {
		if ((len = nonzero_end(r, n)) > 0)
			c->tail = off + len;
		return;
	}
	/* Pieces from the end: the last one that no write landed counts. */
	for (e = n; e > 0; e = i) {
		i = (size_t)((off + e - 1) / SECTOR * SECTOR);
		i = i > off ? i - (size_t)off : 0;
		if (landed(off, e, n, unit) && memcmp(r + i, d + i, e - i) == 0)
			continue;
		if ((len = nonzero_end(r + i, e - i)) > 0) {
			c->tail = off + i + len;
			return;
		}
	}
}

/*
 * Block k of the rdofile, n bytes of it at r (fewer than a block only at
 * the end of the file), with the kivfile's data at d when it is marked,
 * else NULL: whether it is finished and its sum free, and what it tells G.
 */
static void
look_at(struct merge *m, struct check *c, uint64_t k, const unsigned char *r,
    size_t n, const unsigned char *d)
{
	const uint32_t unit = m->h.mapunit;
	const uint64_t off = k * unit, last = m->rdolen / unit - 1;
	int finished = d != NULL && n == unit && memcmp(r, d, unit) == 0;
	int free = 0;
	size_t i, len;

	if (finished) {
		free = !kiv_all_zero(d, unit);
		kiv_bit_set(m->whole, k);
		m->held++;
	} else if (d != NULL) {
		for (i = 0; i < n && !free; i += len) {
			len = piece_len(off, i, n);
			free = landed(off, i + len, n, unit) &&
			    shows_at(r, d, i, len);
		}
		if (c->first_unfinished == NO_BLOCK)
			c->first_unfinished = k;
		c->last_unfinished = k;
	}
	if (c->growth && !finished)
		see_tail(c, off, r, n, d, unit);
	if (c->growth && k == last)
		for (i = 0; i < n; i += len)
			if (shows_at(r, d, i, len = piece_len(off, i, n)))
				c->shown = off + i;
	if (n == unit) {
		/* Once the walk cannot match, a free sum is not needed. */
		walk_block(c, m->h.fingerprint, k,
		    free && (c->differs || c->n == 4) ? 0
						    : kiv_byte_sum(r, unit),
		    free);
		may_end_before(c, m->h.fingerprint, k + 1, k + 1, last);
	}
}

/* Reads len bytes at off, all of them, or ends the run with what. */
static void
read_whole(int fd, unsigned char *buf, size_t len, uint64_t off,
    const char *what)
{
	if (kiv_transfer(fd, (char *)buf, len, (off_t)off, 0) < len)
		kiv_fail(KIV_FAILED, what);
}

/*
 * For W: whether every marked block from k on is finished.  Reads them in
 * both files, a run of adjacent ones at a time.
 */
static int
finished_from(struct merge *m, uint64_t k)
{
	const uint32_t unit = m->h.mapunit;
	const uint64_t most = m->bufsize / unit;
	uint64_t n, i;

	m->rdoahead.announced = m->kivahead.announced = k;
	m->rdoahead.contig = m->kivahead.contig = NO_BLOCK;
	for (k = next_marked(m, k); k != NO_BLOCK; k = next_marked(m, k + n)) {
		if ((k + 1) * unit > m->rdolen)
			return 0; /* past the end of the rdofile */
		for (n = 1; n < most && is_marked(m, k + n) &&
		     (k + n + 1) * unit <= m->rdolen;
		     n++)
			;
		announce(m, &m->rdoahead, k, NO_BLOCK, 1);
		announce(m, &m->kivahead, k, NO_BLOCK, 1);
		read_whole(m->rdofd, m->rbuf, n * unit, k * unit,
		    "read from rdofile failed");
		read_whole(m->kivfd, m->kbuf, n * unit,
		    m->h.dataoffset + k * unit, "read from kivfile failed");
		for (i = 0; i < n; i++) {
			if (memcmp(m->rbuf + i * unit, m->kbuf + i * unit,
				unit) != 0)
				return 0;
			kiv_bit_set(m->whole, k + i);
			m->held++;
		}
	}
	return 1;
}

enum verdict { MATCHES, CUT_SHORT, FOREIGN };

/*
 * W, once no later block can give another window: the file is a merge
 * cut short when some marked block below the window is unfinished and
 * none from it on; those from k on are still to be read.
 */
static enum verdict
decide_window(struct merge *m, const struct check *c, uint64_t k)
{
	if (c->window == NO_BLOCK || c->first_unfinished == NO_BLOCK ||
	    c->last_unfinished >= c->window)
		return FOREIGN;
	if (!finished_from(m, k))
		return FOREIGN;
	m->window = c->window;
	return CUT_SHORT;
}

/*
 * E and G at the end of the file, with the blocks past it (unfinished,
 * where marked) taken in.
 */
static enum verdict
decide_end(struct merge *m, struct check *c, uint64_t blocks)
{
	const uint32_t fp = m->h.fingerprint;

	if (next_marked(m, blocks) != NO_BLOCK) {
		if (c->first_unfinished == NO_BLOCK)
			c->first_unfinished = next_marked(m, blocks);
		c->last_unfinished = m->kmax;
	}
	if (fp >> 24 != 0)
		return decide_window(m, c, blocks);
	if (c->first_unfinished == NO_BLOCK)
		return FOREIGN;
	if (may_end(c->counts, fp) ||
	    (c->growth && c->end != NO_BLOCK && c->shown != NO_BLOCK &&
		c->tail / m->h.mapunit <= c->end && c->tail <= c->shown)) {
		m->window = NO_BLOCK;
		return CUT_SHORT;
	}
	return FOREIGN;
}

/*
 * Whether the check has decided before the end, after block k: the walk
 * found the header's fingerprint, or the file differs and cannot be a
 * merge cut short, or only W's last question is left.
 */
static int
decided(struct merge *m, struct check *c, uint64_t k, enum verdict *v)
{
	const uint32_t fp = m->h.fingerprint;

	if (c->n == 4 && !c->differs) {
		m->window = k + 1;
		*v = MATCHES;
		return 1;
	}
	if (!c->differs || c->counts != 0)
		return 0;
	if (fp >> 24 != 0)
		*v = decide_window(m, c, k + 1);
	else if (!c->growth || c->end == NO_BLOCK ||
		 c->tail / m->h.mapunit > c->end)
		*v = FOREIGN;
	else
		return 0; /* G: the rest must be zeros and data */
	return 1;
}

/* Reads the kivfile's data of the marked blocks of [k, k + n) into kbuf. */
static void
read_marked(struct merge *m, uint64_t k, uint64_t n)
{
	const uint32_t unit = m->h.mapunit;
	uint64_t i, j;

	announce(m, &m->kivahead, k, NO_BLOCK, 1);
	for (i = 0; i < n; i = j) {
		if (!is_marked(m, k + i)) {
			j = i + 1;
			continue;
		}
		for (j = i + 1; j < n && is_marked(m, k + j); j++)
			;
		read_whole(m->kivfd, m->kbuf + i * unit, (j - i) * unit,
		    m->h.dataoffset + (k + i) * unit,
		    "read from kivfile failed");
	}
}

/*
 * The fingerprint walk over the rdofile and, beside it, the check for a
 * merge cut short, in one reading of the rdofile from its start: runs of
 * blocks at a time, with the kivfile's data of the marked ones, and past
 * unmarked blocks inside holes, which read as zero bytes.  Ends where the
 * walk has found the header's fingerprint or the check has decided.
 * m->window becomes the window of the copy.
 */
static enum verdict
examine(struct merge *m)
{
	const uint32_t unit = m->h.mapunit, fp = m->h.fingerprint;
	const uint64_t blocks = m->rdolen / unit + (m->rdolen % unit != 0);
	const uint64_t last = m->rdolen / unit - 1, most = m->bufsize / unit;
	struct check c = {.value = 0,
	    .n = 0,
	    .differs = 0,
	    .counts = 1,
	    .window = NO_BLOCK,
	    .end = NO_BLOCK,
	    .first_unfinished = NO_BLOCK,
	    .last_unfinished = NO_BLOCK,
	    .growth = 0,
	    .tail = 0,
	    .shown = NO_BLOCK};
	struct kiv_extents ext;
	enum verdict v;
	uint64_t k = 0, n, i, to;
	off_t data, hole;
	size_t got;
	int more, in_hole;

	c.growth = fp >> 24 == 0 && S_ISREG(m->rdost.st_mode) &&
	    m->rdolen % unit == 0 && m->rdolen > 0 && is_marked(m, last);
	may_end_before(&c, fp, 0, 0, last);
	kiv_extents_start(&ext, m->rdofd, 0);
	m->kivahead.announced = 0;
	while (k < blocks) {
		if ((more = kiv_extent_next(&ext, (off_t)(k * unit), &data,
			 &hole)) < 0)
			kiv_fail(KIV_FAILED, "lseek rdofile");
		if (more == 0)
			data = hole = (off_t)m->rdolen;
		in_hole = (uint64_t)data >= (k + 1) * unit;
		if (in_hole && !is_marked(m, k)) {
			/* Whole unmarked blocks inside a hole: sums of 0. */
			to = (uint64_t)data / unit;
			if (next_marked(m, k) < to)
				to = next_marked(m, k);
			if (to > blocks)
				to = blocks;
			may_end_before(&c, fp, k + 1, to, last);
			k = to;
			continue;
		}
		n = in_hole ? (uint64_t)data / unit - k
			    : ((uint64_t)hole + unit - 1) / unit - k;
		if (n > most)
			n = most;
		if (n > blocks - k)
			n = blocks - k;
		if (in_hole) {
			/* Marked blocks inside a hole: zeros, not read. */
			got = (size_t)(n * unit);
			memset(m->rbuf, 0, got);
		} else {
			got = kiv_read_some(KIV_FAILED, m->rdofd, m->rbuf,
			    n * unit, (off_t)(k * unit),
			    "read from rdofile failed");
		}
		read_marked(m, k, n);
		for (i = 0; i < n && i * unit < got; i++) {
			look_at(m, &c, k + i, m->rbuf + i * unit,
			    got - i * unit < unit ? got - i * unit : unit,
			    is_marked(m, k + i) ? m->kbuf + i * unit : NULL);
			if (decided(m, &c, k + i, &v))
				return v;
		}
		if (got < n * unit)
			break; /* the file ended before its length said */
		k += n;
	}
	if (c.n < 4 && !c.differs && fp >> (8 * c.n) == 0) {
		m->window = NO_BLOCK;
		return MATCHES;
	}
	return decide_end(m, &c, blocks);
}

/*
 * Opens the rdofile and refuses it unless it is another file than the
 * kivfile, has the kivfile's fingerprint or holds a merge of the kivfile
 * cut short, and, as a device, which cannot grow as a regular file does,
 * holds the highest marked block.
 */
static void
open_rdofile(struct merge *m)
{
	const struct stat *kst = &m->kivst, *rst = &m->rdost;

	m->rdofd = open_or_exit(m->rdopath, O_RDWR, &m->rdost);
	if ((rst->st_dev == kst->st_dev && rst->st_ino == kst->st_ino) ||
	    (S_ISBLK(rst->st_mode) && S_ISBLK(kst->st_mode) &&
		rst->st_rdev == kst->st_rdev))
		kiv_refuse(KIV_FAILED, "%s - %s and %s are the same file\n",
		    prog, m->rdopath, m->kivpath);
	m->rdolen = file_size(m->rdofd, rst, "size of rdofile");
	m->rdoahead = {
	    .fd = m->rdofd, .base = 0, .announced = 0, .contig = NO_BLOCK};
	m->kivahead = {.fd = m->kivfd,
	    .base = m->h.dataoffset,
	    .announced = 0,
	    .contig = NO_BLOCK};
	switch (examine(m)) {
	case FOREIGN:
		kiv_refuse(KIV_FAILED, FINGERPRINT_FMT, prog, m->rdopath,
		    m->kivpath);
	case CUT_SHORT:
		m->resumed = 1;
		break;
	case MATCHES:
		break;
	}
	if (m->kmax != NO_BLOCK && S_ISBLK(rst->st_mode) &&
	    (m->kmax + 1) * m->h.mapunit > m->rdolen)
		kiv_refuse(KIV_FAILED,
		    "%s - block %llu lies beyond the end of %s\n", prog,
		    (unsigned long long)m->kmax, m->rdopath);
}

/*
 * What the user should know before answering: blocks that a dirty
 * kivfile's bitmap misses stay out, and a merge cut short is finished.
 */
static void
tell(const struct merge *m)
{
	if (m->h.flags & KIVDIRTY)
		fprintf(stderr,
		    "%s - kivfile %s is dirty: blocks missing from its bitmap "
		    "will not be merged; kivrepair brings the bitmap up to "
		    "date\n",
		    prog, m->kivpath);
	if (m->resumed)
		fprintf(stderr,
		    "%s - %s holds a merge of %s cut short: %llu of %llu "
		    "marked blocks already hold its data\n",
		    prog, m->rdopath, m->kivpath, (unsigned long long)m->held,
		    (unsigned long long)m->marked);
}

/* Asks before the first write; only "Y" goes on. */
static int
confirm(struct merge *m)
{
	m->asked =
	    printf("Really want to modify %s with updates from %s (Y/N)? ",
		m->rdopath, m->kivpath);
	kiv_flush_stdout(KIV_FAILED);
	return getchar() == 'Y';
}

/* Copies the n blocks from k of the kivfile to their place in the rdofile. */
static void
copy_run(struct merge *m, uint64_t k, uint64_t n)
{
	const struct kivhead *h = &m->h;
	size_t len = (size_t)(n * h->mapunit);

	if (seek_block(m->kivfd, h->dataoffset, k, h->mapunit) < 0)
		kiv_fail(KIV_FAILED, "lseek kivfile");
	if (!kiv_read_full(m->kivfd, m->rbuf, len))
		kiv_fail(KIV_FAILED, "read from kivfile failed");
	if (seek_block(m->rdofd, 0, k, h->mapunit) < 0)
		kiv_fail(KIV_FAILED, "lseek rdofile");
	if (!kiv_write_full(m->rdofd, m->rbuf, len))
		kiv_fail(KIV_FAILED, "write to rdofile failed");
}

/*
 * Writes every block to write k with first <= k < limit, ascending, a run
 * of adjacent ones in one transfer, then makes them durable.  m->count
 * counts the blocks written so far.
 */
static void
copy_blocks(struct merge *m, uint64_t first, uint64_t limit)
{
	int32_t before = m->count;
	uint64_t k, n;

	m->kivahead.announced = first;
	m->kivahead.contig = NO_BLOCK;
	for (k = next_to_write(m, first); k < limit;
	     k = next_to_write(m, k + n)) {
		n = run_length(m, k, limit);
		announce(m, &m->kivahead, k, limit, 0);
		copy_run(m, k, n);
		m->count += (int32_t)n;
		kiv_progress_show(&m->progress, (uint64_t)m->count);
	}
	if (m->count > before && fdatasync(m->rdofd) != 0)
		kiv_fail(KIV_FAILED, "write to rdofile failed");
}

/*
 * The order of the writes, and what a rerun accepts after it.
 *
 * The fingerprint walk reads the rdofile up to its fourth block with a
 * non-zero sum, the window.  The marked blocks past the window are written
 * first and made durable, those inside it last and made durable again: a
 * merge cut short before them leaves the fingerprint as it was.  Where the
 * walk meets the end of the file (fewer than four sums), every block is in
 * the window, and it is those wholly inside the file that go first, then
 * the ones that make it grow.  Each phase writes in ascending order, a run
 * of adjacent blocks in one transfer, and a power cut may land any set of
 * the 512-byte sectors of its writes.
 *
 * A rerun whose rdofile's fingerprint differs finishes the merge only when
 * this order can have left that rdofile of one with the header's
 * fingerprint.  A marked block is finished when it holds the kivfile's data
 * whole.  Its sum is free (it may have held anything before) when at least
 * one of its sectors that are not all zero holds that data in place; every
 * other block counts with its own sum, since zero sectors are everywhere
 * and prove nothing.  The walk is the fingerprint walk over the rdofile's
 * blocks with these sums.  The rdofile is taken when some marked block is
 * not finished, and
 *   W  (a fingerprint of four sums) the walk can find its fourth sum in a
 *      block w - 1, every marked block from w on being finished; the rerun
 *      takes the last such w as its window;
 *   E  (fewer sums) the walk over all whole blocks can end with the bytes
 *      it did not reach all 0: an original as long as the rdofile; or
 *   G  (fewer sums, a regular file) it grew from an old end L: it ends at
 *      the end of a marked block that holds a sector not all zero of its
 *      data in place at or after L; every byte from L on is 0 apart from
 *      sectors that hold the kivfile's data in place; every marked block
 *      wholly below L is finished; the walk over the blocks wholly below
 *      L can end with the bytes it did not reach all 0.
 * A walk that explains a differing fingerprint so has gone through a block
 * with a free sum: the rdofile carries the merge's own data.  Everything
 * else is refused, a complete merge included; so are the interruptions
 * these terms cannot tell from chance: a write, torn or whole, that
 * landed only sectors of zeros where the rdofile held other bytes, or one
 * that left a grown file ending elsewhere than after such a block.  The rerun writes
 * the blocks not yet finished, in this order for the file as it found it.
 */
static void
copy(struct merge *m)
{
	const uint64_t inside = m->rdolen / m->h.mapunit;

	kiv_progress_start(&m->progress,
	    m->marked - (m->resumed ? m->held : 0), "blocks");
	/* An answer that was not typed left the question's line open. */
	if (isatty(STDOUT_FILENO) && !isatty(STDIN_FILENO))
		kiv_progress_after(&m->progress, m->asked);
	if (m->window != NO_BLOCK) {
		copy_blocks(m, m->window, NO_BLOCK);
		copy_blocks(m, 0, m->window);
	} else {
		copy_blocks(m, 0, inside);
		copy_blocks(m, inside, NO_BLOCK);
	}
	kiv_progress_clear(&m->progress);
}

int
main(int argc, char *argv[])
{
	/* Static: the buffers stay reachable until the exit releases them. */
	static struct merge m;

	kiv_hold_std_fds(KIV_FAILED);
	prog = argv[0];
	if (argc != 3)
		usage();
	m.rdopath = argv[1];
	m.kivpath = argv[2];
	read_head(&m);
	load_bitmap(&m);
	open_rdofile(&m);
	tell(&m);
	if (!confirm(&m))
		return KIV_OK;
	copy(&m);
	close(m.kivfd);
	close(m.rdofd);
	/* A merge cut short counts the blocks it found in place too. */
	printf("Number of blocks modified in %s: %d\n", m.rdopath,
	    m.count + (int32_t)(m.resumed ? m.held : 0));
	kiv_close_stdout(KIV_FAILED);
	return KIV_OK;
}

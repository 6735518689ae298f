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
/* Bytes of kivfile data announced to the kernel ahead of the copy. */
constexpr uint64_t ANNOUNCE_BYTES = (uint64_t)32 << 20;
/* The unit in which a power cut leaves a write done or not done. */
constexpr uint32_t SECTOR = 512;
constexpr off_t NO_HOLE = INT64_MAX;

static const char *prog; /* as invoked, the head of most messages */

/* One merge: the two files, the kivfile's header and bitmap, the copy. */
struct merge {
	const char *rdopath, *kivpath;
	int kivfd, rdofd;
	struct stat kivst, rdost;
	struct kivhead h;
	unsigned char *bitmap, *buf, *kivbuf; /* released by the exit */
	uint64_t kmax;   /* the highest marked block, or NO_BLOCK */
	uint64_t window; /* blocks the fingerprint walk read, or NO_BLOCK */
	int resumed;     /* the rdofile holds a merge cut short */
	uint64_t marked, held; /* its marked blocks, those holding data */
	uint64_t announced;    /* kivfile blocks below are announced */
	int asked;             /* characters of the question on its line */
	int32_t count;         /* blocks written */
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
 * Takes the bitmap and the block buffer, and reads the bitmap.  Offsets
 * grow with the block number: when the highest marked block fits, every
 * other one does.  Its end in the kivfile bounds its end in the rdofile
 * too.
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
	m->buf = kiv_alloc(KIV_FAILED, h->mapunit, "data0block");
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

/*
 * Fingerprint of the rdofile: the 8-bit sums of its first four whole
 * blocks whose sum is not 0, least significant byte first.  The walk ends
 * there or at the first piece shorter than a block, which does not count.
 * Whole blocks inside a hole read as zero bytes, whose sum is 0, and are
 * passed over.  m->window becomes the number of blocks the walk read, or
 * NO_BLOCK when it ended at the end of the file: then a block written at
 * or past the end would be read by the next walk too.
 */
static uint32_t
fingerprint(struct merge *m)
{
	struct kiv_extents ext;
	uint32_t value = 0, i, mapunit = m->h.mapunit;
	uint64_t k = 0;
	off_t pos = 0;
	int n = 0, more;

	kiv_extents_start(&ext, m->rdofd, 0);
	while (n < 4) {
		if ((more = kiv_skip_to_data(
			 &ext, &pos, &k, mapunit, NO_BLOCK)) < 0)
			kiv_fail(KIV_FAILED, "lseek rdofile");
		if (more == 0)
			break;
		if (!kiv_read_full(m->rdofd, m->buf, mapunit)) {
			if (errno != 0)
				kiv_fail(
				    KIV_FAILED, "read from rdofile failed");
			break;
		}
		unsigned char sum = 0;
		for (i = 0; i < mapunit; i++)
			sum = (unsigned char)(sum + m->buf[i]);
		if (sum != 0)
			value |= (uint32_t)sum << (8 * n++);
		k++;
		pos += (off_t)mapunit;
	}
	m->window = n == 4 ? k : NO_BLOCK;
	return value;
}

/*
 * Reads up to n bytes at off into buf, going on after partial reads and
 * EINTR.  Returns the bytes read, fewer at the end of the file; a failed
 * read ends the run with what.
 */
static size_t
read_at(int fd, unsigned char *buf, size_t n, off_t off, const char *what)
{
	size_t got = 0;
	ssize_t r;

	while (got < n) {
		if ((r = pread(fd, buf + got, n - got, off + (off_t)got)) < 0) {
			if (errno == EINTR)
				continue;
			kiv_fail(KIV_FAILED, what);
		}
		if (r == 0)
			break;
		got += (size_t)r;
	}
	return got;
}

/* The first marked block from k on, or NO_BLOCK. */
static uint64_t
next_marked(const struct merge *m, uint64_t k)
{
	uint64_t i;

	if (m->kmax == NO_BLOCK)
		return NO_BLOCK;
	for (; k <= m->kmax; k = (k | 7) + 1) {
		i = k / 8;
		if (m->bitmap[i] >> (k & 7) == 0)
			continue;
		while (!kiv_bit_test(m->bitmap, k))
			k++;
		return k;
	}
	return NO_BLOCK;
}

/*
 * The first block of the rdofile from k on that does not lie wholly inside
 * a hole, or NO_BLOCK where only holes follow.  *hole caches the end of
 * the extent of data last found; the blocks asked for only grow.
 */
static uint64_t
next_data(const struct merge *m, uint64_t k, off_t *hole)
{
	off_t off = (off_t)(k * m->h.mapunit), d;

	if (off < *hole)
		return k;
	if ((d = lseek(m->rdofd, off, SEEK_DATA)) < 0) {
		if (errno == ENXIO)
			return NO_BLOCK;
		*hole = NO_HOLE; /* no holes known: every block is data */
		return k;
	}
	if ((*hole = lseek(m->rdofd, d, SEEK_HOLE)) < 0)
		*hole = NO_HOLE;
	return (uint64_t)d / m->h.mapunit;
}

/*
 * How block k of the rdofile, n bytes in r, compares with the kivfile's
 * block kb: 2 when it holds all of it, 1 when at least one sector does
 * (sectors as the rdofile's offsets align them), else 0.
 */
static int
holds(const unsigned char *r, const unsigned char *kb, size_t n,
    uint32_t mapunit, uint64_t k)
{
	uint64_t off = k * mapunit;
	size_t i, len;

	if (n == mapunit && memcmp(r, kb, n) == 0)
		return 2;
	for (i = 0; i < n; i += len) {
		len = SECTOR - (size_t)((off + i) % SECTOR);
		if (len > n - i)
			len = n - i;
		if (memcmp(r + i, kb + i, len) == 0)
			return 1;
	}
	return 0;
}

/*
 * The fingerprint walk over an rdofile that a merge of this kivfile may
 * have written in part, followed over every rdofile it may have started
 * from.  A marked block that holds the kivfile's data in at least one
 * sector may have held anything before; every other block counts with its
 * own sum.
 */
struct resume_walk {
	unsigned counts; /* bit n: the walk may have found n sums (0..3) */
	int ended;       /* it may have met the rdofile's end in a block */
	/*
	 * It may have found 4 sums, the last one just before window, with
	 * every marked block from window on holding its data whole.
	 */
	int past;
	uint64_t window;
};

/*
 * The walk, after block k with the sum sum; held is what holds() found of
 * a marked block, and marks_after tells whether a marked block follows.
 */
static void
resume_step(struct resume_walk *w, uint32_t fp, uint64_t k, unsigned sum,
    int held, int marked, int marks_after)
{
	unsigned next = 0, n, byte;
	int wild = held > 0, reached = 0;

	/* Written before the window's blocks, as a whole and on disk. */
	if (marked && held < 2)
		w->past = 0;
	/* Past a partial last block the merge writes whole blocks alone. */
	if (w->ended && !wild && sum != 0)
		w->ended = 0;
	for (n = 0; n < 4; n++) {
		if (!(w->counts & 1U << n))
			continue;
		byte = fp >> (8 * n) & 0xff;
		if (wild || sum == 0)
			next |= 1U << n;
		if (byte != 0 && (wild || sum == byte)) {
			if (n == 3)
				reached = 1;
			else
				next |= 1U << (n + 1);
		} else if (!wild && sum != 0 && fp >> (8 * n) == 0 &&
			   marks_after) {
			/* The rdofile ended inside this block, and grew. */
			w->ended = 1;
		}
	}
	w->counts = next;
	if (reached) {
		w->past = 1;
		w->window = k + 1;
	}
}

/* Whether the walk may have ended at the rdofile's end with fp. */
static int
resume_ends(const struct resume_walk *w, uint32_t fp)
{
	unsigned n;

	for (n = 0; n < 4; n++)
		if (w->counts & 1U << n && fp >> (8 * n) == 0)
			return 1;
	return w->ended;
}

/*
 * Whether the rdofile, whose fingerprint differs, is what a merge of this
 * kivfile that was cut short leaves: its fingerprint walk, followed as
 * above, can have found the header's fingerprint, and every marked block
 * that such a merge writes before those the walk reads holds its data.
 * Unmarked blocks inside holes are passed over.  Counts the marked blocks
 * and those already holding their data; m->window becomes the window of
 * the copy that finishes the merge.
 */
static int
resumable(struct merge *m)
{
	const struct kivhead *h = &m->h;
	struct resume_walk w = {
	    .counts = 1, .ended = 0, .past = 0, .window = NO_BLOCK};
	uint64_t k = 0, d, nm;
	off_t hole = 0;
	size_t got, i;
	int held, marked, at_end = 0;

	if (m->kmax == NO_BLOCK)
		return 0;
	m->kivbuf = kiv_alloc(KIV_FAILED, h->mapunit, "data0block");
	m->marked = kiv_count_bits(m->bitmap, h->mapsize);
	m->held = 0;
	for (;;) {
		if (k > m->kmax && w.past)
			break; /* the window found will do */
		marked = k <= m->kmax && kiv_bit_test(m->bitmap, k);
		if (!marked && w.counts == 0 && !w.ended) {
			/* Only the marked blocks matter now. */
			if ((k = next_marked(m, k)) == NO_BLOCK)
				break;
			continue;
		}
		if (!marked && (d = next_data(m, k, &hole)) != k) {
			/* Whole blocks inside a hole sum to 0. */
			nm = next_marked(m, k);
			if ((k = d < nm ? d : nm) == NO_BLOCK) {
				at_end = 1;
				break;
			}
			continue;
		}
		got = read_at(m->rdofd, m->buf, h->mapunit,
		    (off_t)(k * h->mapunit), "read from rdofile failed");
		if (got < h->mapunit) {
			at_end = 1;
			break;
		}
		unsigned char sum = 0;
		for (i = 0; i < h->mapunit; i++)
			sum = (unsigned char)(sum + m->buf[i]);
		held = 0;
		if (marked) {
			if (read_at(m->kivfd, m->kivbuf, h->mapunit,
				(off_t)(h->dataoffset + k * h->mapunit),
				"read from kivfile failed") < h->mapunit) {
				errno = 0;
				kiv_fail(
				    KIV_FAILED, "read from kivfile failed");
			}
			held = holds(m->buf, m->kivbuf, got, h->mapunit, k);
			m->held += held == 2;
		}
		resume_step(
		    &w, h->fingerprint, k, sum, held, marked, k < m->kmax);
		if (w.counts == 0 && !w.ended && !w.past)
			return 0;
		k++;
	}
	/* Marked blocks past the rdofile's end do not hold their data. */
	if (at_end && next_marked(m, k) != NO_BLOCK)
		w.past = 0;
	if (m->held == m->marked)
		return 0;
	if (at_end && resume_ends(&w, h->fingerprint))
		w.window = NO_BLOCK;
	else if (!w.past)
		return 0;
	m->window = w.window;
	return 1;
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
	if (fingerprint(m) != m->h.fingerprint) {
		if (!resumable(m))
			kiv_refuse(KIV_FAILED, FINGERPRINT_FMT, prog,
			    m->rdopath, m->kivpath);
		m->resumed = 1;
	}
	if (m->kmax != NO_BLOCK && S_ISBLK(rst->st_mode) &&
	    (m->kmax + 1) * m->h.mapunit >
		file_size(m->rdofd, rst, "size of rdofile"))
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

/*
 * The page cache's residency of the kivfile's bytes [lo, hi), one byte a
 * page from lo's page on (bit 0 set: in memory), into vec of n bytes.
 * Returns 0 where the file cannot be mapped or asked.
 */
static int
resident(const struct merge *m, off_t lo, off_t hi, unsigned char *vec,
    size_t n, long page)
{
	off_t base = lo - lo % page;
	size_t len = (size_t)(hi - base);
	void *p;
	int ok;

	if (len / (size_t)page + 1 > n)
		return 0;
	p = mmap(NULL, len, PROT_READ, MAP_SHARED, m->kivfd, base);
	if (p == MAP_FAILED)
		return 0;
	ok = mincore(p, len, vec) == 0;
	munmap(p, len);
	return ok;
}

/* Whether every page of [from, from + len) is in memory, as vec says. */
static int
cached(const unsigned char *vec, off_t from, off_t len, long page)
{
	off_t p;

	for (p = from / page; p * page < from + len; p++)
		if (!(vec[p] & 1))
			return 0;
	return 1;
}

/*
 * Announces to the kernel the marked blocks of the kivfile from k on,
 * below limit, that the copy will read next, a run of adjacent ones in
 * one call: a cold kivfile then keeps the disk busy with the blocks to
 * come.  The announcements run a bounded window ahead, refilled when half
 * of it is read.  Runs already in the page cache are not announced: on a
 * warm kivfile the calls would only cost time.
 */
static void
announce(struct merge *m, uint64_t k, uint64_t limit)
{
	static unsigned char vec[ANNOUNCE_BYTES / 4096 + 2];
	const struct kivhead *h = &m->h;
	uint64_t ahead = ANNOUNCE_BYTES / h->mapunit + 1, end, run, first;
	long page = sysconf(_SC_PAGESIZE);
	off_t lo, hi, off, len;
	int known;

	if (m->announced > k && m->announced - k > ahead / 2)
		return;
	if (m->announced < k)
		m->announced = k;
	end = limit - m->announced > ahead ? m->announced + ahead : limit;
	if (end > m->kmax + 1)
		end = m->kmax + 1;
	first = next_marked(m, m->announced);
	m->announced = end;
	if (first >= end || page <= 0 ||
	    !kiv_offset(h->dataoffset, first, h->mapunit, &lo) ||
	    !kiv_offset(h->dataoffset, end, h->mapunit, &hi))
		return;
	known = resident(m, lo, hi, vec, sizeof vec, page);
	for (k = first; k < end; k = next_marked(m, run)) {
		for (run = k + 1; run < end && kiv_bit_test(m->bitmap, run);
		     run++)
			;
		off = lo + (off_t)((k - first) * h->mapunit);
		len = (off_t)((run - k) * h->mapunit);
		if (!known || !cached(vec, off - (lo - lo % page), len, page))
			posix_fadvise(m->kivfd, off, len, POSIX_FADV_WILLNEED);
	}
}

/* Copies block k of the kivfile to its place in the rdofile. */
static void
copy_block(struct merge *m, uint64_t k)
{
	const struct kivhead *h = &m->h;

	if (seek_block(m->kivfd, h->dataoffset, k, h->mapunit) < 0)
		kiv_fail(KIV_FAILED, "lseek kivfile");
	if (!kiv_read_full(m->kivfd, m->buf, h->mapunit))
		kiv_fail(KIV_FAILED, "read from kivfile failed");
	if (seek_block(m->rdofd, 0, k, h->mapunit) < 0)
		kiv_fail(KIV_FAILED, "lseek rdofile");
	if (!kiv_write_full(m->rdofd, m->buf, h->mapunit))
		kiv_fail(KIV_FAILED, "write to rdofile failed");
}

/*
 * Copies every marked block k with first <= k < limit, ascending, then
 * makes them durable.  m->count counts the blocks written so far.
 */
static void
copy_blocks(struct merge *m, uint64_t first, uint64_t limit)
{
	int32_t before = m->count;
	uint64_t k;

	m->announced = first;
	for (k = next_marked(m, first); k < limit; k = next_marked(m, k + 1)) {
		announce(m, k, limit);
		copy_block(m, k);
		kiv_progress_show(&m->progress, (uint64_t)++m->count);
	}
	if (m->count > before && fdatasync(m->rdofd) != 0)
		kiv_fail(KIV_FAILED, "write to rdofile failed");
}

/*
 * The blocks that the fingerprint reads (the window) go last, once the
 * others are on disk: a merge cut short before them leaves the fingerprint
 * as it was, and one cut short among them is what resumable() recognises,
 * so that a plain rerun finishes either.  After a merge cut short, the
 * window is that of the walk that explained the rdofile.
 */
static void
copy(struct merge *m)
{
	kiv_progress_start(
	    &m->progress, kiv_count_bits(m->bitmap, m->h.mapsize), "blocks");
	/* An answer that was not typed left the question's line open. */
	if (isatty(STDOUT_FILENO) && !isatty(STDIN_FILENO))
		kiv_progress_after(&m->progress, m->asked);
	if (m->window != NO_BLOCK)
		copy_blocks(m, m->window, NO_BLOCK);
	copy_blocks(m, 0, m->window);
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
	printf("Number of blocks modified in %s: %d\n", m.rdopath, m.count);
	kiv_close_stdout(KIV_FAILED);
	return KIV_OK;
}

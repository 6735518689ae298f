// SPDX-License-Identifier: GPL-2.0-or-later
/* kivmerge: write the blocks in use of a kivfile back into its rdofile. */
#include <sys/types.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "kiv/kiv.h"

constexpr uint64_t NO_BLOCK = UINT64_MAX;
constexpr char NOT_A_FILE_FMT[] =
    "%s - %s is not a regular file or block device\n";

static const char *prog; /* as invoked, the head of most messages */

/* One merge: the two files, the kivfile's header and bitmap, the copy. */
struct merge {
	const char *rdopath, *kivpath;
	int kivfd, rdofd;
	struct stat kivst, rdost;
	struct kivhead h;
	unsigned char *bitmap, *buf; /* released by the process exit */
	uint64_t kmax;               /* the highest marked block, or NO_BLOCK */
	uint64_t window; /* blocks the fingerprint walk read, or NO_BLOCK */
	int asked;       /* characters of the question on its line */
	int32_t count;   /* blocks written */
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
	kiv_exit(kiv_status::USAGE);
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
		kiv_refuse(kiv_status::FAILED, NOT_A_FILE_FMT, prog, path);
	if ((fd = open(path, flags | O_NONBLOCK | O_NOCTTY)) < 0) {
		saved = errno;
		fprintf(stderr, "%s - can not open ", prog);
		errno = saved;
		kiv_fail(kiv_status::FAILED, path);
	}
	if (fstat(fd, st) != 0)
		kiv_fail(kiv_status::FAILED, path);
	if (!holds_data(st))
		kiv_refuse(kiv_status::FAILED, NOT_A_FILE_FMT, prog, path);
	if ((fl = fcntl(fd, F_GETFL)) < 0 ||
	    fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0)
		kiv_fail(kiv_status::FAILED, path);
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
		kiv_fail(kiv_status::FAILED, what);
	return size;
}

/* Opens the kivfile and takes its header, refused unless it is usable. */
static void
read_head(struct merge *m)
{
	const struct kivhead *h = &m->h;

	m->kivfd = open_or_exit(m->kivpath, O_RDONLY, &m->kivst);
	if (!kiv_read_full(m->kivfd, &m->h, sizeof m->h))
		kiv_fail(kiv_status::FAILED, "read of kivheader");
	kiv_check_head(h, m->kivpath, "is packed (kivpack -u needed)");
	if (h->mapunit == 0)
		kiv_refuse(kiv_status::FAILED, KIV_MAPUNIT0_FMT, m->kivpath);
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

	m->bitmap = kiv_alloc(h->mapsize, "bitmap");
	if (lseek(m->kivfd, h->mapunit, SEEK_SET) < 0)
		kiv_fail(kiv_status::FAILED, "lseek to bitmap in kivfile");
	if (!kiv_read_full(m->kivfd, m->bitmap, h->mapsize))
		kiv_fail(kiv_status::FAILED, "read bitmap from kivfile");
	m->buf = kiv_alloc(h->mapunit, "data0block");
	if ((m->kmax = last_marked(m->bitmap, h->mapsize)) == NO_BLOCK)
		return;
	if (!kiv_offset(h->dataoffset, m->kmax + 1, h->mapunit, &end))
		kiv_refuse(kiv_status::FAILED,
		    "%s - block %llu of %s does not fit in a file offset\n",
		    prog, (unsigned long long)m->kmax, m->kivpath);
	if ((uint64_t)end > file_size(m->kivfd, &m->kivst, "size of kivfile"))
		kiv_refuse(kiv_status::FAILED,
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
			kiv_fail(kiv_status::FAILED, "lseek rdofile");
		if (more == 0)
			break;
		if (!kiv_read_full(m->rdofd, m->buf, mapunit)) {
			if (errno != 0)
				kiv_fail(kiv_status::FAILED,
				    "read from rdofile failed");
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
 * Opens the rdofile and refuses it unless it is another file than the
 * kivfile, has the kivfile's fingerprint and, as a device, which cannot
 * grow as a regular file does, holds the highest marked block.
 */
static void
open_rdofile(struct merge *m)
{
	const struct stat *kst = &m->kivst, *rst = &m->rdost;

	m->rdofd = open_or_exit(m->rdopath, O_RDWR, &m->rdost);
	if ((rst->st_dev == kst->st_dev && rst->st_ino == kst->st_ino) ||
	    (S_ISBLK(rst->st_mode) && S_ISBLK(kst->st_mode) &&
		rst->st_rdev == kst->st_rdev))
		kiv_refuse(kiv_status::FAILED,
		    "%s - %s and %s are the same file\n", prog, m->rdopath,
		    m->kivpath);
	if (fingerprint(m) != m->h.fingerprint)
		kiv_refuse(kiv_status::FAILED,
		    "%s - fingerprint of %s does not correspond with %s\n",
		    prog, m->rdopath, m->kivpath);
	if (m->kmax != NO_BLOCK && S_ISBLK(rst->st_mode) &&
	    (m->kmax + 1) * m->h.mapunit >
		file_size(m->rdofd, rst, "size of rdofile"))
		kiv_refuse(kiv_status::FAILED,
		    "%s - block %llu lies beyond the end of %s\n", prog,
		    (unsigned long long)m->kmax, m->rdopath);
}

/* Asks before the first write; only "Y" goes on. */
static int
confirm(struct merge *m)
{
	m->asked =
	    printf("Really want to modify %s with updates from %s (Y/N)? ",
		m->rdopath, m->kivpath);
	kiv_flush_stdout(kiv_status::FAILED);
	return getchar() == 'Y';
}

/* Copies block k of the kivfile to its place in the rdofile. */
static void
copy_block(struct merge *m, struct kiv_extents *ext, uint64_t k)
{
	const struct kivhead *h = &m->h;
	off_t off, data, hole;

	/* The blocks to come are read ahead. */
	if (kiv_offset(h->dataoffset, k, h->mapunit, &off) &&
	    kiv_extent_next(ext, off, &data, &hole) < 0)
		kiv_fail(kiv_status::FAILED, "lseek kivfile");
	if (seek_block(m->kivfd, h->dataoffset, k, h->mapunit) < 0)
		kiv_fail(kiv_status::FAILED, "lseek kivfile");
	if (!kiv_read_full(m->kivfd, m->buf, h->mapunit))
		kiv_fail(kiv_status::FAILED, "read from kivfile failed");
	if (seek_block(m->rdofd, 0, k, h->mapunit) < 0)
		kiv_fail(kiv_status::FAILED, "lseek rdofile");
	if (!kiv_write_full(m->rdofd, m->buf, h->mapunit))
		kiv_fail(kiv_status::FAILED, "write to rdofile failed");
}

/*
 * Copies every marked block k with first <= k < limit, ascending, then
 * makes them durable.  m->count counts the blocks written so far.
 */
static void
copy_blocks(struct merge *m, uint64_t first, uint64_t limit)
{
	const struct kivhead *h = &m->h;
	struct kiv_extents ext;
	uint64_t i, k, end = (uint64_t)h->mapsize;
	int32_t before = m->count;
	off_t off;
	int j;

	if (limit / 8 < end)
		end = (limit + 7) / 8;
	if (!kiv_offset(h->dataoffset, first, h->mapunit, &off))
		return;
	kiv_extents_start(&ext, m->kivfd, off);
	for (i = first / 8; i < end; i++) {
		if (m->bitmap[i] == 0)
			continue;
		for (j = 0; j < 8; j++) {
			k = i * 8 + (uint64_t)j;
			if (!(m->bitmap[i] & 1U << j) || k < first ||
			    k >= limit)
				continue;
			copy_block(m, &ext, k);
			kiv_progress_show(&m->progress, (uint64_t)++m->count);
		}
	}
	if (m->count > before && fdatasync(m->rdofd) != 0)
		kiv_fail(kiv_status::FAILED, "write to rdofile failed");
}

/*
 * Blocks past the fingerprint's window first, made durable before any
 * block that the walk reads is touched: until then the rdofile keeps its
 * fingerprint, and running the same merge again finishes an interrupted
 * one.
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

	kiv_hold_std_fds();
	prog = argv[0];
	if (argc != 3)
		usage();
	m.rdopath = argv[1];
	m.kivpath = argv[2];
	read_head(&m);
	load_bitmap(&m);
	open_rdofile(&m);
	if (!confirm(&m))
		return static_cast<int>(kiv_status::OK);
	copy(&m);
	close(m.kivfd);
	close(m.rdofd);
	printf("Number of blocks modified in %s: %d\n", m.rdopath, m.count);
	kiv_close_stdout(kiv_status::FAILED);
	return static_cast<int>(kiv_status::OK);
}

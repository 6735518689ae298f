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

#define NO_BLOCK UINT64_MAX

/* Kept until the process exits, which releases them. */
static unsigned char *bitmap, *buf;
static const char *prog;
static struct kiv_progress progress;

/* Reports a failed step of the copy, the progress line gone first. */
[[noreturn]] static void
copy_failed(const char *what)
{
	kiv_progress_clear(&progress);
	perror(what);
	exit(1);
}

[[noreturn]] static void
usage(void)
{
	fprintf(stderr, "Usage: %s rdofile kivfile\n", prog);
	fprintf(stderr, "\trdofile\tread-only file to be updated\n");
	fprintf(stderr, "\tkivfile\tkivfile containing the updates\n");
	exit(1);
}

static int
holds_data(const struct stat *st)
{
	return S_ISREG(st->st_mode) || S_ISBLK(st->st_mode);
}

[[noreturn]] static void
not_a_file(const char *path)
{
	fprintf(stderr, "%s - %s is not a regular file or block device\n", prog,
	    path);
	exit(1);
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
		not_a_file(path);
	if ((fd = open(path, flags | O_NONBLOCK | O_NOCTTY)) < 0) {
		saved = errno;
		fprintf(stderr, "%s - can not open ", prog);
		errno = saved;
		perror(path);
		exit(1);
	}
	if (fstat(fd, st) != 0) {
		perror(path);
		exit(1);
	}
	if (!holds_data(st))
		not_a_file(path);
	if ((fl = fcntl(fd, F_GETFL)) < 0 ||
	    fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
		perror(path);
		exit(1);
	}
	return fd;
}

/* Length of the open file in bytes; a block device is asked for its size. */
static uint64_t
file_size(int fd, const struct stat *st, const char *what)
{
	uint64_t size;

	if (!S_ISBLK(st->st_mode))
		return (uint64_t)st->st_size;
	if (ioctl(fd, BLKGETSIZE64, &size) != 0) {
		perror(what);
		exit(1);
	}
	return size;
}

/* The highest block whose bit is set, or NO_BLOCK. */
static uint64_t
last_marked(uint32_t mapsize)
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
 * passed over.  *window becomes the number of blocks the walk read, or
 * NO_BLOCK when it ended at the end of the file: then a block written at
 * or past the end would be read by the next walk too.
 */
static uint32_t
fingerprint(int fd, uint32_t mapunit, uint64_t *window)
{
	struct kiv_extents ext;
	uint32_t value = 0, i;
	uint64_t k = 0, skip;
	off_t pos = 0, data, hole;
	int n = 0, r;

	kiv_extents_start(&ext, fd, 0);
	while (n < 4) {
		if ((r = kiv_extent_next(&ext, pos, &data, &hole)) < 0) {
			perror("lseek rdofile");
			exit(1);
		}
		if (r == 0)
			break;
		if (data > pos) {
			skip = (uint64_t)(data - pos) / mapunit;
			k += skip;
			pos += (off_t)(skip * mapunit);
			if (skip > 0 && lseek(fd, pos, SEEK_SET) < 0) {
				perror("lseek rdofile");
				exit(1);
			}
		}
		if (!kiv_read_full(fd, buf, mapunit)) {
			if (errno != 0) {
				perror("read from rdofile failed");
				exit(1);
			}
			break;
		}
		unsigned char sum = 0;
		for (i = 0; i < mapunit; i++)
			sum = (unsigned char)(sum + buf[i]);
		if (sum != 0)
			value |= (uint32_t)sum << (8 * n++);
		k++;
		pos += (off_t)mapunit;
	}
	*window = n == 4 ? k : NO_BLOCK;
	return value;
}

/*
 * Copies every marked block k with first <= k < limit, ascending, then
 * makes them durable.  *done counts the blocks written so far.
 */
static void
copy_blocks(const struct kivhead *h, int kivfd, int rdofd, uint64_t first,
    uint64_t limit, int32_t *done)
{
	struct kiv_extents ext;
	uint64_t i, k, end = (uint64_t)h->mapsize;
	int32_t count = 0;
	off_t off, data, hole;
	int j;

	if (limit / 8 < end)
		end = (limit + 7) / 8;
	if (!kiv_offset(h->dataoffset, first, h->mapunit, &off))
		return;
	kiv_extents_start(&ext, kivfd, off);
	for (i = first / 8; i < end; i++) {
		if (bitmap[i] == 0)
			continue;
		for (j = 0; j < 8; j++) {
			k = i * 8 + (uint64_t)j;
			if (!(bitmap[i] & 1U << j) || k < first || k >= limit)
				continue;
			/* The blocks to come are read ahead. */
			if (kiv_offset(h->dataoffset, k, h->mapunit, &off) &&
			    kiv_extent_next(&ext, off, &data, &hole) < 0)
				copy_failed("lseek kivfile");
			if (seek_block(kivfd, h->dataoffset, k, h->mapunit) < 0)
				copy_failed("lseek kivfile");
			if (!kiv_read_full(kivfd, buf, h->mapunit))
				copy_failed("read from kivfile failed");
			if (seek_block(rdofd, 0, k, h->mapunit) < 0)
				copy_failed("lseek rdofile");
			if (!kiv_write_full(rdofd, buf, h->mapunit))
				copy_failed("write to rdofile failed");
			count++;
			kiv_progress_show(&progress, (uint64_t)(*done + count));
		}
	}
	if (count > 0 && fdatasync(rdofd) != 0)
		copy_failed("write to rdofile failed");
	*done += count;
}

int
main(int argc, char *argv[])
{
	struct kivhead h;
	struct stat kivst, rdost;
	const char *rdopath, *kivpath;
	uint64_t kmax, window;
	off_t end;
	int32_t count;
	int asked, kivfd, rdofd;

	kiv_hold_std_fds();
	prog = argv[0];
	if (argc != 3)
		usage();
	rdopath = argv[1];
	kivpath = argv[2];

	kivfd = open_or_exit(kivpath, O_RDONLY, &kivst);
	if (!kiv_read_full(kivfd, &h, sizeof h)) {
		perror("read of kivheader");
		return 1;
	}
	if (h.magic != KIVMAGIC) {
		fprintf(stderr, "%s is not a valid kivfile (wrong magic)\n",
		    kivpath);
		return 1;
	}
	if (h.version != 1) {
		fprintf(
		    stderr, "version of kivfile %s not supported\n", kivpath);
		return 1;
	}
	if (h.flags & KIVPACKED) {
		fprintf(stderr, "kivfile %s is packed (kivpack -u needed)\n",
		    kivpath);
		return 1;
	}
	if (h.mapunit == 0) {
		fprintf(stderr, KIV_MAPUNIT0_FMT, kivpath);
		return 1;
	}
	if ((bitmap = (unsigned char *)malloc(h.mapsize ? h.mapsize : 1)) ==
	    NULL) {
		fprintf(stderr, "cannot allocate %lu bytes for bitmap\n",
		    (unsigned long)h.mapsize);
		return 1;
	}
	if (lseek(kivfd, h.mapunit, SEEK_SET) < 0) {
		perror("lseek to bitmap in kivfile");
		return 1;
	}
	if (!kiv_read_full(kivfd, bitmap, h.mapsize)) {
		perror("read bitmap from kivfile");
		return 1;
	}
	if ((buf = (unsigned char *)malloc(h.mapunit)) == NULL) {
		fprintf(stderr, "cannot allocate %lu bytes for data0block\n",
		    (unsigned long)h.mapunit);
		return 1;
	}

	/*
	 * Offsets grow with the block number: when the highest marked block
	 * fits, every other one does.  Its end in the kivfile bounds its end
	 * in the rdofile too.
	 */
	kmax = last_marked(h.mapsize);
	if (kmax != NO_BLOCK) {
		if (!kiv_offset(h.dataoffset, kmax + 1, h.mapunit, &end)) {
			fprintf(stderr,
			    "%s - block %llu of %s does not fit in a file offset\n",
			    prog, (unsigned long long)kmax, kivpath);
			return 1;
		}
		if ((uint64_t)end >
		    file_size(kivfd, &kivst, "size of kivfile")) {
			fprintf(stderr,
			    "%s - %s does not hold block %llu whole\n", prog,
			    kivpath, (unsigned long long)kmax);
			return 1;
		}
	}

	rdofd = open_or_exit(rdopath, O_RDWR, &rdost);
	if ((rdost.st_dev == kivst.st_dev && rdost.st_ino == kivst.st_ino) ||
	    (S_ISBLK(rdost.st_mode) && S_ISBLK(kivst.st_mode) &&
		rdost.st_rdev == kivst.st_rdev)) {
		fprintf(stderr, "%s - %s and %s are the same file\n", prog,
		    rdopath, kivpath);
		return 1;
	}
	if (fingerprint(rdofd, h.mapunit, &window) != h.fingerprint) {
		fprintf(stderr,
		    "%s - fingerprint of %s does not correspond with %s\n",
		    prog, rdopath, kivpath);
		return 1;
	}
	/* A regular rdofile grows; a device cannot. */
	if (kmax != NO_BLOCK && S_ISBLK(rdost.st_mode) &&
	    (kmax + 1) * h.mapunit >
		file_size(rdofd, &rdost, "size of rdofile")) {
		fprintf(stderr, "%s - block %llu lies beyond the end of %s\n",
		    prog, (unsigned long long)kmax, rdopath);
		return 1;
	}

	asked = printf("Really want to modify %s with updates from %s (Y/N)? ",
	    rdopath, kivpath);
	kiv_flush_stdout(1);
	if (getchar() != 'Y')
		return 0;

	/*
	 * Blocks past the fingerprint's window first, made durable before
	 * any block that the walk reads is touched: until then the rdofile
	 * keeps its fingerprint, and running the same merge again finishes
	 * an interrupted one.
	 */
	count = 0;
	kiv_progress_start(
	    &progress, kiv_count_bits(bitmap, h.mapsize), "blocks");
	/* An answer that was not typed left the question's line open. */
	if (isatty(STDOUT_FILENO) && !isatty(STDIN_FILENO))
		kiv_progress_after(&progress, asked);
	if (window != NO_BLOCK)
		copy_blocks(&h, kivfd, rdofd, window, NO_BLOCK, &count);
	copy_blocks(&h, kivfd, rdofd, 0, window, &count);
	kiv_progress_clear(&progress);
	close(kivfd);
	close(rdofd);
	printf("Number of blocks modified in %s: %d\n", rdopath, count);
	kiv_close_stdout(1);
	return 0;
}

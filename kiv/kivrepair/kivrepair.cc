// SPDX-License-Identifier: GPL-2.0-or-later
/* kivrepair: rebuild the bitmap of a dirty kivfile from its data area. */
#include <sys/types.h>
#include <sys/stat.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kiv/kiv.h"

/* Kept until the process exits, which releases them. */
static unsigned char *bitmap, *nullbytes, *datablock;
static struct kiv_progress progress;

[[noreturn]] static void
usage(const char *prog)
{
	fprintf(stderr, "Usage: %s [-f] [-n] [-v[v]] kivfile\n\n", prog);
	fprintf(
	    stderr, "   -f   forced:   repair kivfile which is not dirty\n");
	fprintf(
	    stderr, "   -n   nomodify: do not modify kivfile (fake mode)\n");
	fprintf(stderr, "   -v   verbose:  provide extra info\n");
	exit(1);
}

/* Reports the failed step with the system's reason and ends the run. */
[[noreturn]] static void
fail(const char *what)
{
	int saved = errno;

	kiv_progress_clear(&progress);
	errno = saved;
	perror(what);
	exit(1);
}

/*
 * Refuses a header that kivrepair may not or cannot repair, with the file
 * left alone; a clean kivfile without -f is no failure.
 */
static void
check_head(const struct kivhead *h, const char *path, int forced)
{
	if (h->magic != KIVMAGIC) {
		fprintf(
		    stderr, "%s is not a valid kivfile (wrong magic)\n", path);
		exit(1);
	}
	if (h->version != 1) {
		fprintf(stderr, "version of kivfile %s not supported\n", path);
		exit(1);
	}
	if (h->flags & KIVPACKED) {
		fprintf(stderr, "kivfile %s cannot be repaired while packed\n",
		    path);
		exit(1);
	}
	if (!(h->flags & KIVDIRTY) && !forced) {
		fprintf(stderr, "kivfile %s is not dirty\n", path);
		exit(0);
	}
	if (h->mapunit == 0) {
		fprintf(stderr, KIV_MAPUNIT0_FMT, path);
		exit(1);
	}
}

/* Takes the bitmap and the two block buffers, and reads the bitmap. */
static void
load_bitmap(int fd, const struct kivhead *h)
{
	if ((bitmap = (unsigned char *)malloc(h->mapsize ? h->mapsize : 1)) ==
	    NULL) {
		fprintf(stderr, "cannot allocate %lu bytes for bitmap\n",
		    (unsigned long)h->mapsize);
		exit(1);
	}
	if (lseek(fd, h->mapunit, SEEK_SET) < 0)
		fail("lseek to bitmap");
	if (!kiv_read_full(fd, bitmap, h->mapsize))
		fail("read bitmap");
	if ((nullbytes = (unsigned char *)calloc(h->mapunit, 1)) == NULL) {
		fprintf(stderr, "cannot allocate %lu bytes for null bytes\n",
		    (unsigned long)h->mapunit);
		exit(1);
	}
	if ((datablock = (unsigned char *)malloc(h->mapunit)) == NULL) {
		fprintf(stderr, "cannot allocate %lu bytes for datablock\n",
		    (unsigned long)h->mapunit);
		exit(1);
	}
}

/*
 * Reads the data block at the current offset into buf, going on after
 * partial reads and EINTR, and stopping early only where the file ends
 * inside the block.  Returns the bytes read, 0 at the end of the file.  A
 * failed read ends the run: a scan that missed a block must not go on to
 * clear the dirty flag.
 */
static size_t
read_block(int fd, unsigned char *buf, uint32_t mapunit)
{
	size_t got = 0;
	ssize_t n;

	while (got < mapunit) {
		if ((n = read(fd, buf + got, mapunit - got)) < 0) {
			if (errno == EINTR)
				continue;
			fail("read data block");
		}
		if (n == 0)
			break;
		got += (size_t)n;
	}
	return got;
}

/*
 * Reads the data area block by block and sets the bit of every block that
 * holds data without one.  Only the extents of data are read: whole
 * blocks inside a hole read as zero bytes and need no correction.  Blocks
 * from mapsize * 8 on have no bit and are not scanned; a partial last
 * block is compared over the bytes that exist.  Returns the corrections.
 */
static long
scan(int fd, const struct kivhead *h, int verbose)
{
	struct kiv_extents ext;
	struct stat st;
	uint64_t k = 0, nblocks = (uint64_t)h->mapsize * 8, total = 0;
	off_t pos = h->dataoffset, data, hole;
	long corrections = 0;
	size_t n;
	int r;

	if (lseek(fd, h->dataoffset, SEEK_SET) < 0)
		fail("lseek to start-offset data");
	if (fstat(fd, &st) == 0 && st.st_size > pos)
		total = ((uint64_t)(st.st_size - pos) + h->mapunit - 1) /
			h->mapunit;
	kiv_progress_start(
	    &progress, total < nblocks ? total : nblocks, "blocks");
	kiv_extents_start(&ext, fd, pos);
	while (k < nblocks) {
		if ((r = kiv_extent_next(&ext, pos, &data, &hole)) < 0)
			fail("lseek to start-offset data");
		if (r == 0)
			break;
		if (data - pos >= (off_t)h->mapunit) {
			uint64_t skip = (uint64_t)(data - pos) / h->mapunit;
			k += skip;
			pos += (off_t)(skip * h->mapunit);
			if (k >= nblocks)
				break;
			if (lseek(fd, pos, SEEK_SET) < 0)
				fail("lseek to start-offset data");
		}
		kiv_progress_show(&progress, k);
		if ((n = read_block(fd, datablock, h->mapunit)) == 0)
			break;
		if (memcmp(datablock, nullbytes, n) != 0 &&
		    !kiv_bit_test(bitmap, k)) {
			/* k * mapunit lies below the offset just read: no wrap.
			 */
			if (verbose) {
				kiv_progress_clear(&progress);
				printf("data block %9" PRIu64
				       " (offset %11llu) "
				       "not marked in bitmap; corrected\n",
				    k, (unsigned long long)(k * h->mapunit));
			}
			kiv_bit_set(bitmap, k);
			corrections++;
		}
		if (n < h->mapunit)
			break;
		k++;
		pos += (off_t)n;
	}
	kiv_progress_clear(&progress);
	return corrections;
}

/* Writes n bytes at off and puts them on stable storage. */
static void
write_at(int fd, off_t off, const void *buf, size_t n, const char *seek_what,
    const char *write_what)
{
	if (lseek(fd, off, SEEK_SET) < 0)
		fail(seek_what);
	if (!kiv_write_full(fd, buf, n) || fdatasync(fd) != 0)
		fail(write_what);
}

/*
 * Writes the repair back so that whatever part of it reaches the disk
 * before a crash or a failure, the kivfile is either dirty, and a rerun
 * scans it again, or clean with its bitmap and count both right.  The
 * header is written whole with the new count and the dirty flag still set
 * (before the bitmap when the file was clean, as with -f), the bitmap, and
 * last the flags alone, cleared.  Any prefix of the first header write
 * keeps the dirty bit as it was, and the last one changes only that bit.
 */
static void
write_back(int fd, struct kivhead *h, int was_dirty, long corrections)
{
	struct kivhead marked = *h;

	marked.flags = KIVDIRTY;
	if (!was_dirty)
		write_at(fd, 0, &marked, sizeof marked, "lseek to kivhead",
		    "rewrite kivhead failed");
	if (corrections > 0)
		write_at(fd, h->mapunit, bitmap, h->mapsize, "lseek to bitmap",
		    "rewrite bitmap failed");
	if (was_dirty)
		write_at(fd, 0, &marked, sizeof marked, "lseek to kivhead",
		    "rewrite kivhead failed");
	write_at(fd, offsetof(struct kivhead, flags), &h->flags,
	    sizeof h->flags, "lseek to kivhead", "rewrite kivhead failed");
}

int
main(int argc, char *argv[])
{
	struct kivhead h;
	const char *path;
	long corrections;
	int c, fd, was_dirty, forced = 0, nomodify = 0, verbose = 0;

	kiv_hold_std_fds();
	if (argc < 2)
		usage(argv[0]);
	while ((c = getopt(argc, argv, "fnv")) != -1) {
		switch (c) {
		case 'f':
			forced = 1;
			break;
		case 'n':
			nomodify = 1;
			break;
		case 'v':
			verbose = 1;
			break;
		default:
			usage(argv[0]);
		}
	}
	if (optind >= argc)
		usage(argv[0]);
	path = argv[optind];

	/* Write access even in fake mode, as for a real repair. */
	if ((fd = open(path, O_RDWR)) < 0)
		fail(path);
	if (!kiv_read_full(fd, &h, sizeof h))
		fail("error during read of kivheader");
	check_head(&h, path, forced);
	load_bitmap(fd, &h);
	corrections = scan(fd, &h, verbose);

	was_dirty = h.flags & KIVDIRTY;
	h.kivblocks = (uint32_t)kiv_count_bits(bitmap, h.mapsize);
	h.flags = 0;
	if (!nomodify) {
		/* A lost report leaves the kivfile as it was, for a rerun. */
		kiv_flush_stdout(1);
		write_back(fd, &h, was_dirty, corrections);
	}

	/* The repair is on disk: a lost count line still fails the run. */
	printf("Number of corrections in bitmap: %ld", corrections);
	if (nomodify)
		printf(" (not done due to flag -n)");
	printf("\n");
	close(fd);
	kiv_close_stdout(1);
	return 0;
}

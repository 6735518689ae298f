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
#include "kiv/kivtool.h"
#include "kiv/kivscan.h"

/* One run: the options, the open kivfile and what the scan works with. */
struct repair {
	const char *path;
	int forced, nomodify, verbose;
	int fd;
	struct kivhead h;
	unsigned char *bitmap, *nullbytes, *datablock; /* freed by the exit */
	long corrections;
	struct kiv_progress progress;
};

[[noreturn]] static void
usage(const char *prog)
{
	fprintf(stderr,
	    "Usage: %s [-f] [-n] [-v[v]] kivfile\n\n"
	    "   -f   forced:   repair kivfile which is not dirty\n"
	    "   -n   nomodify: do not modify kivfile (fake mode)\n"
	    "   -v   verbose:  provide extra info\n",
	    prog);
	kiv_exit(KIV_USAGE);
}

static void
parse_options(struct repair *r, int argc, char *argv[])
{
	int c;

	if (argc < 2)
		usage(argv[0]);
	while ((c = getopt(argc, argv, "fnv")) != -1) {
		switch (c) {
		case 'f':
			r->forced = 1;
			break;
		case 'n':
			r->nomodify = 1;
			break;
		case 'v':
			r->verbose = 1;
			break;
		default:
			usage(argv[0]);
		}
	}
	if (optind >= argc)
		usage(argv[0]);
	r->path = argv[optind];
}

/*
 * Opens the kivfile and reads its header.  Refuses a header that kivrepair
 * may not or cannot repair, with the file left alone; a clean kivfile
 * without -f is no failure.
 */
static void
read_head(struct repair *r)
{
	const struct kivhead *h = &r->h;

	/* Write access even in fake mode, as for a real repair. */
	if ((r->fd = open(r->path, O_RDWR)) < 0)
		kiv_fail(KIV_FAILED, r->path);
	if (!kiv_read_full(r->fd, &r->h, sizeof r->h))
		kiv_fail(KIV_FAILED, "error during read of kivheader");
	kiv_check_head(
	    KIV_FAILED, h, r->path, "cannot be repaired while packed");
	if (!(h->flags & KIVDIRTY) && !r->forced) {
		fprintf(stderr, "kivfile %s is not dirty\n", r->path);
		kiv_exit(KIV_NOT_DIRTY);
	}
	if (h->mapunit == 0)
		kiv_refuse(KIV_FAILED, KIV_MAPUNIT0_FMT, r->path);
}

/* Takes the bitmap and the two block buffers, and reads the bitmap. */
static void
load_bitmap(struct repair *r)
{
	r->bitmap = kiv_alloc(KIV_FAILED, r->h.mapsize, "bitmap");
	if (lseek(r->fd, r->h.mapunit, SEEK_SET) < 0)
		kiv_fail(KIV_FAILED, "lseek to bitmap");
	if (!kiv_read_full(r->fd, r->bitmap, r->h.mapsize))
		kiv_fail(KIV_FAILED, "read bitmap");
	r->nullbytes = kiv_alloc(KIV_FAILED, r->h.mapunit, "null bytes");
	r->datablock = kiv_alloc(KIV_FAILED, r->h.mapunit, "datablock");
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
			kiv_fail(KIV_FAILED, "read data block");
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
 * block is compared over the bytes that exist.
 */
static void
scan(struct repair *r)
{
	const struct kivhead *h = &r->h;
	struct kiv_extents ext;
	struct stat st;
	uint64_t k = 0, nblocks = (uint64_t)h->mapsize * 8, total = 0;
	off_t pos = h->dataoffset;
	size_t n;
	int more;

	if (lseek(r->fd, h->dataoffset, SEEK_SET) < 0)
		kiv_fail(KIV_FAILED, "lseek to start-offset data");
	if (fstat(r->fd, &st) == 0 && st.st_size > pos)
		total = ((uint64_t)(st.st_size - pos) + h->mapunit - 1) /
			h->mapunit;
	kiv_progress_start(
	    &r->progress, total < nblocks ? total : nblocks, "blocks");
	kiv_extents_start(&ext, r->fd, pos);
	while (k < nblocks) {
		if ((more = kiv_skip_to_data(
			 &ext, &pos, &k, h->mapunit, nblocks)) < 0)
			kiv_fail(KIV_FAILED, "lseek to start-offset data");
		if (more == 0)
			break;
		kiv_progress_show(&r->progress, k);
		if ((n = read_block(r->fd, r->datablock, h->mapunit)) == 0)
			break;
		/* Below the offset just read, k * mapunit cannot wrap. */
		if (memcmp(r->datablock, r->nullbytes, n) != 0 &&
		    !kiv_bit_test(r->bitmap, k)) {
			if (r->verbose) {
				kiv_progress_clear(&r->progress);
				printf("data block %9" PRIu64
				       " (offset %11llu) "
				       "not marked in bitmap; corrected\n",
				    k, (unsigned long long)(k * h->mapunit));
			}
			kiv_bit_set(r->bitmap, k);
			r->corrections++;
		}
		if (n < h->mapunit)
			break;
		k++;
		pos += (off_t)n;
	}
	kiv_progress_clear(&r->progress);
}

/* Writes n bytes at off and puts them on stable storage. */
static void
write_at(int fd, off_t off, const void *buf, size_t n, const char *seek_what,
    const char *write_what)
{
	if (lseek(fd, off, SEEK_SET) < 0)
		kiv_fail(KIV_FAILED, seek_what);
	if (!kiv_write_full(fd, buf, n) || fdatasync(fd) != 0)
		kiv_fail(KIV_FAILED, write_what);
}

/*
 * The header is written twice: whole, with the new count and the dirty
 * flag set (before the bitmap when the file was clean, as with -f), and
 * last its flags alone, cleared.  A crash at any point then leaves the
 * kivfile untouched, dirty for a rerun to scan again, or clean with bitmap
 * and count both right.  Output lost so far fails the run first.
 */
static void
write_back(struct repair *r)
{
	struct kivhead *h = &r->h, marked;
	int was_dirty = h->flags & KIVDIRTY;

	kiv_flush_stdout(KIV_FAILED);
	h->kivblocks = (uint32_t)kiv_count_bits(r->bitmap, h->mapsize);
	h->flags = 0;
	marked = *h;
	marked.flags = KIVDIRTY;
	if (!was_dirty)
		write_at(r->fd, 0, &marked, sizeof marked, "lseek to kivhead",
		    "rewrite kivhead failed");
	if (r->corrections > 0)
		write_at(r->fd, h->mapunit, r->bitmap, h->mapsize,
		    "lseek to bitmap", "rewrite bitmap failed");
	if (was_dirty)
		write_at(r->fd, 0, &marked, sizeof marked, "lseek to kivhead",
		    "rewrite kivhead failed");
	write_at(r->fd, offsetof(struct kivhead, flags), &h->flags,
	    sizeof h->flags, "lseek to kivhead", "rewrite kivhead failed");
}

static void
report(const struct repair *r)
{
	printf("Number of corrections in bitmap: %ld", r->corrections);
	if (r->nomodify)
		printf(" (not done due to flag -n)");
	printf("\n");
}

int
main(int argc, char *argv[])
{
	/* Static: the buffers stay reachable until the exit releases them. */
	static struct repair r;

	kiv_hold_std_fds(KIV_FAILED);
	parse_options(&r, argc, argv);
	read_head(&r);
	load_bitmap(&r);
	scan(&r);
	if (!r.nomodify)
		write_back(&r);
	report(&r);
	close(r.fd);
	/* The repair is on disk: a lost count line still fails the run. */
	kiv_close_stdout(KIV_FAILED);
	return KIV_OK;
}

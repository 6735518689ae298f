// SPDX-License-Identifier: GPL-2.0-or-later
/* kivrepair: rebuild the bitmap of a dirty kivfile from its data area. */
#include <sys/types.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "kiv/kiv.h"
#include "kiv/kivtool.h"
#include "kiv/kivscan.h"

/*
 * Bytes that one read of the data area moves at most, whatever the block
 * size: as many whole blocks as fit, or a piece of a larger block.  On
 * dense kivfiles of 4 KiB blocks, reads of 1 MiB kept pace with cat(1)
 * warm and cold, where those of 128 KiB took 10 % longer warm; with
 * 512-byte blocks the sizes from 256 KiB on were alike.
 */
constexpr size_t RUN_BYTES = (size_t)1 << 20;

/* One run: the options, the open kivfile and what the scan works with. */
struct repair {
	const char *path;
	int forced, nomodify, verbose;
	int fd;
	struct kivhead h;
	unsigned char *bitmap, *run; /* freed by the exit */
	long corrections;
	struct kiv_progress progress;
};

/* The block the scan is in: its number, the bytes of it read, any data. */
struct scan_at {
	uint64_t k;
	uint32_t done;
	int data;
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

/* Takes the bitmap and the buffer of the scan, and reads the bitmap. */
static void
load_bitmap(struct repair *r)
{
	r->bitmap = kiv_alloc(KIV_FAILED, r->h.mapsize, "bitmap");
	if (lseek(r->fd, r->h.mapunit, SEEK_SET) < 0)
		kiv_fail(KIV_FAILED, "lseek to bitmap");
	if (!kiv_read_full(r->fd, r->bitmap, r->h.mapsize))
		kiv_fail(KIV_FAILED, "read bitmap");
	r->run = kiv_alloc(KIV_FAILED, RUN_BYTES, "datablock");
}

/* Ends block s->k: its bit is set when it holds data without one. */
static void
end_block(struct repair *r, struct scan_at *s)
{
	/* Below the offset just read, k * mapunit cannot wrap. */
	if (s->data) {
		if (r->verbose) {
			kiv_progress_clear(&r->progress);
			printf("data block %9" PRIu64 " (offset %11llu) "
			       "not marked in bitmap; corrected\n",
			    s->k, (unsigned long long)(s->k * r->h.mapunit));
		}
		kiv_bit_set(r->bitmap, s->k);
		r->corrections++;
	}
	s->k++;
	s->done = 0;
	s->data = 0;
}

/*
 * Takes the n bytes at p, which go on from where s is, and ends every
 * block they complete.  The bytes of a block already marked, or already
 * found to hold data, need no look.
 */
static void
take_bytes(
    struct repair *r, struct scan_at *s, const unsigned char *p, size_t n)
{
	uint32_t mapunit = r->h.mapunit;
	size_t take;

	while (n > 0) {
		take = mapunit - s->done < n ? mapunit - s->done : n;
		if (!s->data && !kiv_bit_test(r->bitmap, s->k))
			s->data = !kiv_all_zero(p, take);
		s->done += (uint32_t)take;
		p += take;
		n -= take;
		if (s->done == mapunit)
			end_block(r, s);
	}
}

/*
 * Inside a block larger than the buffer, at pos: passes over the bytes of
 * a hole up to the next data or to the end of the block, which ends then.
 * Returns 0 when only a hole is left, else 1 with the file offset at pos.
 */
static int
skip_hole_in_block(
    struct repair *r, struct kiv_extents *ext, struct scan_at *s, off_t *pos)
{
	off_t data, hole;
	uint64_t gap;
	int more;

	if ((more = kiv_extent_next(ext, *pos, &data, &hole)) < 0)
		kiv_fail(KIV_FAILED, "lseek to start-offset data");
	if (more == 0 || data <= *pos)
		return more;
	gap = (uint64_t)(data - *pos);
	if (gap > r->h.mapunit - s->done)
		gap = r->h.mapunit - s->done;
	s->done += (uint32_t)gap;
	*pos += (off_t)gap;
	if (s->done == r->h.mapunit)
		end_block(r, s);
	if (lseek(r->fd, *pos, SEEK_SET) < 0)
		kiv_fail(KIV_FAILED, "lseek to start-offset data");
	return 1;
}

/*
 * Reads the data area in runs of whole blocks and sets the bit of every
 * block that holds data without one.  Only the extents of data are read:
 * whole blocks inside a hole read as zero bytes and need no correction.
 * A block larger than the buffer is read in pieces, its holes passed
 * over.  Blocks from mapsize * 8 on have no bit and are not scanned; a
 * partial last block is compared over the bytes that exist.
 */
static void
scan(struct repair *r)
{
	const struct kivhead *h = &r->h;
	const uint32_t mapunit = h->mapunit;
	/* The most one read asks for: whole blocks, or a piece of one. */
	const size_t most =
	    mapunit <= RUN_BYTES ? RUN_BYTES / mapunit * mapunit : RUN_BYTES;
	struct kiv_extents ext;
	struct scan_at s = {0, 0, 0};
	struct stat st;
	uint64_t nblocks = (uint64_t)h->mapsize * 8, total = 0, run = 0;
	off_t pos = h->dataoffset;
	size_t len, got;
	int more, err;

	if (lseek(r->fd, h->dataoffset, SEEK_SET) < 0)
		kiv_fail(KIV_FAILED, "lseek to start-offset data");
	if (fstat(r->fd, &st) == 0 && st.st_size > pos)
		total = ((uint64_t)(st.st_size - pos) + mapunit - 1) / mapunit;
	kiv_progress_start(
	    &r->progress, total < nblocks ? total : nblocks, "blocks");
	kiv_extents_start(&ext, r->fd, pos);
	while (s.k < nblocks) {
		if (s.done > 0) {
			if (skip_hole_in_block(r, &ext, &s, &pos) == 0)
				break;
			if (s.done == 0)
				continue;
			len = mapunit - s.done < most ? mapunit - s.done : most;
		} else {
			if ((more = kiv_skip_to_run(
				 &ext, &pos, &s.k, mapunit, nblocks, &run)) < 0)
				kiv_fail(
				    KIV_FAILED, "lseek to start-offset data");
			if (more == 0)
				break;
			len = run < most / mapunit ? run * mapunit : most;
		}
		kiv_progress_show(&r->progress, s.k);
		/*
		 * The blocks read whole before a failure are decided first,
		 * as when each block had a read of its own.
		 */
		got = kiv_transfer(r->fd, (char *)r->run, len, -1, 0);
		err = errno;
		take_bytes(r, &s, r->run, got);
		if (got < len && err != 0) {
			errno = err;
			kiv_fail(KIV_FAILED, "read data block");
		}
		pos += (off_t)got;
		if (got < len)
			break;
	}
	if (s.done > 0)
		end_block(r, &s);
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

static void
write_head(const struct repair *r, const struct kivhead *h)
{
	write_at(r->fd, 0, h, sizeof *h, "lseek to kivhead",
	    "rewrite kivhead failed");
}

/*
 * The header is written whole twice: with the new count and the dirty
 * flag set (before the bitmap when the file was clean, as with -f, after
 * it when it was dirty), and last with the flags cleared.  The two differ
 * in the flags alone, so a crash at any point, even inside a write, leaves
 * the kivfile untouched, dirty for a rerun to scan again, or clean with
 * bitmap and count both right.  A bitmap that begins inside the header's
 * 32 bytes (mapunit below 32) is written from their end on: the last
 * write covers the rest, which until then must stay the header.  Output
 * lost so far fails the run first.
 */
static void
write_back(struct repair *r)
{
	struct kivhead *h = &r->h, marked;
	int was_dirty = h->flags & KIVDIRTY;
	uint32_t skip = h->mapunit < sizeof *h ? sizeof *h - h->mapunit : 0;

	kiv_flush_stdout(KIV_FAILED);
	h->kivblocks = (uint32_t)kiv_count_bits(r->bitmap, h->mapsize);
	h->flags = 0;
	marked = *h;
	marked.flags = KIVDIRTY;
	if (!was_dirty)
		write_head(r, &marked);
	if (r->corrections > 0 && skip < h->mapsize)
		write_at(r->fd, (off_t)h->mapunit + skip, r->bitmap + skip,
		    h->mapsize - skip, "lseek to bitmap",
		    "rewrite bitmap failed");
	if (was_dirty)
		write_head(r, &marked);
	write_head(r, h);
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

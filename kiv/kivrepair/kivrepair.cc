// SPDX-License-Identifier: GPL-2.0-or-later
/* kivrepair: rebuild the bitmap of a dirty kivfile from its data area. */
#include <sys/types.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kiv/kiv.h"

/* Kept until the process exits, which releases them. */
static unsigned char *bitmap, *nullbytes, *datablock;

[[noreturn]] static void
usage(const char *prog)
{
	fprintf(stderr, "Usage: %s [-f] [-n] [-v[v]] kivfile\n\n", prog);
	fprintf(stderr, "   -f   forced:   repair kivfile which is not dirty\n");
	fprintf(stderr, "   -n   nomodify: do not modify kivfile (fake mode)\n");
	fprintf(stderr, "   -v   verbose:  provide extra info\n");
	exit(1);
}

/*
 * Reads the data block at the current offset into buf: one read of mapunit
 * bytes, more only where the file ends inside the block.  Returns the bytes
 * read, 0 at the end of the file.  A failed read ends the run: a scan that
 * missed a block must not go on to clear the dirty flag.
 */
static size_t
read_block(int fd, unsigned char *buf, uint32_t mapunit)
{
	size_t got = 0;
	ssize_t n;

	while (got < mapunit) {
		if ((n = read(fd, buf + got, mapunit - got)) < 0) {
			perror("read data block");
			exit(1);
		}
		if (n == 0)
			break;
		got += (size_t)n;
	}
	return got;
}

/*
 * Moves the scan from block *k at file offset *pos to the first block that
 * may hold data, leaving the file offset there.  Holes read as zero bytes
 * and never need a correction, so whole blocks inside one are passed over
 * without reading them.  *data_end becomes the end of the data found; where
 * the filesystem cannot tell holes it is the largest offset, and the plain
 * scan goes on from *pos.  Returns 0 when only a hole is left.
 */
static int
skip_hole(int fd, uint64_t *k, off_t *pos, off_t *data_end, uint32_t mapunit)
{
	off_t data, hole;
	uint64_t skip;

	if ((data = lseek(fd, *pos, SEEK_DATA)) < 0) {
		if (errno == ENXIO)
			return 0;
		/* A failed seek left the offset at *pos. */
		*data_end = INT64_MAX;
		return 1;
	}
	if ((hole = lseek(fd, data, SEEK_HOLE)) < 0)
		hole = INT64_MAX;
	skip = (uint64_t)(data - *pos) / mapunit;
	*k += skip;
	*pos += (off_t)(skip * mapunit);
	*data_end = hole;
	if (lseek(fd, *pos, SEEK_SET) < 0) {
		perror("lseek to start-offset data");
		exit(1);
	}
	return 1;
}

int
main(int argc, char *argv[])
{
	struct kivhead h;
	const char *path;
	uint64_t k, nblocks;
	off_t pos, data_end;
	size_t n;
	long corrections;
	int c, fd, forced = 0, nomodify = 0, verbose = 0;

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
	if ((fd = open(path, O_RDWR)) < 0) {
		perror(path);
		return 1;
	}
	if (!kiv_read_all(fd, &h, sizeof h)) {
		perror("error during read of kivheader");
		return 1;
	}
	if (h.magic != KIVMAGIC) {
		fprintf(stderr, "%s is not a valid kivfile (wrong magic)\n", path);
		return 1;
	}
	if (h.version != 1) {
		fprintf(stderr, "version of kivfile %s not supported\n", path);
		return 1;
	}
	if (h.flags & KIVPACKED) {
		fprintf(stderr, "kivfile %s cannot be repaired while packed\n",
		    path);
		return 1;
	}
	if (!(h.flags & KIVDIRTY) && !forced) {
		fprintf(stderr, "kivfile %s is not dirty\n", path);
		return 0;
	}
	if (h.mapunit == 0) {
		fprintf(stderr, KIV_MAPUNIT0_FMT, path);
		return 1;
	}

	if ((bitmap = (unsigned char *)malloc(h.mapsize ? h.mapsize : 1)) ==
	    NULL) {
		fprintf(stderr, "cannot allocate %lu bytes for bitmap\n",
		    (unsigned long)h.mapsize);
		return 1;
	}
	if (lseek(fd, h.mapunit, SEEK_SET) < 0) {
		perror("lseek to bitmap");
		return 1;
	}
	if (!kiv_read_all(fd, bitmap, h.mapsize)) {
		perror("read bitmap");
		return 1;
	}
	if ((nullbytes = (unsigned char *)calloc(h.mapunit, 1)) == NULL) {
		fprintf(stderr, "cannot allocate %lu bytes for null bytes\n",
		    (unsigned long)h.mapunit);
		return 1;
	}
	if ((datablock = (unsigned char *)malloc(h.mapunit)) == NULL) {
		fprintf(stderr, "cannot allocate %lu bytes for datablock\n",
		    (unsigned long)h.mapunit);
		return 1;
	}
	if (lseek(fd, h.dataoffset, SEEK_SET) < 0) {
		perror("lseek to start-offset data");
		return 1;
	}
	posix_fadvise(fd, h.dataoffset, 0, POSIX_FADV_SEQUENTIAL);

	/*
	 * Blocks from mapsize * 8 on have no bit and are not scanned.  A
	 * partial last block is compared over the bytes that exist.
	 */
	nblocks = (uint64_t)h.mapsize * 8;
	corrections = 0;
	k = 0;
	pos = h.dataoffset;
	data_end = pos;
	while (k < nblocks) {
		if (pos >= data_end &&
		    (!skip_hole(fd, &k, &pos, &data_end, h.mapunit) ||
		    k >= nblocks))
			break;
		if ((n = read_block(fd, datablock, h.mapunit)) == 0)
			break;
		if (memcmp(datablock, nullbytes, n) != 0 &&
		    !kiv_bit_test(bitmap, k)) {
			/* k * mapunit lies below the offset just read: no wrap. */
			if (verbose)
				printf("data block %9" PRIu64 " (offset %11llu) "
				    "not marked in bitmap; corrected\n", k,
				    (unsigned long long)(k * h.mapunit));
			kiv_bit_set(bitmap, k);
			corrections++;
		}
		if (n < h.mapunit)
			break;
		k++;
		pos += (off_t)n;
	}

	/*
	 * The header clears the dirty flag, so the bitmap must be on stable
	 * storage before the header is written, and the header after it.
	 */
	if (!nomodify && corrections > 0) {
		if (lseek(fd, h.mapunit, SEEK_SET) < 0) {
			perror("lseek to bitmap");
			return 1;
		}
		if (!kiv_write_all(fd, bitmap, h.mapsize) || fdatasync(fd) != 0) {
			perror("rewrite bitmap failed");
			return 1;
		}
	}
	h.kivblocks = (uint32_t)kiv_count_bits(bitmap, h.mapsize);
	h.flags = 0;
	if (!nomodify) {
		if (lseek(fd, 0, SEEK_SET) < 0) {
			perror("lseek to kivhead");
			return 1;
		}
		if (!kiv_write_all(fd, &h, sizeof h) || fdatasync(fd) != 0) {
			perror("rewrite kivhead failed");
			return 1;
		}
	}
	printf("Number of corrections in bitmap: %ld", corrections);
	if (nomodify)
		printf(" (not done due to flag -n)");
	printf("\n");
	close(fd);
	return 0;
}

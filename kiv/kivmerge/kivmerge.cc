// SPDX-License-Identifier: GPL-2.0-or-later
/* kivmerge: write the blocks in use of a kivfile back into its rdofile. */
#include <sys/types.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "kiv/kiv.h"

/* Kept until the process exits, which releases them. */
static unsigned char *bitmap, *buf;

[[noreturn]] static void
usage(const char *prog)
{
	fprintf(stderr, "Usage: %s rdofile kivfile\n", prog);
	fprintf(stderr, "\trdofile\tread-only file to be updated\n");
	fprintf(stderr, "\tkivfile\tkivfile containing the updates\n");
	exit(1);
}

/* Opens path or exits with "PROG - can not open PATH: error". */
static int
open_or_exit(const char *prog, const char *path, int flags)
{
	int fd, saved;

	if ((fd = open(path, flags)) < 0) {
		saved = errno;
		fprintf(stderr, "%s - can not open ", prog);
		errno = saved;
		perror(path);
		exit(1);
	}
	return fd;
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

int
main(int argc, char *argv[])
{
	struct kivhead h;
	const char *rdopath, *kivpath;
	uint64_t k;
	uint32_t i;
	int32_t count;
	int j, kivfd, rdofd;

	if (argc != 3)
		usage(argv[0]);
	rdopath = argv[1];
	kivpath = argv[2];

	kivfd = open_or_exit(argv[0], kivpath, O_RDONLY);
	if (!kiv_read_all(kivfd, &h, sizeof h)) {
		perror("read of kivheader");
		return 1;
	}
	if (h.magic != KIVMAGIC) {
		fprintf(stderr, "%s is not a valid kivfile (wrong magic)\n",
		    kivpath);
		return 1;
	}
	if (h.version != 1) {
		fprintf(stderr, "version of kivfile %s not supported\n", kivpath);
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
	if (!kiv_read_all(kivfd, bitmap, h.mapsize)) {
		perror("read bitmap from kivfile");
		return 1;
	}
	if ((buf = (unsigned char *)malloc(h.mapunit)) == NULL) {
		fprintf(stderr, "cannot allocate %lu bytes for data0block\n",
		    (unsigned long)h.mapunit);
		return 1;
	}

	rdofd = open_or_exit(argv[0], rdopath, O_RDWR);
	if (kiv_fingerprint(rdofd, buf, h.mapunit) != h.fingerprint) {
		fprintf(stderr, "%s - fingerprint of %s does not correspond "
		    "with %s\n", argv[0], rdopath, kivpath);
		return 1;
	}

	printf("Really want to modify %s with updates from %s (Y/N)? ",
	    rdopath, kivpath);
	fflush(stdout);
	if (getchar() != 'Y')
		return 0;

	count = 0;
	for (i = 0; i < h.mapsize; i++) {
		if (bitmap[i] == 0)
			continue;
		for (j = 0; j < 8; j++) {
			if (!(bitmap[i] & 1U << j))
				continue;
			k = (uint64_t)i * 8 + (uint64_t)j;
			if (seek_block(kivfd, h.dataoffset, k, h.mapunit) < 0) {
				perror("lseek kivfile");
				return 1;
			}
			if (!kiv_read_all(kivfd, buf, h.mapunit)) {
				perror("read from kivfile failed");
				return 1;
			}
			if (seek_block(rdofd, 0, k, h.mapunit) < 0) {
				perror("lseek rdofile");
				return 1;
			}
			if (!kiv_write_all(rdofd, buf, h.mapunit)) {
				perror("write to rdofile failed");
				return 1;
			}
			count++;
		}
	}
	/* The count line claims the blocks are in the rdofile: make it so. */
	if (count > 0 && fdatasync(rdofd) != 0) {
		perror("write to rdofile failed");
		return 1;
	}
	close(kivfd);
	close(rdofd);
	printf("Number of blocks modified in %s: %d\n", rdopath, count);
	return 0;
}

// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * kivgen: writes the files of the benchmark.
 *
 *   kivgen kiv FILE BLOCKS PERMILLE MARK SEED FINGERPRINT [MAPUNIT]
 *   kivgen rdo FILE BLOCKS
 *
 * kiv: a dirty kivfile of BLOCKS blocks of MAPUNIT bytes (default 4096, a
 * divisor of 1 MiB), PERMILLE of them holding data (1000: all of them,
 * written in one sequential pass; fewer: blocks picked at random with
 * SEED, the rest left as holes).  Each data block is MAPUNIT equal
 * non-zero bytes, whose byte sum is 0 for MAPUNIT from 256 on.  MARK 1
 * sets the bits of the data blocks in the bitmap, MARK 0 leaves the bitmap
 * empty for kivrepair to fill.
 *
 * rdo: an rdofile whose blocks of 4096 bytes each begin with the byte 1,
 * the rest zero.
 * Its fingerprint is 0x01010101, and stays so after any merge of kivfiles
 * made here, whose blocks sum to 0 and do not count: a merge can be
 * repeated, and the fingerprint reads only four blocks, as on real data.
 */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "../kiv/kiv.h"

#define UNIT 4096

static int
rdofile(const char *path, uint64_t blocks)
{
	static unsigned char chunk[256 * UNIT];
	uint64_t k;
	int fd;

	for (k = 0; k < 256; k++)
		chunk[k * UNIT] = 1;
	if ((fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644)) < 0) {
		perror(path);
		return 1;
	}
	for (k = 0; k < blocks; k += 256) {
		size_t n = (blocks - k < 256 ? blocks - k : 256) * UNIT;
		if (write(fd, chunk, n) != (ssize_t)n) {
			perror("write");
			return 1;
		}
	}
	return fsync(fd) != 0 || close(fd) != 0;
}

int
main(int argc, char *argv[])
{
	static unsigned char chunk[256 * UNIT];
	struct kivhead h;
	unsigned char *map, *used;
	uint64_t blocks, want, have = 0, k, unit = UNIT, per;
	int fd, mark;

	if (argc == 4 && strcmp(argv[1], "rdo") == 0)
		return rdofile(argv[2], strtoull(argv[3], NULL, 10));
	if (argc == 9)
		unit = strtoull(argv[8], NULL, 10);
	if ((argc != 8 && argc != 9) || strcmp(argv[1], "kiv") != 0 ||
	    unit == 0 || sizeof chunk % unit != 0) {
		fprintf(stderr, "usage: kivgen kiv file blocks permille mark "
		    "seed fingerprint [mapunit]\n"
		    "       kivgen rdo file blocks\n");
		return 2;
	}
	per = sizeof chunk / unit;
	argv++;
	blocks = strtoull(argv[2], NULL, 10);
	want = blocks * strtoull(argv[3], NULL, 10) / 1000;
	mark = atoi(argv[4]);
	srandom((unsigned)atoi(argv[5]));

	memset(&h, 0, sizeof h);
	h.magic = KIVMAGIC;
	h.version = 1;
	h.flags = KIVDIRTY;
	h.mapunit = (uint32_t)unit;
	h.mapsize = (uint32_t)((blocks + 7) / 8);
	h.dataoffset = (uint32_t)(unit + (h.mapsize + unit - 1) / unit * unit);
	h.rdosize = (uint32_t)blocks;
	h.fingerprint = (uint32_t)strtoul(argv[6], NULL, 0);
	map = (unsigned char *)calloc(h.mapsize, 1);
	used = (unsigned char *)calloc(h.mapsize, 1);
	if ((fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644)) < 0) {
		perror(argv[1]);
		return 1;
	}
	memset(chunk, 'k', sizeof chunk);
	if (want == blocks) {
		for (k = 0; k < blocks; k += per) {
			size_t n = (blocks - k < per ? blocks - k : per) * unit;
			if (pwrite(fd, chunk, n, h.dataoffset + k * unit) !=
			    (ssize_t)n) {
				perror("write");
				return 1;
			}
		}
		memset(used, 0xff, h.mapsize);
		have = blocks;
	}
	while (have < want) {
		k = ((uint64_t)random() << 31 | (uint64_t)random()) % blocks;
		if (kiv_bit_test(used, k))
			continue;
		kiv_bit_set(used, k);
		if (pwrite(fd, chunk, unit, h.dataoffset + k * unit) !=
		    (ssize_t)unit) {
			perror("write");
			return 1;
		}
		have++;
	}
	if (mark)
		memcpy(map, used, h.mapsize);
	h.kivblocks = mark ? (uint32_t)have : 0;
	if (pwrite(fd, &h, sizeof h, 0) != sizeof h ||
	    pwrite(fd, map, h.mapsize, UNIT) != (ssize_t)h.mapsize ||
	    ftruncate(fd, h.dataoffset + blocks * unit) != 0 || fsync(fd)) {
		perror("write");
		return 1;
	}
	return close(fd) != 0;
}

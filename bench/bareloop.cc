// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * bareloop: the reference for kivmerge's copy.  Reads the kivfile's header
 * and bitmap, then for every set bit does what the merge must do at the
 * least: seek and read the block in the kivfile, seek and write it in the
 * rdofile; one fdatasync at the end.  No checks, no prompt.
 *
 *   bareloop rdofile kivfile
 */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "../kiv/kiv.h"

int
main(int argc, char *argv[])
{
	struct kivhead h;
	unsigned char *map, *buf;
	uint64_t k, n = 0;
	int kfd, rfd;

	if (argc != 3 || (rfd = open(argv[1], O_RDWR)) < 0 ||
	    (kfd = open(argv[2], O_RDONLY)) < 0 ||
	    pread(kfd, &h, sizeof h, 0) != sizeof h)
		return 1;
	map = (unsigned char *)malloc(h.mapsize);
	buf = (unsigned char *)malloc(h.mapunit);
	if (pread(kfd, map, h.mapsize, h.mapunit) != (ssize_t)h.mapsize)
		return 1;
	for (k = 0; k < (uint64_t)h.mapsize * 8; k++) {
		if (!kiv_bit_test(map, k))
			continue;
		if (lseek(kfd, h.dataoffset + k * h.mapunit, SEEK_SET) < 0 ||
		    read(kfd, buf, h.mapunit) != (ssize_t)h.mapunit ||
		    lseek(rfd, k * h.mapunit, SEEK_SET) < 0 ||
		    write(rfd, buf, h.mapunit) != (ssize_t)h.mapunit)
			return 1;
		n++;
	}
	if (fdatasync(rfd) != 0)
		return 1;
	printf("%llu\n", (unsigned long long)n);
	return 0;
}

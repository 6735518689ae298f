// SPDX-License-Identifier: GPL-2.0-or-later
/* kivinfo: print the header of a kivfile. */
#include <sys/types.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "kiv/kiv.h"

int
main(int argc, char *argv[])
{
	struct kivhead h;
	const char *path;
	int fd;

	kiv_hold_std_fds();
	if (argc < 2) {
		fprintf(stderr, "Usage: %s kivfile\n", argv[0]);
		return 1;
	}
	path = argv[1];

	/* Write access is asked for although nothing is ever written. */
	if ((fd = open(path, O_RDWR)) < 0) {
		perror(path);
		return 1;
	}
	if (!kiv_read_full(fd, &h, sizeof h)) {
		perror("error during read of kivheader");
		return 1;
	}
	close(fd);
	if (h.magic != KIVMAGIC) {
		fprintf(stderr, "%s is not a valid kivfile (wrong magic)\n", path);
		return 1;
	}

	printf("\nInfo about kivfile %s:\n", path);
	printf("     state kivfile: %9s", h.flags & KIVDIRTY ? "dirty" : "clean");
	if (h.flags & KIVPACKED)
		printf(" packed");
	printf("\n");
	printf("    header-version: %9d\n", h.version);
	printf("       data offset: %9lu\n", (unsigned long)h.dataoffset);
	printf("           mapunit: %9lu\n", (unsigned long)h.mapunit);
	/* With mapunit 0 there is no bitmap-blocks figure: the line is left out. */
	if (h.mapunit != 0)
		printf("     bitmap-blocks: %9lu (of %lu bytes)\n",
		    (unsigned long)(h.mapsize / h.mapunit),
		    (unsigned long)h.mapunit);
	printf("  kivblocks in use: %9lu (of %lu bytes)\n",
	    (unsigned long)h.kivblocks, (unsigned long)h.mapunit);
	printf("      size rdofile: %9lu (of %lu bytes)\n",
	    (unsigned long)h.rdosize, (unsigned long)h.mapunit);
	if (h.mapunit == 0) {
		kiv_close_stdout(1);
		fprintf(stderr, KIV_MAPUNIT0_FMT, path);
		return 1;
	}
	kiv_close_stdout(1);
	return 0;
}

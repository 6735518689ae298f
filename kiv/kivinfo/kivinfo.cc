// SPDX-License-Identifier: GPL-2.0-or-later
/* kivinfo: print the header of a kivfile. */
#include <sys/types.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "kiv/kiv.h"
#include "kiv/kivtool.h"

[[noreturn]] static void
usage(const char *prog)
{
	fprintf(stderr, "Usage: %s kivfile\n", prog);
	kiv_exit(KIV_USAGE);
}

/* The header of the kivfile path, refused unless it has the magic. */
static void
read_head(const char *path, struct kivhead *h)
{
	int fd;

	/* Write access is asked for although nothing is ever written. */
	if ((fd = open(path, O_RDWR)) < 0)
		kiv_fail(KIV_FAILED, path);
	if (!kiv_read_full(fd, h, sizeof *h))
		kiv_fail(KIV_FAILED, "error during read of kivheader");
	close(fd);
	if (h->magic != KIVMAGIC)
		kiv_refuse(KIV_FAILED, KIV_MAGIC_FMT, path);
}

static void
print_head(const char *path, const struct kivhead *h)
{
	printf("\nInfo about kivfile %s:\n", path);
	printf(
	    "     state kivfile: %9s", h->flags & KIVDIRTY ? "dirty" : "clean");
	if (h->flags & KIVPACKED)
		printf(" packed");
	printf("\n");
	printf("    header-version: %9d\n", h->version);
	printf("       data offset: %9lu\n", (unsigned long)h->dataoffset);
	printf("           mapunit: %9lu\n", (unsigned long)h->mapunit);
	/* With mapunit 0 there is no bitmap-blocks figure: no such line. */
	if (h->mapunit != 0)
		printf("     bitmap-blocks: %9lu (of %lu bytes)\n",
		    (unsigned long)(h->mapsize / h->mapunit),
		    (unsigned long)h->mapunit);
	printf("  kivblocks in use: %9lu (of %lu bytes)\n",
	    (unsigned long)h->kivblocks, (unsigned long)h->mapunit);
	printf("      size rdofile: %9lu (of %lu bytes)\n",
	    (unsigned long)h->rdosize, (unsigned long)h->mapunit);
}

int
main(int argc, char *argv[])
{
	struct kivhead h;

	kiv_hold_std_fds(KIV_FAILED);
	if (argc < 2)
		usage(argv[0]);
	read_head(argv[1], &h);
	print_head(argv[1], &h);
	/* A header without a layout is reported all the same, then refused. */
	kiv_close_stdout(KIV_FAILED);
	if (h.mapunit == 0)
		kiv_refuse(KIV_FAILED, KIV_MAPUNIT0_FMT, argv[1]);
	return KIV_OK;
}

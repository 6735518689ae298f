// SPDX-License-Identifier: GPL-2.0-or-later
/* kivreopen: have the driver close a kiv device's kivfile or reopen it. */
#include <sys/types.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kiv/kiv.h"

enum { ST_OK = 0, ST_USAGE = 1, ST_FAIL = 2 };

[[noreturn]] static void
usage(const char *prog)
{
	fprintf(stderr, "Usage:\n");
	fprintf(stderr, "\t%s -c kivdevice\tclose kivfile related to device\n",
	    prog);
	fprintf(stderr, "\t%s -r kivdevice\treopen kivfile read-only\n", prog);
	exit(ST_USAGE);
}

/* Issues cmd, KIV_CLOSE or KIV_REOPEN, for the device of the node dev. */
static int
reopen(const char *dev, unsigned long cmd)
{
	struct stat st;
	uint32_t devno;
	int ctl;

	if ((ctl = open("/dev/kiv/ctl", O_RDONLY)) < 0) {
		perror("/dev/kiv/ctl");
		return ST_FAIL;
	}
	if (stat(dev, &st) < 0) {
		perror("stat preferred device");
		return ST_FAIL;
	}
	if (!S_ISBLK(st.st_mode)) {
		fprintf(stderr, "%s: not a block device\n", dev);
		return ST_FAIL;
	}
	devno = kiv_devno(st.st_rdev);
	if (ioctl(ctl, cmd, &devno) < 0) {
		perror("close/reopen kivfile");
		return ST_FAIL;
	}
	return ST_OK;
}

int
main(int argc, char *argv[])
{
	const char *opt;

	if (argc != 3)
		usage(argv[0]);
	opt = argv[1];
	if (opt[0] != '-' || strlen(opt) != 2)
		usage(argv[0]);
	switch (opt[1]) {
	case 'c':
		return reopen(argv[2], KIV_CLOSE);
	case 'r':
		return reopen(argv[2], KIV_REOPEN);
	default:
		usage(argv[0]);
	}
}

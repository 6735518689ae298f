// SPDX-License-Identifier: GPL-2.0-or-later
/* kivwatch: report, or wait on, the space left for a kiv device's kivfile. */
#include <sys/types.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kiv/kiv.h"

enum {
	ST_OK = 0,
	ST_USAGE = 1,
	ST_DEVICE = 2, /* control device or kivdevice unusable */
	ST_NUMBER = 3, /* threshold not a number */
	ST_WATCH = 5,  /* KIV_WATCH failed */
};

[[noreturn]] static void
usage(const char *prog)
{
	fprintf(stderr, "Usage: %s kivdevice [threshold]\n", prog);
	fprintf(stderr, "\tWhen a threshold-value is specified, kivwatch\n");
	fprintf(stderr, "\tblocks till the available space for the kivfile\n");
	fprintf(stderr, "\tdrops below the threshold-value (in Kb).\n");
	exit(ST_USAGE);
}

int
main(int argc, char *argv[])
{
	struct kiv_watch_req req;
	struct stat st;
	const char *dev;
	char *end;
	long v;
	int ctl;

	if (argc < 2 || argc > 3)
		usage(argv[0]);
	dev = argv[1];

	if ((ctl = open("/dev/kiv/ctl", O_RDONLY)) < 0) {
		perror("/dev/kiv/ctl");
		return ST_DEVICE;
	}
	if (stat(dev, &st) < 0) {
		perror("stat kivdevice");
		return ST_DEVICE;
	}
	if (!S_ISBLK(st.st_mode)) {
		fprintf(stderr, "%s: not a block device\n", dev);
		return ST_DEVICE;
	}
	memset(&req, 0, sizeof req);
	req.device = kiv_devno(st.st_rdev);

	if (argc == 3) {
		v = strtol(argv[2], &end, 0);
		if (*end != '\0') {
			fprintf(stderr, "%s: not a valid numerical value\n",
			    argv[2]);
			return ST_NUMBER;
		}
		/* Where long has 64 bits, clamp as strtol does on 32. */
		if (v > INT32_MAX)
			v = INT32_MAX;
		else if (v < INT32_MIN)
			v = INT32_MIN;
		req.threshold = (int32_t)v;
		req.flags |= KIV_WATCH_WAIT;
	}

	/* With KIV_WATCH_WAIT the driver sleeps here until avail drops. */
	if (ioctl(ctl, KIV_WATCH, &req) < 0) {
		perror("watch space information");
		return ST_WATCH;
	}
	printf("Total: %9lu Kb\nAvail: %9lu Kb\n", (unsigned long)req.total,
	    (unsigned long)req.avail);
	kiv_close_stdout(ST_DEVICE);
	return ST_OK;
}

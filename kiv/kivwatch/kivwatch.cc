// SPDX-License-Identifier: GPL-2.0-or-later
/* kivwatch: report, or wait on, the space left for a kiv device's kivfile. */
#include <sys/types.h>
#include <sys/ioctl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "kiv/kiv.h"
#include "kiv/kivtool.h"

[[noreturn]] static void
usage(const char *prog)
{
	fprintf(stderr, "Usage: %s kivdevice [threshold]\n", prog);
	fprintf(stderr, "\tWhen a threshold-value is specified, kivwatch\n");
	fprintf(stderr, "\tblocks till the available space for the kivfile\n");
	fprintf(stderr, "\tdrops below the threshold-value (in Kb).\n");
	kiv_exit(KIV_USAGE);
}

/* The threshold in KB, which strtol(3) may end only at the end of arg. */
static int32_t
threshold(const char *arg)
{
	char *end;
	long v = strtol(arg, &end, 0);

	if (*end != '\0')
		kiv_refuse(
		    KIV_NOT_NUMBER, "%s: not a valid numerical value\n", arg);
	/* Where long has 64 bits, clamp as strtol does on 32. */
	if (v > INT32_MAX)
		v = INT32_MAX;
	else if (v < INT32_MIN)
		v = INT32_MIN;
	return (int32_t)v;
}

int
main(int argc, char *argv[])
{
	struct kiv_watch_req req = {};
	int ctl;

	if (argc < 2 || argc > 3)
		usage(argv[0]);
	ctl = kiv_open_ctl(KIV_DEVICE);
	req.device = kiv_node_devno(KIV_DEVICE, argv[1], "stat kivdevice");
	if (argc == 3) {
		req.threshold = threshold(argv[2]);
		req.flags |= KIV_WATCH_WAIT;
	}
	/* With KIV_WATCH_WAIT the driver sleeps here until avail drops. */
	if (ioctl(ctl, KIV_WATCH, &req) < 0)
		kiv_fail(KIV_WATCH_FAILED, "watch space information");
	printf("Total: %9lu Kb\nAvail: %9lu Kb\n", (unsigned long)req.total,
	    (unsigned long)req.avail);
	kiv_close_stdout(KIV_DEVICE);
	return KIV_OK;
}

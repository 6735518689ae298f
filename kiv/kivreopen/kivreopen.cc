// SPDX-License-Identifier: GPL-2.0-or-later
/* kivreopen: have the driver close a kiv device's kivfile or reopen it. */
#include <sys/types.h>
#include <sys/ioctl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "kiv/kiv.h"
#include "kiv/kivtool.h"

[[noreturn]] static void
usage(const char *prog)
{
	fprintf(stderr, "Usage:\n");
	fprintf(stderr, "\t%s -c kivdevice\tclose kivfile related to device\n",
	    prog);
	fprintf(stderr, "\t%s -r kivdevice\treopen kivfile read-only\n", prog);
	kiv_exit(KIV_USAGE);
}

/* Issues cmd, KIV_CLOSE or KIV_REOPEN, for the device of the node dev. */
static void
reopen(const char *dev, unsigned long cmd)
{
	int ctl = kiv_open_ctl(KIV_DEVICE);
	uint32_t devno =
	    kiv_node_devno(KIV_DEVICE, dev, "stat preferred device");

	if (ioctl(ctl, cmd, &devno) < 0)
		kiv_fail(KIV_DEVICE, "close/reopen kivfile");
}

int
main(int argc, char *argv[])
{
	if (argc != 3)
		usage(argv[0]);
	switch (kiv_option_letter(argv[1])) {
	case 'c':
		reopen(argv[2], KIV_CLOSE);
		break;
	case 'r':
		reopen(argv[2], KIV_REOPEN);
		break;
	default:
		usage(argv[0]);
	}
	return KIV_OK;
}

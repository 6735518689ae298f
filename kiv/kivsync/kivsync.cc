// SPDX-License-Identifier: GPL-2.0-or-later
/* kivsync: flush the kiv devices between two syncs. */
#include <sys/ioctl.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "kiv/kiv.h"

/* Arguments are ignored: there is no usage text. */
int
main(void)
{
	int ctl;

	if ((ctl = open("/dev/kiv/ctl", O_RDONLY)) < 0) {
		perror("/dev/kiv/ctl");
		return 1;
	}
	/*
	 * Buffered data first reaches the devices, whose own buffers the
	 * flush then writes out; the second sync catches what that dirtied.
	 */
	sync();
	if (ioctl(ctl, KIV_FLUSH, 0UL) < 0) {
		perror("ioctl/dev/kiv/ctl");
		return 1;
	}
	sync();
	return 0;
}

// SPDX-License-Identifier: GPL-2.0-or-later
/* kivsync: flush the kiv devices between two syncs. */
#include <sys/ioctl.h>
#include <stdio.h>
#include <unistd.h>

#include "kiv/kiv.h"
#include "kiv/kivtool.h"

/* Arguments are ignored: there is no usage text. */
int
main(void)
{
	int ctl = kiv_open_ctl(KIV_FAILED);

	/*
	 * Buffered data first reaches the devices, whose own buffers the
	 * flush then writes out; the second sync catches what that dirtied.
	 */
	sync();
	if (ioctl(ctl, KIV_FLUSH, 0UL) < 0)
		kiv_fail(KIV_FAILED, "ioctl/dev/kiv/ctl");
	sync();
	return KIV_OK;
}

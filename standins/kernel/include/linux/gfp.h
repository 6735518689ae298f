/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Kernel stand-in: allocation flags.  The stand-in allocates from the
 * process heap and never sleeps, so the flags only document the caller.
 */
#ifndef _LINUX_GFP_H
#define _LINUX_GFP_H

#include <linux/types.h>

#define GFP_ATOMIC	((gfp_t)0x20u)
#define GFP_KERNEL	((gfp_t)0xd0u)

#endif

/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Kernel stand-in: heap allocation.
 */
#ifndef _LINUX_SLAB_H
#define _LINUX_SLAB_H

#include <linux/gfp.h>
#include <linux/types.h>

extern void *kzalloc(size_t size, gfp_t flags);
extern void kfree(const void *p);

#endif

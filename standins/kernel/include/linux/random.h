/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Kernel stand-in: the kernel's random-number pool.
 */
#ifndef _LINUX_RANDOM_H
#define _LINUX_RANDOM_H

extern void get_random_bytes(void *buf, int nbytes);

#endif

/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Kernel stand-in: the release this kernel generation is, for code that
 * serves more than one.
 */
#ifndef _LINUX_VERSION_H
#define _LINUX_VERSION_H

#define KERNEL_VERSION(a, b, c) (((a) << 16) + ((b) << 8) + (c))
#define LINUX_VERSION_CODE KERNEL_VERSION(2, 6, 27)

#endif

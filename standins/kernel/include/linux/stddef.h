/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Kernel stand-in: NULL and offsetof.
 */
#ifndef _LINUX_STDDEF_H
#define _LINUX_STDDEF_H

#ifndef NULL
#define NULL ((void *)0)
#endif

#define offsetof(type, member) __builtin_offsetof(type, member)

#endif

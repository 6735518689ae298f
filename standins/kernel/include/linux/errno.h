/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Kernel stand-in: the error numbers of x86-64 Linux that the network
 * calls and the module loader return.
 */
#ifndef _LINUX_ERRNO_H
#define _LINUX_ERRNO_H

#define ENOENT		2
#define EIO		5
#define ENOMEM		12
#define EBUSY		16
#define EEXIST		17
#define ENODEV		19
#define EINVAL		22
#define ENFILE		23
#define ENOSPC		28
#define ERANGE		34
#define EOPNOTSUPP	95
#define EADDRNOTAVAIL	99
#define ENOBUFS		105

#endif

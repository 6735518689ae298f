/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Kernel stand-in: the generic socket address.
 */
#ifndef _LINUX_SOCKET_H
#define _LINUX_SOCKET_H

#include <linux/types.h>

struct sockaddr {
	sa_family_t sa_family;
	char sa_data[14];
};

#endif

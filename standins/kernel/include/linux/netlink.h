/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Kernel stand-in: the netlink attribute header.  Its length counts the
 * header itself; the payload starts NLA_HDRLEN bytes in.
 */
#ifndef _LINUX_NETLINK_H
#define _LINUX_NETLINK_H

#include <linux/types.h>

struct nlattr {
	__u16 nla_len;
	__u16 nla_type;
};

#define NLA_ALIGNTO	4
#define NLA_ALIGN(len)	(((len) + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1))
#define NLA_HDRLEN	((int)NLA_ALIGN(sizeof(struct nlattr)))

#endif

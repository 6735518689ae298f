/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Kernel stand-in: netlink attribute access and validation policies.
 */
#ifndef __NET_NETLINK_H
#define __NET_NETLINK_H

#include <linux/netlink.h>
#include <linux/types.h>

struct nla_policy {
	u16 type;
	u16 len;
};

static inline void *nla_data(const struct nlattr *nla)
{
	return (char *)nla + NLA_HDRLEN;
}

static inline int nla_len(const struct nlattr *nla)
{
	return nla->nla_len - NLA_HDRLEN;
}

#endif

/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Kernel stand-in: the link attributes of a rtnetlink link request, in
 * the kernel's numbering.
 */
#ifndef _LINUX_IF_LINK_H
#define _LINUX_IF_LINK_H

enum {
	IFLA_UNSPEC,
	IFLA_ADDRESS,
	IFLA_BROADCAST,
	IFLA_IFNAME,
	IFLA_MTU,
	IFLA_LINK,
	IFLA_QDISC,
	IFLA_STATS,
	IFLA_COST,
	IFLA_PRIORITY,
	IFLA_MASTER,
	IFLA_WIRELESS,
	IFLA_PROTINFO,
	IFLA_TXQLEN,
	IFLA_MAP,
	IFLA_WEIGHT,
	IFLA_OPERSTATE,
	IFLA_LINKMODE,
	IFLA_LINKINFO,
	IFLA_NET_NS_PID,
	__IFLA_MAX
};

#define IFLA_MAX (__IFLA_MAX - 1)

#endif

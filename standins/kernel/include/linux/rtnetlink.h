/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Kernel stand-in: the routing-netlink lock and the link attributes.
 */
#ifndef _LINUX_RTNETLINK_H
#define _LINUX_RTNETLINK_H

#include <linux/netlink.h>
#include <linux/if_link.h>

extern void rtnl_lock(void);
extern void rtnl_unlock(void);

#endif

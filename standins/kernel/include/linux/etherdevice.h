/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Kernel stand-in: the generic Ethernet setup and the operations it
 * installs.
 */
#ifndef _LINUX_ETHERDEVICE_H
#define _LINUX_ETHERDEVICE_H

#include <linux/if_ether.h>
#include <linux/netdevice.h>

extern void ether_setup(struct net_device *dev);
extern int eth_mac_addr(struct net_device *dev, void *p);
extern int eth_change_mtu(struct net_device *dev, int new_mtu);

#endif

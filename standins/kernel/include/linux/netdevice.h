/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Kernel stand-in: the network-device record of this kernel generation,
 * which carries its operations directly, and the calls that allocate,
 * name, register and free one.
 */
#ifndef _LINUX_NETDEVICE_H
#define _LINUX_NETDEVICE_H

#include <linux/cache.h>
#include <linux/errno.h>
#include <linux/if.h>
#include <linux/if_ether.h>
#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/skbuff.h>
#include <linux/socket.h>
#include <linux/string.h>
#include <linux/types.h>

/* Defines the device record and the calls that move it through its life. A driver allocates a
   device, whose setup callback fills in the operations, then names and registers it under the rtnl
   lock. Unregistering only queues the device; rtnl_unlock() later marks it unregistered and runs
   its destructor. The private area shares the device's allocation, so free_netdev() releases both. */
#define MAX_ADDR_LEN	32

#define NETDEV_TX_OK	0
#define NETDEV_TX_BUSY	1

struct rtnl_link_ops;

/* Keep every field an unsigned long: snapshot() in kernel.c sums the record as a plain array of
   them. */
struct net_device_stats {
	unsigned long rx_packets;
	unsigned long tx_packets;
	unsigned long rx_bytes;
	unsigned long tx_bytes;
	unsigned long rx_errors;
	unsigned long tx_errors;
	unsigned long rx_dropped;
	unsigned long tx_dropped;
	unsigned long multicast;
	unsigned long collisions;
	unsigned long rx_length_errors;
	unsigned long rx_over_errors;
	unsigned long rx_crc_errors;
	unsigned long rx_frame_errors;
	unsigned long rx_fifo_errors;
	unsigned long rx_missed_errors;
	unsigned long tx_aborted_errors;
	unsigned long tx_carrier_errors;
	unsigned long tx_fifo_errors;
	unsigned long tx_heartbeat_errors;
	unsigned long tx_window_errors;
	unsigned long rx_compressed;
	unsigned long tx_compressed;
};

struct net_device {
	char name[IFNAMSIZ];
	struct list_head dev_list;
	struct list_head todo_list;
	int ifindex;
	unsigned long features;
	struct net_device_stats stats;

	unsigned int flags;
	unsigned int mtu;
	unsigned short type;
	unsigned short hard_header_len;
	unsigned char addr_len;
	unsigned char dev_addr[MAX_ADDR_LEN];
	unsigned char broadcast[MAX_ADDR_LEN];

	unsigned int num_tx_queues;
	unsigned long tx_queue_len;

	/* Returning NETDEV_TX_OK means the driver now owns skb; after any other result the caller
	   frees it. */
	int (*hard_start_xmit)(struct sk_buff *skb, struct net_device *dev);
	void (*set_multicast_list)(struct net_device *dev);
	int (*set_mac_address)(struct net_device *dev, void *addr);
	int (*change_mtu)(struct net_device *dev, int new_mtu);
	/* May be free_netdev itself, since the state is already NETREG_UNREGISTERED when this runs. If
	   NULL, the device stays allocated. */
	void (*destructor)(struct net_device *dev);

	enum {
		/* Must stay zero, because a freshly zeroed allocation has to count as never registered. */
		NETREG_UNINITIALIZED = 0,
		NETREG_REGISTERED,
		NETREG_UNREGISTERING,
		NETREG_UNREGISTERED
	} reg_state;

	const struct rtnl_link_ops *rtnl_link_ops;
	int priv_size;
};

static inline void *netdev_priv(const struct net_device *dev)
{
	/* The private bytes start right after the record, where alloc_netdev_mq() reserved sizeof_priv
	   of them. */
	return (char *)dev + sizeof(*dev);
}

extern struct net_device *alloc_netdev_mq(int sizeof_priv, const char *name,
					  void (*setup)(struct net_device *),
					  unsigned int queue_count);
/* Returns the unit chosen: with x0 registered, "x%d" names the device x1 and returns 1. Only
   negative results are errors. */
extern int dev_alloc_name(struct net_device *dev, const char *name);
/* On failure the device is not listed and still belongs to the caller, who must free it. */
extern int register_netdevice(struct net_device *dev);
extern void unregister_netdevice(struct net_device *dev);
extern void free_netdev(struct net_device *dev);

#endif

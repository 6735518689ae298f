/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Kernel stand-in: the packet record.
 */
#ifndef _LINUX_SKBUFF_H
#define _LINUX_SKBUFF_H

#include <linux/gfp.h>

/* Describes a packet whose bytes sit in a separate buffer: size is the room allocated, len the
   part in use, which skb_put() extends at the tail. */
struct net_device;

struct sk_buff {
	struct sk_buff *next;
	struct sk_buff *prev;
	struct net_device *dev;
	unsigned int len;
	unsigned int size;
	unsigned char *head;
	unsigned char *data;
};

extern struct sk_buff *alloc_skb(unsigned int size, gfp_t priority);
extern unsigned char *skb_put(struct sk_buff *skb, unsigned int len);
extern void kfree_skb(struct sk_buff *skb);

#endif

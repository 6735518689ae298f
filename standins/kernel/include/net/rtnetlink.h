/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Kernel stand-in: link kinds, which let rtnetlink create and delete
 * devices of a driver's kind at run time.
 */
#ifndef __NET_RTNETLINK_H
#define __NET_RTNETLINK_H

#include <linux/list.h>
#include <linux/rtnetlink.h>
#include <linux/types.h>
#include <net/netlink.h>

/* Describes a link kind as a table of callbacks that rtnetlink looks up by its kind string to
   create, check and delete devices. Registered tables are chained through their own list member,
   so they must outlive their registration. */
struct net_device;
struct sk_buff;

struct rtnl_link_ops {
	struct list_head list;

	const char *kind;

	size_t priv_size;
	void (*setup)(struct net_device *dev);

	int maxtype;
	const struct nla_policy *policy;
	int (*validate)(struct nlattr *tb[], struct nlattr *data[]);

	/* If NULL, the device is simply registered. After a negative result the caller frees dev, so
	   it must not be left registered. */
	int (*newlink)(struct net_device *dev, struct nlattr *tb[],
		       struct nlattr *data[]);
	int (*changelink)(struct net_device *dev, struct nlattr *tb[],
			  struct nlattr *data[]);
	/* Registration writes unregister_netdevice here if NULL, so the table must be writable. */
	void (*dellink)(struct net_device *dev);

	size_t (*get_size)(const struct net_device *dev);
	int (*fill_info)(struct sk_buff *skb, const struct net_device *dev);

	size_t (*get_xstats_size)(const struct net_device *dev);
	int (*fill_xstats)(struct sk_buff *skb, const struct net_device *dev);
};

extern int __rtnl_link_register(struct rtnl_link_ops *ops);
/* Needs the rtnl lock held, and deletes the kind's devices first; rtnl_link_unregister() takes the
   lock itself. */
extern void __rtnl_link_unregister(struct rtnl_link_ops *ops);
extern void rtnl_link_unregister(struct rtnl_link_ops *ops);

#define MODULE_ALIAS_RTNL_LINK(kind) MODULE_ALIAS("rtnl-link-" kind)

#endif

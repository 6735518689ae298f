// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * dummy: network devices that accept every packet sent to them, count it
 * as sent and throw it away.
 *
 * Loading creates numdummies devices named dummy%d and registers the link
 * kind "dummy", through which rtnetlink creates and deletes more of them
 * at run time.  The module keeps no state beyond its parameter and its
 * link kind: every device lives in the kernel's device list, and the
 * kernel frees it through its destructor.
 *
 * One source serves the 2.6.27 kernels and those from 5.15 to 6.12.  In
 * 2.6.27 the device record carries its operations and destructor itself,
 * a device without an MTU-change operation takes any MTU from 0 up, and
 * the link kind is registered under the rtnl lock that the devices made
 * at load are registered under.  Later kernels keep the operations in a
 * record of their own, free a device that asks for it by a flag, want the
 * MTU limits, the lack of a queue and how the address came about said in
 * the device, take how a name is assigned at allocation and an error
 * report at link validation, and register and remove a link kind with
 * locks of their own.
 */
#include <linux/version.h>
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/netdevice.h>
#include <linux/etherdevice.h>
#include <linux/init.h>
#include <linux/moduleparam.h>
#include <linux/random.h>
#include <linux/rtnetlink.h>
#include <net/rtnetlink.h>

#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 10, 0)
#define DUMMY_OPS_RECORD
#endif

static int numdummies = 1;
module_param(numdummies, int, 0);
MODULE_PARM_DESC(numdummies, "Number of dummy pseudo devices");

/* Unicast and not all zero: the broadcast address is a multicast one. */
static int dummy_valid_address(const unsigned char *addr)
{
	return !(addr[0] & 0x01) &&
	       (addr[0] | addr[1] | addr[2] | addr[3] | addr[4] | addr[5]);
}

/* From 5.15 on the kernel keeps the address behind a call of its own. */
static void dummy_store_address(struct net_device *dev,
				const unsigned char *addr)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 15, 0)
	dev_addr_set(dev, addr);
#else
	memcpy(dev->dev_addr, addr, ETH_ALEN);
#endif
}

/*
 * The kernel calls the transmit routine for one device from one context
 * at a time, so the plain additions need no lock.  A packet thrown away
 * here was sent as far as its sender is concerned: later kernels count
 * packets freed by kfree_skb as dropped, so it is consumed instead.
 */
#ifdef DUMMY_OPS_RECORD
static netdev_tx_t dummy_discard_frame(struct sk_buff *skb,
				       struct net_device *dev)
{
	dev->stats.tx_packets++;
	dev->stats.tx_bytes += skb->len;
	consume_skb(skb);
	return NETDEV_TX_OK;
}
#else
static int dummy_discard_frame(struct sk_buff *skb, struct net_device *dev)
{
	dev->stats.tx_packets++;
	dev->stats.tx_bytes += skb->len;
	kfree_skb(skb);
	return NETDEV_TX_OK;
}
#endif

/* Nothing is received, so there is no filter to program. */
static void dummy_ignore_rx_mode(struct net_device *dev)
{
}

static int dummy_change_address(struct net_device *dev, void *p)
{
	struct sockaddr *sa = p;

	if (!dummy_valid_address((unsigned char *)sa->sa_data))
		return -EADDRNOTAVAIL;
	dummy_store_address(dev, (unsigned char *)sa->sa_data);
	return 0;
}

/*
 * Setup of every device, made at load or through rtnetlink, in the form
 * of each kernel generation.  ether_setup installs the generic set-address
 * and MTU-change operations in 2.6.27, so it runs first and our own
 * operations replace what it put there.
 *
 * A queue length of 0 gave a device no queue in 2.6.27; later kernels
 * want that said by a flag.  Without an MTU-change operation 2.6.27 took
 * any MTU from 0 up; later kernels check the limits in the device, where
 * a maximum of 0 means none.
 */
#ifdef DUMMY_OPS_RECORD
static const struct net_device_ops dummy_device_ops = {
	.ndo_start_xmit		= dummy_discard_frame,
	.ndo_set_rx_mode	= dummy_ignore_rx_mode,
	.ndo_set_mac_address	= dummy_change_address,
};

static void dummy_install_ops(struct net_device *dev)
{
	dev->netdev_ops = &dummy_device_ops;
	dev->needs_free_netdev = true;
	dev->tx_queue_len = 0;
	dev->priv_flags |= IFF_NO_QUEUE;
	dev->min_mtu = 0;
	dev->max_mtu = 0;
}

/* An address given at creation or set later is reported as set instead. */
static void dummy_store_random_address(struct net_device *dev,
				       const unsigned char *addr)
{
	dummy_store_address(dev, addr);
	dev->addr_assign_type = NET_ADDR_RANDOM;
}
#else
static void dummy_install_ops(struct net_device *dev)
{
	dev->hard_start_xmit = dummy_discard_frame;
	dev->set_multicast_list = dummy_ignore_rx_mode;
	dev->set_mac_address = dummy_change_address;
	dev->destructor = free_netdev;
	dev->tx_queue_len = 0;
	dev->change_mtu = NULL;
}

static void dummy_store_random_address(struct net_device *dev,
				       const unsigned char *addr)
{
	dummy_store_address(dev, addr);
}
#endif

static void dummy_prepare_device(struct net_device *dev)
{
	unsigned char addr[ETH_ALEN];

	ether_setup(dev);
	dummy_install_ops(dev);
	dev->flags |= IFF_NOARP;
	dev->flags &= ~IFF_MULTICAST;

	get_random_bytes(addr, ETH_ALEN);
	addr[0] &= ~0x01;	/* not multicast */
	addr[0] |= 0x02;	/* locally administered */
	dummy_store_random_address(dev, addr);
}

/* Only the address of a new link is checked; the kind has no attributes. */
static int dummy_check_address_attr(struct nlattr *tb[])
{
	if (!tb[IFLA_ADDRESS])
		return 0;
	if (nla_len(tb[IFLA_ADDRESS]) != ETH_ALEN)
		return -EINVAL;
	if (!dummy_valid_address(nla_data(tb[IFLA_ADDRESS])))
		return -EADDRNOTAVAIL;
	return 0;
}

#ifdef DUMMY_OPS_RECORD
static int dummy_check_link_attrs(struct nlattr *tb[], struct nlattr *data[],
				  struct netlink_ext_ack *extack)
{
	return dummy_check_address_attr(tb);
}

/*
 * A link made through rtnetlink gets the length given at creation, or
 * else the default length that allocation put in place of setup's 0: the
 * 0 is put back only when none was given.
 */
static int dummy_new_link(struct net *src_net, struct net_device *dev,
			  struct nlattr *tb[], struct nlattr *data[],
			  struct netlink_ext_ack *extack)
{
	if (!tb[IFLA_TXQLEN])
		dev->tx_queue_len = 0;
	return register_netdevice(dev);
}
#else
static int dummy_check_link_attrs(struct nlattr *tb[], struct nlattr *data[])
{
	return dummy_check_address_attr(tb);
}

/* The kernel's own creation applies. */
#define dummy_new_link NULL
#endif

static struct rtnl_link_ops dummy_link_kind __read_mostly = {
	.kind		= "dummy",
	.priv_size	= 0,
	.setup		= dummy_prepare_device,
	.validate	= dummy_check_link_attrs,
	.newlink	= dummy_new_link,
};

/*
 * Later kernels' allocation takes how the name is assigned, and turns the
 * queue length 0 that setup gives into its default length, so the 0 is
 * said again.
 */
#ifdef DUMMY_OPS_RECORD
static struct net_device *dummy_alloc_device(void)
{
	struct net_device *dev;

	dev = alloc_netdev_mq(0, "dummy%d", NET_NAME_ENUM,
			      dummy_prepare_device, 1);
	if (dev)
		dev->tx_queue_len = 0;
	return dev;
}
#else
static struct net_device *dummy_alloc_device(void)
{
	return alloc_netdev_mq(0, "dummy%d", dummy_prepare_device, 1);
}
#endif

/*
 * The device points to the link kind before it is registered, so that
 * removing the kind removes the devices made at load as well.
 */
static int __init dummy_create_one(void)
{
	struct net_device *dev;
	int err;

	dev = dummy_alloc_device();
	if (!dev)
		return -ENOMEM;

	err = dev_alloc_name(dev, dev->name);
	if (err < 0)
		goto out_free;

	dev->rtnl_link_ops = &dummy_link_kind;
	err = register_netdevice(dev);
	if (err < 0)
		goto out_free;
	return 0;

out_free:
	free_netdev(dev);
	return err;
}

/*
 * A failed load leaves nothing behind: removing the kind removes the
 * devices made so far.  A kind whose registration failed was never added,
 * so there is nothing to remove then.
 *
 * 2.6.27 registers the kind under the rtnl lock the devices are made
 * under.  Later kernels register and remove a kind with locks of their
 * own, around the rtnl lock, so the kind is registered first and the
 * devices are made under the rtnl lock after it.
 */
#ifdef DUMMY_OPS_RECORD
static int __init dummy_init_module(void)
{
	int i, err;

	err = rtnl_link_register(&dummy_link_kind);
	if (err < 0)
		return err;

	rtnl_lock();
	for (i = 0; i < numdummies && !err; i++)
		err = dummy_create_one();
	rtnl_unlock();

	if (err < 0)
		rtnl_link_unregister(&dummy_link_kind);
	return err;
}
#else
static int __init dummy_init_module(void)
{
	int i, err;

	rtnl_lock();
	err = __rtnl_link_register(&dummy_link_kind);
	if (err < 0)
		goto out_unlock;

	for (i = 0; i < numdummies && !err; i++)
		err = dummy_create_one();
	if (err < 0)
		__rtnl_link_unregister(&dummy_link_kind);

out_unlock:
	rtnl_unlock();
	return err;
}
#endif

/* Removes every device of the kind, from load and from run time alike. */
static void __exit dummy_cleanup_module(void)
{
	rtnl_link_unregister(&dummy_link_kind);
}

module_init(dummy_init_module);
module_exit(dummy_cleanup_module);
MODULE_LICENSE("GPL");
MODULE_ALIAS_RTNL_LINK("dummy");
#ifdef DUMMY_OPS_RECORD
/* So that DKMS and modinfo can match a loaded module to its build. */
MODULE_VERSION("1.0.0");
#endif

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
 * One source serves two kernel generations.  In 2.6.27 the device record
 * carries its operations and destructor itself, and a device without an
 * MTU-change operation takes any MTU from 0 up.  From 5.10 on the
 * operations sit in a record of their own, the kernel frees a device
 * that asks for it by a flag, the MTU limits and the lack of a queue are
 * said in the device, allocation takes how the name is assigned, link
 * validation takes an error report, and taking the link kind out walks
 * the network namespaces, which their lock must hold still.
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
 * The kernel calls this for one device from one context at a time, so
 * the plain additions need no lock.
 */
#ifdef DUMMY_OPS_RECORD
static netdev_tx_t dummy_discard_frame(struct sk_buff *skb,
				       struct net_device *dev)
#else
static int dummy_discard_frame(struct sk_buff *skb, struct net_device *dev)
#endif
{
	dev->stats.tx_packets++;
	dev->stats.tx_bytes += skb->len;
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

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

#ifdef DUMMY_OPS_RECORD
/*
 * The kernel's allocation turns the queue length 0 that setup gives into
 * no queue and the default length; registration puts the 0 back.
 */
static int dummy_zero_queue_len(struct net_device *dev)
{
	dev->tx_queue_len = 0;
	return 0;
}

static const struct net_device_ops dummy_device_ops = {
	.ndo_init		= dummy_zero_queue_len,
	.ndo_start_xmit		= dummy_discard_frame,
	.ndo_set_rx_mode	= dummy_ignore_rx_mode,
	.ndo_set_mac_address	= dummy_change_address,
};
#endif

/*
 * Setup of every device, made at load or through rtnetlink.  ether_setup
 * installs the generic set-address and MTU-change operations in 2.6.27,
 * so it runs first and our own operations replace what it put there.
 *
 * A queue length of 0 gave a device no queue in 2.6.27; later kernels
 * want that said by a flag.  Without an MTU-change operation 2.6.27 took
 * any MTU from 0 up; later kernels check the limits in the device, where
 * a maximum of 0 means none.
 */
static void dummy_prepare_device(struct net_device *dev)
{
	unsigned char addr[ETH_ALEN];

	ether_setup(dev);

#ifdef DUMMY_OPS_RECORD
	dev->netdev_ops = &dummy_device_ops;
	dev->needs_free_netdev = true;
#else
	dev->hard_start_xmit = dummy_discard_frame;
	dev->set_multicast_list = dummy_ignore_rx_mode;
	dev->set_mac_address = dummy_change_address;
	dev->destructor = free_netdev;
#endif

	dev->tx_queue_len = 0;
#ifdef DUMMY_OPS_RECORD
	dev->priv_flags |= IFF_NO_QUEUE;
	dev->min_mtu = 0;
	dev->max_mtu = 0;
#else
	dev->change_mtu = NULL;
#endif
	dev->flags |= IFF_NOARP;
	dev->flags &= ~IFF_MULTICAST;

	get_random_bytes(addr, ETH_ALEN);
	addr[0] &= ~0x01;	/* not multicast */
	addr[0] |= 0x02;	/* locally administered */
	dummy_store_address(dev, addr);
}

/* Only the address of a new link is checked; the kind has no attributes. */
#ifdef DUMMY_OPS_RECORD
static int dummy_check_link_attrs(struct nlattr *tb[], struct nlattr *data[],
				  struct netlink_ext_ack *extack)
#else
static int dummy_check_link_attrs(struct nlattr *tb[], struct nlattr *data[])
#endif
{
	if (!tb[IFLA_ADDRESS])
		return 0;
	if (nla_len(tb[IFLA_ADDRESS]) != ETH_ALEN)
		return -EINVAL;
	if (!dummy_valid_address(nla_data(tb[IFLA_ADDRESS])))
		return -EADDRNOTAVAIL;
	return 0;
}

static struct rtnl_link_ops dummy_link_kind __read_mostly = {
	.kind		= "dummy",
	.priv_size	= 0,
	.setup		= dummy_prepare_device,
	.validate	= dummy_check_link_attrs,
};

/*
 * The device points to the link kind before it is registered, so that
 * removing the kind removes the devices made at load as well.
 */
static int __init dummy_create_one(void)
{
	struct net_device *dev;
	int err;

#ifdef DUMMY_OPS_RECORD
	dev = alloc_netdev_mq(0, "dummy%d", NET_NAME_ENUM, dummy_prepare_device,
			      1);
#else
	dev = alloc_netdev_mq(0, "dummy%d", dummy_prepare_device, 1);
#endif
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
 * so there is nothing to remove then.  From 5.10 on removing the kind
 * needs the namespace lock as well, taken before the rtnl lock as
 * rtnl_link_unregister takes it.
 */
static int __init dummy_init_module(void)
{
	int i, err;

#ifdef DUMMY_OPS_RECORD
	down_write(&pernet_ops_rwsem);
#endif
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
#ifdef DUMMY_OPS_RECORD
	up_write(&pernet_ops_rwsem);
#endif
	return err;
}

/* Removes every device of the kind, from load and from run time alike. */
static void __exit dummy_cleanup_module(void)
{
	rtnl_link_unregister(&dummy_link_kind);
}

module_init(dummy_init_module);
module_exit(dummy_cleanup_module);
MODULE_LICENSE("GPL");
MODULE_ALIAS_RTNL_LINK("dummy");

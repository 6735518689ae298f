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
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/netdevice.h>
#include <linux/etherdevice.h>
#include <linux/init.h>
#include <linux/moduleparam.h>
#include <linux/random.h>
#include <linux/rtnetlink.h>
#include <net/rtnetlink.h>

static int numdummies = 1;
module_param(numdummies, int, 0);
MODULE_PARM_DESC(numdummies, "Number of dummy pseudo devices");

/* Unicast and not all zero: the broadcast address is a multicast one. */
static int dummy_valid_address(const unsigned char *addr)
{
	return !(addr[0] & 0x01) &&
	       (addr[0] | addr[1] | addr[2] | addr[3] | addr[4] | addr[5]);
}

/*
 * The kernel calls this for one device from one context at a time, so
 * the plain additions need no lock.
 */
static int dummy_discard_frame(struct sk_buff *skb, struct net_device *dev)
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
	memcpy(dev->dev_addr, sa->sa_data, ETH_ALEN);
	return 0;
}

/*
 * Setup of every device, made at load or through rtnetlink.  ether_setup
 * installs the generic set-address and MTU-change operations, so it runs
 * first and our own operations replace what it put there.
 */
static void dummy_prepare_device(struct net_device *dev)
{
	ether_setup(dev);

	dev->hard_start_xmit = dummy_discard_frame;
	dev->set_multicast_list = dummy_ignore_rx_mode;
	dev->set_mac_address = dummy_change_address;
	dev->destructor = free_netdev;

	dev->tx_queue_len = 0;
	dev->change_mtu = NULL;
	dev->flags |= IFF_NOARP;
	dev->flags &= ~IFF_MULTICAST;

	get_random_bytes(dev->dev_addr, ETH_ALEN);
	dev->dev_addr[0] &= ~0x01;	/* not multicast */
	dev->dev_addr[0] |= 0x02;	/* locally administered */
}

/* Only the address of a new link is checked; the kind has no attributes. */
static int dummy_check_link_attrs(struct nlattr *tb[], struct nlattr *data[])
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

	dev = alloc_netdev_mq(0, "dummy%d", dummy_prepare_device, 1);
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
 */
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

/* Removes every device of the kind, from load and from run time alike. */
static void __exit dummy_cleanup_module(void)
{
	rtnl_link_unregister(&dummy_link_kind);
}

module_init(dummy_init_module);
module_exit(dummy_cleanup_module);
MODULE_LICENSE("GPL");
MODULE_ALIAS_RTNL_LINK("dummy");

// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * dummy_veto: a fault for the dummy module's test in a real kernel.  It
 * refuses the registration of the fail_at-th device of link kind "dummy"
 * registered after it is loaded, and of every later one, with ENOSPC, as
 * a protocol that cannot take more devices would.  So a load of dummy
 * with more devices than that fails half way, after the devices before
 * that one were registered, and so does a second try (busybox's insmod
 * tries again with the module's image when the load from its file fails).
 */
#include <linux/module.h>
#include <linux/netdevice.h>
#include <linux/notifier.h>
#include <linux/string.h>
#include <net/rtnetlink.h>

static int fail_at = 1;
module_param(fail_at, int, 0);
MODULE_PARM_DESC(fail_at, "The first dummy device to refuse, counted from 1");

static int seen;

static int dummy_veto_event(struct notifier_block *nb, unsigned long event,
			    void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);

	if (event != NETDEV_REGISTER || !dev->rtnl_link_ops ||
	    strcmp(dev->rtnl_link_ops->kind, "dummy"))
		return NOTIFY_DONE;
	if (++seen < fail_at)
		return NOTIFY_DONE;
	return notifier_from_errno(-ENOSPC);
}

static struct notifier_block dummy_veto_notifier = {
	.notifier_call = dummy_veto_event,
};

static int __init dummy_veto_init(void)
{
	return register_netdevice_notifier(&dummy_veto_notifier);
}

static void __exit dummy_veto_exit(void)
{
	unregister_netdevice_notifier(&dummy_veto_notifier);
}

module_init(dummy_veto_init);
module_exit(dummy_veto_exit);
MODULE_LICENSE("GPL");

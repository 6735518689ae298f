// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * Kernel stand-in: the network-device, rtnetlink, packet and module
 * calls a network driver of this kernel generation makes, and the
 * requests a user makes of the kernel.  Built like a module, against our
 * own kernel headers only; the heap and the random pool come from host.c.
 *
 * Besides doing what each call promises, it records every call made
 * against the kernel's rules (the rtnl lock, freeing a registered device,
 * removing a kind that was never added), so that tests can insist on none.
 */
#include <linux/errno.h>
#include <linux/etherdevice.h>
#include <linux/if_arp.h>
#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/netdevice.h>
#include <linux/rtnetlink.h>
#include <linux/skbuff.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <net/rtnetlink.h>

#include "kstub.h"

/* dev_alloc_name tries the units of one page's bitmap, as the kernel does. */
#define MAX_UNITS	(8 * 4096)
#define MAX_MODINFO	32
#define MAX_PARAMS	8
#define PARAM_BYTES	16

static LIST_HEAD(dev_base);	/* registered devices, oldest first */
static LIST_HEAD(net_todo);	/* unregistered, freed when the lock goes */
static LIST_HEAD(link_ops);	/* registered link kinds */
static int rtnl_held;

static long live_devices;
static long live_packets;
static char violations[4096];

static struct {
	int nth;
	int err;
} faults[KSTUB_NFAULTS];

static const char *module_name;
static const char *modinfo[MAX_MODINFO];
static int nmodinfo;
static struct {
	struct kernel_param *kp;
	size_t size;
	unsigned char initial[PARAM_BYTES];
} params[MAX_PARAMS];
static int nparams;
static int module_loaded;

/*
 * Appends one line to the violation record; a full record keeps its
 * first lines, which are the ones that explain the rest.
 */
static __printf(1, 2) void violation(const char *fmt, ...)
{
	size_t len = strlen(violations);
	__builtin_va_list ap;
	int n;

	if (len + 1 >= sizeof(violations))
		return;
	__builtin_va_start(ap, fmt);
	n = vsnprintf(violations + len, sizeof(violations) - len - 1, fmt, ap);
	__builtin_va_end(ap);
	if (n < 0)
		return;
	len = strlen(violations);
	violations[len] = '\n';
	violations[len + 1] = '\0';
}

static void need_rtnl(const char *call)
{
	if (!rtnl_held)
		violation("%s: called without the rtnl lock", call);
}

/* Whether this call is the one told to fail. */
static int fault(enum kstub_fault f)
{
	return faults[f].nth > 0 && --faults[f].nth == 0;
}

/* Bounded copy of an interface name; the result always ends in NUL. */
static void copy_name(char *dst, const char *src)
{
	int i;

	for (i = 0; i < IFNAMSIZ - 1 && src[i]; i++)
		dst[i] = src[i];
	dst[i] = '\0';
}

static struct net_device *__dev_get_by_name(const char *name)
{
	struct net_device *dev;

	list_for_each_entry(dev, &dev_base, dev_list)
		if (!strcmp(dev->name, name))
			return dev;
	return NULL;
}

static struct rtnl_link_ops *rtnl_link_ops_get(const char *kind)
{
	struct rtnl_link_ops *ops;

	list_for_each_entry(ops, &link_ops, list)
		if (!strcmp(ops->kind, kind))
			return ops;
	return NULL;
}

static int link_registered(const struct rtnl_link_ops *ops)
{
	struct rtnl_link_ops *o;

	list_for_each_entry(o, &link_ops, list)
		if (o == ops)
			return 1;
	return 0;
}

void rtnl_lock(void)
{
	if (rtnl_held)
		violation("rtnl_lock: lock already held (a deadlock)");
	rtnl_held = 1;
}

/*
 * Releasing the lock finishes the unregistrations made under it: the
 * kernel calls each device's destructor only then.  A device without one
 * stays allocated, which the live count shows.
 */
void rtnl_unlock(void)
{
	struct net_device *dev, *n;

	if (!rtnl_held)
		violation("rtnl_unlock: lock not held");
	rtnl_held = 0;
	list_for_each_entry_safe(dev, n, &net_todo, todo_list) {
		list_del(&dev->todo_list);
		dev->reg_state = NETREG_UNREGISTERED;
		if (dev->destructor)
			dev->destructor(dev);
	}
}

struct net_device *alloc_netdev_mq(int sizeof_priv, const char *name,
				   void (*setup)(struct net_device *),
				   unsigned int queue_count)
{
	struct net_device *dev;

	if (fault(KSTUB_FAULT_ALLOC) || sizeof_priv < 0 || queue_count < 1)
		return NULL;
	dev = kzalloc(sizeof(*dev) + sizeof_priv, GFP_KERNEL);
	if (!dev)
		return NULL;
	live_devices++;
	dev->priv_size = sizeof_priv;
	dev->num_tx_queues = queue_count;
	copy_name(dev->name, name);
	setup(dev);
	return dev;
}

/*
 * Replaces the one "%d" in name by the lowest unit number no registered
 * device uses, and returns that number.
 */
int dev_alloc_name(struct net_device *dev, const char *name)
{
	char buf[IFNAMSIZ];
	const char *p;
	int i;

	need_rtnl("dev_alloc_name");
	if (fault(KSTUB_FAULT_NAME))
		return faults[KSTUB_FAULT_NAME].err;
	p = strchr(name, '%');
	if (!p) {
		if (__dev_get_by_name(name))
			return -ENFILE;
		copy_name(dev->name, name);
		return 0;
	}
	if (p[1] != 'd' || strchr(p + 2, '%'))
		return -EINVAL;
	for (i = 0; i < MAX_UNITS; i++) {
		snprintf(buf, sizeof(buf), "%.*s%d%s", (int)(p - name), name,
			 i, p + 2);
		if (!__dev_get_by_name(buf)) {
			copy_name(dev->name, buf);
			return i;
		}
	}
	return -ENFILE;
}

static int dev_valid_name(const char *name)
{
	const char *p;

	if (!*name || strlen(name) >= IFNAMSIZ || !strcmp(name, ".") ||
	    !strcmp(name, ".."))
		return 0;
	for (p = name; *p; p++)
		if (*p == '/' || *p == ':' || *p == ' ' || *p == '\t' ||
		    *p == '\n')
			return 0;
	return 1;
}

int register_netdevice(struct net_device *dev)
{
	static int last_ifindex = 1;

	need_rtnl("register_netdevice");
	if (dev->reg_state != NETREG_UNINITIALIZED) {
		violation("register_netdevice: %s registered twice", dev->name);
		return -EINVAL;
	}
	if (fault(KSTUB_FAULT_REGISTER))
		return faults[KSTUB_FAULT_REGISTER].err;
	if (!dev_valid_name(dev->name))
		return -EINVAL;
	if (__dev_get_by_name(dev->name))
		return -EEXIST;
	dev->ifindex = ++last_ifindex;
	dev->reg_state = NETREG_REGISTERED;
	list_add_tail(&dev->dev_list, &dev_base);
	return 0;
}

void unregister_netdevice(struct net_device *dev)
{
	need_rtnl("unregister_netdevice");
	if (dev->reg_state != NETREG_REGISTERED) {
		violation("unregister_netdevice: %s is not registered",
			  dev->name);
		return;
	}
	list_del(&dev->dev_list);
	dev->reg_state = NETREG_UNREGISTERING;
	list_add_tail(&dev->todo_list, &net_todo);
}

/*
 * Frees a device that was never registered, or one whose unregistration
 * is complete.  A registered device is left alone and reported: freeing
 * it would leave the device list pointing at freed memory.
 */
void free_netdev(struct net_device *dev)
{
	if (dev->reg_state == NETREG_REGISTERED ||
	    dev->reg_state == NETREG_UNREGISTERING) {
		violation("free_netdev: %s is still registered", dev->name);
		return;
	}
	live_devices--;
	kfree(dev);
}

/*
 * The generic set-address operation.  The stand-in's applies no address
 * rule of its own, so a device left with it also shows in address tests.
 */
int eth_mac_addr(struct net_device *dev, void *p)
{
	struct sockaddr *addr = p;

	memcpy(dev->dev_addr, addr->sa_data, ETH_ALEN);
	return 0;
}

int eth_change_mtu(struct net_device *dev, int new_mtu)
{
	if (new_mtu < 68 || new_mtu > ETH_DATA_LEN)
		return -EINVAL;
	dev->mtu = new_mtu;
	return 0;
}

void ether_setup(struct net_device *dev)
{
	dev->change_mtu = eth_change_mtu;
	dev->set_mac_address = eth_mac_addr;
	dev->type = ARPHRD_ETHER;
	dev->hard_header_len = ETH_HLEN;
	dev->mtu = ETH_DATA_LEN;
	dev->addr_len = ETH_ALEN;
	dev->tx_queue_len = 1000;
	dev->flags = IFF_BROADCAST | IFF_MULTICAST;
	memset(dev->broadcast, 0xff, ETH_ALEN);
}

struct sk_buff *alloc_skb(unsigned int size, gfp_t priority)
{
	struct sk_buff *skb;

	skb = kzalloc(sizeof(*skb), priority);
	if (!skb)
		return NULL;
	skb->head = kzalloc(size, priority);
	if (!skb->head) {
		kfree(skb);
		return NULL;
	}
	skb->data = skb->head;
	skb->size = size;
	live_packets++;
	return skb;
}

unsigned char *skb_put(struct sk_buff *skb, unsigned int len)
{
	unsigned char *tail = skb->data + skb->len;

	if (skb->len + len > skb->size) {
		violation("skb_put: %u bytes past the end", len);
		return tail;
	}
	skb->len += len;
	return tail;
}

void kfree_skb(struct sk_buff *skb)
{
	if (!skb)
		return;
	live_packets--;
	kfree(skb->head);
	kfree(skb);
}

int __rtnl_link_register(struct rtnl_link_ops *ops)
{
	need_rtnl("__rtnl_link_register");
	if (fault(KSTUB_FAULT_LINK))
		return faults[KSTUB_FAULT_LINK].err;
	if (rtnl_link_ops_get(ops->kind))
		return -EEXIST;
	/*
	 * As the kernel does: a kind without its own deletion gets the
	 * default one, written into its record.
	 */
	if (!ops->dellink)
		ops->dellink = unregister_netdevice;
	list_add_tail(&ops->list, &link_ops);
	return 0;
}

static void delete_link(const struct rtnl_link_ops *ops,
			struct net_device *dev)
{
	ops->dellink(dev);
}

void __rtnl_link_unregister(struct rtnl_link_ops *ops)
{
	struct net_device *dev, *n;

	need_rtnl("__rtnl_link_unregister");
	if (!link_registered(ops)) {
		violation("__rtnl_link_unregister: kind %s is not registered",
			  ops->kind);
		return;
	}
	list_for_each_entry_safe(dev, n, &dev_base, dev_list)
		if (dev->rtnl_link_ops == ops)
			delete_link(ops, dev);
	list_del(&ops->list);
}

void rtnl_link_unregister(struct rtnl_link_ops *ops)
{
	rtnl_lock();
	__rtnl_link_unregister(ops);
	rtnl_unlock();
}

/*
 * Whole-string decimal, octal or hexadecimal number, as the kernel reads
 * parameter values; one trailing newline is allowed.
 */
int strict_strtol(const char *cp, unsigned int base, long *res)
{
	unsigned long v = 0, limit;
	int neg = 0, digits = 0, d;

	if (*cp == '-' || *cp == '+')
		neg = *cp++ == '-';
	if (!base) {
		base = 10;
		if (cp[0] == '0') {
			base = 8;
			if (cp[1] == 'x' || cp[1] == 'X') {
				base = 16;
				cp += 2;
			}
		}
	}
	limit = neg ? (unsigned long)__LONG_MAX__ + 1 : __LONG_MAX__;
	for (; *cp && *cp != '\n'; cp++, digits++) {
		if (*cp >= '0' && *cp <= '9')
			d = *cp - '0';
		else if (*cp >= 'a' && *cp <= 'z')
			d = *cp - 'a' + 10;
		else if (*cp >= 'A' && *cp <= 'Z')
			d = *cp - 'A' + 10;
		else
			return -EINVAL;
		if ((unsigned int)d >= base || v > (limit - d) / base)
			return -EINVAL;
		v = v * base + d;
	}
	if (!digits || (*cp == '\n' && cp[1]))
		return -EINVAL;
	*res = neg ? (long)-v : (long)v;
	return 0;
}

int param_set_int(const char *val, struct kernel_param *kp)
{
	long l;

	if (!val || strict_strtol(val, 0, &l) || l < -__INT_MAX__ - 1 ||
	    l > __INT_MAX__)
		return -EINVAL;
	*(int *)kp->arg = l;
	return 0;
}

int param_get_int(char *buffer, struct kernel_param *kp)
{
	/* The kernel's parameter buffers are a page long. */
	return snprintf(buffer, 4096, "%i", *(int *)kp->arg);
}

void kstub_register_module(const char *name)
{
	module_name = name;
}

void kstub_register_modinfo(const char *info)
{
	if (nmodinfo < MAX_MODINFO)
		modinfo[nmodinfo++] = info;
}

/* Keeps the parameter's initial value, so that every load starts from it. */
void kstub_register_param(struct kernel_param *kp, size_t size)
{
	if (nparams == MAX_PARAMS || size > PARAM_BYTES)
		return;
	params[nparams].kp = kp;
	params[nparams].size = size;
	memcpy(params[nparams].initial, kp->arg, size);
	nparams++;
}

static struct kernel_param *find_param(const char *name, size_t len)
{
	int i;

	for (i = 0; i < nparams; i++)
		if (strlen(params[i].kp->name) == len &&
		    !memcmp(params[i].kp->name, name, len))
			return params[i].kp;
	return NULL;
}

/*
 * Sets the module's parameters from "name=value" words; an unknown name
 * fails the load, as the kernel's loader does.
 */
static int parse_args(const char *args)
{
	char val[256];
	const char *p, *end, *eq;
	struct kernel_param *kp;
	size_t n;
	int err;

	for (p = args; *p; p = end) {
		p += strspn(p, " \t\n");
		if (!*p)
			break;
		end = p + strcspn(p, " \t\n");
		eq = memchr(p, '=', end - p);
		if (!eq)
			eq = end;
		kp = find_param(p, eq - p);
		if (!kp)
			return -ENOENT;
		if (eq < end) {
			n = end - eq - 1;
			if (n >= sizeof(val))
				return -ENOSPC;
			memcpy(val, eq + 1, n);
			val[n] = '\0';
			err = kp->set(val, kp);
		} else {
			err = kp->set(NULL, kp);
		}
		if (err)
			return err;
	}
	return 0;
}

int kstub_load(const char *args)
{
	int err, i;

	if (module_loaded)
		return -EEXIST;
	for (i = 0; i < nparams; i++)
		memcpy(params[i].kp->arg, params[i].initial, params[i].size);
	err = parse_args(args ? args : "");
	if (err)
		return err;
	err = init_module();
	if (rtnl_held) {
		violation("init_module: returned with the rtnl lock held");
		rtnl_held = 0;
	}
	if (err >= 0)
		module_loaded = 1;
	return err;
}

int kstub_unload(void)
{
	if (!module_loaded)
		return -ENOENT;
	cleanup_module();
	if (rtnl_held) {
		violation("cleanup_module: returned with the rtnl lock held");
		rtnl_held = 0;
	}
	module_loaded = 0;
	return 0;
}

int kstub_loaded(void)
{
	return module_loaded;
}

const char *kstub_modname(void)
{
	return module_name;
}

const char *kstub_modinfo(int i)
{
	return i >= 0 && i < nmodinfo ? modinfo[i] : NULL;
}

int kstub_param(const char *name, unsigned int *perm, char *value,
		unsigned long size)
{
	char buf[4096];
	struct kernel_param *kp;

	kp = find_param(name, strlen(name));
	if (!kp)
		return -ENOENT;
	*perm = kp->perm;
	kp->get(buf, kp);
	snprintf(value, size, "%s", buf);
	return 0;
}

/*
 * Creates a link as rtnetlink does when the kind leaves creation to the
 * kernel: validate the attributes, allocate with the kind's setup, name,
 * take the requested address, register.  No kind-specific attributes are
 * sent, so validation gets none.
 */
int kstub_newlink(const char *kind, const char *ifname,
		  const unsigned char *addr, int addr_len, char *newname)
{
	struct nlattr *tb[IFLA_MAX + 1];
	struct nlattr *attr = NULL;
	struct rtnl_link_ops *ops;
	struct net_device *dev;
	char pattern[IFNAMSIZ];
	int err, n;

	memset(tb, 0, sizeof(tb));
	if (addr_len >= 0) {
		attr = kzalloc(NLA_HDRLEN + addr_len, GFP_KERNEL);
		if (!attr)
			return -ENOMEM;
		attr->nla_len = NLA_HDRLEN + addr_len;
		attr->nla_type = IFLA_ADDRESS;
		if (addr_len > 0)
			memcpy(nla_data(attr), addr, addr_len);
		tb[IFLA_ADDRESS] = attr;
	}
	rtnl_lock();
	ops = rtnl_link_ops_get(kind);
	if (!ops) {
		err = -EOPNOTSUPP;
		goto out;
	}
	if (ifname && __dev_get_by_name(ifname)) {
		err = -EEXIST;
		goto out;
	}
	if (ops->validate) {
		err = ops->validate(tb, NULL);
		if (err < 0)
			goto out;
	}
	if (ifname)
		copy_name(pattern, ifname);
	else
		snprintf(pattern, sizeof(pattern), "%s%%d", ops->kind);
	dev = alloc_netdev_mq(ops->priv_size, pattern, ops->setup, 1);
	if (!dev) {
		err = -ENOMEM;
		goto out;
	}
	if (strchr(dev->name, '%')) {
		err = dev_alloc_name(dev, dev->name);
		if (err < 0)
			goto out_free;
	}
	dev->rtnl_link_ops = ops;
	if (tb[IFLA_ADDRESS]) {
		n = nla_len(tb[IFLA_ADDRESS]);
		memcpy(dev->dev_addr, nla_data(tb[IFLA_ADDRESS]),
		       n < MAX_ADDR_LEN ? n : MAX_ADDR_LEN);
	}
	if (ops->newlink)
		err = ops->newlink(dev, tb, NULL);
	else
		err = register_netdevice(dev);
	if (err < 0)
		goto out_free;
	if (newname)
		copy_name(newname, dev->name);
	err = 0;
	goto out;

out_free:
	free_netdev(dev);
out:
	rtnl_unlock();
	kfree(attr);
	return err;
}

int kstub_dellink(const char *ifname)
{
	struct net_device *dev;
	int err = 0;

	rtnl_lock();
	dev = __dev_get_by_name(ifname);
	if (!dev)
		err = -ENODEV;
	else if (!dev->rtnl_link_ops)
		err = -EOPNOTSUPP;
	else
		delete_link(dev->rtnl_link_ops, dev);
	rtnl_unlock();
	return err;
}

int kstub_add_plain(const char *ifname)
{
	struct net_device *dev;
	int err;

	dev = alloc_netdev_mq(0, ifname, ether_setup, 1);
	if (!dev)
		return -ENOMEM;
	dev->destructor = free_netdev;
	rtnl_lock();
	err = dev_alloc_name(dev, dev->name);
	if (err >= 0)
		err = register_netdevice(dev);
	rtnl_unlock();
	if (err < 0) {
		free_netdev(dev);
		return err;
	}
	return 0;
}

int kstub_remove(const char *ifname)
{
	struct net_device *dev;
	int err = 0;

	rtnl_lock();
	dev = __dev_get_by_name(ifname);
	if (dev)
		unregister_netdevice(dev);
	else
		err = -ENODEV;
	rtnl_unlock();
	return err;
}

/*
 * As the kernel's address change does it: under the lock, with the
 * device's own hardware type in the socket address.  The bytes past the
 * address are filled, so that a copy of more than six bytes shows.
 */
int kstub_set_address(const char *ifname, const unsigned char addr[6])
{
	struct net_device *dev;
	struct sockaddr sa;
	int err;

	rtnl_lock();
	dev = __dev_get_by_name(ifname);
	if (!dev) {
		err = -ENODEV;
	} else if (!dev->set_mac_address) {
		err = -EOPNOTSUPP;
	} else {
		memset(&sa, 0xee, sizeof(sa));
		sa.sa_family = dev->type;
		memcpy(sa.sa_data, addr, ETH_ALEN);
		err = dev->set_mac_address(dev, &sa);
	}
	rtnl_unlock();
	return err;
}

/*
 * Hands one packet to the device.  A packet the driver did not take
 * (any result but NETDEV_TX_OK) is still the caller's, and freed here.
 */
int kstub_xmit(const char *ifname, unsigned int len)
{
	struct net_device *dev;
	struct sk_buff *skb;
	int rc;

	dev = __dev_get_by_name(ifname);
	if (!dev)
		return -ENODEV;
	skb = alloc_skb(len, GFP_ATOMIC);
	if (!skb)
		return -ENOMEM;
	memset(skb_put(skb, len), 0x5a, len);
	skb->dev = dev;
	rc = dev->hard_start_xmit(skb, dev);
	if (rc != NETDEV_TX_OK)
		kfree_skb(skb);
	return rc;
}

#define op_of(field, generic)						\
	(!(field) ? KSTUB_OP_NONE :					\
	 (field) == (generic) ? KSTUB_OP_ETH : KSTUB_OP_DRIVER)

static void snapshot(const struct net_device *dev, struct kstub_netdev *out)
{
	const unsigned long *s = (const unsigned long *)&dev->stats;
	size_t i;

	memset(out, 0, sizeof(*out));
	copy_name(out->name, dev->name);
	if (dev->rtnl_link_ops)
		copy_name(out->kind, dev->rtnl_link_ops->kind);
	out->priv_size = dev->priv_size;
	out->num_tx_queues = dev->num_tx_queues;
	out->features = dev->features;
	out->flags = dev->flags;
	out->mtu = dev->mtu;
	out->type = dev->type;
	out->hard_header_len = dev->hard_header_len;
	out->addr_len = dev->addr_len;
	memcpy(out->dev_addr, dev->dev_addr, MAX_ADDR_LEN);
	memcpy(out->broadcast, dev->broadcast, MAX_ADDR_LEN);
	out->tx_queue_len = dev->tx_queue_len;
	out->hard_start_xmit = op_of(dev->hard_start_xmit, NULL);
	out->set_multicast_list = op_of(dev->set_multicast_list, NULL);
	out->set_mac_address = op_of(dev->set_mac_address, eth_mac_addr);
	out->change_mtu = op_of(dev->change_mtu, eth_change_mtu);
	if (!dev->destructor)
		out->destructor = KSTUB_OP_NONE;
	else if (dev->destructor == free_netdev)
		out->destructor = KSTUB_OP_FREE_NETDEV;
	else
		out->destructor = KSTUB_OP_DRIVER;
	out->tx_packets = dev->stats.tx_packets;
	out->tx_bytes = dev->stats.tx_bytes;
	for (i = 0; i < sizeof(dev->stats) / sizeof(*s); i++)
		out->other_stats += s[i];
	out->other_stats -= out->tx_packets + out->tx_bytes;
}

int kstub_devices(struct kstub_netdev *out, int max)
{
	struct net_device *dev;
	int n = 0;

	list_for_each_entry(dev, &dev_base, dev_list) {
		if (n < max)
			snapshot(dev, &out[n]);
		n++;
	}
	return n;
}

int kstub_device(const char *ifname, struct kstub_netdev *out)
{
	struct net_device *dev = __dev_get_by_name(ifname);

	if (!dev)
		return -ENODEV;
	snapshot(dev, out);
	return 0;
}

int kstub_kind(const char *kind, struct kstub_link_kind *out)
{
	const struct rtnl_link_ops *ops = rtnl_link_ops_get(kind);

	if (!ops)
		return -ENOENT;
	memset(out, 0, sizeof(*out));
	out->priv_size = ops->priv_size;
	out->maxtype = ops->maxtype;
	out->has_policy = ops->policy != NULL;
	out->has_setup = ops->setup != NULL;
	out->has_validate = ops->validate != NULL;
	out->has_newlink = ops->newlink != NULL;
	out->has_changelink = ops->changelink != NULL;
	/* The default filled in at registration is not the kind's own. */
	out->has_dellink = ops->dellink != NULL &&
			   ops->dellink != unregister_netdevice;
	out->has_get_size = ops->get_size != NULL;
	out->has_fill_info = ops->fill_info != NULL;
	out->has_get_xstats_size = ops->get_xstats_size != NULL;
	out->has_fill_xstats = ops->fill_xstats != NULL;
	return 0;
}

void kstub_fail(enum kstub_fault f, int nth, int err)
{
	faults[f].nth = nth;
	faults[f].err = err;
}

long kstub_live_devices(void)
{
	return live_devices;
}

long kstub_live_packets(void)
{
	return live_packets;
}

const char *kstub_violations(void)
{
	return violations;
}

void kstub_reset(void)
{
	memset(faults, 0, sizeof(faults));
	violations[0] = '\0';
	kstub_script_random(NULL, 0);
}

/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * The kernel stand-in as a test or a demonstration sees it: loading and
 * unloading the module, the requests a user makes of the kernel (create
 * and delete a link, set an address, send a packet), a look at every
 * device, link kind and module string, injected failures, and the
 * stand-in's own checks.  Plain C types only: C++ tests include this
 * without any kernel header.
 */
#ifndef KSTUB_H
#define KSTUB_H

#ifdef __cplusplus
extern "C" {
#endif

/* What an operation field of a device holds. */
enum kstub_op {
	KSTUB_OP_NONE,		/* no operation */
	KSTUB_OP_DRIVER,	/* a routine of the module */
	KSTUB_OP_ETH,		/* the generic one that ether_setup installs */
	KSTUB_OP_FREE_NETDEV	/* the kernel's free_netdev */
};

/* A registered device as the kernel sees it. */
struct kstub_netdev {
	char name[16];
	char kind[16];		/* its link kind, "" if none */
	int priv_size;
	unsigned int num_tx_queues;
	unsigned long features;
	unsigned int flags;
	unsigned int mtu;
	unsigned short type;
	unsigned short hard_header_len;
	unsigned char addr_len;
	unsigned char dev_addr[32];
	unsigned char broadcast[32];
	unsigned long tx_queue_len;
	enum kstub_op hard_start_xmit;
	enum kstub_op set_multicast_list;
	enum kstub_op set_mac_address;
	enum kstub_op change_mtu;
	enum kstub_op destructor;
	unsigned long tx_packets;
	unsigned long tx_bytes;
	unsigned long other_stats;	/* sum of every other counter */
};

/* A registered link kind: its sizes and which operations it fills in. */
struct kstub_link_kind {
	unsigned long priv_size;
	int maxtype;
	int has_policy;
	int has_setup;
	int has_validate;
	int has_newlink;
	int has_changelink;
	int has_dellink;
	int has_get_size;
	int has_fill_info;
	int has_get_xstats_size;
	int has_fill_xstats;
};

/* The kernel calls that can be told to fail. */
enum kstub_fault {
	KSTUB_FAULT_ALLOC,	/* alloc_netdev_mq returns null */
	KSTUB_FAULT_NAME,	/* dev_alloc_name */
	KSTUB_FAULT_REGISTER,	/* register_netdevice */
	KSTUB_FAULT_LINK,	/* __rtnl_link_register */
	KSTUB_NFAULTS
};

/*
 * Module loading.  args holds "name=value" words separated by blanks, as
 * a module loader passes them; every parameter starts from its default.
 * The result is init_module's, or the loader's own refusal.
 */
int kstub_load(const char *args);
int kstub_unload(void);
int kstub_loaded(void);

/* The module's name, and its i-th "tag=value" string (null past the end). */
const char *kstub_modname(void);
const char *kstub_modinfo(int i);
/* A parameter's permission and its current value as its get routine reads. */
int kstub_param(const char *name, unsigned int *perm, char *value,
		unsigned long size);

/*
 * A user's request to create a link of a kind, as rtnetlink's default
 * creation does it.  A null ifname gives the kind's name with a unit
 * number; addr_len below 0 sends no address attribute.  The new device's
 * name goes to newname (16 bytes) if that is not null.
 */
int kstub_newlink(const char *kind, const char *ifname,
		  const unsigned char *addr, int addr_len, char *newname);
/* A user's request to delete a link, by the kind's deletion. */
int kstub_dellink(const char *ifname);
/* A device of no link kind, as another driver registers and removes it. */
int kstub_add_plain(const char *ifname);
int kstub_remove(const char *ifname);
/* Set the hardware address through the device's operation. */
int kstub_set_address(const char *ifname, const unsigned char addr[6]);
/* Send a packet of len bytes; returns the transmit operation's result. */
int kstub_xmit(const char *ifname, unsigned int len);

/* Registered devices in registration order; returns how many there are. */
int kstub_devices(struct kstub_netdev *out, int max);
int kstub_device(const char *ifname, struct kstub_netdev *out);
int kstub_kind(const char *kind, struct kstub_link_kind *out);

/*
 * The nth call from now of the given kind fails (once), returning err;
 * alloc_netdev_mq returns null instead.
 */
void kstub_fail(enum kstub_fault fault, int nth, int err);
/*
 * get_random_bytes hands out these bytes first, then random ones; the
 * count of requests and bytes starts again.
 */
void kstub_script_random(const unsigned char *bytes, int n);
int kstub_random_calls(void);
int kstub_random_bytes(void);

/* Devices allocated and not freed; packets allocated and not freed. */
long kstub_live_devices(void);
long kstub_live_packets(void);
/* Calls made against the kernel's rules, one line each ("" if none). */
const char *kstub_violations(void);
/* Forgets injected failures, scripted bytes and recorded violations. */
void kstub_reset(void);

#ifdef __cplusplus
}
#endif

#endif

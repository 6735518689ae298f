// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * dummy_demo: the dummy module at work in the kernel stand-in.  Loads it
 * with the parameters given as arguments, shows its module strings and
 * its devices, sends a packet, creates, readdresses and deletes a link of
 * kind "dummy", and unloads it again.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kstub.h"

// Drives the module through the kstub calls and prints what each step returns, so that a run reads
// as a transcript. main loads the module before any step that needs its devices, and print_devices
// takes a fresh snapshot each time it is called. Only a failed load ends the run early, with
// status 1; later failures show just as printed numbers and leave the exit status 0.
static const struct {
	unsigned int bit;
	const char *name;
} flag_names[] = {
	{0x1, "UP"}, {0x2, "BROADCAST"}, {0x8, "LOOPBACK"}, {0x80, "NOARP"},
	{0x1000, "MULTICAST"},
};

static void
print_mac(const unsigned char *a)
{
	printf("%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4],
	    a[5]);
}

/* Every device, or only the one named. */
static void
print_devices(const char *only)
{
	struct kstub_netdev devs[16];
	int i, n;

	n = kstub_devices(devs, 16);
	// Bounded by the array as well as by n: were n 20, 16 entries would be looked at and the last
	// line would still say 20.
	for (i = 0; i < n && i < 16; i++) {
		const struct kstub_netdev *d = &devs[i];
		const char *sep = "";

		if (only && strcmp(d->name, only) != 0)
			continue;
		printf("%s: <", d->name);
		// Flags 0x82 print as "BROADCAST,NOARP"; a bit missing from the table is left out
		// silently.
		for (const auto &f : flag_names)
			if (d->flags & f.bit) {
				printf("%s%s", sep, f.name);
				sep = ",";
			}
		printf("> mtu %u qlen %lu kind %s\n    link/ether ", d->mtu,
		    d->tx_queue_len, d->kind[0] ? d->kind : "-");
		print_mac(d->dev_addr);
		printf(" brd ");
		print_mac(d->broadcast);
		printf("\n    tx %lu packets, %lu bytes\n", d->tx_packets,
		    d->tx_bytes);
	}
	if (!only)
		printf("%d devices\n", n);
}

int
main(int argc, char *argv[])
{
	// The lowest bit of the first byte marks an Ethernet group address: set in 0x01, clear in
	// 0x02.
	static const unsigned char group[6] = {0x01, 0x00, 0x5e, 0, 0, 1};
	static const unsigned char local[6] = {0x02, 0, 0, 0, 0, 0x2a};
	std::vector<std::string> infos;
	std::string args;
	const char *info;
	char name[16];
	int err, i;

	for (i = 1; i < argc; i++)
		args += std::string(i > 1 ? " " : "") + argv[i];

	printf("module %s\n", kstub_modname());
	for (i = 0; (info = kstub_modinfo(i)) != nullptr; i++)
		infos.push_back(info);
	// Sorted, so the output does not depend on the order in which the strings are handed out.
	std::sort(infos.begin(), infos.end());
	for (const std::string &s : infos)
		printf("    %s\n", s.c_str());

	err = kstub_load(args.c_str());
	printf("\nload %s: %d\n", args.c_str(), err);
	if (err < 0)
		return 1;
	print_devices(nullptr);

	printf("\nsend 98 bytes through dummy0: %d\n", kstub_xmit("dummy0", 98));
	err = kstub_newlink("dummy", nullptr, nullptr, -1, name);
	printf("new link of kind dummy: %d", err);
	if (err == 0)
		printf(" (%s)", name);
	printf("\n");
	// name is read only after a successful creation.
	if (err == 0) {
		printf("set %s address to 01:00:5e:00:00:01: %d\n", name,
		    kstub_set_address(name, group));
		printf("set %s address to 02:00:00:00:00:2a: %d\n", name,
		    kstub_set_address(name, local));
	}
	print_devices("dummy0");
	if (err == 0) {
		print_devices(name);
		printf("delete %s: %d\n", name, kstub_dellink(name));
	}

	printf("unload: %d\n", kstub_unload());
	print_devices(nullptr);
	return 0;
}

/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Kernel stand-in: interface names and flags.
 */
#ifndef _LINUX_IF_H
#define _LINUX_IF_H

/* Gives the size of an interface name buffer, whose 16 bytes include the ending NUL, and the
   one-bit flags that combine in a device's flags word. */
#define IFNAMSIZ	16

#define IFF_UP		0x1
#define IFF_BROADCAST	0x2
#define IFF_DEBUG	0x4
#define IFF_LOOPBACK	0x8
#define IFF_POINTOPOINT	0x10
#define IFF_NOTRAILERS	0x20
#define IFF_RUNNING	0x40
#define IFF_NOARP	0x80
#define IFF_PROMISC	0x100
#define IFF_ALLMULTI	0x200
#define IFF_MASTER	0x400
#define IFF_SLAVE	0x800
#define IFF_MULTICAST	0x1000

#endif

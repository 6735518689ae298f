/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Kernel stand-in: hardware types.
 */
#ifndef _LINUX_IF_ARP_H
#define _LINUX_IF_ARP_H

#define ARPHRD_ETHER	1

#endif

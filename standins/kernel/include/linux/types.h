/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Kernel stand-in: the basic types, sized as on x86-64.
 */
#ifndef _LINUX_TYPES_H
#define _LINUX_TYPES_H

typedef __SIZE_TYPE__ size_t;

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;
typedef unsigned char __u8;
typedef unsigned short __u16;
typedef unsigned int __u32;

typedef unsigned short sa_family_t;
typedef unsigned int gfp_t;

#endif

/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Kernel stand-in: formatting and the member-to-record step.
 */
#ifndef _LINUX_KERNEL_H
#define _LINUX_KERNEL_H

#include <linux/stddef.h>
#include <linux/types.h>
#include <linux/compiler.h>

/* Declares bounded formatting and whole-string number parsing, and defines the step from a
   member's address back to its record. */
extern int snprintf(char *buf, size_t size, const char *fmt, ...)
	__printf(3, 4);
extern int vsnprintf(char *buf, size_t size, const char *fmt,
	__builtin_va_list args) __printf(3, 0);
extern int strict_strtol(const char *cp, unsigned int base, long *res);

/* Subtracts the member's offset, so ptr must point at that member inside a real record of the
   given type. */
#define container_of(ptr, type, member) \
	((type *)((char *)(ptr) - offsetof(type, member)))

#endif

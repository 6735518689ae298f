/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Kernel stand-in: the string routines.  Their calling conventions are
 * those of the C library, which provides them at link time.
 */
#ifndef _LINUX_STRING_H
#define _LINUX_STRING_H

#include <linux/types.h>

extern void *memcpy(void *dst, const void *src, size_t n);
extern void *memset(void *s, int c, size_t n);
extern int memcmp(const void *a, const void *b, size_t n);
extern size_t strlen(const char *s);
extern int strcmp(const char *a, const char *b);
extern char *strchr(const char *s, int c);
extern size_t strspn(const char *s, const char *accept);
extern size_t strcspn(const char *s, const char *reject);
extern void *memchr(const void *s, int c, size_t n);

#endif

/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * The open family as programs reach it on both targets: open and open64
 * (large-file access renames the one to the other), and the fortified
 * __open_2 and __open64_2, which take no mode.  A stand-in defines a hook
 *
 *	static int hook(const char *sym, const char *path, int flags,
 *	    mode_t mode);
 *
 * and OPENWRAP_DEFINE(hook) defines the four entry points around it.  sym
 * names the entry point called; openwrap_next() passes a call on to the
 * next definition of it, the C library's or another preload's.
 */
#ifndef OPENWRAP_H
#define OPENWRAP_H

#include <sys/types.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>

/* Declared by the C library only under _FORTIFY_SOURCE. */
#ifdef __cplusplus
extern "C" {
#endif
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
#ifdef __cplusplus
}
#endif

static inline int
openwrap_next(const char *sym, const char *path, int flags, mode_t mode)
{
	void *fn = dlsym(RTLD_NEXT, sym);

	if (sym[0] == '_')
		return ((int (*)(const char *, int))fn)(path, flags);
	return ((int (*)(const char *, int, ...))fn)(path, flags, mode);
}

/* The mode argument is there only when the flags ask to create a file. */
#define OPENWRAP_MODE(flags, ap)                                              \
	(((flags) & O_CREAT) || ((flags) & O_TMPFILE) == O_TMPFILE            \
		? (mode_t)va_arg(ap, int)                                     \
		: (mode_t)0)

#define OPENWRAP_VARIADIC(name, hook)                                         \
	int name(const char *path, int flags, ...)                            \
	{                                                                     \
		va_list ap;                                                   \
		mode_t mode;                                                  \
                                                                              \
		va_start(ap, flags);                                          \
		mode = OPENWRAP_MODE(flags, ap);                              \
		va_end(ap);                                                   \
		return hook(#name, path, flags, mode);                        \
	}

#define OPENWRAP_DEFINE(hook)                                                 \
	OPENWRAP_VARIADIC(open, hook)                                         \
	OPENWRAP_VARIADIC(open64, hook)                                       \
	int __open_2(const char *path, int flags)                             \
	{                                                                     \
		return hook("__open_2", path, flags, 0);                      \
	}                                                                     \
	int __open64_2(const char *path, int flags)                           \
	{                                                                     \
		return hook("__open64_2", path, flags, 0);                    \
	}

#endif

/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * The stand-ins' shared header: how a preloaded stand-in passes a call on,
 * the errno names their fault rules take, and the open family.
 *
 * standin_next(sym) is the next definition of sym, the C library's or
 * another preload's; STANDIN_NEXT(fn) is the same, typed as fn is declared.
 * A stand-in cannot answer for a definition that is not there, so a
 * missing one writes one line to standard error and ends the process with
 * status 125 rather than call through a null pointer.
 *
 * standin_errno() reads an errno as a rule gives it, a name (EIO, ENOSPC,
 * ...) or a number; standin_errno_name() gives the name back.
 *
 * The open family as programs reach it on both targets: open and open64
 * (large-file access renames the one to the other), and the fortified
 * __open_2 and __open64_2, which take no mode.  A stand-in defines a hook
 *
 *	static int hook(const char *sym, const char *path, int flags,
 *	    mode_t mode);
 *
 * and OPENWRAP_DEFINE(hook) defines the four entry points around it.  sym
 * names the entry point called; openwrap_next() passes a call on to the
 * next definition of it.  The streams likewise: OPENWRAP_STREAMS(hook)
 * defines fopen and fopen64 around
 *
 *	static FILE *hook(const char *sym, const char *path,
 *	    const char *mode);
 *
 * and openwrap_next_stream() passes such a call on.
 */
#ifndef OPENWRAP_H
#define OPENWRAP_H

#include <sys/types.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Declared by the C library only under _FORTIFY_SOURCE. */
#ifdef __cplusplus
extern "C" {
#endif
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
#ifdef __cplusplus
}
#endif

static inline void *
standin_next(const char *sym)
{
	void *fn = dlsym(RTLD_NEXT, sym);

	if (fn == NULL) {
		dprintf(2, "stand-in: no next definition of %s\n", sym);
		_exit(125);
	}
	return fn;
}

#define STANDIN_NEXT(fn) ((__typeof__(fn) *)standin_next(#fn))

static const struct {
	const char *name;
	int value;
} standin_errnos[] = {
	{"EPERM", EPERM}, {"ENOENT", ENOENT}, {"EINTR", EINTR}, {"EIO", EIO},
	{"ENXIO", ENXIO}, {"EBADF", EBADF}, {"EAGAIN", EAGAIN},
	{"ENOMEM", ENOMEM}, {"EACCES", EACCES}, {"EFAULT", EFAULT},
	{"EBUSY", EBUSY}, {"EEXIST", EEXIST}, {"EISDIR", EISDIR},
	{"EINVAL", EINVAL}, {"EMFILE", EMFILE}, {"EFBIG", EFBIG},
	{"ENOSPC", ENOSPC}, {"ESPIPE", ESPIPE}, {"EROFS", EROFS},
	{"EOVERFLOW", EOVERFLOW}, {"EOPNOTSUPP", EOPNOTSUPP},
	{"EDQUOT", EDQUOT},
};

#define STANDIN_NERRNOS (sizeof standin_errnos / sizeof standin_errnos[0])

/* The errno called name, or -1; a number stands for itself. */
static inline int
standin_errno(const char *name)
{
	char *end;
	long v;

	for (size_t i = 0; i < STANDIN_NERRNOS; i++)
		if (strcmp(standin_errnos[i].name, name) == 0)
			return standin_errnos[i].value;
	v = strtol(name, &end, 10);
	if (end == name || *end != '\0' || v <= 0 || v > 4095)
		return -1;
	return (int)v;
}

/* The name of errno e, or its number where it has none here. */
static inline const char *
standin_errno_name(int e)
{
	static char num[16];

	for (size_t i = 0; i < STANDIN_NERRNOS; i++)
		if (standin_errnos[i].value == e)
			return standin_errnos[i].name;
	snprintf(num, sizeof num, "%d", e);
	return num;
}

static inline int
openwrap_next(const char *sym, const char *path, int flags, mode_t mode)
{
	void *fn = standin_next(sym);

	if (sym[0] == '_')
		return ((int (*)(const char *, int))fn)(path, flags);
	return ((int (*)(const char *, int, ...))fn)(path, flags, mode);
}

static inline FILE *
openwrap_next_stream(const char *sym, const char *path, const char *mode)
{
	return ((__typeof__(fopen) *)standin_next(sym))(path, mode);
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

#define OPENWRAP_STREAMS(hook)                                                \
	FILE *fopen(const char *path, const char *mode)                       \
	{                                                                     \
		return hook("fopen", path, mode);                             \
	}                                                                     \
	FILE *fopen64(const char *path, const char *mode)                     \
	{                                                                     \
		return hook("fopen64", path, mode);                           \
	}

#endif

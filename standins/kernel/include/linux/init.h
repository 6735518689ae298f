/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Kernel stand-in: init-only and exit-only code, and a module's entry
 * points.  User space keeps every section, so the marks place nothing;
 * the entry points get the names the loader calls, as in the kernel.
 */
#ifndef _LINUX_INIT_H
#define _LINUX_INIT_H

#include <linux/compiler.h>

#define __init
#define __exit
#define __initdata

typedef int (*initcall_t)(void);
typedef void (*exitcall_t)(void);

extern int init_module(void);
extern void cleanup_module(void);
extern void kstub_register_module(const char *name);

/*
 * The test function checks the entry point's type; the constructor tells
 * the stand-in's loader the module's name, which Kbuild passes in.
 */
#define module_init(initfn)						\
	static inline initcall_t __inittest(void) { return initfn; }	\
	int init_module(void) __attribute__((alias(#initfn)));		\
	static void __attribute__((constructor)) __kstub_modname(void)	\
	{ kstub_register_module(KBUILD_MODNAME); }			\
	extern int __kstub_module_init_end

#define module_exit(exitfn)						\
	static inline exitcall_t __exittest(void) { return exitfn; }	\
	void cleanup_module(void) __attribute__((alias(#exitfn)))

#endif

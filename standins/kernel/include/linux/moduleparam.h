/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Kernel stand-in: module parameters and the module's information
 * strings.  The kernel gathers both from sections of the module file; in
 * user space a constructor hands each one to the stand-in's loader.
 */
#ifndef _LINUX_MODULEPARAM_H
#define _LINUX_MODULEPARAM_H

#include <linux/compiler.h>
#include <linux/types.h>

/* Turns each parameter and information string into a static object plus a constructor that
   registers it, so the loader knows them all before it runs the module's init function. A
   parameter's record ties its name to the variable and to the set and get functions for its type.
   The loader saves the variable's initial bytes at registration, restores them on each load, and
   then applies the arguments through set. */
struct kernel_param;

/* val is NULL when the argument has no "=value" part; param_set_int answers that with -EINVAL. */
typedef int (*param_set_fn)(const char *val, struct kernel_param *kp);
typedef int (*param_get_fn)(char *buffer, struct kernel_param *kp);

struct kernel_param {
	const char *name;
	unsigned int perm;
	param_set_fn set;
	param_get_fn get;
	void *arg;
};

extern int param_set_int(const char *val, struct kernel_param *kp);
extern int param_get_int(char *buffer, struct kernel_param *kp);
#define param_check_int(name, p) __param_check(name, p, int)

/* Never called: returning p as a type pointer makes the compiler check that the variable matches
   the declared parameter type. */
#define __param_check(name, p, type)					\
	static inline type *__check_##name(void) { return (p); }

extern void kstub_register_modinfo(const char *info);
extern void kstub_register_param(struct kernel_param *kp, size_t size);

/* The extra level lets __COUNTER__ expand to its number before ## joins it; pasted directly, the
   names would clash. */
#define __kstub_paste2(a, b) a##b
#define __kstub_paste(a, b) __kstub_paste2(a, b)

#define __MODULE_INFO(tag, name, info)					\
	__kstub_modinfo(#tag "=" info,					\
	    __kstub_paste(__mod_##tag, __COUNTER__))
#define __kstub_modinfo(string, id)					\
	static const char id[] = string;				\
	static void __attribute__((constructor))			\
	__kstub_paste(id, _register)(void)				\
	{ kstub_register_modinfo(id); }					\
	extern int __kstub_paste(id, _end)

#define MODULE_INFO(tag, info) __MODULE_INFO(tag, tag, info)
/* For a parameter n of type int the registered string is "parmtype=n:int". */
#define __MODULE_PARM_TYPE(name, _type) \
	__MODULE_INFO(parmtype, name, #name ":" _type)
#define MODULE_PARM_DESC(_parm, desc) \
	__MODULE_INFO(parm, _parm, #_parm ":" desc)

#define module_param_named(name, value, type, perm)			\
	param_check_##type(name, &(value))				\
	static struct kernel_param __param_##name = {			\
		#name, perm, param_set_##type, param_get_##type, &(value) \
	};								\
	static void __attribute__((constructor))			\
	__kstub_param_##name(void)					\
	{ kstub_register_param(&__param_##name, sizeof(value)); }	\
	__MODULE_PARM_TYPE(name, #type)

#define module_param(name, type, perm) \
	module_param_named(name, name, type, perm)

#endif

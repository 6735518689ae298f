/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Kernel stand-in: compiler annotations.
 */
#ifndef _LINUX_COMPILER_H
#define _LINUX_COMPILER_H

#define __used __attribute__((used))
#define __maybe_unused __attribute__((unused))
#define __printf(a, b) __attribute__((format(printf, a, b)))

#endif

/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Kernel stand-in: data placement.  User space has no read-mostly
 * section to gather such data in, so the mark changes nothing here.
 */
#ifndef _LINUX_CACHE_H
#define _LINUX_CACHE_H

#define __read_mostly

#endif

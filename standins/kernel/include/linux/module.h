/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Kernel stand-in: what a loadable module declares about itself.
 */
#ifndef _LINUX_MODULE_H
#define _LINUX_MODULE_H

#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/moduleparam.h>

#define MODULE_LICENSE(_license) MODULE_INFO(license, _license)
#define MODULE_ALIAS(_alias) MODULE_INFO(alias, _alias)
#define MODULE_AUTHOR(_author) MODULE_INFO(author, _author)
#define MODULE_DESCRIPTION(_description) MODULE_INFO(description, _description)

#endif

/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The program's own header: nothing the array needs. */
#ifndef VZ_H
#define VZ_H
#endif

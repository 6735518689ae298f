/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The embedding program's own header: nothing the arrays need. */
#ifndef VZ_H
#define VZ_H
#endif

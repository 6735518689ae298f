/* SPDX-License-Identifier: GPL-2.0-or-later */
#ifndef CSS_H
#define CSS_H

/* Lets the printing program and the generated definition share one declaration. */
extern const char panel_css[];

#endif

/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The style-sheet arrays, declared here so each definition is checked. */
#ifndef CSS_H
#define CSS_H

extern const char examples_css[];
extern const char sheet_css[];
extern const char special_css[];
extern const char trigraphs_css[];
extern const char nul_css[];
extern const char blank_css[];
extern const char long_css[];

#endif

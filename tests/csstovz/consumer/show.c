// SPDX-License-Identifier: GPL-2.0-or-later
/* Prints the embedded style sheet. */
#include <stdio.h>

#include "css.h"

int
main(void)
{
	fputs(panel_css, stdout);
	return 0;
}

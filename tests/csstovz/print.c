// SPDX-License-Identifier: GPL-2.0-or-later
/* Prints the array ARRAY, as the program embedding it would see it. */
#include <stdio.h>

#include "css.h"

int
main(void)
{
	fputs(ARRAY, stdout);
	return 0;
}

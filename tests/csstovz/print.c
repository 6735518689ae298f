// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * Prints the array ARRAY, as the program embedding it would see it: every
 * byte before its terminating NUL, NUL bytes of the style sheet included.
 * The generated source SOURCE is compiled here, so that the array's size
 * is known.  Exits with 1 when the array is not a terminated string.
 */
#include <stdio.h>

#include SOURCE

int
main(void)
{
	fwrite(ARRAY, 1, sizeof ARRAY - 1, stdout);
	return ARRAY[sizeof ARRAY - 1] != '\0';
}

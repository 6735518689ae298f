// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * Kernel stand-in: the pieces that come from the host process, built
 * against the C library rather than our kernel headers.  The heap gives
 * the kernel's allocations (so that the sanitizers see every leak and
 * every use after free), and the random pool can be scripted by a test.
 */
#include <sys/random.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "kstub.h"

/* Declared for the kernel side in <linux/slab.h>, <linux/random.h>. */
void *kzalloc(size_t size, unsigned int flags);
void kfree(const void *p);
void get_random_bytes(void *buf, int nbytes);

static unsigned char script[256];
static int script_len;
static int script_pos;
static int random_calls;
static int random_bytes;

void *kzalloc(size_t size, unsigned int flags)
{
	(void)flags;
	return calloc(1, size ? size : 1);
}

void kfree(const void *p)
{
	free((void *)p);
}

void kstub_script_random(const unsigned char *bytes, int n)
{
	if (n < 0)
		n = 0;
	if (n > (int)sizeof(script))
		n = sizeof(script);
	if (n)
		memcpy(script, bytes, n);
	script_len = n;
	script_pos = 0;
	random_calls = 0;
	random_bytes = 0;
}

void get_random_bytes(void *buf, int nbytes)
{
	unsigned char *p = buf;
	ssize_t got;
	int n = 0;

	random_calls++;
	random_bytes += nbytes;
	while (n < nbytes && script_pos < script_len)
		p[n++] = script[script_pos++];
	while (n < nbytes) {
		got = getrandom(p + n, nbytes - n, 0);
		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0)
			abort();
		n += got;
	}
}

int kstub_random_calls(void)
{
	return random_calls;
}

int kstub_random_bytes(void)
{
	return random_bytes;
}

// SPDX-License-Identifier: GPL-2.0-or-later
/* kivadmin: list, activate and deactivate kiv devices. */
#include <sys/types.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kiv/kiv.h"

#define NDEVICES 1024 /* status files looked at: /proc/kiv/0 to 1023 */

enum { ST_OK = 0, ST_USAGE = 1, ST_FAIL = 2 };

[[noreturn]] static void
usage(const char *prog)
{
	fprintf(stderr, "Usage:\n");
	fprintf(stderr,
	    "\t%s -l                          \tlist active kivdevices\n",
	    prog);
	fprintf(stderr,
	    "\t%s -a rdofile kivfile [devfile]\tactivate new kivdevice\n",
	    prog);
	fprintf(stderr,
	    "\t%s -d devfile                  \tdeactivate existing kivdevice\n",
	    prog);
	exit(ST_USAGE);
}

/*
 * Prints one row per status file that opens, under a header printed before
 * the first.  A file lacking a key leaves its column empty.
 */
static void
list_devices(void)
{
	char path[128], line[256], key[4096], value[4096];
	char rdofile[4096], kivfile[4096], name[128];
	int count = 0;
	int n, i;
	FILE *f;

	for (n = 0; n < NDEVICES; n++) {
		snprintf(path, sizeof path, "/proc/kiv/%d", n);
		if ((f = fopen(path, "r")) == NULL)
			continue;
		if (count == 0) {
			printf("%-12s  %-32s %-32s\n", "kivdevice",
			    "read-only file", "copy-on-write file");
			for (i = 0; i < 80; i++)
				putchar('-');
			putchar('\n');
		}
		rdofile[0] = kivfile[0] = '\0';
		/* A longer line comes in pieces, each parsed on its own. */
		while (fgets(line, sizeof line, f) != NULL) {
			if (sscanf(line, "%[^:]:%s", key, value) != 2)
				continue;
			if (strstr(key, "read-only file") != NULL)
				snprintf(rdofile, sizeof rdofile, "%s", value);
			if (strstr(key, "copy-on-write file") != NULL)
				snprintf(kivfile, sizeof kivfile, "%s", value);
		}
		count++;
		fclose(f);
		snprintf(name, sizeof name, "/dev/kiv/%ld", (long)n);
		printf("%-12s  %-32s %-32s\n", name, rdofile, kivfile);
	}
	if (count != 0)
		printf("\n");
}

/*
 * Kernel device number of the block-device node path; exits with the
 * tool's failure status when there is none.  what names the step for
 * perror.
 */
static uint32_t
node_devno(const char *path, const char *what)
{
	struct stat st;

	if (stat(path, &st) < 0) {
		perror(what);
		exit(ST_FAIL);
	}
	if (!S_ISBLK(st.st_mode)) {
		fprintf(stderr, "%s: not a block device\n", path);
		exit(ST_FAIL);
	}
	return kiv_devno(st.st_rdev);
}

/*
 * Has the driver set up a device for the two paths as typed, preferably as
 * the device of devfile, and prints the node of the one it made.
 */
static void
activate(int ctl, const char *rdofile, const char *kivfile, const char *devfile)
{
	struct kiv_activate_req req;
	size_t rlen = strlen(rdofile), klen = strlen(kivfile);

	memset(&req, 0, sizeof req);
	req.rdofile = rdofile;
	req.kivfile = kivfile;
	req.rdofile_len = (uint16_t)rlen;
	req.kivfile_len = (uint16_t)klen;
	req.device = 0xFFFFFFFF;
	if (devfile != NULL)
		req.device = node_devno(devfile, "stat preferred kivdevice");
	/*
	 * A length beyond 16 bits would reach the driver cut short and name
	 * another file.
	 */
	if (rlen > UINT16_MAX || klen > UINT16_MAX) {
		errno = ENAMETOOLONG;
		perror("activate new kivdevice");
		exit(ST_FAIL);
	}
	if (ioctl(ctl, KIV_ACTIVATE, &req) < 0) {
		perror("activate new kivdevice");
		exit(ST_FAIL);
	}
	printf("/dev/kiv/%ld\n", (long)(req.device & 0xFFFFF));
}

static void
deactivate(int ctl, const char *devfile)
{
	uint32_t devno = node_devno(devfile, "stat preferred device");

	if (ioctl(ctl, KIV_DEACTIVATE, &devno) < 0) {
		perror("deactivate existing kivdevice");
		exit(ST_FAIL);
	}
}

int
main(int argc, char *argv[])
{
	const char *opt;
	int ctl;

	if (argc < 2)
		usage(argv[0]);
	opt = argv[1];
	if (opt[0] != '-' || strlen(opt) != 2)
		usage(argv[0]);
	switch (opt[1]) {
	case 'l':
		if (argc != 2)
			usage(argv[0]);
		list_devices();
		kiv_close_stdout(ST_FAIL);
		return ST_OK;
	case 'a':
		if (argc != 4 && argc != 5)
			usage(argv[0]);
		break;
	case 'd':
		if (argc != 3)
			usage(argv[0]);
		break;
	default:
		usage(argv[0]);
	}

	/* Opened before the devfile is looked at: its failure comes first. */
	if ((ctl = open("/dev/kiv/ctl", O_RDONLY)) < 0) {
		perror("/dev/kiv/ctl");
		return ST_FAIL;
	}
	if (opt[1] == 'a')
		activate(ctl, argv[2], argv[3], argc == 5 ? argv[4] : NULL);
	else
		deactivate(ctl, argv[2]);
	/* The new device's name is the result of -a: it must arrive. */
	kiv_close_stdout(ST_FAIL);
	return ST_OK;
}

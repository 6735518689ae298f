// SPDX-License-Identifier: GPL-2.0-or-later
/* kivadmin: list, activate and deactivate kiv devices. */
#include <sys/types.h>
#include <sys/ioctl.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kiv/kiv.h"
#include "kiv/kivtool.h"

constexpr int NDEVICES = 1024; /* status files looked at: /proc/kiv/0 to 1023 */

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
	kiv_exit(KIV_USAGE);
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
 * Has the driver set up a device for the two paths as typed, preferably as
 * the device of devfile, and prints the node of the one it made.
 */
static void
activate(int ctl, const char *rdofile, const char *kivfile, const char *devfile)
{
	size_t rlen = strlen(rdofile), klen = strlen(kivfile);
	struct kiv_activate_req req = {
	    .rdofile = rdofile,
	    .kivfile = kivfile,
	    .rdofile_len = (uint16_t)rlen,
	    .kivfile_len = (uint16_t)klen,
	    .device = 0xFFFFFFFF,
	};

	if (devfile != NULL)
		req.device = kiv_node_devno(
		    KIV_DEVICE, devfile, "stat preferred kivdevice");
	/*
	 * A length beyond 16 bits would reach the driver cut short and name
	 * another file.
	 */
	if (rlen > UINT16_MAX || klen > UINT16_MAX) {
		errno = ENAMETOOLONG;
		kiv_fail(KIV_DEVICE, "activate new kivdevice");
	}
	if (ioctl(ctl, KIV_ACTIVATE, &req) < 0)
		kiv_fail(KIV_DEVICE, "activate new kivdevice");
	printf("/dev/kiv/%ld\n", (long)(req.device & 0xFFFFF));
}

static void
deactivate(int ctl, const char *devfile)
{
	uint32_t devno =
	    kiv_node_devno(KIV_DEVICE, devfile, "stat preferred device");

	if (ioctl(ctl, KIV_DEACTIVATE, &devno) < 0)
		kiv_fail(KIV_DEVICE, "deactivate existing kivdevice");
}

/* The command letter, once the command line is one that kivadmin takes. */
static char
parse_command(int argc, char *argv[])
{
	char cmd;

	if (argc < 2)
		usage(argv[0]);
	switch (cmd = kiv_option_letter(argv[1])) {
	case 'l':
		if (argc != 2)
			usage(argv[0]);
		break;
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
	return cmd;
}

int
main(int argc, char *argv[])
{
	char cmd = parse_command(argc, argv);
	int ctl;

	if (cmd == 'l') {
		list_devices();
	} else {
		/* Opened before the devfile is looked at: its failure first. */
		ctl = kiv_open_ctl(KIV_DEVICE);
		if (cmd == 'a')
			activate(
			    ctl, argv[2], argv[3], argc == 5 ? argv[4] : NULL);
		else
			deactivate(ctl, argv[2]);
	}
	/* The list, and the new device's name of -a, must arrive. */
	kiv_close_stdout(KIV_DEVICE);
	return KIV_OK;
}

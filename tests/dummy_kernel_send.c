// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * Sends Ethernet frames of the given lengths out of one network device
 * through a raw packet socket, for the module's test in a real kernel:
 * each frame is addressed to the broadcast address from the device's own
 * and the rest is zeros.  Built static, so that it runs in the test's
 * initramfs.  Exits 1 after one line on standard error if the socket or
 * any frame fails, or a frame is not sent whole.
 *
 * Usage: dummy_kernel_send IFNAME LENGTH...
 */
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define MAXFRAME 65536

static unsigned char frame[MAXFRAME];

static void __attribute__((noreturn))
fail(const char *what)
{
	fprintf(stderr, "dummy_kernel_send: %s: %s\n", what, strerror(errno));
	exit(1);
}

static void __attribute__((noreturn))
usage(void)
{
	fprintf(stderr, "usage: dummy_kernel_send IFNAME LENGTH...\n");
	exit(1);
}

/* A length from 14 (the header alone) up to the buffer. */
static size_t
frame_length(const char *s)
{
	char *end;
	long n;

	errno = 0;
	n = strtol(s, &end, 10);
	if (end == s || *end != '\0' || errno != 0 || n < ETH_HLEN ||
	    n > MAXFRAME)
		usage();
	return (size_t)n;
}

int
main(int argc, char *argv[])
{
	struct sockaddr_ll to;
	struct ifreq ifr;
	struct ether_header *eh = (struct ether_header *)frame;
	int s;

	if (argc < 3 || strlen(argv[1]) >= IFNAMSIZ)
		usage();
	if ((s = socket(AF_PACKET, SOCK_RAW, 0)) == -1)
		fail("socket");
	memset(&ifr, 0, sizeof ifr);
	strcpy(ifr.ifr_name, argv[1]);
	if (ioctl(s, SIOCGIFHWADDR, &ifr) == -1)
		fail(argv[1]);
	memcpy(eh->ether_shost, ifr.ifr_hwaddr.sa_data, ETH_ALEN);
	memset(eh->ether_dhost, 0xff, ETH_ALEN);
	eh->ether_type = htons(ETHERTYPE_IP);

	memset(&to, 0, sizeof to);
	to.sll_family = AF_PACKET;
	to.sll_ifindex = (int)if_nametoindex(argv[1]);
	if (to.sll_ifindex == 0)
		fail(argv[1]);
	for (int i = 2; i < argc; i++) {
		size_t len = frame_length(argv[i]);
		ssize_t n = sendto(s, frame, len, 0, (struct sockaddr *)&to,
		    sizeof to);

		if (n == -1)
			fail(argv[i]);
		if ((size_t)n != len) {
			errno = EMSGSIZE;
			fail(argv[i]);
		}
	}
	return 0;
}

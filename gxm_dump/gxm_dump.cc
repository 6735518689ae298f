// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * gxm_dump: print a range of the 32-bit memory-mapped registers of a
 * supported PCI graphics device, or write one register and read it back.
 */
#include <sys/types.h>
#include <sys/mman.h>
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern "C" {
#include <pci/pci.h>
}

#include "gxm_dump/gxm_devices.h"

#define GXM_NAME "gxm_dump"
#define GXM_VERSION "1.2.3"
#define GXM_BUILD "dist of git branch master, commit 57aca005"

enum gxm_mode { MODE_DUMP, MODE_WRITE };

[[noreturn]] static void usage(const char *prog);
[[noreturn]] static void fail(
    const char *prog, const char *phrase, const char *text);
static unsigned int hex32(const char *text, unsigned long v);
static int dec32(long v);
static bool scan_hex(const char *arg, unsigned int *v);
static bool scan_range(const char *arg, unsigned int *start, unsigned int *end);
static bool parse_tag(
    const char *arg, unsigned int *bus, unsigned int *dev, unsigned int *func);
static struct pci_dev *find_device(struct pci_access *pacc, unsigned int bus,
    unsigned int dev, unsigned int func);
static const struct gxm_device *lookup(uint16_t vendor_id, uint16_t device_id);
static void check_fit(const char *prog, uint32_t off, size_t len);
static int close_stdout(void);

/* Why an early flush of standard output failed, 0 if none did. */
static int flush_errno;

/*
 * A refused argument: the phrase, the offending text and the usage.  The
 * phrases carry their own trailing blank where they have one.
 */
static void
fail(const char *prog, const char *phrase, const char *text)
{
	fprintf(stderr, "%s %s\n", phrase, text);
	usage(prog);
}

/*
 * A number that scanf read as unsigned long (hexadecimal) or long
 * (decimal) from text, brought to what the 32-bit target reads: there a
 * number too wide for 32 bits reads as the nearest end of the range, where
 * a wider long would keep only its low bits.  The sign is looked up in the
 * text because strtoul negates what it read.
 */
static unsigned int
hex32(const char *text, unsigned long v)
{
#if ULONG_MAX > 0xFFFFFFFFUL
	unsigned long m;
	bool neg;

	while (isspace((unsigned char)*text))
		text++;
	neg = *text == '-';
	m = neg ? -v : v;
	if (m > 0xFFFFFFFFUL)
		return 0xFFFFFFFFU;
	return neg ? -(unsigned int)m : (unsigned int)m;
#else
	(void)text;
	return (unsigned int)v;
#endif
}

static int
dec32(long v)
{
	return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int)v;
}

/* One hexadecimal number, as "%x" reads it. */
static bool
scan_hex(const char *arg, unsigned int *v)
{
	unsigned long x;
	int at;

	if (sscanf(arg, "%n%lx", &at, &x) != 1)
		return false;
	*v = hex32(arg + at, x);
	return true;
}

/* Two hexadecimal numbers separated by a comma, as "%x,%x" reads them. */
static bool
scan_range(const char *arg, unsigned int *start, unsigned int *end)
{
	unsigned long x, y;
	int at1, at2;

	if (sscanf(arg, "%n%lx,%n%lx", &at1, &x, &at2, &y) != 2)
		return false;
	*start = hex32(arg + at1, x);
	*end = hex32(arg + at2, y);
	return true;
}

/*
 * Reads a tag as bus, device and function, trying the hexadecimal forms
 * before the decimal ones.  The outputs change only when a form matches
 * all three numbers.
 */
static bool
parse_tag(
    const char *arg, unsigned int *bus, unsigned int *dev, unsigned int *func)
{
	unsigned long x[3];
	long d[3];
	int at[3];

	if (sscanf(arg, "%n%lx:%n%lx.%n%lx", &at[0], &x[0], &at[1], &x[1],
		&at[2], &x[2]) == 3 ||
	    sscanf(arg, "%n%lx:%n%lx:%n%lx", &at[0], &x[0], &at[1], &x[1],
		&at[2], &x[2]) == 3) {
		*bus = hex32(arg + at[0], x[0]);
		*dev = hex32(arg + at[1], x[1]);
		*func = hex32(arg + at[2], x[2]);
		return true;
	}
	if (sscanf(arg, "%ld:%ld.%ld", &d[0], &d[1], &d[2]) == 3 ||
	    sscanf(arg, "%ld:%ld:%ld", &d[0], &d[1], &d[2]) == 3) {
		*bus = (unsigned int)dec32(d[0]);
		*dev = (unsigned int)dec32(d[1]);
		*func = (unsigned int)dec32(d[2]);
		return true;
	}
	return false;
}

/*
 * The first device on libpci's list at the tag, with its IDs, base
 * addresses and sizes filled in: a sysfs scan lists the devices only.  The
 * numbers are compared whole, so a tag number above 0xFF finds nothing.
 */
static struct pci_dev *
find_device(struct pci_access *pacc, unsigned int bus, unsigned int dev,
    unsigned int func)
{
	struct pci_dev *d;

	for (d = pacc->devices; d != NULL; d = d->next) {
		if (d->bus == bus && d->dev == dev && d->func == func) {
			pci_fill_info(d,
			    PCI_FILL_IDENT | PCI_FILL_BASES | PCI_FILL_SIZES);
			return d;
		}
	}
	return NULL;
}

/* The table's record for a device, or NULL when it is not supported. */
static const struct gxm_device *
lookup(uint16_t vendor_id, uint16_t device_id)
{
	const struct gxm_device *gd;

	for (gd = gxm_devices; gd->vendor_id != 0; gd++) {
		if (gd->vendor_id == vendor_id && gd->device_id == device_id)
			return gd;
	}
	return NULL;
}

/*
 * Refuses a register whose four bytes do not all lie inside the mapping,
 * before anything is read or written: nothing may reach past the region.
 */
static void
check_fit(const char *prog, uint32_t off, size_t len)
{
	if ((uint64_t)off + 4 <= len)
		return;
	fprintf(stderr,
	    "%s: offset 0x%4.4X outside the 0x%llX byte register region\n",
	    prog, off, (unsigned long long)len);
	exit(1);
}

/*
 * Ends a run whose lines are all printed: registers that were read or
 * written but did not reach the output file make the run a failure.
 * Returns the exit status.  A close that fails with EBADF after nothing was
 * written means there was no standard output to check.
 */
static int
close_stdout(void)
{
	if (fflush(stdout) != 0) {
		/* errno is the reason of the write that failed */
	} else if (ferror(stdout)) {
		/* an earlier write failed, its reason kept or gone */
		errno = flush_errno != 0 ? flush_errno : EIO;
	} else if (fclose(stdout) == 0 || errno == EBADF) {
		return 0;
	}
	fprintf(stderr, "Unable to write to standard output: %s.\n",
	    strerror(errno));
	return 1;
}

static void
usage(const char *prog)
{
	fprintf(stderr,
	    "Usage: %s [-r start,end | -w addr val] PCI-tag\n"
	    "       PCI-tag: bus:dev.func\n\n",
	    prog);
	exit(1);
}

/*
 * A standard descriptor left closed by the caller would be taken by the
 * next file opened, and the report meant for the terminal would be written into
 * that file.  Each closed one is held by /dev/null, opened the other way round
 * so that using it still fails as on a closed descriptor.
 */
static void
hold_std_fds(void)
{
	for (int fd = 0; fd <= 2; fd++)
		if (fcntl(fd, F_GETFD) < 0 &&
		    open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY) != fd)
			_exit(1);
}

int
main(int argc, char *argv[])
{
	const char *prog = argv[0];
	struct pci_access *pacc;
	struct pci_dev *pdev;
	const struct gxm_device *gd;
	enum gxm_mode mode = MODE_DUMP;
	unsigned int start = 0x7200, end = 0x7300, addr = 0, val = 0;
	unsigned int bus = 0, dev = 0, func = 0;
	bool tag_seen = false;
	uint64_t base, size, off;
	size_t len;
	void *map;
	volatile uint32_t *reg;
	uint32_t v;
	int fd, e, i;

	hold_std_fds();
	/* Flushed, so that it stays first beside any message. */
	printf("%s: v%s, %s\n", GXM_NAME, GXM_VERSION, GXM_BUILD);
	if (fflush(stdout) != 0)
		flush_errno = errno;
	pacc = pci_alloc();
	pci_init(pacc);
	pci_scan_bus(pacc);

	if (argc < 2)
		fail(prog, "Missing argument: please provide a PCI tag\n", "");
	for (i = 1; i < argc;) {
		const char *arg = argv[i];

		if (strcmp(arg, "-r") == 0) {
			if (i + 1 >= argc)
				fail(prog, "Unable to read range: ", "-r");
			if (!scan_range(argv[i + 1], &start, &end))
				fail(prog,
				    "Unable to read range: ", argv[i + 1]);
			if (start % 4 != 0) {
				fprintf(stderr,
				    "%s: range start 0x%4.4X not four byte aligned\n",
				    prog, start);
				exit(1);
			}
			mode = MODE_DUMP;
			i += 2;
		} else if (strcmp(arg, "-w") == 0) {
			if (i + 1 >= argc)
				fail(prog, "Unable to read addr: ", "-w");
			if (!scan_hex(argv[i + 1], &addr))
				fail(
				    prog, "Unable to read addr: ", argv[i + 1]);
			if (addr % 4 != 0) {
				fprintf(stderr,
				    "%s: addr 0x%4.4X not four byte aligned\n",
				    prog, addr);
				exit(1);
			}
			/* Without a value there is nothing defined to store. */
			if (i + 2 >= argc)
				fail(prog, "Unable to read value: ", "-w");
			if (!scan_hex(argv[i + 2], &val))
				fail(prog,
				    "Unable to read value: ", argv[i + 2]);
			mode = MODE_WRITE;
			i += 3;
		} else if (arg[0] == '-') {
			fail(prog, "Unknown option", arg);
		} else {
			if (!parse_tag(arg, &bus, &dev, &func))
				fail(prog,
				    "Unable to parse the PCI tag argument: ",
				    arg);
			tag_seen = true;
			i++;
		}
	}
	if (!tag_seen) {
		fprintf(stderr,
		    "No PCI tag provided. Please provide a pci tag of the form xx:xx.x.\n");
		exit(1);
	}

	if ((pdev = find_device(pacc, bus, dev, func)) == NULL) {
		fprintf(stderr,
		    "Unable to find PCI device at %02X:%02X.%02X.\n", bus, dev,
		    func);
		exit(1);
	}
	if ((gd = lookup(pdev->vendor_id, pdev->device_id)) == NULL) {
		fprintf(stderr,
		    "Unknown device: 0x%04X:0x%04X (%02X:%02X.%02X).\n",
		    pdev->vendor_id, pdev->device_id, pdev->bus, pdev->dev,
		    pdev->func);
		exit(1);
	}

	if ((fd = open("/dev/mem", O_RDWR)) < 0) {
		e = errno;
		fprintf(stderr, "Unable to open /dev/mem: %s.\n", strerror(e));
		exit(e);
	}
	/*
	 * The reported base keeps the region's flag bits; without them it is
	 * the page-aligned physical address, mapped whole, above 4 GiB too.
	 */
	base = pdev->base_addr[gd->region] & PCI_ADDR_MEM_MASK;
	size = pdev->size[gd->region];
	/* An I/O-space region's number is a port, not a physical address. */
	if (pdev->base_addr[gd->region] & PCI_BASE_ADDRESS_SPACE_IO) {
		close(fd);
		fprintf(stderr, "Unable to map IO memory: %s.\n",
		    strerror(EINVAL));
		exit(1);
	}
	if (base == 0 || size == 0) {
		close(fd);
		fprintf(
		    stderr, "Unable to map IO memory: %s.\n", strerror(errno));
		exit(1);
	}
	len = (size_t)(size & 0xFFFFFFFF);
	map = mmap(
	    NULL, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, (off_t)base);
	e = errno;
	close(fd);
	if (map == MAP_FAILED) {
		fprintf(stderr, "Unable to map IO memory: %s.\n", strerror(e));
		exit(1);
	}

	if (mode == MODE_DUMP) {
		if (end < start)
			return close_stdout();
		check_fit(prog, start + ((end - start) & ~3u), len);
		for (off = start; off <= end; off += 4) {
			reg = (volatile uint32_t *)((char *)map + off);
			v = *reg;
			printf("0x%4.4X: 0x%8.8X\n", (unsigned int)off, v);
		}
		return close_stdout();
	}
	check_fit(prog, addr, len);
	reg = (volatile uint32_t *)((char *)map + addr);
	printf("Writing value: 0x%4.4X: 0x%8.8X\n", addr, val);
	/* A store that brings the machine down leaves this line behind. */
	if (fflush(stdout) != 0 && flush_errno == 0)
		flush_errno = errno;
	*reg = val;
	v = *reg;
	printf("New value: 0x%4.4X: 0x%8.8X\n", addr, v);
	return close_stdout();
}

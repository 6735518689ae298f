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
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern "C" {
#include <pci/pci.h>
}

#include "gxm_dump/gxm_devices.h"

constexpr char GXM_NAME[] = "gxm_dump";
constexpr char GXM_VERSION[] = "1.2.3";
constexpr char GXM_BUILD[] = "dist of git branch master, commit 57aca005";

enum class gxm_mode { DUMP, WRITE };

/* What the command line asks for. */
struct gxm_args {
	gxm_mode mode = gxm_mode::DUMP;
	unsigned int start = 0x7200, end = 0x7300; /* dump: inclusive range */
	unsigned int addr = 0, val = 0;            /* write: register, value */
	unsigned int bus = 0, dev = 0, func = 0;   /* the PCI tag */
};

/* Why an early flush of standard output failed, 0 if none did. */
static int flush_errno;

/* Every failure: one message on standard error, then the exit status. */
[[noreturn, gnu::format(printf, 2, 3)]] static void
die(int status, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	exit(status);
}

[[noreturn]] static void
usage(const char *prog)
{
	die(1,
	    "Usage: %s [-r start,end | -w addr val] PCI-tag\n"
	    "       PCI-tag: bus:dev.func\n\n",
	    prog);
}

/*
 * A refused argument: the phrase, the offending text and the usage.  The
 * phrases carry their own trailing blank where they have one.
 */
[[noreturn]] static void
fail(const char *prog, const char *phrase, const char *text)
{
	fprintf(stderr, "%s %s\n", phrase, text);
	usage(prog);
}

/* Flushes what is printed so far, keeping the first failure's reason. */
static void
flush_now(void)
{
	if (fflush(stdout) != 0 && flush_errno == 0)
		flush_errno = errno;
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

/*
 * Reads a tag as bus, device and function, trying the hexadecimal forms
 * before the decimal ones.
 */
static void
parse_tag(const char *prog, const char *arg, struct gxm_args *a)
{
	unsigned long x[3];
	long d[3];
	int at[3];

	if (sscanf(arg, "%n%lx:%n%lx.%n%lx", &at[0], &x[0], &at[1], &x[1],
		&at[2], &x[2]) == 3 ||
	    sscanf(arg, "%n%lx:%n%lx:%n%lx", &at[0], &x[0], &at[1], &x[1],
		&at[2], &x[2]) == 3) {
		a->bus = hex32(arg + at[0], x[0]);
		a->dev = hex32(arg + at[1], x[1]);
		a->func = hex32(arg + at[2], x[2]);
	} else if (sscanf(arg, "%ld:%ld.%ld", &d[0], &d[1], &d[2]) == 3 ||
		   sscanf(arg, "%ld:%ld:%ld", &d[0], &d[1], &d[2]) == 3) {
		a->bus = (unsigned int)dec32(d[0]);
		a->dev = (unsigned int)dec32(d[1]);
		a->func = (unsigned int)dec32(d[2]);
	} else {
		fail(prog, "Unable to parse the PCI tag argument: ", arg);
	}
}

/*
 * Reads the argument k places after option i as "%x" does, or as "%x,%x"
 * when y is given.  A missing argument is refused with the option's name.
 */
static void
scan_option(int argc, char *argv[], int i, int k, const char *phrase,
    unsigned int *x, unsigned int *y)
{
	const char *arg;
	unsigned long v[2];
	int at[2], n;

	if (i + k >= argc)
		fail(argv[0], phrase, argv[i]);
	arg = argv[i + k];
	if (y == nullptr)
		n = sscanf(arg, "%n%lx", &at[0], &v[0]);
	else
		n = sscanf(arg, "%n%lx,%n%lx", &at[0], &v[0], &at[1], &v[1]);
	if (n != (y == nullptr ? 1 : 2))
		fail(argv[0], phrase, arg);
	*x = hex32(arg + at[0], v[0]);
	if (y != nullptr)
		*y = hex32(arg + at[1], v[1]);
}

/*
 * Walks the arguments in their order: options consume the arguments after
 * them, anything else is a tag, and the last of each kind wins.
 */
static void
parse_args(int argc, char *argv[], struct gxm_args *a)
{
	const char *prog = argv[0], *arg;
	bool tag_seen = false;

	if (argc < 2)
		fail(prog, "Missing argument: please provide a PCI tag\n", "");
	for (int i = 1; i < argc;) {
		arg = argv[i];
		if (strcmp(arg, "-r") == 0) {
			scan_option(argc, argv, i, 1,
			    "Unable to read range: ", &a->start, &a->end);
			if (a->start % 4 != 0)
				die(1,
				    "%s: range start 0x%4.4X not four byte aligned\n",
				    prog, a->start);
			a->mode = gxm_mode::DUMP;
			i += 2;
		} else if (strcmp(arg, "-w") == 0) {
			scan_option(argc, argv, i, 1,
			    "Unable to read addr: ", &a->addr, nullptr);
			if (a->addr % 4 != 0)
				die(1,
				    "%s: addr 0x%4.4X not four byte aligned\n",
				    prog, a->addr);
			/* Without a value there is nothing defined to store. */
			scan_option(argc, argv, i, 2,
			    "Unable to read value: ", &a->val, nullptr);
			a->mode = gxm_mode::WRITE;
			i += 3;
		} else if (arg[0] == '-') {
			fail(prog, "Unknown option", arg);
		} else {
			parse_tag(prog, arg, a);
			tag_seen = true;
			i++;
		}
	}
	if (!tag_seen)
		die(1,
		    "No PCI tag provided. Please provide a pci tag of the form xx:xx.x.\n");
}

/*
 * The first device on libpci's list at the tag, with its IDs, base
 * addresses and sizes filled in: a sysfs scan lists the devices only.  The
 * numbers are compared whole, so a tag number above 0xFF finds nothing.
 */
static struct pci_dev *
find_device(struct pci_access *pacc, const struct gxm_args *a)
{
	for (struct pci_dev *d = pacc->devices; d != NULL; d = d->next) {
		if (d->bus == a->bus && d->dev == a->dev &&
		    d->func == a->func) {
			pci_fill_info(d,
			    PCI_FILL_IDENT | PCI_FILL_BASES | PCI_FILL_SIZES);
			return d;
		}
	}
	die(1, "Unable to find PCI device at %02X:%02X.%02X.\n", a->bus, a->dev,
	    a->func);
}

/* The table's record for a device; an unsupported one ends the run. */
static const struct gxm_device *
lookup(const struct pci_dev *pdev)
{
	for (const struct gxm_device *gd = gxm_devices; gd->vendor_id != 0;
	     gd++) {
		if (gd->vendor_id == pdev->vendor_id &&
		    gd->device_id == pdev->device_id)
			return gd;
	}
	die(1, "Unknown device: 0x%04X:0x%04X (%02X:%02X.%02X).\n",
	    pdev->vendor_id, pdev->device_id, pdev->bus, pdev->dev, pdev->func);
}

/*
 * Maps the device's register region through /dev/mem and sets *len to its
 * length.  The descriptor is closed once the mapping is made or refused.
 */
static char *
map_registers(const struct pci_dev *pdev, int region, size_t *len)
{
	uint64_t base, size;
	void *map = MAP_FAILED;
	int fd, e;

	if ((fd = open("/dev/mem", O_RDWR)) < 0) {
		e = errno;
		die(e, "Unable to open /dev/mem: %s.\n", strerror(e));
	}
	/*
	 * The reported base keeps the region's flag bits; without them it is
	 * the page-aligned physical address, mapped whole, above 4 GiB too.
	 */
	base = pdev->base_addr[region] & PCI_ADDR_MEM_MASK;
	size = pdev->size[region];
	/*
	 * An I/O-space region's number is a port, not a physical address.  A
	 * region without base or size reports whatever errno holds.
	 */
	if (pdev->base_addr[region] & PCI_BASE_ADDRESS_SPACE_IO)
		errno = EINVAL;
	else if (base != 0 && size != 0) {
		*len = (size_t)(size & 0xFFFFFFFF);
		map = mmap(NULL, *len, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
		    (off_t)base);
	}
	e = errno;
	close(fd);
	if (map == MAP_FAILED)
		die(1, "Unable to map IO memory: %s.\n", strerror(e));
	return (char *)map;
}

/*
 * Refuses a register whose four bytes do not all lie inside the mapping,
 * before anything is read or written: nothing may reach past the region.
 */
static void
check_fit(const char *prog, uint32_t off, size_t len)
{
	if ((uint64_t)off + 4 > len)
		die(1,
		    "%s: offset 0x%4.4X outside the 0x%llX byte register region\n",
		    prog, off, (unsigned long long)len);
}

/* Prints the registers from start to end inclusive, none if end < start. */
static void
dump(const char *prog, char *map, size_t len, const struct gxm_args *a)
{
	if (a->end < a->start)
		return;
	check_fit(prog, a->start + ((a->end - a->start) & ~3u), len);
	for (uint64_t off = a->start; off <= a->end; off += 4) {
		uint32_t v = *(volatile uint32_t *)(map + off);

		printf("0x%4.4X: 0x%8.8X\n", (unsigned int)off, v);
	}
}

/* Stores the value and loads the register again: the device answers. */
static void
write_register(
    const char *prog, char *map, size_t len, const struct gxm_args *a)
{
	volatile uint32_t *reg;
	uint32_t v;

	check_fit(prog, a->addr, len);
	reg = (volatile uint32_t *)(map + a->addr);
	printf("Writing value: 0x%4.4X: 0x%8.8X\n", a->addr, a->val);
	/* A store that brings the machine down leaves this line behind. */
	flush_now();
	*reg = a->val;
	v = *reg;
	printf("New value: 0x%4.4X: 0x%8.8X\n", a->addr, v);
}

/*
 * Ends a run whose lines are all printed: registers that were read or
 * written but did not reach the output file make the run a failure.  A
 * close that fails with EBADF after nothing was written means there was no
 * standard output to check.
 */
static void
close_stdout(void)
{
	if (fflush(stdout) != 0) {
		/* errno is the reason of the write that failed */
	} else if (ferror(stdout)) {
		/* an earlier write failed, its reason kept or gone */
		errno = flush_errno != 0 ? flush_errno : EIO;
	} else if (fclose(stdout) == 0 || errno == EBADF) {
		return;
	}
	die(1, "Unable to write to standard output: %s.\n", strerror(errno));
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
	struct pci_access *pacc;
	struct pci_dev *pdev;
	struct gxm_args a;
	size_t len;
	char *map;

	hold_std_fds();
	/* Flushed, so that it stays first beside any message. */
	printf("%s: v%s, %s\n", GXM_NAME, GXM_VERSION, GXM_BUILD);
	flush_now();
	pacc = pci_alloc();
	pci_init(pacc);
	pci_scan_bus(pacc);
	parse_args(argc, argv, &a);
	pdev = find_device(pacc, &a);
	map = map_registers(pdev, lookup(pdev)->region, &len);
	if (a.mode == gxm_mode::DUMP)
		dump(argv[0], map, len, &a);
	else
		write_register(argv[0], map, len, &a);
	close_stdout();
	return 0;
}

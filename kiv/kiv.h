/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * The records and rules that cross between the copy-on-write tools, the
 * driver and the kivfiles it writes: the kivfile header and its bitmap, the
 * control device's records, commands and device numbers.  Valid C as well
 * as C++, with no exit and no static variables, so that a stand-in, a
 * benchmark or a test can take them without the tools' helpers
 * (kivtool.h).
 */
#ifndef KIV_H
#define KIV_H

#include <sys/ioctl.h>
#include <sys/types.h>
#include <assert.h>
#include <stddef.h>
#include <stdint.h>

/* ---- The kivfile: its header record and the rules for it ---- */

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
    "the kivfile header is read and written in host order");

#define KIVMAGIC 0x56494B7FU /* "\x7fKIV" in file order */
#define KIVDIRTY 0x0001
#define KIVPACKED 0x0002

/* Header record at offset 0 of a kivfile, little-endian on disk. */
struct kivhead {
	uint32_t magic;
	int16_t version;
	uint16_t flags;
	uint32_t mapunit;    /* bytes per block; also the bitmap's offset */
	uint32_t mapsize;    /* bitmap length in bytes */
	uint32_t dataoffset; /* file offset of data block 0 */
	uint32_t rdosize;    /* rdofile size in blocks */
	uint32_t fingerprint;
	uint32_t kivblocks; /* bits set in the bitmap */
};

static_assert(sizeof(struct kivhead) == 32, "kivhead is 32 bytes");
static_assert(offsetof(struct kivhead, magic) == 0, "magic at 0");
static_assert(offsetof(struct kivhead, version) == 4, "version at 4");
static_assert(offsetof(struct kivhead, flags) == 6, "flags at 6");
static_assert(offsetof(struct kivhead, mapunit) == 8, "mapunit at 8");
static_assert(offsetof(struct kivhead, mapsize) == 12, "mapsize at 12");
static_assert(offsetof(struct kivhead, dataoffset) == 16, "dataoffset at 16");
static_assert(offsetof(struct kivhead, rdosize) == 20, "rdosize at 20");
static_assert(offsetof(struct kivhead, fingerprint) == 24, "fingerprint at 24");
static_assert(offsetof(struct kivhead, kivblocks) == 28, "kivblocks at 28");

/*
 * base + k * mapunit as a file offset.  Returns 0 and leaves *off alone when
 * the result does not fit in off_t: a wrapped offset would address the
 * wrong place of the file.
 */
static inline int
kiv_offset(uint64_t base, uint64_t k, uint32_t mapunit, off_t *off)
{
	uint64_t prod, sum;

	if (__builtin_mul_overflow(k, (uint64_t)mapunit, &prod) ||
	    __builtin_add_overflow(base, prod, &sum) || sum > INT64_MAX)
		return 0;
	*off = (off_t)sum;
	return 1;
}

/* Bit k of the bitmap: byte k / 8, mask 1 << (k % 8). */
static inline int
kiv_bit_test(const unsigned char *map, uint64_t k)
{
	return (map[k >> 3] >> (k & 7)) & 1;
}

static inline void
kiv_bit_set(unsigned char *map, uint64_t k)
{
	map[k >> 3] |= (unsigned char)(1U << (k & 7));
}

/*
 * Number of set bits over the n bytes of a bitmap, eight bytes at a time.
 * Counted by hand: the compiler's popcount builtin would tie the tools to
 * libgcc_s on processors without the instruction.
 */
static inline uint64_t
kiv_count_bits(const unsigned char *map, size_t n)
{
	uint64_t count = 0;
	size_t i = 0;

	for (; i + 8 <= n; i += 8) {
		uint64_t w;
		__builtin_memcpy(&w, map + i, 8);
		w -= (w >> 1) & 0x5555555555555555ULL;
		w = (w & 0x3333333333333333ULL) + ((w >> 2) & 0x3333333333333333ULL);
		w = (w + (w >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
		count += (w * 0x0101010101010101ULL) >> 56;
	}
	for (; i < n; i++) {
		unsigned b = map[i];
		for (; b != 0; b &= b - 1)
			count++;
	}
	return count;
}

/* ---- The control device: its records, commands and device numbers ---- */

/*
 * Control device of the copy-on-write driver.  Each command is one ioctl(2)
 * on "/dev/kiv/ctl", numbered in the Linux encoding (direction, argument
 * size, type 'C', number).  KIV_ACTIVATE and KIV_WATCH are declared as
 * writes although the driver also returns data in their records.
 */
#define KIV_CTL "/dev/kiv/ctl"

/* kiv_watch_req.flags: wait for avail < threshold */
#define KIV_WATCH_WAIT 1U

struct kiv_activate_req {
	const char *rdofile; /* the paths exactly as typed */
	const char *kivfile;
	uint16_t rdofile_len; /* without the NUL */
	uint16_t kivfile_len;
	uint32_t device; /* in: preferred, 0xFFFFFFFF for none; out: new */
};

struct kiv_watch_req {
	uint32_t flags;
	uint32_t device;
	int32_t threshold; /* KB, looked at only with KIV_WATCH_WAIT */
	uint32_t total;    /* KB, out */
	uint32_t avail;    /* KB, out */
};

#define KIV_FLUSH _IO('C', 1)
#define KIV_ACTIVATE _IOW('C', 2, struct kiv_activate_req)
#define KIV_DEACTIVATE _IOW('C', 3, uint32_t)
#define KIV_WATCH _IOW('C', 4, struct kiv_watch_req)
#define KIV_CLOSE _IOW('C', 5, uint32_t)
#define KIV_REOPEN _IOW('C', 6, uint32_t)

static_assert(sizeof(struct kiv_watch_req) == 20, "kiv_watch_req is 20 bytes");
static_assert(offsetof(struct kiv_watch_req, flags) == 0, "flags at 0");
static_assert(offsetof(struct kiv_watch_req, device) == 4, "device at 4");
static_assert(offsetof(struct kiv_watch_req, threshold) == 8, "threshold at 8");
static_assert(offsetof(struct kiv_watch_req, total) == 12, "total at 12");
static_assert(offsetof(struct kiv_watch_req, avail) == 16, "avail at 16");

#if defined(__i386__)
/* The driver's own target: the layout and numbers it was built with. */
static_assert(
    sizeof(struct kiv_activate_req) == 16, "kiv_activate_req is 16 bytes");
static_assert(offsetof(struct kiv_activate_req, rdofile) == 0, "rdofile at 0");
static_assert(offsetof(struct kiv_activate_req, kivfile) == 4, "kivfile at 4");
static_assert(
    offsetof(struct kiv_activate_req, rdofile_len) == 8, "rdofile_len at 8");
static_assert(
    offsetof(struct kiv_activate_req, kivfile_len) == 10, "kivfile_len at 10");
static_assert(offsetof(struct kiv_activate_req, device) == 12, "device at 12");
static_assert(KIV_FLUSH == 0x4301, "KIV_FLUSH");
static_assert(KIV_ACTIVATE == 0x40104302, "KIV_ACTIVATE");
static_assert(KIV_DEACTIVATE == 0x40044303, "KIV_DEACTIVATE");
static_assert(KIV_WATCH == 0x40144304, "KIV_WATCH");
static_assert(KIV_CLOSE == 0x40044305, "KIV_CLOSE");
static_assert(KIV_REOPEN == 0x40044306, "KIV_REOPEN");
#elif defined(__x86_64__)
/* Native pointers widen the activate record; the other numbers stay. */
static_assert(
    sizeof(struct kiv_activate_req) == 24, "kiv_activate_req is 24 bytes");
static_assert(KIV_ACTIVATE == 0x40184302, "KIV_ACTIVATE");
static_assert(KIV_WATCH == 0x40144304, "KIV_WATCH");
#endif

/*
 * Kernel device number of a device node: major in bits 20-31, minor in bits
 * 0-19, from st_rdev as stat(2) gives it.  The minor's high part sits above
 * the major's 12 bits there, which keeps minors above 255 intact.
 */
static inline uint32_t
kiv_devno(dev_t rdev)
{
	uint64_t r = (uint64_t)rdev;
	uint32_t major = (uint32_t)((r >> 8) & 0xFFF);
	uint32_t minor = (uint32_t)((r & 0xFF) | ((r >> 12) & 0xFFF00));

	return major << 20 | minor;
}

#endif

/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The table of devices that gxm_dump supports. */
#ifndef GXM_DEVICES_H
#define GXM_DEVICES_H

#include <stdint.h>

struct gxm_device {
	uint16_t vendor_id; /* 0 ends the table */
	uint16_t device_id;
	int region; /* base-address region holding the registers */
};

extern const struct gxm_device gxm_devices[];

#endif

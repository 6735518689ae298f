# SPDX-License-Identifier: GPL-2.0-or-later
# gxm_dump needs a supported graphics card and /dev/mem: here both come
# from the test stand-in, which shows libpci a PCI tree in sysfs form under
# pci/ and serves the file pci/mem as physical memory.  The card sits at
# 01:00.0 with its registers at 0xd0000000; 02:00.0 is another device.
mkdir -p pci/devices/0000:01:00.0 pci/devices/0000:02:00.0
printf '0x1002\n' >pci/devices/0000:01:00.0/vendor
printf '0x7100\n' >pci/devices/0000:01:00.0/device
printf '0x8086\n' >pci/devices/0000:02:00.0/vendor
printf '0x29c0\n' >pci/devices/0000:02:00.0/device
for dev in 01:00.0 02:00.0; do
	for bar in 0 1 2 3 4 5 6; do
		if [ "$dev" = 01:00.0 ] && [ $bar = 2 ]; then
			echo 0x00000000d0000000 0x00000000d000ffff 0x000000000014220c
		else
			echo 0x0000000000000000 0x0000000000000000 0x0000000000000000
		fi
	done >pci/devices/0000:$dev/resource
done
truncate -s $((0xd0010000)) pci/mem
# le32 comes from 00-sample.sh.
printf "$(le32 0x00010203)$(le32 0xdeadbeef)$(le32 0x80000001)$(le32 0x00c0ffee)$(le32 0x12000000)" |
    dd of=pci/mem bs=1 seek=$((0xd0007200)) conv=notrunc status=none

# The register at 0x7210 keeps its top byte whatever is written to it.
on_card() {
	PCIDEV_ROOT=$PWD/pci PCIDEV_STICKY=d0007210 \
	    LD_PRELOAD=$STANDINS/libpcidev.so "$@"
}

section "gxm_dump: PCI graphics registers (stand-in card, prefix on_card)"
run gxm_dump
run on_card gxm_dump -r 7200,7210 01:00.0
run on_card gxm_dump -w 7204 cafe0000 1:0.0
run on_card gxm_dump -w 7210 0000abcd 1:0.0
run on_card gxm_dump -r 7200,7213 01:00.0
run on_card gxm_dump -r 7202,7210 01:00.0
run on_card gxm_dump -r 7200,10000 01:00.0
run on_card gxm_dump 02:00.0
run on_card gxm_dump 03:00.0

# Without the stand-in, on this machine's own PCI bus: whatever is there is
# no supported card, and is refused before /dev/mem is opened.
first=$(ls /sys/bus/pci/devices 2>/dev/null | head -n 1)
[ -z "$first" ] || run gxm_dump "${first#*:}"

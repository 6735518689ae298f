# SPDX-License-Identifier: GPL-2.0-or-later
# Sample data: an rdofile of 16 blocks of 4096 bytes and a dirty kivfile
# for it.  The kivfile holds blocks 0 and 2, but its bitmap marks only
# block 0, as after a crash of the machine.

# Little-endian 32-bit value as printf escapes.
le32() {
	printf '\\%03o\\%03o\\%03o\\%03o' $(($1 & 255)) $(($1 >> 8 & 255)) \
	    $(($1 >> 16 & 255)) $(($1 >> 24 & 255))
}

head -c 65536 /dev/zero >disk0.rdo
# magic, version 1, flags dirty, mapunit, mapsize, dataoffset, rdosize,
# fingerprint (0: every block of the rdofile sums to 0), kivblocks
printf "\177KIV\001\000\001\000$(le32 4096)$(le32 4096)$(le32 8192)$(le32 16)$(le32 0)$(le32 1)" >disk0.kiv
head -c 4096 /dev/zero | tr '\000' 'A' | dd of=disk0.kiv bs=4096 seek=2 conv=notrunc status=none
head -c 4096 /dev/zero | tr '\000' 'C' | dd of=disk0.kiv bs=4096 seek=4 conv=notrunc status=none
printf '\001' | dd of=disk0.kiv bs=1 seek=4096 conv=notrunc status=none

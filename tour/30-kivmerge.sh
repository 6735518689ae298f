# SPDX-License-Identifier: GPL-2.0-or-later
section "kivmerge: write a kivfile's blocks back into its rdofile"
# The answer comes from a pipe here; at a terminal kivmerge asks the user.
run_sh "printf 'Y\n' | kivmerge disk0.rdo disk0.kiv"
# Blocks 0 and 2 of the rdofile now hold the kivfile's data.
run xxd -s 0 -l 16 disk0.rdo
run xxd -s 8192 -l 16 disk0.rdo

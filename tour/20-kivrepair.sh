# SPDX-License-Identifier: GPL-2.0-or-later
section "kivrepair: rebuild the bitmap of a dirty kivfile"
# Block 2 holds data that the bitmap misses: first a look without writing.
run kivrepair -n -v disk0.kiv
run kivrepair -v disk0.kiv
run kivinfo disk0.kiv

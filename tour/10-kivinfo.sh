# SPDX-License-Identifier: GPL-2.0-or-later
section "kivinfo: the header of a kivfile"
run kivinfo disk0.kiv

# SPDX-License-Identifier: GPL-2.0-or-later
# The dummy module cannot be loaded on this machine: its unchanged source
# runs here against the kernel stand-in of its tests (64-bit builds only).
section "dummy: the discard network device module, in the kernel stand-in"
if [ -x "$STANDINS/dummy_demo" ]; then
	dummy_demo() { "$STANDINS/dummy_demo" "$@"; }
	run dummy_demo numdummies=3
else
	echo "(the kernel stand-in is built on x86-64 only)"
fi
echo
echo "For a real 2.6.27-generation, 6.1 or 6.12 kernel: make -C dummy KDIR=<its build tree>"

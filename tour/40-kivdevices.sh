# SPDX-License-Identifier: GPL-2.0-or-later
# The copy-on-write device tools.  This machine has no copy-on-write driver,
# so they run against a simulated one: the tests' stand-in library, which
# answers behind /dev/kiv/ctl and /proc/kiv/N from a state directory.
section "kivadmin, kivwatch, kivsync, kivreopen: copy-on-write devices (simulated driver)"

if [ "$(id -u)" = 0 ] && mknod kiv0 b 240 0 2>/dev/null; then
	kivdev=kiv0
elif [ -b /dev/loop0 ]; then
	kivdev=/dev/loop0
else
	kivdev=
	echo "(no block-device node to stand for a kiv device: skipped)"
fi

if [ -n "$kivdev" ]; then
	mkdir -p kivdrv/proc
	: >kivdrv/ctl
	echo "1048576 524288" >kivdrv/space
	echo "(simulated driver: LD_PRELOAD=$STANDINS/libkivdriver.so KIVDRIVER_DIR=kivdrv;"
	echo " $kivdev is the block-device node the tools are pointed at)"
	LD_PRELOAD=$STANDINS/libkivdriver.so
	KIVDRIVER_DIR=$PWD/kivdrv
	export LD_PRELOAD KIVDRIVER_DIR

	run kivadmin -a disk0.rdo disk0.kiv "$kivdev"
	run kivadmin -l
	run kivwatch "$kivdev"
	# The space drops in the background a moment later; until then the
	# driver keeps kivwatch waiting.
	(sleep 1; echo "1048576 1000" >kivdrv/space.new &&
	    mv kivdrv/space.new kivdrv/space) &
	run kivwatch "$kivdev" 0x1000
	wait
	run kivwatch "$kivdev" 08
	run kivsync
	run kivreopen -r "$kivdev"
	run kivreopen -c "$kivdev"
	run kivadmin -d "$kivdev"
	run kivadmin -l
	echo "(what crossed the simulated control device:)"
	run cat kivdrv/log

	unset LD_PRELOAD KIVDRIVER_DIR
	echo "(and without the driver:)"
	run kivsync
fi

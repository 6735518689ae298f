#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# The module's checks in a real kernel: the /init of the initramfs that
# dummy_kernel_test.sh boots under QEMU, run by busybox's sh, with
# iproute2's ip in /sbin, the module in /lib/modules (depmod'ed), the
# srcversion modinfo gives it in /srcversion, and in /test a second build
# of it under another module name and dummy_veto, which refuses the
# registration of one device of the kind.  Prints one line
# per check, "ok - WHAT" or "FAIL - WHAT: WHY", then "N passed, N failed",
# and powers the machine off.
export PATH=/sbin:/bin
# busybox's sh runs its own applets before any in PATH.
ip() {
	/sbin/ip "$@"
}
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp

mod=/lib/modules/$(uname -r)/extra/dummy.ko
twin=/test/dummy_twin.ko
veto=/test/dummy_veto.ko
tracing=/sys/kernel/tracing
passed=0
failed=0
why=

# verdict WHAT: the check passes unless the steps since the last one
# gave a reason, which is reported.
verdict() {
	if [ -z "$why" ]; then
		passed=$((passed + 1))
		echo "ok - $1"
	else
		failed=$((failed + 1))
		echo "FAIL - $1:$why"
	fi
	why=
}
fault() {
	why="$why $*;"
}
# want WHAT GOT WANTED
want() {
	[ "$2" = "$3" ] || fault "$1 is \"$2\", want \"$3\""
}
# run WANT-STATUS command...: the command's standard error is kept in
# $err; a status other than the one wanted (0, or "fail" for any other)
# is a fault.
run() {
	w=$1
	shift
	"$@" >/tmp/out 2>/tmp/err
	rc=$?
	err=$(cat /tmp/err)
	if [ "$w" = fail ]; then
		[ "$rc" != 0 ] || fault "$* succeeded"
	elif [ "$rc" != "$w" ]; then
		fault "$* ended with status $rc ($err)"
	fi
}
# The devices of kind "dummy", and all devices, sorted, on one line.
kind() {
	ip -o link show type dummy | sed 's/^[0-9]*: \([^:@]*\).*/\1/' |
	    sort | tr '\n' ' ' | sed 's/ $//'
}
all_devices() {
	ls /sys/class/net | sort | tr '\n' ' ' | sed 's/ $//'
}
loaded() {
	[ -d /sys/module/dummy ]
}
unload() {
	run 0 rmmod dummy
	want "devices of kind dummy after rmmod" "$(kind)" ""
	! loaded || fault "the module is still loaded after rmmod"
}
addr() {
	cat "/sys/class/net/$1/address"
}

check_load_default() {
	run 0 insmod "$mod"
	want "devices of kind dummy" "$(kind)" dummy0
	want "devices" "$(all_devices)" "dummy0 lo"
	[ ! -e /sys/module/dummy/parameters/numdummies ] ||
	    fault "numdummies is visible under /sys/module"
	want "the module's version" "$(cat /sys/module/dummy/version)" 1.0.0
	want "the module's srcversion" "$(cat /sys/module/dummy/srcversion)" \
	    "$(cat /srcversion)"
	unload
	want "devices after rmmod" "$(all_devices)" lo
	verdict "insmod without parameters makes dummy0 alone, version and srcversion shown"
}

check_load_none() {
	for n in 0 -1; do
		run 0 insmod "$mod" numdummies=$n
		want "devices of kind dummy with numdummies=$n" "$(kind)" ""
		run 0 ip link add x type dummy
		want "devices of kind dummy after ip link add" "$(kind)" x
		unload
	done
	verdict "numdummies=0 and -1 make no device, the kind is registered"
}

check_load_three() {
	run 0 insmod "$mod" numdummies=3
	want "devices of kind dummy" "$(kind)" "dummy0 dummy1 dummy2"
	unload
	# Another driver's device holds dummy1.
	run 0 ip link set dev lo down
	run 0 ip link set dev lo name dummy1
	run 0 insmod "$mod" numdummies=3
	want "devices of kind dummy with dummy1 taken" "$(kind)" \
	    "dummy0 dummy2 dummy3"
	unload
	want "devices after rmmod" "$(all_devices)" dummy1
	run 0 ip link set dev dummy1 name lo
	run 0 ip link set dev lo up
	verdict "numdummies=3 takes the three lowest free numbers"
}

# flags word: NOARP 0x80 set, MULTICAST 0x1000 clear, BROADCAST 0x2 as
# the Ethernet setup leaves it.
check_device() {
	d=/sys/class/net/$1
	[ -d "$d" ] || {
		fault "no device $1"
		return
	}
	f=$(cat "$d/flags")
	[ $((f & 0x80)) != 0 ] || fault "$1: NOARP clear in flags $f"
	[ $((f & 0x1000)) = 0 ] || fault "$1: MULTICAST set in flags $f"
	[ $((f & 0x2)) != 0 ] || fault "$1: BROADCAST clear in flags $f"
	want "$1 tx_queue_len" "$(cat "$d/tx_queue_len")" 0
	want "$1 mtu" "$(cat "$d/mtu")" 1500
	want "$1 type" "$(cat "$d/type")" 1
	want "$1 addr_len" "$(cat "$d/addr_len")" 6
	want "$1 broadcast" "$(cat "$d/broadcast")" ff:ff:ff:ff:ff:ff
	# NET_ADDR_RANDOM
	want "$1 addr_assign_type" "$(cat "$d/addr_assign_type")" 1
	b=$((0x$(addr "$1" | cut -c1-2)))
	[ $((b & 1)) = 0 ] || fault "$1: multicast address $(addr "$1")"
	[ $((b & 2)) != 0 ] || fault "$1: address $(addr "$1") not local"
	l=$(ip -d link show dev "$1" | tr '\n' ' ')
	# ip shows a queue length only when there is one.
	case $l in
	*qlen*) fault "ip -d link show dev $1: $l" ;;
	*"<BROADCAST,NOARP>"*"minmtu 0 maxmtu 0"*" dummy "*) ;;
	*) fault "ip -d link show dev $1: $l" ;;
	esac
}

check_devices() {
	run 0 insmod "$mod" numdummies=3
	run 0 ip link add x type dummy
	for n in dummy0 dummy1 dummy2 x; do
		check_device $n
	done
	for n in dummy0 dummy1 dummy2 x; do
		addr $n
	done | sort -u >/tmp/addrs
	want "distinct addresses" "$(wc -l </tmp/addrs)" 4
	run 0 ip link set dev dummy0 up
	case $(ip link show dev dummy0) in
	*"<BROADCAST,NOARP,UP,LOWER_UP>"*"qdisc noqueue"*) ;;
	*) fault "dummy0 up: $(ip link show dev dummy0 | tr '\n' ' ')" ;;
	esac
	unload
	verdict "flags, queue, MTU and a random local unicast address per device"
}

# Without an MTU-change operation any MTU from 0 to the largest int is
# taken, at creation too.
check_mtu() {
	run 0 insmod "$mod"
	for m in 0 68 9000 65535 2147483647 1500; do
		run 0 ip link set dev dummy0 mtu $m
		want "mtu after setting $m" "$(cat /sys/class/net/dummy0/mtu)" $m
	done
	run fail ip link set dev dummy0 mtu 2147483648
	want "mtu after setting 2147483648" \
	    "$(cat /sys/class/net/dummy0/mtu)" 1500
	run 0 ip link add x mtu 100000 type dummy
	want "mtu of a link made with 100000" "$(cat /sys/class/net/x/mtu)" \
	    100000
	unload
	verdict "any MTU from 0 to 2147483647"
}

# A length given at creation is kept, the default one too; none given
# leaves 0.
check_queue_len() {
	run 0 insmod "$mod" numdummies=0
	run 0 ip link add q0 type dummy
	run 0 ip link add q5 txqueuelen 5 type dummy
	run 0 ip link add q1000 txqueuelen 1000 type dummy
	for q in 0 5 1000; do
		want "q$q tx_queue_len" "$(cat /sys/class/net/q$q/tx_queue_len)" $q
	done
	run 0 ip link set dev q0 txqueuelen 7
	want "q0 tx_queue_len after setting 7" \
	    "$(cat /sys/class/net/q0/tx_queue_len)" 7
	unload
	verdict "a queue length given at creation is kept, none given leaves 0"
}

# stats DEV: every counter, one "name value" a line.
stats() {
	for f in /sys/class/net/$1/statistics/*; do
		echo "${f##*/} $(cat "$f")"
	done
}

# skb_events on|off: the kernel's events for packets freed as dropped
# (kfree_skb) and as consumed (consume_skb).
skb_events() {
	v=0
	[ "$1" = off ] || v=1
	for e in kfree_skb consume_skb; do
		echo $v >"$tracing/events/skb/$e/enable" ||
		    fault "cannot switch the event skb:$e $1"
	done
}

# Frames the module throws away were sent: they count in the two transmit
# counters and nowhere else, and the kernel's drop accounting, which
# follows every packet freed as dropped, sees none of them.
check_transmit() {
	run 0 insmod "$mod"
	run 0 ip link set dev dummy0 up
	stats dummy0 >/tmp/before
	echo >"$tracing/trace"
	skb_events on
	run 0 dummy_kernel_send dummy0 14 60 61 1514 1000
	skb_events off
	grep 'kfree_skb:.*\[dummy\]' "$tracing/trace" >/tmp/dropped
	[ ! -s /tmp/dropped ] ||
	    fault "dropped: $(head -n 2 /tmp/dropped | tr '\n' ' ')"
	n=$(grep -c 'consume_skb:' "$tracing/trace")
	[ "$n" -ge 5 ] || fault "$n packets consumed, want at least 5"
	stats dummy0 >/tmp/after
	want "tx_packets" "$(grep '^tx_packets ' /tmp/after)" "tx_packets 5"
	want "tx_bytes" "$(grep '^tx_bytes ' /tmp/after)" "tx_bytes 2649"
	grep -v '^tx_packets \|^tx_bytes ' /tmp/after | grep -v ' 0$' >/tmp/other
	[ ! -s /tmp/other ] || fault "other counters: $(tr '\n' ' ' </tmp/other)"
	grep -q '^tx_packets 0$' /tmp/before || fault "tx_packets before sending"
	unload
	verdict "sent frames count in tx_packets and tx_bytes alone, none as dropped"
}

check_set_address() {
	run 0 insmod "$mod"
	a=$(addr dummy0)
	for bad in 01:00:5e:00:00:01 03:00:00:00:00:00 ff:ff:ff:ff:ff:ff \
	    00:00:00:00:00:00; do
		run fail ip link set dev dummy0 address $bad
		want "ip's error for $bad" "$err" \
		    "RTNETLINK answers: Cannot assign requested address"
		want "address after $bad" "$(addr dummy0)" "$a"
	done
	want "addr_assign_type after refusals" \
	    "$(cat /sys/class/net/dummy0/addr_assign_type)" 1
	run 0 ip link set dev dummy0 address 00:11:22:33:44:55
	want "address set" "$(addr dummy0)" 00:11:22:33:44:55
	# NET_ADDR_SET
	want "addr_assign_type after setting" \
	    "$(cat /sys/class/net/dummy0/addr_assign_type)" 3
	run 0 ip link set dev dummy0 up
	run 0 ip link set dev dummy0 address 02:aa:bb:cc:dd:ee
	want "address set while up" "$(addr dummy0)" 02:aa:bb:cc:dd:ee
	unload
	verdict "only a unicast, non-zero address is taken, as given"
}

check_new_link() {
	run 0 insmod "$mod" numdummies=0
	for bad in 02:00:00:00:01 02:00:00:00:00:00:01; do
		run fail ip link add x address $bad type dummy
		want "ip's error for $bad" "$err" "RTNETLINK answers: Invalid argument"
	done
	for bad in 01:00:00:00:00:01 00:00:00:00:00:00; do
		run fail ip link add x address $bad type dummy
		want "ip's error for $bad" "$err" \
		    "RTNETLINK answers: Cannot assign requested address"
	done
	want "devices after refused links" "$(all_devices)" lo
	run 0 ip link add x address 02:12:34:56:78:9a type dummy
	want "address given" "$(addr x)" 02:12:34:56:78:9a
	want "addr_assign_type of an address given" \
	    "$(cat /sys/class/net/x/addr_assign_type)" 3
	run 0 ip link add y type dummy
	run 0 ip link add type dummy
	want "devices of kind dummy" "$(kind)" "dummy0 x y"
	check_device y
	[ "$(addr y)" != "$(addr dummy0)" ] || fault "y and dummy0 share an address"
	run 0 ip link del x
	run 0 ip link del dummy0
	want "devices of kind dummy after ip link del" "$(kind)" y
	unload
	verdict "links made at run time: address checked, random without one"
}

check_alias() {
	want "modprobe the kernel runs" "$(cat /proc/sys/kernel/modprobe)" \
	    /sbin/modprobe
	run 0 ip link add auto type dummy
	loaded || fault "the module was not loaded for ip link add"
	want "devices of kind dummy" "$(kind)" "auto dummy0"
	unload
	verdict "the kernel loads the module by its alias for a link of kind dummy"
}

check_unload() {
	run 0 insmod "$mod" numdummies=2
	run 0 ip link add name a type dummy
	run 0 ip link add name b address 02:00:00:00:00:0b type dummy
	run 0 ip link add type dummy
	run 0 ip link set dev b up
	want "devices of kind dummy" "$(kind)" "a b dummy0 dummy1 dummy2"
	unload
	want "devices after rmmod" "$(all_devices)" lo
	verdict "rmmod removes every device of the kind"
}

# The kind held by the module's twin: the load fails with EEXIST and
# leaves nothing, the twin's devices stay.
check_kind_taken() {
	run 0 insmod "$twin" numdummies=1
	run fail insmod "$mod" numdummies=2
	case $err in
	*"File exists"*) ;;
	*) fault "insmod with the kind taken: $err" ;;
	esac
	! loaded || fault "the module is loaded"
	want "devices of kind dummy" "$(kind)" dummy0
	run 0 rmmod dummy_twin
	want "devices after the twin's rmmod" "$(all_devices)" lo
	verdict "a load that cannot register the kind fails and leaves nothing"
}

# A load whose 1500th device the veto refuses fails with that error after
# 1499 devices were registered, and takes every one of them out again.
check_load_fails_half_way() {
	run 0 insmod "$veto" fail_at=1500
	ip monitor link >/tmp/monitor 2>&1 &
	monitor=$!
	# The monitor listens once it reports a change of lo.
	i=0
	until grep -q '^1: lo:' /tmp/monitor || [ $i = 1000 ]; do
		ip link set dev lo mtu $((65535 - i % 2))
		i=$((i + 1))
	done
	run 0 ip link set dev lo mtu 65536
	run fail insmod "$mod" numdummies=3000
	case $err in
	*"No space left on device"*) ;;
	*) fault "insmod with the 1500th device refused: $err" ;;
	esac
	! loaded || fault "the module is loaded"
	want "devices left" "$(all_devices | cut -c1-60)" lo
	run 0 rmmod dummy_veto
	kill $monitor
	wait $monitor
	sed -n 's/^\([0-9]*: \)\(dummy[0-9]*\):.*/\2/p' /tmp/monitor |
	    sort -u >/tmp/registered
	sed -n 's/^Deleted [0-9]*: \(dummy[0-9]*\):.*/\1/p' /tmp/monitor |
	    sort -u >/tmp/removed
	want "devices registered" "$(wc -l </tmp/registered)" 1499
	want "devices registered and not removed" \
	    "$(grep -vxFf /tmp/removed /tmp/registered | head -n 3 | tr '\n' ' ')" ""
	verdict "a load that fails half way leaves no device and no kind"
}

check_loop() {
	i=1
	while [ $i -le 100 ]; do
		insmod "$mod" numdummies=$((i % 4)) || fault "insmod $i"
		ip link add "l$i" type dummy || fault "ip link add l$i"
		ip link set dev "l$i" up || fault "ip link set l$i up"
		dummy_kernel_send "l$i" 60 || fault "send on l$i"
		rmmod dummy || fault "rmmod $i"
		[ -z "$(kind)" ] || fault "after rmmod $i: $(kind)"
		[ -z "$why" ] || break
		i=$((i + 1))
	done
	want "devices" "$(all_devices)" lo
	verdict "100 loads and unloads with devices made in between"
}

# Nothing logged at warning level or above but the kernel's notes on an
# unsigned out-of-tree module, and no oops or BUG at any level.
check_log() {
	dmesg -r | grep '^<[0-4]>' |
	    grep -v 'loading out-of-tree module taints kernel' |
	    grep -v 'module verification failed: signature' >/tmp/bad
	dmesg | grep -E 'WARNING|Oops|BUG|Call Trace|general protection' \
	    >>/tmp/bad
	dmesg | grep -E 'refcount_t|unregister_netdevice: waiting' >>/tmp/bad
	[ ! -s /tmp/bad ] ||
	    fault "$(sort -u /tmp/bad | head -n 5 | tr '\n' ' ')"
	verdict "the kernel log shows no warning, oops or BUG"
}

main() {
	# Off the line that the firmware's screen controls end.
	echo
	dmesg -c >/dev/null
	mount -t tracefs tracefs "$tracing"
	check_load_default
	check_load_none
	check_load_three
	check_devices
	check_mtu
	check_queue_len
	check_transmit
	check_set_address
	check_new_link
	check_alias
	check_unload
	check_kind_taken
	check_load_fails_half_way
	check_loop
	check_log
	echo "$passed passed, $failed failed"
}

# A shell that dies on the way leaves no summary, which the host takes
# as a failure; the machine goes off either way.
(main)
poweroff -f
sleep 60

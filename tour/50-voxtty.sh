# SPDX-License-Identifier: GPL-2.0-or-later
# The screen reader is a kernel piece this machine lacks: voxttyctl and
# voxttycfg run against the test stand-in, which serves /proc/voxtty from
# the folder voxtty/ and logs every value the "screen reader" takes.
mkdir voxtty home
for p in punct:1 rate:5 pitch:4 voice:0 vol:7; do
	printf '%s\n' "${p#*:}" >"voxtty/${p%:*}"
done
: >voxtty.log
chmod 666 voxtty/* voxtty.log
chmod 755 . voxtty
VOXTTY_DIR=$PWD/voxtty VOXTTY_LOG=$PWD/voxtty.log
export VOXTTY_DIR VOXTTY_LOG

# Root's settings are /etc/voxttyctl.conf: the tour stores as nobody, in
# a home folder of its own.
voxttyctl() {
	if [ "$(id -u)" = 0 ]; then
		chown 65534:65534 home
		setpriv --reuid=65534 --regid=65534 --clear-groups \
		    env HOME="$PWD/home" LD_PRELOAD="$STANDINS/libvoxtty.so" \
		    voxttyctl "$@"
	else
		env HOME="$PWD/home" LD_PRELOAD="$STANDINS/libvoxtty.so" \
		    voxttyctl "$@"
	fi
}

# Drops what curses sends the terminal, to show the plain lines.
plain() {
	sed 's/\x1b\[[0-9;?]*[@-~]//g; s/\x1b[()][0-9A-Za-z]//g; s/\x1b[=>]//g' |
	    tr -d '\r'
}

# Runs voxttycfg on a pseudo-terminal (script) and types keys, in xterm's
# keypad form, once it is ready; bounded, whatever stdin is.
voxttycfg_keys() {
	rm -f cfg.keys cfg.out
	mkfifo cfg.keys
	: >cfg.out
	timeout 20 script -qefc "env TERM=xterm LD_PRELOAD='$STANDINS/libvoxtty.so' '$BIN/voxttycfg'" \
	    /dev/null <cfg.keys >cfg.out 2>&1 &
	exec 3>cfg.keys
	i=0
	while ! grep -q 'Type q to quit' cfg.out && [ $i -lt 100 ]; do
		sleep 0.1
		i=$((i + 1))
	done
	printf "$1" >&3
	wait $! || true
	exec 3>&-
	plain <cfg.out
	rm -f cfg.keys cfg.out
}

section "voxttyctl: save the screen reader's settings, and restore them"
printf '(the screen reader is the test stand-in, its files in voxtty/)\n'
run grep . voxtty/punct voxtty/rate voxtty/pitch voxtty/voice voxtty/vol
run voxttyctl store
run cat home/.voxttyctl
printf '9\n' >voxtty/rate
printf '2\n' >voxtty/vol
run voxttyctl restore
printf '# what the screen reader took, one write per parameter:\n'
run cat voxtty.log
run grep . voxtty/rate voxtty/vol
run voxttyctl
run voxttyctl Store
printf '# without the screen reader, store keeps the saved settings,\n'
printf '# and restore has nowhere to write them:\n'
(unset VOXTTY_DIR; run voxttyctl store; run voxttyctl restore)
run cat home/.voxttyctl

section "voxttycfg: step through the settings with the arrow keys"
printf '# keys: up, up, right, down, left, right x4, right, q\n'
: >voxtty.log
run voxttycfg_keys '\033OA\033OA\033OC\033OB\033OD\033OC\033OC\033OC\033OC\033OCq'
printf '# what the screen reader took:\n'
run cat voxtty.log
run voxttyctl store
run cat home/.voxttyctl

# The same program on a real terminal: a shell in an 80x24 tmux pane, on a
# server of its own, with the screen as capture-pane shows it.
voxttycfg_pane() {
	sock=$PWD/tour-tmux.sock
	tmux -S "$sock" -f /dev/null new-session -d -s tour -x 80 -y 24 \
	    "exec env -i PATH=$BIN:/usr/bin:/bin TERM=xterm PS1='\$ ' ENV= VOXTTY_DIR=$VOXTTY_DIR VOXTTY_LOG=$VOXTTY_LOG P=$STANDINS/libvoxtty.so sh"
	sleep 0.5
	tmux -S "$sock" send-keys -t tour 'LD_PRELOAD=$P voxttycfg' Enter
	sleep 0.5
	tmux -S "$sock" send-keys -t tour "$@"
	sleep 0.5
	tmux -S "$sock" capture-pane -p -t tour | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}'
	tmux -S "$sock" kill-server
}

if command -v tmux >/dev/null; then
	printf '# keys: up, right, down, q; the screen afterwards:\n'
	run voxttycfg_pane Up Right Down q
fi

unset -f voxttyctl plain voxttycfg_keys voxttycfg_pane
unset VOXTTY_DIR VOXTTY_LOG

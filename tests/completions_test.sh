#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Each program's bash completion, loaded as bash-completion loads it, offers
# what the program takes at each position: options, store|restore, files of
# the right kind, PCI tags from lspci.
# Argument: the directory of the completion files.
set -u
dir=$1
lib=/usr/share/bash-completion/bash_completion
[ -r "$lib" ] || { echo "bash-completion is not installed"; exit 1; }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/completions.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/work" "$tmp/work/sub" "$tmp/bin"
touch "$tmp/work/disk0.kiv" "$tmp/work/disk0.rdo" "$tmp/work/en.aff" \
    "$tmp/work/en.dic" "$tmp/work/words"
# What lspci -n prints, on a machine with two devices.
printf '#!/bin/sh\nprintf "00:00.0 0600: 8086:0d57\\n01:00.0 0300: 1078:0104 (rev 01)\\n"\n' \
    >"$tmp/bin/lspci"
# With a second PCI domain every tag carries its domain.
printf '#!/bin/sh\nprintf "0000:00:00.0 0600: 8086:0d57\\n0000:01:00.0 0300: 1078:0104\\n0001:02:00.0 0300: 1078:0104\\n"\n' \
    >"$tmp/domains-lspci"
chmod +x "$tmp/bin/lspci"

# In a private mount namespace, a /dev with the control device and the kiv
# devices 0 and 3, for the cases that complete device nodes.
cat >"$tmp/devices.sh" <<'EOF'
set -e
mount --make-rprivate /
mount -t tmpfs kivtools-completions /dev
mknod -m 666 /dev/null c 1 3
mkdir /dev/kiv
mknod /dev/kiv/ctl c 1 3
mknod /dev/kiv/0 b 7 0
mknod /dev/kiv/3 b 7 3
exec "$@"
EOF
wrap=

# complete WANT LINE: the offers for the last word of LINE, sorted, one
# line; a LINE ending in a blank completes a new, empty word.
status=0
complete_line() {
	want=$1 line=$2
	got=$(cd "$tmp/work" && PATH=$tmp/bin:$PATH $wrap bash --norc -c '
	    . "$1"
	    read -ra COMP_WORDS <<<"$2"
	    [[ $2 == *" " ]] && COMP_WORDS+=("")
	    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
	    COMP_LINE=$2 COMP_POINT=${#2}
	    . "$3/${COMP_WORDS[0]}"
	    fn=$(complete -p "${COMP_WORDS[0]}" | sed "s/.*-F \([^ ]*\).*/\1/")
	    "$fn" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" \
	        "${COMP_WORDS[COMP_CWORD-1]}"
	    printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd" "
	' sh "$lib" "$line" "$dir" 2>&1)
	if [ "$got" != "$want" ]; then
		echo "\"$line\": offers \"$got\", want \"$want\""
		status=1
	fi
}

complete_line "sub" "kivinfo s"
complete_line "disk0.kiv disk0.rdo" "kivinfo d"
complete_line "" "kivinfo disk0.kiv "
complete_line "-f -n -v" "kivrepair -"
complete_line "disk0.kiv disk0.rdo" "kivrepair -n -v d"
complete_line "disk0.rdo" "kivmerge disk0.r"
complete_line "disk0.kiv" "kivmerge disk0.rdo disk0.k"
complete_line "" "kivmerge disk0.rdo disk0.kiv "
complete_line "-a -d -l" "kivadmin "
complete_line "disk0.kiv disk0.rdo" "kivadmin -a disk0.rdo d"
complete_line "" "kivadmin -l "
complete_line "disk0.kiv disk0.rdo" "kivadmin -d d"
complete_line "" "kivadmin -d disk0 "
complete_line "disk0.kiv disk0.rdo" "kivwatch d"
complete_line "" "kivwatch disk0 "
complete_line "-c -r" "kivreopen -"
complete_line "disk0.kiv disk0.rdo" "kivreopen -r d"
complete_line "" "kivsync "
complete_line "restore store" "voxttyctl "
complete_line "store" "voxttyctl st"
complete_line "" "voxttyctl store "
complete_line "" "voxttycfg "
complete_line "-r -w" "gxm_dump -"
complete_line "00:00.0 01:00.0" "gxm_dump "
complete_line "01:00.0" "gxm_dump 01"
complete_line "" "gxm_dump -r "
complete_line "00:00.0 01:00.0" "gxm_dump -r 7200,7300 "
complete_line "" "gxm_dump -w 7210 "
complete_line "00:00.0 01:00.0" "gxm_dump -w 7210 0000abcd "
complete_line "" "gxm_dump 01:00.0 "
complete_line "-r -w" "gxm_dump 01:00.0 -"
cp "$tmp/bin/lspci" "$tmp/plain-lspci"
cp "$tmp/domains-lspci" "$tmp/bin/lspci"
complete_line "00:00.0 01:00.0" "gxm_dump "
cp "$tmp/plain-lspci" "$tmp/bin/lspci"
complete_line "en.aff sub" "wordprobe "
complete_line "en.dic sub" "wordprobe en.aff "
complete_line "disk0.kiv disk0.rdo en.aff en.dic sub words" "wordprobe en.aff en.dic "
complete_line "" "csstovz "

if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
	wrap="unshare -m sh $tmp/devices.sh"
	complete_line "/dev/kiv/0 /dev/kiv/3" "kivwatch /dev/kiv/"
	complete_line "/dev/kiv/3" "kivwatch /dev/kiv/3"
	complete_line "/dev/kiv/0 /dev/kiv/3 disk0.kiv disk0.rdo en.aff en.dic sub words" \
	    "kivreopen -c "
	complete_line "/dev/kiv /dev/kiv/0 /dev/kiv/3" "kivadmin -d /dev/k"
	complete_line "/dev/kiv/0 /dev/kiv/3" "kivadmin -a disk0.rdo disk0.kiv /dev/kiv/"
	complete_line "" "kivadmin -a disk0.rdo disk0.kiv /dev/kiv/0 "
else
	echo "not root: the device-node cases are left out"
fi
exit $status

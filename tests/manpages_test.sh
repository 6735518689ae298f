#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Every manual page of the package is in the project's one form (licence
# line, title line, the standard sections in their order, the related
# tools under SEE ALSO), formats without a warning and renders.  Each
# fault is reported with the page and what it lacks.
set -u
status=0
for page; do
	name=${page##*/}
	section=${name##*.}
	name=${name%.*}
	case $section in
	1) title="General Commands Manual" ;;
	4) title="Kernel Interfaces Manual" ;;
	*) title="System Manager's Manual" ;;
	esac
	case $name in
	kivinfo) see="kivrepair(8) kivmerge(8)" ;;
	kivrepair) see="kivinfo(8) kivmerge(8)" ;;
	kivmerge) see="kivinfo(8) kivrepair(8)" ;;
	kivadmin) see="kivwatch(8) kivreopen(8) kivsync(8)" ;;
	kiv*) see="kivadmin(8)" ;;
	voxttyctl) see="voxttycfg(1)" ;;
	voxttycfg) see="voxttyctl(1)" ;;
	wordprobe) see="hunspell(1)" ;;
	csstovz) see="cmake(1)" ;;
	gxm_dump) see="lspci(8)" ;;
	dummy) see="ip(8) insmod(8) modprobe(8)" ;;
	*) see= ;;
	esac
	case $name in
	kiv* | voxtty* | gxm_dump | csstovz) files=FILES ;;
	*) files= ;;
	esac
	upper=$(printf '%s' "$name" | tr a-z A-Z)
	awk -v page="$page" -v upper="$upper" -v section="$section" \
	    -v title="$title" -v see="$see" -v files="$files" '
	function lack(what) { print page ": " what; bad = 1 }
	NR == 1 && $0 != ".\\\" SPDX-License-Identifier: GPL-2.0-or-later" {
		lack("line 1 is not the licence line")
	}
	NR == 2 {
		want = ".TH " upper " " section " 2026-12-18 \"kivtools 1.0.0\" \"" title "\""
		if ($0 != want)
			lack("line 2 is \"" $0 "\", want \"" want "\"")
	}
	/^\.SH/ {
		s = $0
		sub(/^\.SH[ \t]+/, "", s)
		gsub(/"/, "", s)
		heads[++n] = s
		in_see = (s == "SEE ALSO")
		next
	}
	in_see { gsub(/^\.[A-Z]+ /, ""); gsub(/[ \t,]/, ""); gsub(/\\f[BIRP]/, ""); refs = refs $0 " " }
	END {
		split("NAME SYNOPSIS DESCRIPTION OPTIONS EXIT_STATUS ENVIRONMENT FILES NOTES BUGS EXAMPLES SEE_ALSO", order, " ")
		for (i = 1; i in order; i++) {
			gsub(/_/, " ", order[i])
			rank[order[i]] = i
		}
		split("NAME SYNOPSIS DESCRIPTION EXIT_STATUS SEE_ALSO " files, need, " ")
		for (i = 1; i in need; i++) {
			gsub(/_/, " ", need[i])
			found = 0
			for (j = 1; j <= n; j++)
				if (heads[j] == need[i])
					found = 1
			if (!found)
				lack("no " need[i] " section")
		}
		last = 0
		for (j = 1; j <= n; j++) {
			if (!(heads[j] in rank))
				continue
			if (rank[heads[j]] < last)
				lack(heads[j] " comes after " prev)
			last = rank[heads[j]]
			prev = heads[j]
		}
		if (n && heads[n] != "SEE ALSO")
			lack("SEE ALSO is not the last section")
		split(see, want_refs, " ")
		for (i = 1; i in want_refs; i++)
			if (index(" " refs, want_refs[i]) == 0)
				lack("SEE ALSO does not name " want_refs[i])
		exit bad
	}' "$page" || status=1

	warnings=$(groff -man -ww -z "$page" 2>&1)
	if [ -n "$warnings" ]; then
		printf '%s: groff warnings:\n%s\n' "$page" "$warnings"
		status=1
	fi
	if ! MANWIDTH=80 man -l "$page" 2>&1 >/dev/null | grep -q . &&
	    MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q NAME; then
		:
	else
		printf '%s: man -l does not render it cleanly\n' "$page"
		status=1
	fi
done
exit $status

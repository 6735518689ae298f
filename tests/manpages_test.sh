#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Every manual page of the package formats without a warning and renders.
set -u
status=0
for page; do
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

#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# setup.sh on a machine that has every package it installs: it prints
# nothing and succeeds, so that the tour and the tests start quietly.
# Argument: the source directory.
out=$(sh "$1/setup.sh" </dev/null 2>&1)
rc=$?
if [ "$rc" != 0 ] || [ -n "$out" ]; then
	printf 'setup.sh with everything present: status %s, output:\n%s\n' "$rc" "$out"
	exit 1
fi

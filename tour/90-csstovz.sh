# SPDX-License-Identifier: GPL-2.0-or-later
section "csstovz: a style sheet turned into C"
cat >panel.css <<'CSS'
/* The panel of the status window. */
.panel > li {
	margin: 0 auto;		/* centred */
	font: 12px/1.5 "DejaVu Sans", sans-serif;
}
// hovered entries
.panel a:hover { color : #c00 ; background: url('img/hover.png') }
CSS
run cat panel.css
# run would show the command without its redirection.
printf '$ csstovz panel_css <panel.css >panel_css.c\n'
csstovz panel_css <panel.css >panel_css.c
run cat panel_css.c

# The program that embeds it brings the two headers.
: >vz.h
echo 'extern const char panel_css[];' >css.h
printf '#include <stdio.h>\n#include "css.h"\nint main(void) { puts(panel_css); return 0; }\n' >show.c
run cc -o show show.c panel_css.c
run ./show

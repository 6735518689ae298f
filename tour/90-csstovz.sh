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
run_sh 'csstovz panel_css <panel.css >/dev/full'

# Another project's CMake build, against the package installed into a
# prefix of its own, or against the installed package.
if [ -n "$INSTALLED" ]; then
	mkdir prefix
else
	cmake --install "$SRC/build/native" --prefix "$PWD/prefix" >/dev/null
fi
mkdir panel
cp panel.css vz.h css.h show.c panel/
cat >panel/CMakeLists.txt <<'CMAKE'
cmake_minimum_required(VERSION 3.17)
project(panel C)
find_package(kivtools 1.0 REQUIRED)
csstovz_generate(OUTPUT gen/panel_css.c ARRAY panel_css INPUT panel.css)
add_executable(show show.c ${CMAKE_CURRENT_BINARY_DIR}/gen/panel_css.c)
# The generated source includes "vz.h" and "css.h" from here.
target_include_directories(show PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
CMAKE
run cat panel/CMakeLists.txt
run_sh 'cmake -S panel -B panel/build -DCMAKE_PREFIX_PATH=$PWD/prefix >/dev/null'
run_sh 'cmake --build panel/build | grep -v "^\[.*Built target"'
run panel/build/show

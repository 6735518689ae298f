# SPDX-License-Identifier: GPL-2.0-or-later
# csstovz_generate(OUTPUT file.c ARRAY name INPUT sheet.css)
#
# Adds a build rule that turns the style sheet INPUT into the C source
# OUTPUT, defining the character array ARRAY.  Relative paths are taken
# from the current source directory (INPUT) and the current binary
# directory (OUTPUT).  The rule runs again when the style sheet or the
# csstovz program changes; list OUTPUT among a target's sources in the same
# directory to build it.  Inside this package the csstovz target is used;
# elsewhere the program is looked up on the PATH.
function(csstovz_generate)
	cmake_parse_arguments(arg "" "OUTPUT;ARRAY;INPUT" "" ${ARGN})
	foreach(key OUTPUT ARRAY INPUT)
		if(NOT arg_${key})
			message(FATAL_ERROR "csstovz_generate: ${key} is missing")
		endif()
	endforeach()
	get_filename_component(in ${arg_INPUT} ABSOLUTE
	    BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
	get_filename_component(out ${arg_OUTPUT} ABSOLUTE
	    BASE_DIR ${CMAKE_CURRENT_BINARY_DIR})
	if(TARGET csstovz)
		set(prog $<TARGET_FILE:csstovz>)
		set(deps csstovz)
	else()
		find_program(CSSTOVZ_PROGRAM csstovz REQUIRED)
		set(prog ${CSSTOVZ_PROGRAM})
		set(deps ${CSSTOVZ_PROGRAM})
	endif()
	# Written aside and renamed, so that a failed run leaves no output
	# that looks up to date.
	add_custom_command(OUTPUT ${out}
	    COMMAND sh -c "\"$0\" \"$1\" <\"$2\" >\"$3.tmp\" && mv -f \"$3.tmp\" \"$3\""
	        ${prog} ${arg_ARRAY} ${in} ${out}
	    DEPENDS ${deps} ${in}
	    COMMENT "Generating ${arg_OUTPUT} from ${arg_INPUT}"
	    VERBATIM)
endfunction()

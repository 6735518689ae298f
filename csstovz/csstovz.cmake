# SPDX-License-Identifier: GPL-2.0-or-later
# csstovz_generate(OUTPUT file.c ARRAY name INPUT sheet.css)
#
# Adds a build rule that turns the style sheet INPUT into the C source
# OUTPUT, defining the character array ARRAY.  Relative paths are taken
# from the current source directory (INPUT) and the current binary
# directory (OUTPUT); the directory of OUTPUT is made when the rule runs.
# The rule runs again when the style sheet or the csstovz program changes;
# list OUTPUT among a target's sources in the same directory to build it.
# The program is the csstovz target inside this package, the imported
# kivtools::csstovz after find_package(kivtools), and otherwise the csstovz
# found on the PATH.
#
# Run as a script, this file is the rule's command:
#   cmake -DCSSTOVZ=program -DARRAY=name -DINPUT=sheet.css -DOUTPUT=file.c
#       -P csstovz.cmake
# The source is written aside and renamed, so that a failed run leaves no
# output that looks up to date.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
	# A directory that cannot be made shows as the new file's open error.
	get_filename_component(dir ${OUTPUT} DIRECTORY)
	execute_process(COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
	    OUTPUT_QUIET ERROR_QUIET)
	set(tmp ${OUTPUT}.tmp)
	file(REMOVE ${tmp})
	execute_process(COMMAND ${CSSTOVZ} ${ARRAY}
	    INPUT_FILE ${INPUT} OUTPUT_FILE ${tmp} RESULT_VARIABLE status)
	# CMake 3.31 reports a new file that it could not open as a success.
	if(status STREQUAL "0" AND NOT EXISTS ${tmp})
		set(status "could not be opened")
	endif()
	if(status MATCHES "^[0-9]+$" AND status EQUAL 0)
		file(RENAME ${tmp} ${OUTPUT})
		return()
	endif()
	file(REMOVE ${tmp})
	if(status MATCHES "^[0-9]+$")
		# csstovz has said why on standard error.
		message(FATAL_ERROR "csstovz ${ARRAY} <${INPUT}: exit status "
		    "${status}; ${OUTPUT} left as it was")
	endif()
	# The program, the style sheet or the new file could not be opened.
	message(FATAL_ERROR
	    "csstovz ${ARRAY} <${INPUT} >${tmp}: ${status}")
endif()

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
	elseif(TARGET kivtools::csstovz)
		set(prog $<TARGET_FILE:kivtools::csstovz>)
		set(deps ${prog})
	else()
		find_program(CSSTOVZ_PROGRAM csstovz REQUIRED)
		set(prog ${CSSTOVZ_PROGRAM})
		set(deps ${CSSTOVZ_PROGRAM})
	endif()
	add_custom_command(OUTPUT ${out}
	    COMMAND ${CMAKE_COMMAND} -DCSSTOVZ=${prog} -DARRAY=${arg_ARRAY}
	        -DINPUT=${in} -DOUTPUT=${out}
	        -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
	    DEPENDS ${deps} ${in} ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
	    COMMENT "Generating ${arg_OUTPUT} from ${arg_INPUT}"
	    VERBATIM)
endfunction()

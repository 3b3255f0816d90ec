# SPDX-License-Identifier: GPL-2.0
# zarn_add_c_layout(<target>): adds tests/c_layout.c, the C view of the public records, as the
# project's C compiler builds it, and the same file built by a second C compiler for the same
# target: clang beside gcc (for a cross target clang --target=<triplet> with the target's ISA and
# float ABI), gcc beside clang on the host. Both with -std=c11 -Wall -Wextra -Wpedantic -Werror.
function(zarn_add_c_layout target)
	set(src ${CMAKE_CURRENT_SOURCE_DIR}/c_layout.c)
	target_sources(${target} PRIVATE ${src})

	set(c_flags -std=c11 -Wall -Wextra -Wpedantic -Werror)
	set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "${c_flags}")
	set(second_args)
	if(CMAKE_C_COMPILER_ID STREQUAL "GNU")
		find_program(ZARN_SECOND_CC NAMES clang clang-14 DOC "Second C compiler for the C header checks")
		if(CMAKE_CROSSCOMPILING)
			separate_arguments(arch UNIX_COMMAND "${CMAKE_C_FLAGS}")
			set(second_args --target=${ZARN_TARGET_TRIPLET} ${arch})
		endif()
	elseif(CMAKE_C_COMPILER_ID MATCHES "Clang" AND NOT CMAKE_CROSSCOMPILING)
		find_program(ZARN_SECOND_CC NAMES gcc DOC "Second C compiler for the C header checks")
	endif()
	if(NOT ZARN_SECOND_CC)
		message(STATUS "C header: no second C compiler found; the layout test uses ${CMAKE_C_COMPILER_ID} only")
		return()
	endif()

	set(obj ${CMAKE_CURRENT_BINARY_DIR}/c_layout_second.o)
	add_custom_command(OUTPUT ${obj}
		COMMAND ${ZARN_SECOND_CC} ${second_args} ${c_flags} -fPIC -DZARN_C_LAYOUT=zarn_c2_layout
			-I${PROJECT_SOURCE_DIR}/v4l -I${CMAKE_CURRENT_SOURCE_DIR} -c ${src} -o ${obj}
		DEPENDS ${src} ${CMAKE_CURRENT_SOURCE_DIR}/zarn_layout.h ${PROJECT_SOURCE_DIR}/v4l/zarn_op.h
		COMMENT "Building C object c_layout.c with ${ZARN_SECOND_CC}"
		VERBATIM)
	set_source_files_properties(${obj} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
	target_sources(${target} PRIVATE ${obj})
	target_compile_definitions(${target} PRIVATE ZARN_SECOND_C_LAYOUT=1)
endfunction()

# SPDX-License-Identifier: GPL-2.0
# Compiler cache. With ZARN_CCACHE on (the presets and the CI stages turn it on) and ccache
# installed, every C and C++ compile of the build goes through it; without ccache the build is
# the same, only uncached. The cache is ccache's own (CCACHE_DIR, its configuration, or by
# default ~/.cache/ccache), so it outlives build directories: a rebuilt tree, another build
# directory with the same flags, or the next run on the same machine hits it.
option(ZARN_CCACHE "Compile through ccache when it is installed" OFF)
if(ZARN_CCACHE)
	find_program(ZARN_CCACHE_PROGRAM ccache DOC "ccache, the compiler cache (ZARN_CCACHE)")
	if(ZARN_CCACHE_PROGRAM)
		# Compiles that use a precompiled header are cached only with this sloppiness: ccache
		# cannot see __DATE__/__TIME__ or #defines through a precompiled header (the project uses
		# neither in a way that matters), and the headers of a fresh clone are all new files.
		set(_zarn_launcher env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
			${ZARN_CCACHE_PROGRAM})
		foreach(lang C CXX)
			if(NOT CMAKE_${lang}_COMPILER_LAUNCHER)
				set(CMAKE_${lang}_COMPILER_LAUNCHER ${_zarn_launcher})
			endif()
		endforeach()
		message(STATUS "Compiling through ${ZARN_CCACHE_PROGRAM}")
	else()
		message(STATUS "ZARN_CCACHE: ccache is not installed; compiling without it")
	endif()
endif()

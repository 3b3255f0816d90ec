# SPDX-License-Identifier: GPL-2.0
# Real firmware images for the core (docs/firmware.md). Included from v4l/ once zarn_core exists.
#
# With ZARN_FIRMWARE_DIR set, zarn-fwtables checks the four vendor files in that directory at build
# time and writes the image tables; ZARN_FIRMWARE_TABLES is then set to them, so the core (and the
# freestanding checks of it) are compiled with the real images instead of the placeholders. A file
# of the wrong shape stops the build with the tool's message. Without it the core carries the
# placeholders, or the tables named by ZARN_FIRMWARE_TABLES (an absolute path to an include file
# made by zarn-fwtables).
set(ZARN_FWTABLES_EXECUTABLE "" CACHE FILEPATH
	"zarn-fwtables built for the build machine, for cross builds with ZARN_FIRMWARE_DIR")

if(ZARN_FIRMWARE_DIR)
	if(ZARN_FIRMWARE_TABLES)
		message(FATAL_ERROR "ZARN_FIRMWARE_DIR and ZARN_FIRMWARE_TABLES are both set: give the directory of "
			"vendor files, or the tables file zarn-fwtables made from them, not both")
	endif()
	if(NOT IS_DIRECTORY "${ZARN_FIRMWARE_DIR}")
		message(FATAL_ERROR "ZARN_FIRMWARE_DIR=${ZARN_FIRMWARE_DIR} is not a directory")
	endif()
	set(_zarn_fw_files tuner_A20_FW.bin patch_A20.bin patch_A30.bin patch_B40.bin)
	set(_zarn_fw_paths)
	set(_zarn_fw_missing)
	foreach(f IN LISTS _zarn_fw_files)
		list(APPEND _zarn_fw_paths ${ZARN_FIRMWARE_DIR}/${f})
		if(NOT EXISTS ${ZARN_FIRMWARE_DIR}/${f})
			list(APPEND _zarn_fw_missing ${f})
		endif()
	endforeach()
	if(_zarn_fw_missing)
		string(REPLACE ";" ", " _zarn_fw_missing "${_zarn_fw_missing}")
		message(FATAL_ERROR "ZARN_FIRMWARE_DIR=${ZARN_FIRMWARE_DIR} lacks ${_zarn_fw_missing}; it must hold "
			"tuner_A20_FW.bin, patch_A20.bin, patch_A30.bin and patch_B40.bin (docs/firmware.md)")
	endif()

	# The tool runs on the build machine: built here, before the core, unless one is given.
	if(ZARN_FWTABLES_EXECUTABLE)
		set(_zarn_fw_tool ${ZARN_FWTABLES_EXECUTABLE})
		set(_zarn_fw_tool_dep)
	elseif(CMAKE_CROSSCOMPILING)
		message(FATAL_ERROR "ZARN_FIRMWARE_DIR in a cross build: build zarn-fwtables for this machine first "
			"and pass it as -DZARN_FWTABLES_EXECUTABLE=PATH, or pass its output as "
			"-DZARN_FIRMWARE_TABLES=PATH instead")
	else()
		if(NOT TARGET zarn-fwtables)
			add_subdirectory(${PROJECT_SOURCE_DIR}/tools/zarn-fwtables ${PROJECT_BINARY_DIR}/tools/zarn-fwtables)
		endif()
		set(_zarn_fw_tool zarn-fwtables)
		set(_zarn_fw_tool_dep zarn-fwtables)
	endif()

	set(_zarn_fw_tables ${CMAKE_CURRENT_BINARY_DIR}/zarn_fw_tables.h)
	add_custom_command(OUTPUT ${_zarn_fw_tables}
		COMMAND ${_zarn_fw_tool} --dir ${ZARN_FIRMWARE_DIR} --output ${_zarn_fw_tables}
		DEPENDS ${_zarn_fw_tool_dep} ${_zarn_fw_paths}
		COMMENT "Checking the firmware files in ${ZARN_FIRMWARE_DIR} and writing the image tables"
		VERBATIM)
	target_sources(zarn_core PRIVATE ${_zarn_fw_tables})
	set(ZARN_FIRMWARE_TABLES ${_zarn_fw_tables})
	message(STATUS "zarn: firmware images from ${ZARN_FIRMWARE_DIR}")
elseif(ZARN_FIRMWARE_TABLES)
	message(STATUS "zarn: firmware images from ${ZARN_FIRMWARE_TABLES}")
else()
	message(STATUS "zarn: placeholder firmware images (not the chips' firmware)")
endif()

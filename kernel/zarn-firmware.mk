# SPDX-License-Identifier: GPL-2.0
#
# Which firmware images zarn_fe.ko carries; read by Makefile (which stops at once, before the
# kernel's make runs) and by Kbuild (for builds that call the kernel's make directly). One of:
#   ZARN_FIRMWARE_DIR=DIR    the chip makers' four files in DIR, an absolute path: checked and
#                            turned into the core's tables at build time by zarn-fwtables.sh
#   ZARN_TEST_FIRMWARE=1     the core's placeholder images, for test modules only
# Sets zarn-fw-mode (vendor or placeholders) or zarn-fw-error (what is wrong, and what to set).
zarn-fw-files := tuner_A20_FW.bin patch_A20.bin patch_A30.bin patch_B40.bin
# The document the messages name: the tree's, or where a package installs it (zarn-dkms's
# dkms.conf gives /usr/share/doc/zarn-dkms/firmware.md).
ZARN_FIRMWARE_DOC ?= docs/firmware.md

zarn-fw-mode :=
zarn-fw-error :=
zarn-fw-choose := set ZARN_FIRMWARE_DIR=DIR, the absolute path of a directory holding the chip \
	makers' files tuner_A20_FW.bin, patch_A20.bin, patch_A30.bin and patch_B40.bin \
	($(ZARN_FIRMWARE_DOC)), or ZARN_TEST_FIRMWARE=1 for a test module with placeholder images \
	(not for real chips)
ifneq ($(filter -DZARN_FIRMWARE_TABLES%,$(ZARN_CXXFLAGS)),)
zarn-fw-error := zarn_fe.ko: ZARN_CXXFLAGS names tables of its own (-DZARN_FIRMWARE_TABLES); set \
	ZARN_FIRMWARE_DIR=DIR instead, so that the files are checked and the module says what it carries
else ifneq ($(strip $(ZARN_FIRMWARE_DIR)),)
ifneq ($(strip $(ZARN_TEST_FIRMWARE)),)
zarn-fw-error := zarn_fe.ko: ZARN_FIRMWARE_DIR and ZARN_TEST_FIRMWARE are both set; give one: \
	ZARN_FIRMWARE_DIR=DIR for the chip makers' images, or ZARN_TEST_FIRMWARE=1 for placeholders
else ifneq ($(words $(ZARN_FIRMWARE_DIR)),1)
zarn-fw-error := zarn_fe.ko: ZARN_FIRMWARE_DIR='$(ZARN_FIRMWARE_DIR)' holds a space, which make \
	cannot handle in a path; give a directory whose path has none
else ifneq ($(patsubst /%,,$(ZARN_FIRMWARE_DIR)),)
zarn-fw-error := zarn_fe.ko: ZARN_FIRMWARE_DIR=$(ZARN_FIRMWARE_DIR) is a relative path (make -C \
	changes directory); give an absolute one, such as $$PWD/$(ZARN_FIRMWARE_DIR)
else
zarn-fw-missing := $(filter-out $(notdir $(wildcard $(addprefix $(ZARN_FIRMWARE_DIR)/,$(zarn-fw-files)))), \
	$(zarn-fw-files))
ifeq ($(zarn-fw-missing),$(zarn-fw-files))
zarn-fw-error := zarn_fe.ko: no firmware images in $(ZARN_FIRMWARE_DIR): put the chip makers' files \
	tuner_A20_FW.bin, patch_A20.bin, patch_A30.bin and patch_B40.bin there ($(ZARN_FIRMWARE_DOC)) and \
	build again; no module was built
else ifneq ($(zarn-fw-missing),)
zarn-fw-error := zarn_fe.ko: $(ZARN_FIRMWARE_DIR) lacks $(zarn-fw-missing) of the chip makers' four \
	files (tuner_A20_FW.bin, patch_A20.bin, patch_A30.bin, patch_B40.bin; $(ZARN_FIRMWARE_DOC)); no \
	module was built
else
zarn-fw-mode := vendor
endif
endif
else ifeq ($(strip $(ZARN_TEST_FIRMWARE)),1)
zarn-fw-mode := placeholders
else ifneq ($(strip $(ZARN_TEST_FIRMWARE)),)
zarn-fw-error := zarn_fe.ko: ZARN_TEST_FIRMWARE=$(ZARN_TEST_FIRMWARE): accepted is 1 (a test \
	module with placeholder images); for the chip makers' images set ZARN_FIRMWARE_DIR=DIR instead
else
zarn-fw-error := zarn_fe.ko: no firmware images given: $(zarn-fw-choose)
endif

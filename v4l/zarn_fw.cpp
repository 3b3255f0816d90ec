// SPDX-License-Identifier: GPL-2.0
/*
 * zarn: the four firmware images the core downloads at the first
 * initialisation. They are constant data shared by every device context.
 *
 * The chips' real firmware is the chip makers' and is not part of this
 * source. Unless the build is given the real images (ZARN_FIRMWARE_TABLES,
 * made by tools/zarn-fwtables from the vendor files), this file carries
 * placeholder images of the same shape: the same types, element counts and
 * framings, every line length from 2 to 16 present with 16 and 8 the most
 * common, payload past each line's length zero. The placeholder bytes are
 * computed at compile time from a fixed seed, so every build has the same.
 */
/* The placeholder images are laid out by hand, row by row: clang-format leaves this file alone. */
/* clang-format off */
#include "zarn_priv.h"

#ifdef ZARN_FIRMWARE_TABLES
#include ZARN_FIRMWARE_TABLES
#else

namespace {

/* A 32-bit integer hash: the same bytes at every build, with no pattern a chip could mistake for a command. */
constexpr u32 zarn_fw_mix(u32 seed, u32 index)
{
	u32 x = seed ^ (index * 0x9E3779B1U);
	x ^= x >> 16;
	x *= 0x85EBCA6BU;
	x ^= x >> 13;
	x *= 0xC2B2AE35U;
	x ^= x >> 16;
	return x;
}

constexpr u8 zarn_fw_byte(u32 seed, u32 index)
{
	return static_cast<u8>(zarn_fw_mix(seed, index));
}

/* Line lengths: 16 in three lines of eight, 8 in two, the other three walk through 2..16. */
constexpr u8 zarn_fw_line_len(u32 line)
{
	switch (line % 8) {
	case 0:
	case 2:
	case 4:
		return 16;
	case 1:
	case 5:
		return 8;
	default:
		return static_cast<u8>(2 + (line / 4) % 15);
	}
}

constexpr firmware_struct zarn_fw_line(u32 seed, u32 line)
{
	firmware_struct l{};
	l.firmware_len = zarn_fw_line_len(line);
	for (u32 k = 0; k < l.firmware_len; k++)
		l.firmware_table[k] = zarn_fw_byte(seed, line * 16 + k);
	return l;
}

constexpr u32 ZARN_SEED_TUNER_A20 = 0x54413230; /* "TA20" */
constexpr u32 ZARN_SEED_PATCH_A20 = 0x44413230; /* "DA20" */
constexpr u32 ZARN_SEED_PATCH_A30 = 0x44413330; /* "DA30" */
constexpr u32 ZARN_SEED_PATCH_B40 = 0x44423430; /* "DB40" */

} // namespace

/* Element lists by repetition: E(i) for a run of consecutive indices. */
#define ZARN_R10(E, b) E((b) + 0), E((b) + 1), E((b) + 2), E((b) + 3), E((b) + 4), \
		       E((b) + 5), E((b) + 6), E((b) + 7), E((b) + 8), E((b) + 9)
#define ZARN_R100(E, b) ZARN_R10(E, (b) + 0), ZARN_R10(E, (b) + 10), ZARN_R10(E, (b) + 20), \
			ZARN_R10(E, (b) + 30), ZARN_R10(E, (b) + 40), ZARN_R10(E, (b) + 50), \
			ZARN_R10(E, (b) + 60), ZARN_R10(E, (b) + 70), ZARN_R10(E, (b) + 80), ZARN_R10(E, (b) + 90)
#define ZARN_R1000(E, b) ZARN_R100(E, (b) + 0), ZARN_R100(E, (b) + 100), ZARN_R100(E, (b) + 200), \
			 ZARN_R100(E, (b) + 300), ZARN_R100(E, (b) + 400), ZARN_R100(E, (b) + 500), \
			 ZARN_R100(E, (b) + 600), ZARN_R100(E, (b) + 700), ZARN_R100(E, (b) + 800), \
			 ZARN_R100(E, (b) + 900)

#define ZARN_TUNER_LINE(i) zarn_fw_line(ZARN_SEED_TUNER_A20, (i))
#define ZARN_B40_LINE(i) zarn_fw_line(ZARN_SEED_PATCH_B40, (i))
#define ZARN_A20_BYTE(i) zarn_fw_byte(ZARN_SEED_PATCH_A20, (i))
#define ZARN_A30_BYTE(i) zarn_fw_byte(ZARN_SEED_PATCH_A30, (i))

/* 295 lines */
constinit const firmware_struct zarn_tuner_A20_FW[ZARN_TUNER_A20_LINES] = {
	ZARN_R100(ZARN_TUNER_LINE, 0), ZARN_R100(ZARN_TUNER_LINE, 100),
	ZARN_R10(ZARN_TUNER_LINE, 200), ZARN_R10(ZARN_TUNER_LINE, 210), ZARN_R10(ZARN_TUNER_LINE, 220),
	ZARN_R10(ZARN_TUNER_LINE, 230), ZARN_R10(ZARN_TUNER_LINE, 240), ZARN_R10(ZARN_TUNER_LINE, 250),
	ZARN_R10(ZARN_TUNER_LINE, 260), ZARN_R10(ZARN_TUNER_LINE, 270), ZARN_R10(ZARN_TUNER_LINE, 280),
	ZARN_TUNER_LINE(290), ZARN_TUNER_LINE(291), ZARN_TUNER_LINE(292), ZARN_TUNER_LINE(293),
	ZARN_TUNER_LINE(294),
};

/* 6424 bytes */
constinit const u8 zarn_patch_A20[ZARN_PATCH_A20_BYTES] = {
	ZARN_R1000(ZARN_A20_BYTE, 0), ZARN_R1000(ZARN_A20_BYTE, 1000), ZARN_R1000(ZARN_A20_BYTE, 2000),
	ZARN_R1000(ZARN_A20_BYTE, 3000), ZARN_R1000(ZARN_A20_BYTE, 4000), ZARN_R1000(ZARN_A20_BYTE, 5000),
	ZARN_R100(ZARN_A20_BYTE, 6000), ZARN_R100(ZARN_A20_BYTE, 6100), ZARN_R100(ZARN_A20_BYTE, 6200),
	ZARN_R100(ZARN_A20_BYTE, 6300), ZARN_R10(ZARN_A20_BYTE, 6400), ZARN_R10(ZARN_A20_BYTE, 6410),
	ZARN_A20_BYTE(6420), ZARN_A20_BYTE(6421), ZARN_A20_BYTE(6422), ZARN_A20_BYTE(6423),
};

/* 10696 bytes */
constinit const u8 zarn_patch_A30[ZARN_PATCH_A30_BYTES] = {
	ZARN_R1000(ZARN_A30_BYTE, 0), ZARN_R1000(ZARN_A30_BYTE, 1000), ZARN_R1000(ZARN_A30_BYTE, 2000),
	ZARN_R1000(ZARN_A30_BYTE, 3000), ZARN_R1000(ZARN_A30_BYTE, 4000), ZARN_R1000(ZARN_A30_BYTE, 5000),
	ZARN_R1000(ZARN_A30_BYTE, 6000), ZARN_R1000(ZARN_A30_BYTE, 7000), ZARN_R1000(ZARN_A30_BYTE, 8000),
	ZARN_R1000(ZARN_A30_BYTE, 9000), ZARN_R100(ZARN_A30_BYTE, 10000), ZARN_R100(ZARN_A30_BYTE, 10100),
	ZARN_R100(ZARN_A30_BYTE, 10200), ZARN_R100(ZARN_A30_BYTE, 10300), ZARN_R100(ZARN_A30_BYTE, 10400),
	ZARN_R100(ZARN_A30_BYTE, 10500), ZARN_R10(ZARN_A30_BYTE, 10600), ZARN_R10(ZARN_A30_BYTE, 10610),
	ZARN_R10(ZARN_A30_BYTE, 10620), ZARN_R10(ZARN_A30_BYTE, 10630), ZARN_R10(ZARN_A30_BYTE, 10640),
	ZARN_R10(ZARN_A30_BYTE, 10650), ZARN_R10(ZARN_A30_BYTE, 10660), ZARN_R10(ZARN_A30_BYTE, 10670),
	ZARN_R10(ZARN_A30_BYTE, 10680), ZARN_A30_BYTE(10690), ZARN_A30_BYTE(10691), ZARN_A30_BYTE(10692),
	ZARN_A30_BYTE(10693), ZARN_A30_BYTE(10694), ZARN_A30_BYTE(10695),
};

/* 931 lines */
constinit const firmware_struct zarn_patch_B40[ZARN_PATCH_B40_LINES] = {
	ZARN_R100(ZARN_B40_LINE, 0), ZARN_R100(ZARN_B40_LINE, 100), ZARN_R100(ZARN_B40_LINE, 200),
	ZARN_R100(ZARN_B40_LINE, 300), ZARN_R100(ZARN_B40_LINE, 400), ZARN_R100(ZARN_B40_LINE, 500),
	ZARN_R100(ZARN_B40_LINE, 600), ZARN_R100(ZARN_B40_LINE, 700), ZARN_R100(ZARN_B40_LINE, 800),
	ZARN_R10(ZARN_B40_LINE, 900), ZARN_R10(ZARN_B40_LINE, 910), ZARN_R10(ZARN_B40_LINE, 920),
	ZARN_B40_LINE(930),
};

#endif /* ZARN_FIRMWARE_TABLES */
/* clang-format on */

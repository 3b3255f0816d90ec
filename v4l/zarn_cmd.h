/* SPDX-License-Identifier: GPL-2.0 */
/*
 * zarn: the commands and properties of the two chips, under their names.
 *
 * Freestanding C (constants only, no storage): the core builds
 * every frame it sends from these rows, and the adapter and the tools may
 * read them. A frame is the command byte, the byte after it where the
 * command fixes it (a sub-command), then the arguments; a reply is read for
 * it, the status byte included, unless its length is 0.
 */
#ifndef ZARN_CMD_H
#define ZARN_CMD_H

/* In the sub-command column: byte 1 is the first argument. */
#define ZARN_NO_SUB (-1)

/*
 * The demodulator's commands, one row each:
 *   X(chip, name, command byte, sub-command byte, frame length, reply length)
 */
#define ZARN_DEMOD_COMMANDS(X)                                                                                         \
	X(DEMOD, START_FIRMWARE, 0x01, 0x01, 2, 1)	 /* run the downloaded firmware */                             \
	X(DEMOD, PART_INFO, 0x02, ZARN_NO_SUB, 1, 13)	 /* revision code in reply byte 3 */                           \
	X(DEMOD, GPIO, 0x12, ZARN_NO_SUB, 3, 3)		 /* pin modes, read-back request in bit 7 */                   \
	X(DEMOD, POWER_DOWN, 0x13, ZARN_NO_SUB, 1, 0)	 /* no reply is read */                                        \
	X(DEMOD, PROPERTY, 0x14, 0x00, 6, 4)		 /* id low/high, value low/high */                             \
	X(DEMOD, DVBT2_STATUS, 0x50, ZARN_NO_SUB, 2, 14) /* intack */                                                  \
	X(DEMOD, DVBT2_FEF, 0x51, ZARN_NO_SUB, 2, 12)	 /* FEF output flag, inversion in bit 3 */                     \
	X(DEMOD, PLP_SELECT, 0x52, ZARN_NO_SUB, 3, 1)	 /* PLP id, mode (0: the chip chooses) */                      \
	X(DEMOD, BER, 0x82, ZARN_NO_SUB, 2, 3)		 /* reset code; exponent, mantissa */                          \
	X(DEMOD, UNCOR, 0x84, ZARN_NO_SUB, 2, 3)	 /* reset code; count bytes 1 and 2 */                         \
	X(DEMOD, RESTART, 0x85, ZARN_NO_SUB, 1, 1)	 /* acquire again with the current settings */                 \
	X(DEMOD, DD_STATUS, 0x87, ZARN_NO_SUB, 2, 8)	 /* intack; flags, standard, rates */                          \
	X(DEMOD, MP, 0x88, ZARN_NO_SUB, 5, 5)		 /* MP pins a, b, c, d */                                      \
	X(DEMOD, EXT_AGC, 0x89, ZARN_NO_SUB, 6, 3)	 /* modes, two loop constants, two minima */                   \
	X(DEMOD, DVBC_STATUS, 0x90, ZARN_NO_SUB, 2, 9)	 /* intack */                                                  \
	X(DEMOD, DVBT_STATUS, 0xA0, ZARN_NO_SUB, 2, 13)	 /* intack */                                                  \
	X(DEMOD, WAKE_UP_1, 0xC0, 0x12, 13, 0)		 /* first wake-up frame: no reply */                           \
	X(DEMOD, WAKE_UP_2, 0xC0, 0x06, 8, 1)		 /* reset code, function code */                               \
	X(DEMOD, GATE, 0xC0, 0x0D, 3, 0)		 /* tuner pass-through: 1 open, 0 closed */

/* The tuner's commands (every one needs the demodulator's gate open). */
#define ZARN_TUNER_COMMANDS(X)                                                                                         \
	X(TUNER, START_FIRMWARE, 0x01, 0x01, 2, 1)                                                                     \
	X(TUNER, PART_INFO, 0x02, ZARN_NO_SUB, 1, 13)                                                                  \
	X(TUNER, FEF_SETUP, 0x12, 0x01, 6, 6) /* 12 01 01 01 01 01 */                                                  \
	X(TUNER, PROPERTY, 0x14, 0x00, 6, 4)  /* id low/high, value low/high */                                        \
	X(TUNER, STANDBY, 0x16, 0x00, 2, 1)                                                                            \
	X(TUNER, TUNE, 0x41, 0x00, 8, 1)	   /* 00 00, then the frequency in Hz, low byte first */               \
	X(TUNER, STATUS, 0x42, ZARN_NO_SUB, 2, 12) /* intack; signed signal level in byte 3 */                         \
	X(TUNER, POWER_UP, 0xC0, 0x00, 15, 1)	   /* the power-up settings */                                         \
	X(TUNER, XOUT, 0xC0, 0x00, 3, 1)	   /* 0x0C on, 0 off */

/*
 * Each row gives four constants: ZARN_<CHIP>_<NAME> (the command byte),
 * ..._SUB (the sub-command byte, or ZARN_NO_SUB), ..._LEN (the frame length)
 * and ..._REPLY (the reply length).
 */
#define ZARN_COMMAND_CONSTANTS(chip, name, cmd, sub, len, reply)                                                       \
	ZARN_##chip##_##name = (cmd), ZARN_##chip##_##name##_SUB = (sub), ZARN_##chip##_##name##_LEN = (len),          \
	ZARN_##chip##_##name##_REPLY = (reply),

enum zarn_demod_command { ZARN_DEMOD_COMMANDS(ZARN_COMMAND_CONSTANTS) };
enum zarn_tuner_command { ZARN_TUNER_COMMANDS(ZARN_COMMAND_CONSTANTS) };

/* The demodulator's properties the core writes. */
enum zarn_demod_property {
	ZARN_DEMOD_PROP_0301 = 0x0301,		     /* configuration, 0x000C */
	ZARN_DEMOD_PROP_TS_MODE = 0x1001,	     /* transport-stream output mode */
	ZARN_DEMOD_PROP_1007 = 0x1007,		     /* configuration, 0x2000 */
	ZARN_DEMOD_PROP_1009 = 0x1009,		     /* configuration, 0x1CF3 */
	ZARN_DEMOD_PROP_BANDWIDTH = 0x100A,	     /* 0x2F0 | bandwidth code, 0x38 cable */
	ZARN_DEMOD_PROP_DVBC_CONSTELLATION = 0x1101, /* QAM code */
	ZARN_DEMOD_PROP_DVBC_SYMBOL_RATE = 0x1102,   /* kilosymbols per second */
};

/* The tuner's properties the core names; its first initialisation writes more (a list of ids). */
enum zarn_tuner_property {
	ZARN_TUNER_PROP_BANDWIDTH = 0x0703,   /* modulation code high nibble, MHz low nibble */
	ZARN_TUNER_PROP_FEF_SETUP_B = 0x0708, /* 0 at the FEF set-up */
	ZARN_TUNER_PROP_FEF_SETUP_A = 0x070E, /* 0 at the FEF set-up */
	ZARN_TUNER_PROP_FEF_MODE = 0x0711,    /* FEF handling: 3 on, 1 off */
};

/* Values of the tuner's FEF mode property. */
#define ZARN_FEF_MODE_ON 3
#define ZARN_FEF_MODE_OFF 1

#endif /* ZARN_CMD_H */

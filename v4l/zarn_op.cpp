// SPDX-License-Identifier: GPL-2.0
/*
 * zarn: chip-control core of a DVB-T/T2/C front end.
 *
 * Every chip step writes its frame into state->sndBuffer from byte 0, hands it
 * to zarn_sendCommand() and returns the exchange's result code; the caller
 * reads the reply bytes it needs from state->revBuffer before the next
 * exchange. Only zarn_writebytes() and zarn_readbytes() touch the bus.
 */
#include "zarn_priv.h"
#include "zarn_cmd.h"

/* ---------------------------------------------------------------------------
 * Small helpers: the core has no C library, so copies are plain loops.
 */

static void zarn_copy(u8 *dst, const u8 *src, u32 len)
{
	for (u32 i = 0; i < len; i++)
		dst[i] = src[i];
}

static u8 zarn_bit(u8 byte, unsigned int bit)
{
	return (byte >> bit) & 1U;
}

/*
 * A conversion between the chip's codes and the frontend API's values. Every
 * value of the enumerations the core converts is below 256, so a row is two
 * bytes and every conversion table shares one search.
 */
struct zarn_code {
	u8 code;  /* the code looked up */
	u8 value; /* the value it gives */
};

/* Look a chip code up in a conversion table of `rows` rows; codes not listed give the fallback. */
static ZARN_OUT_OF_LINE int zarn_lookup(const zarn_code *table, u32 rows, int code, int fallback)
{
	for (; rows != 0; rows--, table++)
		if (table->code == code)
			return table->value;
	return fallback;
}

template <unsigned int N>
static inline int zarn_lookup_in(const zarn_code (&table)[N], int code, int fallback)
{
	return zarn_lookup(table, N, code, fallback);
}

/*
 * Keep the first failure of the running operation in last_result (the
 * operations clear it at their start) and pass the result code on. Only the
 * command channel calls it, each path once: a refused frame, a failed write
 * or read, a poll without clear-to-send, a reply with the error bit. A
 * success passes through and leaves last_result as it was.
 */
static ZARN_OUT_OF_LINE u8 zarn_note_result(zarn_state *state, u8 uret)
{
	if (state->last_result == ZARN_OK)
		state->last_result = uret;
	return uret;
}

/* ---------------------------------------------------------------------------
 * Commands, frames and sequences
 *
 * Every command frame the core sends is built from a command row of
 * zarn_cmd.h: the command byte, its sub-command byte where it has one, then
 * the step's arguments (firmware images are sent as they are stored). A
 * fixed sequence (the sleep, the FEF set-up, the configurations, the gate
 * close and restart) is a list of the same frames, made into a frame table
 * by the compiler; the object holds only the tables.
 */

/*
 * The frame builders and zarn_send() are folded into their callers, so that
 * a step's frame is constants there wherever its bytes are constants.
 */
#define ZARN_FOLDED __attribute__((always_inline)) inline

/* A command row of zarn_cmd.h, as the compiler reads it. */
struct zarn_command {
	bool isTuner;
	int cmd;  /* command byte */
	int sub;  /* sub-command byte, or ZARN_NO_SUB */
	u8 len;	  /* frame length */
	u8 reply; /* reply length, status byte included; 0: no reply is read */
};

#define ZARN_CHIP_IS_TUNER_DEMOD false
#define ZARN_CHIP_IS_TUNER_TUNER true
/* Each row of zarn_cmd.h as a zarn_command, named by ZARN_CMD(chip, name). */
#define ZARN_COMMAND_OBJECT(chip, name, cmd, sub, len, reply)                                                          \
	static constexpr zarn_command zarn_command_##chip##_##name{ZARN_CHIP_IS_TUNER_##chip, cmd, sub, len, reply};
ZARN_DEMOD_COMMANDS(ZARN_COMMAND_OBJECT)
ZARN_TUNER_COMMANDS(ZARN_COMMAND_OBJECT)
#define ZARN_CMD(chip, name) zarn_command_##chip##_##name

constexpr u32 ZARN_LONGEST_FIXED_FRAME = ZARN_TUNER_POWER_UP_LEN;

/* Every row's frame fits a zarn_frame, and every reply the receive buffer. */
#define ZARN_ROW_FITS(chip, name, cmd, sub, len, reply)                                                                \
	static_assert((len) <= ZARN_LONGEST_FIXED_FRAME && (reply) <= ZARN_BUFFER_SIZE, #chip " " #name " fits");
ZARN_DEMOD_COMMANDS(ZARN_ROW_FITS)
ZARN_TUNER_COMMANDS(ZARN_ROW_FITS)
static_assert(ZARN_DEMOD_PART_INFO_REPLY == ZARN_PART_INFO_LEN && ZARN_TUNER_PART_INFO_REPLY == ZARN_PART_INFO_LEN,
	      "the part-information record holds the whole reply");
constexpr u32 ZARN_SHORT_FRAME = 8; /* the longest frame sent from two words (zarn_send_packed) */
constexpr u8 ZARN_TO_TUNER = 0x80;  /* the tuner bit, in a frame's reply byte */

/* How a frame is exchanged, as one word: its shape (see the packer below). */
static constexpr u32 zarn_shape(u32 sndBytes, u32 revBytes, bool isTuner)
{
	return sndBytes | (revBytes << 8) | (isTuner ? static_cast<u32>(ZARN_TO_TUNER) << 8 : 0U);
}

/* One frame: its shape and its bytes, four to a word with byte 0 in the low byte of word 0. */
struct zarn_frame {
	u32 shape;
	u32 word[(ZARN_LONGEST_FIXED_FRAME + 3) / 4];
};

static constexpr u8 zarn_frame_byte(const zarn_frame &f, u32 i)
{
	return static_cast<u8>(f.word[i / 4] >> (8 * (i % 4)));
}

static ZARN_FOLDED constexpr void zarn_put_byte(zarn_frame &f, u32 i, u8 byte)
{
	f.word[i / 4] |= static_cast<u32>(byte) << (8 * (i % 4));
}

static constexpr u32 zarn_frame_len(const zarn_frame &f)
{
	return f.shape & 0xFF;
}

/* The frame of command C with the given argument bytes, which must make its length. */
template <zarn_command C, typename... Args>
static ZARN_FOLDED constexpr zarn_frame zarn_frame_of(Args... args)
{
	static_assert((C.sub != ZARN_NO_SUB ? 2 : 1) + sizeof...(Args) == C.len,
		      "the arguments do not fill the command's frame");
	zarn_frame f{};
	u32 n = 0;
	zarn_put_byte(f, n++, static_cast<u8>(C.cmd));
	if (C.sub != ZARN_NO_SUB)
		zarn_put_byte(f, n++, static_cast<u8>(C.sub));
	(zarn_put_byte(f, n++, static_cast<u8>(args)), ...);
	f.shape = zarn_shape(C.len, C.reply, C.isTuner);
	return f;
}

/* A fixed sequence: frames sent one after the other. */
constexpr u32 ZARN_MAX_STEPS = 48;

struct zarn_steps {
	zarn_frame frame[ZARN_MAX_STEPS];
	u32 count;
};

static constexpr void zarn_append(zarn_steps &s, const zarn_frame &f)
{
	s.frame[s.count++] = f;
}

/* The sequence of the given frames, in their order. */
template <typename... Parts>
static constexpr zarn_steps zarn_steps_of(const Parts &...parts)
{
	zarn_steps s{};
	(zarn_append(s, parts), ...);
	return s;
}

/* The bytes of a long fixed frame alone, for read-only data. */
template <u32 N>
struct zarn_bytes {
	u8 bytes[N];
};

template <u32 N>
static constexpr zarn_bytes<N> zarn_bytes_of(const zarn_frame &f)
{
	zarn_bytes<N> b{};
	for (u32 i = 0; i < N; i++)
		b.bytes[i] = zarn_frame_byte(f, i);
	return b;
}

#define ZARN_BYTES(frame) zarn_bytes_of<zarn_frame_len(frame)>(frame)

/*
 * A sequence as the table zarn_send_frames() sends: each frame is its
 * length, its reply byte and its bytes; a length of 0 ends the table.
 */
template <u32 N>
struct zarn_table {
	u8 bytes[N];
};

static constexpr u32 zarn_table_size(const zarn_steps &s)
{
	u32 n = 1;
	for (u32 i = 0; i < s.count; i++)
		n += 2 + zarn_frame_len(s.frame[i]);
	return n;
}

template <u32 N>
static constexpr zarn_table<N> zarn_table_of(const zarn_steps &s)
{
	zarn_table<N> t{};
	u32 n = 0;
	for (u32 i = 0; i < s.count; i++) {
		const u32 len = zarn_frame_len(s.frame[i]);
		t.bytes[n++] = static_cast<u8>(len);
		t.bytes[n++] = static_cast<u8>(s.frame[i].shape >> 8);
		for (u32 b = 0; b < len; b++)
			t.bytes[n++] = zarn_frame_byte(s.frame[i], b);
	}
	t.bytes[n] = 0;
	return t;
}

#define ZARN_TABLE(steps) zarn_table_of<zarn_table_size(steps)>(steps)

/* ---------------------------------------------------------------------------
 * The packer: how frames reach sndBuffer
 *
 * The frames are handed on in forms chosen for the size of the object, which
 * runs on small processors:
 * - A frame's length, reply length and chip travel as one word, its shape:
 *   frame length in bits 0-7, reply length in bits 8-14 (a reply is at most
 *   64 bytes), bit 15 set for the tuner. Bits 8-15 are then a table row's
 *   reply byte as it stands, and a step passes one argument fewer (which on
 *   some processors would go through the stack).
 * - A short frame (up to 8 bytes) is two words, byte 0 in the low byte of
 *   the first and byte 4 in the low byte of the second, stored by one loop:
 *   a frame stored byte by byte at each step costs an instruction or two per
 *   byte there, while its two words are one or two constants.
 * - A long fixed frame, a firmware piece or a table row is copied from
 *   read-only data; a table is sent with one call, where a call per frame
 *   costs its arguments and the call.
 * - The steps are out of line (ZARN_OUT_OF_LINE): the core waits on the bus,
 *   never on its own code, so a call costs nothing that matters.
 * The same aim shapes a few bodies elsewhere, without further comment:
 * small codes and flags are passed as full words (no extension on the way
 * in), the readings share one body (the state and output pointer saved
 * once), a tune's inner steps keep to six arguments (all in registers on
 * x86-64), table walks count down, and the lock report is worked out
 * without a branch.
 */

static constexpr u32 zarn_shape_reply(u32 shape)
{
	return (shape >> 8) & 0x7F;
}

static constexpr bool zarn_shape_tuner(u32 shape)
{
	return (shape & (static_cast<u32>(ZARN_TO_TUNER) << 8)) != 0;
}

/* Store a short frame, given as its two words, into sndBuffer and exchange it. */
static ZARN_OUT_OF_LINE u8 zarn_send_packed(zarn_state *state, u32 head, u32 tail, u32 shape)
{
	const u32 sndBytes = shape & 0xFF;
	for (u32 i = 0; i < sndBytes; i++) {
		state->sndBuffer[i] = static_cast<u8>(head);
		head = (head >> 8) | (tail << 24);
		tail >>= 8;
	}
	return zarn_sendCommand(state, sndBytes, zarn_shape_reply(shape), zarn_shape_tuner(shape));
}

/* Exchange a short frame (a step's): its bytes packed into the two words of zarn_send_packed(). */
static ZARN_FOLDED u8 zarn_send(zarn_state *state, const zarn_frame &f)
{
	if (zarn_frame_len(f) > ZARN_SHORT_FRAME) /* never: the longer frames are sent from read-only data */
		return zarn_note_result(state, ZARN_TOO_LONG);
	return zarn_send_packed(state, f.word[0], f.word[1], f.shape);
}

/* Copy a frame from read-only data into sndBuffer and exchange it, as its shape says. */
static ZARN_OUT_OF_LINE u8 zarn_send_table(zarn_state *state, const u8 *frame, u32 shape)
{
	const u32 len = shape & 0xFF;
	zarn_copy(state->sndBuffer, frame, len);
	return zarn_sendCommand(state, len, zarn_shape_reply(shape), zarn_shape_tuner(shape));
}

/*
 * Send a frame table (ZARN_TABLE), which has at least one frame. Every frame
 * is sent whatever the ones before it returned; the result is that of the
 * first frame that reads a reply, for the steps whose answer is that frame's
 * (the FEF set-up, the tuner status in its gate window).
 */
static ZARN_OUT_OF_LINE u8 zarn_send_frames(zarn_state *state, const u8 *frames)
{
	u32 answered = 0; /* a frame that reads a reply has been sent */
	u8 uret = ZARN_OK;
	do {
		const u8 sent = zarn_send_table(state, frames + 2, frames[0] | (static_cast<u32>(frames[1]) << 8));
		if (!answered)
			uret = sent;
		answered |= zarn_shape_reply(static_cast<u32>(frames[1]) << 8);
		frames += 2 + frames[0];
	} while (frames[0] != 0);
	return uret;
}

/* ---------------------------------------------------------------------------
 * The frames of the chips' commands, one builder each
 */

/*
 * A command both chips have with the same frame, sent to the chip isTuner
 * picks: the demodulator's row, with the tuner's bit where it goes to the tuner.
 */
static constexpr bool zarn_framed_alike(const zarn_command &a, const zarn_command &b)
{
	return a.cmd == b.cmd && a.sub == b.sub && a.len == b.len && a.reply == b.reply;
}

#define ZARN_SAME_ON_BOTH_CHIPS(name)                                                                                  \
	static_assert(zarn_framed_alike(ZARN_CMD(DEMOD, name), ZARN_CMD(TUNER, name)),                                 \
		      "both chips frame " #name " alike")
ZARN_SAME_ON_BOTH_CHIPS(PROPERTY);
ZARN_SAME_ON_BOTH_CHIPS(PART_INFO);
ZARN_SAME_ON_BOTH_CHIPS(START_FIRMWARE);

static ZARN_FOLDED constexpr zarn_frame zarn_to_chip(zarn_frame f, bool isTuner)
{
	f.shape |= zarn_shape(0, 0, isTuner);
	return f;
}

/* Property write (14 00, id low/high, value low/high); only the low 16 bits of each are sent. */
static ZARN_FOLDED constexpr zarn_frame zarn_property_frame(bool isTuner, u32 prop, u32 data)
{
	return zarn_to_chip(zarn_frame_of<ZARN_CMD(DEMOD, PROPERTY)>(prop, prop >> 8, data, data >> 8), isTuner);
}

static ZARN_FOLDED constexpr zarn_frame zarn_tuner_property_frame(u32 prop, u32 data)
{
	return zarn_property_frame(true, prop, data);
}

static ZARN_FOLDED constexpr zarn_frame zarn_demod_property_frame(u32 prop, u32 data)
{
	return zarn_property_frame(false, prop, data);
}

/* Gate (C0 0D 01 open, C0 0D 00 close): the demodulator's answer is not read. */
static ZARN_FOLDED constexpr zarn_frame zarn_gate_frame(u8 open)
{
	return zarn_frame_of<ZARN_CMD(DEMOD, GATE)>(open ? 1 : 0);
}

/* The two gate frames, by name, for the sequences. */
static constexpr zarn_frame zarn_gate_open = zarn_gate_frame(1);
static constexpr zarn_frame zarn_gate_close = zarn_gate_frame(0);

static ZARN_FOLDED constexpr zarn_frame zarn_part_info_frame(bool isTuner)
{
	return zarn_to_chip(zarn_frame_of<ZARN_CMD(DEMOD, PART_INFO)>(), isTuner);
}

static ZARN_FOLDED constexpr zarn_frame zarn_start_firmware_frame(bool isTuner)
{
	return zarn_to_chip(zarn_frame_of<ZARN_CMD(DEMOD, START_FIRMWARE)>(), isTuner);
}

/* Tuner power-up (C0 00 ...): its fixed settings. */
static ZARN_FOLDED constexpr zarn_frame zarn_power_up_frame()
{
	return zarn_frame_of<ZARN_CMD(TUNER, POWER_UP)>(0x00, 0x00, 0x00, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x02,
							0x00, 0x00, 0x01);
}

/* Tuner xout (C0 00 0C on, C0 00 00 off). */
static ZARN_FOLDED constexpr zarn_frame zarn_xout_frame(u8 on)
{
	return zarn_frame_of<ZARN_CMD(TUNER, XOUT)>(static_cast<u8>(on ? 0x0C : 0x00));
}

static ZARN_FOLDED constexpr zarn_frame zarn_standby_frame()
{
	return zarn_frame_of<ZARN_CMD(TUNER, STANDBY)>();
}

/* Demodulator wake-up, first frame (C0 12 ...), no reply. */
static ZARN_FOLDED constexpr zarn_frame zarn_wake_up_1_frame()
{
	return zarn_frame_of<ZARN_CMD(DEMOD, WAKE_UP_1)>(0x00, 0x00, 0x00, 0x0D, 0x16, 0x00, 0x00, 0x00, 0x00, 0x00,
							 0x00);
}

/* Demodulator wake-up, second frame (C0 06 resetCode 0F 00 20 20|funcCode 01). */
static ZARN_FOLDED constexpr zarn_frame zarn_wake_up_2_frame(u8 resetCode, u8 funcCode)
{
	return zarn_frame_of<ZARN_CMD(DEMOD, WAKE_UP_2)>(resetCode, 0x0F, 0x00, 0x20, 0x20 | (funcCode & 0x0F), 0x01);
}

static ZARN_FOLDED constexpr zarn_frame zarn_mp_frame(u8 mp_a, u8 mp_b, u8 mp_c, u8 mp_d)
{
	return zarn_frame_of<ZARN_CMD(DEMOD, MP)>(mp_a, mp_b, mp_c, mp_d);
}

/*
 * External AGC (89): the modes in one byte (AGC1 low nibble, AGC2 high
 * nibble, each inversion flag in bit 3 of its nibble), the two loop
 * constants, then the two minimum values.
 */
static ZARN_FOLDED constexpr zarn_frame zarn_ext_agc_frame(u8 agc1_mode, u8 agc1_inv, u8 agc1_kloop, u8 agc1_min,
							   u8 agc2_mode, u8 agc2_inv, u8 agc2_kloop, u8 agc2_min)
{
	const u8 modes = static_cast<u8>((agc1_mode & 0x07) | ((agc1_inv & 1) << 3) | ((agc2_mode & 0x07) << 4) |
					 ((agc2_inv & 1) << 7));
	return zarn_frame_of<ZARN_CMD(DEMOD, EXT_AGC)>(modes, agc1_kloop, agc2_kloop, agc1_min, agc2_min);
}

/* DVB-T2 FEF output (51): the flag in bits 0-2, the inversion in bit 3. */
static ZARN_FOLDED constexpr zarn_frame zarn_dvbt2_fef_frame(u8 fef_flag, u8 fef_inv)
{
	return zarn_frame_of<ZARN_CMD(DEMOD, DVBT2_FEF)>(static_cast<u8>((fef_flag & 0x07) | ((fef_inv & 1) << 3)));
}

/* GPIO pins (12 mode0 mode1): a read-back request in bit 7 of each mode. */
static ZARN_FOLDED constexpr zarn_frame zarn_gpio_frame(u8 gpMode_0, u8 gpRead_0, u8 gpMode_1, u8 gpRead_1)
{
	return zarn_frame_of<ZARN_CMD(DEMOD, GPIO)>(static_cast<u8>(gpMode_0 | ((gpRead_0 & 1) << 7)),
						    static_cast<u8>(gpMode_1 | ((gpRead_1 & 1) << 7)));
}

static ZARN_FOLDED constexpr zarn_frame zarn_power_down_frame()
{
	return zarn_frame_of<ZARN_CMD(DEMOD, POWER_DOWN)>();
}

/* Tuner FEF mode property: 3 on, 1 off. */
static constexpr u32 zarn_fef_mode_value(u8 fef)
{
	return fef ? ZARN_FEF_MODE_ON : ZARN_FEF_MODE_OFF;
}

static ZARN_FOLDED constexpr zarn_frame zarn_fef_mode_frame(u8 fef)
{
	return zarn_tuner_property_frame(ZARN_TUNER_PROP_FEF_MODE, zarn_fef_mode_value(fef));
}

/* Tuner FEF set-up: the set-up command (12 01 01 01 01 01), two properties to 0, then the FEF mode. */
static constexpr zarn_steps zarn_fef_setup_steps(u8 fef)
{
	return zarn_steps_of(zarn_frame_of<ZARN_CMD(TUNER, FEF_SETUP)>(0x01, 0x01, 0x01, 0x01),
			     zarn_tuner_property_frame(ZARN_TUNER_PROP_FEF_SETUP_A, 0),
			     zarn_tuner_property_frame(ZARN_TUNER_PROP_FEF_SETUP_B, 0), zarn_fef_mode_frame(fef));
}

static ZARN_FOLDED constexpr zarn_frame zarn_restart_frame()
{
	return zarn_frame_of<ZARN_CMD(DEMOD, RESTART)>();
}

/* Tune (41 00 00 00, then the frequency in Hz, low byte first). */
static ZARN_FOLDED constexpr zarn_frame zarn_tune_frame(u32 frequency)
{
	return zarn_frame_of<ZARN_CMD(TUNER, TUNE)>(0x00, 0x00, frequency, frequency >> 8, frequency >> 16,
						    frequency >> 24);
}

/* PLP select (52 id mode): mode 1 takes the PLP in byte 1, mode 0 lets the demodulator choose. */
static ZARN_FOLDED constexpr zarn_frame zarn_plp_select_frame(u8 plp_id, u8 plp_mode)
{
	return zarn_frame_of<ZARN_CMD(DEMOD, PLP_SELECT)>(plp_id, plp_mode);
}

static ZARN_FOLDED constexpr zarn_frame zarn_tuner_status_frame(u8 intack)
{
	return zarn_frame_of<ZARN_CMD(TUNER, STATUS)>(intack);
}

/* ---------------------------------------------------------------------------
 * Attachment
 */

extern "C" void zarn_op_attach(zarn_state *state, i2c_adapter *i2c, u8 ts_bus_mode, u8 ts_clock_mode)
{
	state->ts_bus_mode = ts_bus_mode;
	state->ts_clock_mode = ts_clock_mode;
	state->i2c = i2c;
	state->isInited = false;
	state->demod_addr = 0x64;
	state->tuner_addr = 0x60;
	state->plp_id = 0;
	state->current_system = SYS_UNDEFINED;
	state->stream = 0;
	state->dvbt2_profile = 0;
	state->last_result = ZARN_OK;
}

/* ---------------------------------------------------------------------------
 * Command exchange: one write of the frame, then whole-response reads until
 * the status byte shows clear-to-send.
 */

/* One message to the chip isTuner picks: the frame written, or the reply read (I2C_M_RD in flags). */
static ZARN_OUT_OF_LINE u32 zarn_transfer(zarn_state *state, u32 len, u8 *data, bool isTuner, u32 flags)
{
	i2c_msg msg;
	msg.addr = isTuner ? state->tuner_addr : state->demod_addr;
	msg.flags = static_cast<u16>(flags);
	msg.len = static_cast<u16>(len);
	msg.buf = data;
	return i2c_transfer(state->i2c, &msg, 1) == 1 ? len : 0;
}

ZARN_OUT_OF_LINE u32 zarn_writebytes(zarn_state *state, u32 len, u8 *data, bool isTuner)
{
	return zarn_transfer(state, len, data, isTuner, 0);
}

ZARN_OUT_OF_LINE u32 zarn_readbytes(zarn_state *state, u32 len, u8 *data, bool isTuner)
{
	return zarn_transfer(state, len, data, isTuner, I2C_M_RD);
}

/*
 * Decode a status byte (or two, as one word) into a record of flags: each
 * bit set in `bits`, from bit 0 up, fills the record's next field with that
 * bit of Data. The records' fields are u8 flags in the order of their bits
 * (checked below and at the DD status snapshot).
 */
static ZARN_OUT_OF_LINE u8 zarn_decode_status(u8 *field, u32 bits, u32 Data)
{
	/* Both words are shifted down together until no bit of `bits` is left (at most 16 steps). */
	const u8 uret = (Data & 0x40) ? ZARN_FAILED : ZARN_OK;
	for (; bits != 0; bits >>= 1, Data >>= 1)
		if (bits & 1U)
			*field++ = static_cast<u8>(Data & 1U);
	return uret;
}

/* Tuner: tunint bit 0, atvint bit 1, dtvint bit 2, err bit 6, cts bit 7. */
constexpr u32 ZARN_TUNER_REPLY_BITS = 0xC7;
/* Demodulator: ddint bit 0, scanint bit 1, err bit 6, cts bit 7. */
constexpr u32 ZARN_DEMOD_REPLY_BITS = 0xC3;
static_assert(sizeof(zarn_tuner_reply) == 5 && __builtin_offsetof(zarn_tuner_reply, cts) == 4,
	      "tuner reply: five flags, tunint to cts");
static_assert(sizeof(zarn_demod_reply) == 4 && __builtin_offsetof(zarn_demod_reply, cts) == 3,
	      "demodulator reply: four flags, ddint to cts");

ZARN_OUT_OF_LINE u8 zarn_tuner_ResponseStatus(zarn_state *state, u8 Data)
{
	return zarn_decode_status(&state->tuner_reply.tunint, ZARN_TUNER_REPLY_BITS, Data);
}

ZARN_OUT_OF_LINE u8 zarn_demod_ResponseStatus(zarn_state *state, u8 Data)
{
	return zarn_decode_status(&state->demod_reply.ddint, ZARN_DEMOD_REPLY_BITS, Data);
}

/*
 * The chip tells that a response is valid only through bit 7 of its first
 * byte, so the whole response is read again until it shows: at most 51 reads,
 * with 20 ms of sleep after each read that does not show it.
 */
ZARN_OUT_OF_LINE u8 zarn_pollForResponse(zarn_state *state, u32 nbBytes, u8 *pByteBuffer, bool isTuner)
{
	u8 uret = ZARN_NO_CTS;
	for (u32 attempt = 0; attempt < ZARN_POLL_ATTEMPTS; attempt++) {
		if (zarn_readbytes(state, nbBytes, pByteBuffer, isTuner) != nbBytes) {
			uret = ZARN_READ_FAILED;
			break;
		}
		if (pByteBuffer[0] & 0x80) {
			uret = isTuner ? zarn_tuner_ResponseStatus(state, pByteBuffer[0])
				       : zarn_demod_ResponseStatus(state, pByteBuffer[0]);
			break;
		}
		msleep(ZARN_POLL_SLEEP_MS);
	}
	return zarn_note_result(state, uret);
}

ZARN_OUT_OF_LINE u8 zarn_sendCommand(zarn_state *state, u32 sndBytes, u32 revBytes, bool isTuner)
{
	/*
	 * One way out, through zarn_note_result(): the poll has noted its own
	 * failure already, and noting a result twice, or a success, changes
	 * nothing.
	 */
	u8 uret = ZARN_TOO_LONG;
	if (sndBytes <= ZARN_BUFFER_SIZE && revBytes <= ZARN_BUFFER_SIZE) {
		uret = ZARN_FAILED;
		if (zarn_writebytes(state, sndBytes, state->sndBuffer, isTuner) == sndBytes)
			uret = revBytes == 0 ? static_cast<u8>(ZARN_OK)
					     : zarn_pollForResponse(state, revBytes, state->revBuffer, isTuner);
	}
	return zarn_note_result(state, uret);
}

/* ---------------------------------------------------------------------------
 * Property writes and the tuner pass-through gate
 */

ZARN_OUT_OF_LINE u8 zarn_sendProperty(zarn_state *state, u32 prop, u32 data, bool isTuner)
{
	return zarn_send(state, zarn_property_frame(isTuner, prop, data));
}

/* A demodulator property write: those of a tune and the transport-stream mode go through here. */
static ZARN_OUT_OF_LINE u8 zarn_demod_property(zarn_state *state, u32 prop, u32 data)
{
	return zarn_sendProperty(state, prop, data, false);
}

ZARN_OUT_OF_LINE u8 zarn_demod_tuner_i2c_enable(zarn_state *state, u8 onOff)
{
	return zarn_send(state, zarn_gate_frame(onOff));
}

/* ---------------------------------------------------------------------------
 * Firmware download and the start-up commands both chips share
 */

/*
 * One download loop for both kinds of image, so that the frame exchange and
 * its failure check are there once. A line-framed image (record size 0) is
 * lines of 17 bytes, `left` counting lines: each line sends its first
 * firmware_len bytes, a line of length 0 is skipped, and a length above 16
 * (past the line's payload) stops the download with "frame too long". A
 * record-framed image is frames of the record size, `left` counting bytes, the
 * last frame the remainder (counted off by subtraction: a division by the
 * variable record size would need a kernel helper on processors without a
 * divide instruction). Every frame has a 1-byte reply; a failed frame ends
 * the download with its result. The record size, reply length and chip come
 * as one shape word (zarn_shape).
 */
static ZARN_OUT_OF_LINE u8 zarn_download(zarn_state *state, const u8 *image, u32 left, u32 shape)
{
	const u32 record = shape & 0xFF;
	while (left != 0) {
		const u8 *frame = image;
		u32 len;
		if (record == 0) {
			len = image[0];
			frame = image + 1;
			image += sizeof(firmware_struct);
			left--;
			if (len == 0)
				continue;
			if (len > sizeof(firmware_struct::firmware_table))
				return zarn_note_result(state, ZARN_TOO_LONG);
		} else {
			len = left < record ? left : record;
			image += len;
			left -= len;
		}
		const u8 uret = zarn_send_table(state, frame, (shape & ~0xFFU) | len);
		if (uret != ZARN_OK)
			return uret;
	}
	return ZARN_OK;
}

static_assert(sizeof(firmware_struct) == 17 && __builtin_offsetof(firmware_struct, firmware_table) == 1,
	      "a firmware line is its length byte and 16 payload bytes, read as plain bytes");

/* Line-framed image: fw_lines lines of firmware_struct. */
ZARN_OUT_OF_LINE u8 zarn_demod_downloadFW_16(zarn_state *state, const firmware_struct *fw, u32 fw_lines, bool isTuner)
{
	return zarn_download(state, reinterpret_cast<const u8 *>(fw), fw_lines, zarn_shape(0, 1, isTuner));
}

/*
 * Record-framed image of the demodulator: a record size of 0 or above the
 * send buffer is refused before anything is sent.
 */
ZARN_OUT_OF_LINE u8 zarn_demod_downloadFW(zarn_state *state, const u8 *fw, u32 fwSize, u8 nbPerLine)
{
	if (nbPerLine == 0 || nbPerLine > ZARN_BUFFER_SIZE)
		return zarn_note_result(state, ZARN_TOO_LONG);
	return zarn_download(state, fw, fwSize, zarn_shape(nbPerLine, 1, false));
}

/* Part information (02): the revision code is reply byte 3. */
ZARN_OUT_OF_LINE u8 zarn_demod_partId(zarn_state *state, u8 *id, bool isTuner)
{
	const u8 uret = zarn_send(state, zarn_part_info_frame(isTuner));
	*id = state->revBuffer[ZARN_PART_REVISION_BYTE];
	return uret;
}

/* Start firmware (01 01): runs the firmware that was downloaded, if any. */
ZARN_OUT_OF_LINE u8 zarn_startFirmware(zarn_state *state, bool isTuner)
{
	return zarn_send(state, zarn_start_firmware_frame(isTuner));
}

/* The firmware image each chip revision calls for; other revisions get none. */
struct zarn_image {
	bool isTuner;
	u8 revision; /* revision code, part information reply byte 3 */
	const void *image;
	u32 size;  /* bytes of a record-framed image, lines of a line-framed one */
	u32 shape; /* its frames as zarn_download() takes them: record size (0: line-framed), reply, chip */
};

/* clang-format off */
static const zarn_image zarn_images[] = {
	{true, '2', zarn_tuner_A20_FW, ZARN_TUNER_A20_LINES, zarn_shape(0, 1, true)},
	{false, '2', zarn_patch_A20, ZARN_PATCH_A20_BYTES, zarn_shape(ZARN_RECORD_BYTES, 1, false)},
	{false, '3', zarn_patch_A30, ZARN_PATCH_A30_BYTES, zarn_shape(ZARN_RECORD_BYTES, 1, false)},
	{false, '4', zarn_patch_B40, ZARN_PATCH_B40_LINES, zarn_shape(0, 1, false)},
};
/* clang-format on */

/* ---------------------------------------------------------------------------
 * Tuner bring-up (every tuner command needs the gate open)
 */

struct zarn_property {
	u16 id;
	u16 value;
};

/* The tuner's configuration after its firmware has started, written in this order. */
/* clang-format off */
static constexpr zarn_property zarn_tuner_init_properties[] = {
	{0x0610, 0x03E8}, {0x0611, 0x0000}, {0x0623, 0x809E}, {0x0624, 0x0000}, {0x0603, 0x0008},
	{0x0607, 0xC832}, {0x0601, 0x0001}, {0x0613, 0x0300}, {0x060C, 0x1388}, {0x060D, 0x6494},
	{0x0617, 0x0000}, {0x0612, 0x0000}, {0x0605, 0x00BA}, {0x0604, 0x0200}, {0x0616, 0x0000},
	{0x0402, 0x0008}, {0x0401, 0x0000},
	{ZARN_TUNER_PROP_FEF_MODE, 0x0000}, /* set again at every switch and tune */
	{ZARN_TUNER_PROP_FEF_SETUP_B, 0x0000}, /* set again at every switch */
	{0x0702, 0x0001}, /* rewritten by the last row */
	{0x0705, 0xC832}, {0x070C, 0x0001}, {0x0701, 0x0001}, {0x070D, 0x0000},
	{ZARN_TUNER_PROP_FEF_SETUP_A, 0x0000}, /* set again at every switch */
	{0x0710, 0x0000}, {0x070A, 0x0100}, {0x0706, 0x1388}, {0x0707, 0x1B94},
	{ZARN_TUNER_PROP_BANDWIDTH, 0x0028}, /* set again at every tune */
	{0x0713, 0xFFFF}, {0x070F, 0x0000}, {0x0709, 0x0000}, {0x0704, 0x00B0}, {0x0712, 0x0010},
	{0x0504, 0x8000}, {0x0501, 0x0001}, {0x0505, 0x0700}, {0x0506, 0x0001}, {0x0507, 0x007F},
	{0x0702, 0x0101},
};
/* clang-format on */
static_assert(sizeof(zarn_tuner_init_properties) / sizeof(zarn_tuner_init_properties[0]) == 41,
	      "the tuner takes 41 property writes at its first initialisation");

/* A list of tuner property writes as a sequence. */
template <unsigned int N>
static constexpr zarn_steps zarn_tuner_property_steps(const zarn_property (&props)[N])
{
	zarn_steps s{};
	for (unsigned int i = 0; i < N; i++)
		zarn_append(s, zarn_tuner_property_frame(props[i].id, props[i].value));
	return s;
}

static constexpr zarn_steps zarn_tuner_init_steps = zarn_tuner_property_steps(zarn_tuner_init_properties);
static constexpr auto zarn_tuner_init_table = ZARN_TABLE(zarn_tuner_init_steps);

/*
 * The tuner is awake when its status byte shows clear-to-send (the error bit
 * does not matter here). Nothing is written: the status byte is only read.
 * An error bit that the poll noted in last_result is taken back when the
 * tuner is awake: here it is no failure.
 */
ZARN_OUT_OF_LINE u8 zarn_tuner_wakeUp(zarn_state *state)
{
	u8 status = 0;
	const u8 noted = state->last_result;
	const u8 uret = zarn_pollForResponse(state, 1, &status, true);
	if (uret == ZARN_NO_CTS)
		return ZARN_FAILED;
	if (!(status & 0x80))
		return ZARN_FAILED;
	state->last_result = noted;
	return ZARN_OK;
}

static constexpr auto zarn_tuner_power_up = ZARN_BYTES(zarn_power_up_frame());

ZARN_OUT_OF_LINE u8 zarn_tuner_powerUp(zarn_state *state)
{
	return zarn_send_table(state, zarn_tuner_power_up.bytes, zarn_power_up_frame().shape);
}

ZARN_OUT_OF_LINE u8 zarn_tuner_xout_enable(zarn_state *state, u8 onOff)
{
	return zarn_send(state, zarn_xout_frame(onOff));
}

ZARN_OUT_OF_LINE u8 zarn_tuner_standby(zarn_state *state)
{
	return zarn_send(state, zarn_standby_frame());
}

/* ---------------------------------------------------------------------------
 * Demodulator bring-up
 */

static constexpr auto zarn_demod_wake_up_1 = ZARN_BYTES(zarn_wake_up_1_frame());

/* Wake-up: the first frame, then the second with the reset and function codes. */
ZARN_OUT_OF_LINE u8 zarn_demod_wakeUp(zarn_state *state, u8 resetCode, u8 funcCode)
{
	const u8 uret = zarn_send_table(state, zarn_demod_wake_up_1.bytes, zarn_wake_up_1_frame().shape);
	if (uret != ZARN_OK)
		return uret;
	return zarn_send(state, zarn_wake_up_2_frame(resetCode, funcCode));
}

ZARN_OUT_OF_LINE u8 zarn_demod_setMP(zarn_state *state, u8 mp_a, u8 mp_b, u8 mp_c, u8 mp_d)
{
	return zarn_send(state, zarn_mp_frame(mp_a, mp_b, mp_c, mp_d));
}

ZARN_OUT_OF_LINE u8 zarn_demod_setExtAGC(zarn_state *state, u8 agc1_mode, u8 agc1_inv, u8 agc1_kloop, u8 agc1_min,
					 u8 agc2_mode, u8 agc2_inv, u8 agc2_kloop, u8 agc2_min)
{
	return zarn_send(state, zarn_ext_agc_frame(agc1_mode, agc1_inv, agc1_kloop, agc1_min, agc2_mode, agc2_inv,
						   agc2_kloop, agc2_min));
}

ZARN_OUT_OF_LINE u8 zarn_demod_setDvbt2FEF(zarn_state *state, u8 fef_flag, u8 fef_inv)
{
	return zarn_send(state, zarn_dvbt2_fef_frame(fef_flag, fef_inv));
}

ZARN_OUT_OF_LINE u8 zarn_demod_setGPIO(zarn_state *state, u8 gpMode_0, u8 gpRead_0, u8 gpMode_1, u8 gpRead_1)
{
	return zarn_send(state, zarn_gpio_frame(gpMode_0, gpRead_0, gpMode_1, gpRead_1));
}

/* Power-down (13): no reply is read. */
ZARN_OUT_OF_LINE u8 zarn_demod_powerDown(zarn_state *state)
{
	return zarn_send(state, zarn_power_down_frame());
}

/*
 * Transport-stream output mode (demodulator property 0x1001): bus mode
 * 1 = mode 3, 2 = mode 6, otherwise 0; clock mode 1 (low nibble)
 * gives 0x20, anything else 0x10; bit 7 of the clock mode selects a gapped
 * clock (bit 6 of the value).
 */
ZARN_OUT_OF_LINE u8 zarn_ts_output_mode(u8 ts_bus_mode, u8 ts_clock_mode)
{
	const u8 ts_mode = ts_bus_mode == 1 ? 3 : ts_bus_mode == 2 ? 6 : 0;
	const u8 ts_clock = (ts_clock_mode & 0x0F) == 1 ? 0x20 : 0x10;
	const u8 clock_gapped = zarn_bit(ts_clock_mode, 7);
	return static_cast<u8>(ts_mode | ts_clock | (clock_gapped << 6));
}

/*
 * The demodulator's configuration after a cold start (results not looked
 * at): the MP pins, both AGCs external (modes 1 and 2, loop constants 6 and
 * 18, minima 0), the DVB-T2 FEF output (flag 3), the GPIO pins (modes 8 and
 * 4), property 0x1007; then the transport-stream mode, and after it two
 * more properties.
 */
static constexpr zarn_steps zarn_demod_config_steps = zarn_steps_of(
	zarn_mp_frame(1, 2, 1, 1), zarn_ext_agc_frame(1, 0, 6, 0, 2, 0, 18, 0), zarn_dvbt2_fef_frame(3, 0),
	zarn_gpio_frame(8, 0, 4, 0), zarn_demod_property_frame(ZARN_DEMOD_PROP_1007, 0x2000));
static constexpr auto zarn_demod_config_table = ZARN_TABLE(zarn_demod_config_steps);

static constexpr zarn_steps zarn_demod_config_after_ts_steps =
	zarn_steps_of(zarn_demod_property_frame(ZARN_DEMOD_PROP_1009, 0x1CF3),
		      zarn_demod_property_frame(ZARN_DEMOD_PROP_0301, 0x000C));
static constexpr auto zarn_demod_config_after_ts_table = ZARN_TABLE(zarn_demod_config_after_ts_steps);

/*
 * First initialisation of either chip, one body for both since they differ
 * only in their first step and their configuration:
 *   tuner:        wake-up check, power-up;  demodulator: wake-up (1, 0);
 *   both:         revision (part information), the firmware image the
 *                 revision calls for (tuner '2'; demodulator '2', '3', '4'),
 *                 firmware start;
 *   tuner:        the 41 properties;        demodulator: the configuration
 *                 commands, the transport-stream mode and two properties.
 * A failed step before the configuration ends it with that step's result;
 * the configuration's results are not looked at.
 */
static ZARN_OUT_OF_LINE u8 zarn_chip_init(zarn_state *state, bool isTuner)
{
	u8 uret;
	if (isTuner) {
		uret = zarn_tuner_wakeUp(state);
		if (uret == ZARN_OK)
			uret = zarn_tuner_powerUp(state);
	} else {
		uret = zarn_demod_wakeUp(state, 1, 0);
	}
	if (uret != ZARN_OK)
		return uret;

	u8 partid = 0;
	uret = zarn_demod_partId(state, &partid, isTuner);
	if (uret != ZARN_OK)
		return uret;
	/* One image at most matches a chip and revision: the search ends there. */
	for (const zarn_image &img : zarn_images) {
		if (img.isTuner == isTuner && img.revision == partid) {
			/* The table's record sizes are all valid: straight to the shared download. */
			uret = zarn_download(state, static_cast<const u8 *>(img.image), img.size, img.shape);
			if (uret != ZARN_OK)
				return uret;
			break;
		}
	}
	uret = zarn_startFirmware(state, isTuner);
	if (uret != ZARN_OK)
		return uret;

	if (isTuner) {
		zarn_send_frames(state, zarn_tuner_init_table.bytes);
	} else {
		zarn_send_frames(state, zarn_demod_config_table.bytes);
		zarn_demod_property(state, ZARN_DEMOD_PROP_TS_MODE,
				    zarn_ts_output_mode(state->ts_bus_mode, state->ts_clock_mode));
		zarn_send_frames(state, zarn_demod_config_after_ts_table.bytes);
	}
	return ZARN_OK;
}

/* The tuner's first initialisation (zarn_chip_init). */
ZARN_OUT_OF_LINE u8 zarn_tuner_init(zarn_state *state)
{
	return zarn_chip_init(state, true);
}

/* The demodulator's cold initialisation (zarn_chip_init). */
ZARN_OUT_OF_LINE u8 zarn_demod_init(zarn_state *state)
{
	return zarn_chip_init(state, false);
}

/* ---------------------------------------------------------------------------
 * Initialisation and sleep
 */

extern "C" int zarn_drv_init(zarn_state *state)
{
	state->last_result = ZARN_OK;
	zarn_demod_tuner_i2c_enable(state, 1);
	if (state->isInited)
		zarn_tuner_wakeUp(state);
	else
		zarn_tuner_init(state);
	zarn_tuner_xout_enable(state, true);
	if (state->isInited) {
		zarn_demod_wakeUp(state, 8, 1);
	} else {
		zarn_demod_init(state);
		state->isInited = true;
	}
	zarn_demod_tuner_i2c_enable(state, 0);
	return 0;
}

/* Sleep: the demodulator powered down, then the tuner's xout off and standby in a gate window. */
static constexpr zarn_steps zarn_sleep_steps = zarn_steps_of(zarn_power_down_frame(), zarn_gate_open,
							     zarn_xout_frame(0), zarn_standby_frame(), zarn_gate_close);
static constexpr auto zarn_sleep_table = ZARN_TABLE(zarn_sleep_steps);

extern "C" int zarn_drv_sleep(zarn_state *state)
{
	state->last_result = ZARN_OK;
	zarn_send_frames(state, zarn_sleep_table.bytes);
	state->current_system = SYS_UNDEFINED;
	return 0;
}

/* ---------------------------------------------------------------------------
 * Delivery-system switch
 */

ZARN_OUT_OF_LINE u8 zarn_tuner_enable_FEF(zarn_state *state, u8 fef)
{
	return zarn_sendProperty(state, ZARN_TUNER_PROP_FEF_MODE, zarn_fef_mode_value(fef), true);
}

/* The FEF set-up, one table per FEF value; the set-up frame's result is the step's. */
static constexpr auto zarn_fef_on_table = ZARN_TABLE(zarn_fef_setup_steps(1));
static constexpr auto zarn_fef_off_table = ZARN_TABLE(zarn_fef_setup_steps(0));

ZARN_OUT_OF_LINE u8 zarn_tuner_setup_FEFMode(zarn_state *state, u8 fef)
{
	return zarn_send_frames(state, fef ? zarn_fef_on_table.bytes : zarn_fef_off_table.bytes);
}

/* Restart (85): the demodulator starts acquiring with its current settings. */
ZARN_OUT_OF_LINE u8 zarn_demod_reStart(zarn_state *state)
{
	return zarn_send(state, zarn_restart_frame());
}

/* The end of a switch and of a tuner programming: gate close, then a demodulator restart. */
static constexpr auto zarn_close_and_restart_table = ZARN_TABLE(zarn_steps_of(zarn_gate_close, zarn_restart_frame()));

static inline void zarn_close_and_restart(zarn_state *state)
{
	zarn_send_frames(state, zarn_close_and_restart_table.bytes);
}

/*
 * Switch the chips to another delivery system: in a gate window the tuner's
 * FEF set-up, FEF on for DVB-T2 and off otherwise; then a demodulator
 * restart. The results are not looked at. Nothing is sent when the system
 * is unchanged.
 */
ZARN_OUT_OF_LINE int zarn_setStandard(zarn_state *state, fe_delivery_system_t toSystem)
{
	const fe_delivery_system_t fromSystem = state->current_system;
	state->current_system = toSystem;
	if (toSystem != fromSystem) {
		zarn_demod_tuner_i2c_enable(state, 1);
		zarn_tuner_setup_FEFMode(state, toSystem == SYS_DVBT2);
		zarn_close_and_restart(state);
	}
	return 0;
}

/* ---------------------------------------------------------------------------
 * Tuner frequency programming
 */

/*
 * Tuner bandwidth property 0x0703: modulation code in the high nibble (2
 * terrestrial, 3 cable), bandwidth in MHz in the low nibble.
 */
ZARN_OUT_OF_LINE u8 zarn_tuner_bandwidth_value(fe_delivery_system_t delsystem, u8 reqBW)
{
	if (delsystem == SYS_DVBC_ANNEX_A)
		return 0x38;
	if (delsystem != SYS_DVBT && delsystem != SYS_DVBT2)
		return 0x26;
	/* The bandwidth is clamped to 6-8 MHz. */
	u32 mhz = reqBW;
	if (mhz < 6)
		mhz = 6;
	if (mhz > 8)
		mhz = 8;
	return static_cast<u8>(0x20 | mhz);
}

/* Sleeps of the wait on the tuner's interrupt flags after a tune command. */
constexpr u32 ZARN_TUNINT_ATTEMPTS = 4;
constexpr unsigned int ZARN_TUNINT_SLEEP_MS = 50;
constexpr u32 ZARN_DTVINT_ATTEMPTS = 3;
constexpr unsigned int ZARN_DTVINT_SLEEP_MS = 10;

/*
 * Tune (41 00 00 00 freq0..freq3), then wait for tunint (tuning done, at most
 * 4 polls 50 ms apart) and dtvint (the digital TV flag, at most 3 polls 10 ms
 * apart). Running out of polls is not an error: the lock wait follows anyway.
 */
ZARN_OUT_OF_LINE u8 zarn_tuner_tuneFreq(zarn_state *state, u32 frequency)
{
	u8 uret = zarn_send(state, zarn_tune_frame(frequency));
	if (uret != ZARN_OK)
		return uret;

	/* Two waits in one loop: tunint (bit 0 of the reply) first, then dtvint (bit 2). */
	u8 status = 0;
	u32 attempts = ZARN_TUNINT_ATTEMPTS;
	unsigned int sleep_ms = ZARN_TUNINT_SLEEP_MS;
	/* The flag waited on, as an offset into the reply record. */
	u32 flag = __builtin_offsetof(zarn_tuner_reply, tunint);
	for (;;) {
		uret = zarn_pollForResponse(state, 1, &status, true);
		if (uret != ZARN_OK)
			return uret;
		if (reinterpret_cast<const u8 *>(&state->tuner_reply)[flag]) {
			if (flag != __builtin_offsetof(zarn_tuner_reply, tunint))
				return ZARN_OK;
			flag = __builtin_offsetof(zarn_tuner_reply, dtvint);
			attempts = ZARN_DTVINT_ATTEMPTS;
			sleep_ms = ZARN_DTVINT_SLEEP_MS;
			continue;
		}
		msleep(sleep_ms);
		if (--attempts == 0)
			return ZARN_OK;
	}
}

/* FEF off, bandwidth, tune and wait, FEF back on for DVB-T2. */
ZARN_OUT_OF_LINE u8 zarn_tuner_setFreq(zarn_state *state, u32 frequency, fe_delivery_system_t delsystem, u8 reqBW)
{
	zarn_tuner_enable_FEF(state, 0);
	u8 uret =
		zarn_sendProperty(state, ZARN_TUNER_PROP_BANDWIDTH, zarn_tuner_bandwidth_value(delsystem, reqBW), true);
	if (uret != ZARN_OK)
		return uret;
	uret = zarn_tuner_tuneFreq(state, frequency);
	if (delsystem == SYS_DVBT2)
		zarn_tuner_enable_FEF(state, 1);
	return uret;
}

/* ---------------------------------------------------------------------------
 * Acquisition
 */

ZARN_OUT_OF_LINE u8 zarn_demod_selectPlp(zarn_state *state, u8 plp_id, u8 plp_mode)
{
	return zarn_send(state, zarn_plp_select_frame(plp_id, plp_mode));
}

/*
 * DVB-C constellation codes of demodulator property 0x1101 (the same codes
 * the status replies carry), looked up by the frontend API's value.
 */
static const zarn_code zarn_dvbc_qam_codes[] = {
	{QAM_16, 7}, {QAM_32, 8}, {QAM_64, 9}, {QAM_128, 10}, {QAM_256, 11},
};

ZARN_OUT_OF_LINE u8 zarn_dvbc_qam_code(fe_modulation_t modulation)
{
	return static_cast<u8>(zarn_lookup_in(zarn_dvbc_qam_codes, modulation, 0));
}

/* Bandwidth code of a terrestrial tune: whole MHz, and 2 for 1.7 MHz. */
ZARN_OUT_OF_LINE u8 zarn_terrestrial_bandwidth_code(u32 bandwidth_hz)
{
	if (bandwidth_hz == 1700000)
		return 2;
	return static_cast<u8>(bandwidth_hz / 1000000);
}

static ZARN_OUT_OF_LINE void zarn_select_plp_for(zarn_state *state, int req_plp_id)
{
	/* -1: mode 0 with id 0 (the demodulator chooses); else mode 1 with the id. */
	const bool automatic = req_plp_id == -1;
	zarn_demod_selectPlp(state, automatic ? 0 : static_cast<u8>(req_plp_id), automatic ? 0 : 1);
}

/* Sleeps and poll limits of a tune: settle after the restart, then the lock wait. */
constexpr unsigned int ZARN_SETTLE_MS = 100;
constexpr unsigned int ZARN_SETTLE_CABLE_MS = 80;
constexpr u32 ZARN_LOCK_POLLS = 500;
constexpr u32 ZARN_LOCK_POLLS_CABLE = 200;
constexpr unsigned int ZARN_LOCK_POLL_SLEEP_MS = 10;
constexpr unsigned int ZARN_T2_IN_T_SLEEP_MS = 340;

/*
 * Everything of a tune up to the demodulator restart, and the start of its
 * lock wait in *wait; last_result is left to the exported operations, which
 * clear it at their start. The request's system and stream id come in *wait:
 * delivery_system, and req_plp_id holding the stream id as asked, replaced
 * here by the PLP choice.
 */
static ZARN_OUT_OF_LINE int zarn_tune_program(zarn_state *state, zarn_lock_wait *wait, u32 frequency, u32 bandwidth_hz,
					      u32 symbol_rate, fe_modulation_t modulation)
{
	const fe_delivery_system_t delivery_system = wait->delivery_system;
	const u32 stream_id = static_cast<u32>(wait->req_plp_id);
	zarn_setStandard(state, delivery_system);

	/*
	 * A stream id of 0-255 is tuned and kept for later tunes; with none
	 * asked the kept PLP is tuned; any other id tunes PLP 0 and leaves the
	 * kept one as it was.
	 */
	if (stream_id <= 255)
		state->plp_id = static_cast<int>(stream_id);
	const int req_plp_id = stream_id > 255 && stream_id != ZARN_NO_STREAM_ID ? 0 : state->plp_id;

	const bool terrestrial = delivery_system == SYS_DVBT || delivery_system == SYS_DVBT2;
	const bool cable = delivery_system == SYS_DVBC_ANNEX_A;
	u8 req_bandwidth = 0;
	if (terrestrial) {
		zarn_select_plp_for(state, req_plp_id);
		req_bandwidth = zarn_terrestrial_bandwidth_code(bandwidth_hz);
		zarn_demod_property(state, ZARN_DEMOD_PROP_BANDWIDTH, 0x2F0 | req_bandwidth);
	} else if (cable) {
		state->dvbc_symrate = symbol_rate;
		zarn_demod_property(state, ZARN_DEMOD_PROP_BANDWIDTH, 0x0038);
		zarn_demod_property(state, ZARN_DEMOD_PROP_DVBC_SYMBOL_RATE, symbol_rate / 1000);
		zarn_demod_property(state, ZARN_DEMOD_PROP_DVBC_CONSTELLATION, zarn_dvbc_qam_code(modulation));
	}

	zarn_demod_tuner_i2c_enable(state, 1);
	zarn_tuner_setFreq(state, frequency, delivery_system, req_bandwidth);
	zarn_close_and_restart(state);

	wait->req_plp_id = req_plp_id;
	wait->polls_left = cable ? ZARN_LOCK_POLLS_CABLE : ZARN_LOCK_POLLS;
	wait->sleep_ms = cable ? ZARN_SETTLE_CABLE_MS : ZARN_SETTLE_MS;
	wait->status = static_cast<fe_status_t>(0);
	wait->outcome = ZARN_LOCK_WAITING;
	return 0;
}

extern "C" int zarn_drv_tune_program(zarn_state *state, fe_delivery_system_t delivery_system, u32 frequency,
				     u32 bandwidth_hz, u32 symbol_rate, fe_modulation_t modulation, u32 stream_id,
				     zarn_lock_wait *wait)
{
	state->last_result = ZARN_OK;
	wait->delivery_system = delivery_system;
	wait->req_plp_id = static_cast<int>(stream_id);
	return zarn_tune_program(state, wait, frequency, bandwidth_hz, symbol_rate, modulation);
}

/*
 * The lock report of a DD status snapshot, for the lock reading and the lock
 * wait: lock (dl) gives the four lower flags and FE_HAS_LOCK, pcl alone the
 * four, neither none. A failed exchange decodes as all zero
 * (zarn_demod_getStatus), so it reports none. (0 - flag is all ones when
 * the flag is set.)
 */
static inline fe_status_t zarn_lock_report(const ZARN_DD_STATUS *s)
{
	const u32 synced = FE_HAS_SIGNAL | FE_HAS_CARRIER | FE_HAS_VITERBI | FE_HAS_SYNC;
	return static_cast<fe_status_t>((-static_cast<u32>(s->dl | s->pcl) & synced) |
					(static_cast<u32>(s->dl) * FE_HAS_LOCK));
}

/*
 * One poll of the lock wait (DD status, 87 01), without clearing last_result:
 * zarn_drv_set_frontend() keeps the first failure of the whole tune.
 * DVB-T/T2 wait until lock or the early-end flag, at most 500 polls; DVB-C
 * until lock, at most 200; any other system makes one poll. A poll that got
 * no clear-to-send has already cost a second of polling: the demodulator is
 * not answering, so waiting on is futile. A wait that has ended (or has no
 * poll left) is not polled again: nothing is sent and *wait stays as it is.
 */
static ZARN_OUT_OF_LINE int zarn_lock_step(zarn_state *state, zarn_lock_wait *wait)
{
	if (wait->outcome != ZARN_LOCK_WAITING || wait->polls_left == 0)
		return 0;
	ZARN_DD_STATUS dd_status;
	const u8 uret = zarn_demod_getStatus(state, 1, &dd_status);
	wait->status = zarn_lock_report(&dd_status);

	const fe_delivery_system_t delivery_system = wait->delivery_system;
	u32 sleep_ms = 0;
	u8 outcome = ZARN_LOCK_NO_ANSWER;
	if (uret != ZARN_NO_CTS) {
		outcome = ZARN_LOCK_LOCKED;
		if (dd_status.dl) {
			/* DVB-T asked, DVB-T2 found: the PLP again (SYS_DVBT is terrestrial, so no second test). */
			if (delivery_system == SYS_DVBT && dd_status.modulation == ZARN_STD_DVBT2) {
				zarn_select_plp_for(state, wait->req_plp_id);
				sleep_ms = ZARN_T2_IN_T_SLEEP_MS;
			}
		} else {
			const bool terrestrial = delivery_system == SYS_DVBT || delivery_system == SYS_DVBT2;
			outcome = ZARN_LOCK_GAVE_UP;
			if (terrestrial ? dd_status.rsqint_bit5 == 0 : delivery_system == SYS_DVBC_ANNEX_A) {
				sleep_ms = ZARN_LOCK_POLL_SLEEP_MS;
				outcome = --wait->polls_left != 0 ? ZARN_LOCK_WAITING : ZARN_LOCK_RAN_OUT;
			}
		}
	}
	wait->sleep_ms = sleep_ms;
	wait->outcome = outcome;
	return 0;
}

extern "C" int zarn_drv_lock_poll(zarn_state *state, zarn_lock_wait *wait)
{
	state->last_result = ZARN_OK;
	return zarn_lock_step(state, wait);
}

/*
 * The tune as one call, on the steps of the stepped form and with its sleeps;
 * last_result, cleared once here, holds the first failure of the whole tune.
 * A poll that leaves the wait going always asks for a sleep, so the sleep
 * before each poll and the one after the last are one test.
 */
extern "C" int zarn_drv_set_frontend(zarn_state *state, fe_delivery_system_t delivery_system, u32 frequency,
				     u32 bandwidth_hz, u32 symbol_rate, fe_modulation_t modulation, u32 stream_id)
{
	state->last_result = ZARN_OK;
	zarn_lock_wait wait;
	wait.delivery_system = delivery_system;
	wait.req_plp_id = static_cast<int>(stream_id);
	zarn_tune_program(state, &wait, frequency, bandwidth_hz, symbol_rate, modulation);
	for (;;) {
		if (wait.sleep_ms != 0)
			msleep(wait.sleep_ms);
		if (wait.outcome != ZARN_LOCK_WAITING)
			break;
		zarn_lock_step(state, &wait);
	}
	return 0;
}

/* ---------------------------------------------------------------------------
 * Status commands and the lock report
 */

/*
 * DD status (87 intack): 8-byte reply with the interrupt flags (byte 1), the
 * status flags (byte 2), the standard code (byte 3) and two rates. When the
 * exchange failed, revBuffer holds stale or unfinished bytes, so the snapshot
 * is decoded as if the reply were all zero: no lock is ever seen that the
 * demodulator did not just report.
 */
ZARN_OUT_OF_LINE u8 zarn_demod_getStatus(zarn_state *state, u8 intack, ZARN_DD_STATUS *pStatus)
{
	const u8 uret = zarn_send(state, zarn_frame_of<ZARN_CMD(DEMOD, DD_STATUS)>(intack & 0x01));
	const u8 *r = state->revBuffer;
	static const u8 zero[8] = {0, 0, 0, 0, 0, 0, 0, 0};
	if (uret != ZARN_OK)
		r = zero;

	/*
	 * Bits 1-7 of byte 1 fill pclint..rsqint_bit7, then bits 1-7 of byte 2
	 * pcl..rsqstat_bit7: one pass of the reply records' decoder over both
	 * bytes as one word (its error-bit result does not apply here).
	 */
	zarn_decode_status(&pStatus->pclint, 0xFEFE, r[1] | (static_cast<u32>(r[2]) << 8));
	pStatus->modulation = r[3] & 0x0F;
	pStatus->ts_bit_rate = r[4] | (static_cast<u32>(r[5]) << 8);
	pStatus->ts_clk_freq = r[6] | (static_cast<u32>(r[7]) << 8);
	return uret;
}

static_assert(__builtin_offsetof(ZARN_DD_STATUS, rsqint_bit7) == __builtin_offsetof(ZARN_DD_STATUS, pclint) + 6 &&
		      __builtin_offsetof(ZARN_DD_STATUS, pcl) == __builtin_offsetof(ZARN_DD_STATUS, pclint) + 7 &&
		      __builtin_offsetof(ZARN_DD_STATUS, rsqstat_bit7) ==
			      __builtin_offsetof(ZARN_DD_STATUS, pclint) + 13,
	      "the snapshot's fourteen flags are consecutive bytes, in the order of their bits");

/* Per-standard status: the reply stays in revBuffer for the caller. */
ZARN_OUT_OF_LINE u8 zarn_demod_getDVBTStatus(zarn_state *state, u8 intack)
{
	return zarn_send(state, zarn_frame_of<ZARN_CMD(DEMOD, DVBT_STATUS)>(intack));
}

ZARN_OUT_OF_LINE u8 zarn_demod_getDVBT2Status(zarn_state *state, u8 intack)
{
	return zarn_send(state, zarn_frame_of<ZARN_CMD(DEMOD, DVBT2_STATUS)>(intack));
}

ZARN_OUT_OF_LINE u8 zarn_demod_getDVBCStatus(zarn_state *state, u8 intack)
{
	return zarn_send(state, zarn_frame_of<ZARN_CMD(DEMOD, DVBC_STATUS)>(intack));
}

/* ---------------------------------------------------------------------------
 * Signal quality readings
 */

/* BER (82 rstcode): exponent in byte 1, mantissa in byte 2. */
ZARN_OUT_OF_LINE u8 zarn_demod_getBer(zarn_state *state, u8 rstcode)
{
	return zarn_send(state, zarn_frame_of<ZARN_CMD(DEMOD, BER)>(rstcode));
}

/* Uncorrected blocks (84 rstcode): counter bytes 1 and 2. */
ZARN_OUT_OF_LINE u8 zarn_demod_getUncor(zarn_state *state, u8 rstcode)
{
	return zarn_send(state, zarn_frame_of<ZARN_CMD(DEMOD, UNCOR)>(rstcode));
}

/* Tuner status (42 intack): 12-byte reply, signal level (signed) in byte 3. Needs the gate open. */
ZARN_OUT_OF_LINE u8 zarn_tuner_getStatus(zarn_state *state, u8 intack)
{
	return zarn_send(state, zarn_tuner_status_frame(intack));
}

/* How far the DD status and the per-standard status it names got. */
enum zarn_standard_read : u8 {
	ZARN_DD_FAILED,	      /* the DD status exchange failed */
	ZARN_NO_STANDARD,     /* the DD status names no standard the core reads */
	ZARN_STANDARD_FAILED, /* the per-standard status exchange failed */
	ZARN_STANDARD_READ,   /* the per-standard reply is in revBuffer */
};

/*
 * DD status (87 00), then the per-standard status command its standard code
 * names. The readings that need the per-standard reply share this one copy.
 */
static ZARN_OUT_OF_LINE zarn_standard_read zarn_demod_readStandardStatus(zarn_state *state, ZARN_DD_STATUS *dd_status)
{
	if (zarn_demod_getStatus(state, 0, dd_status) != ZARN_OK)
		return ZARN_DD_FAILED;
	u8 uret;
	switch (dd_status->modulation) {
	case ZARN_STD_DVBT:
		uret = zarn_demod_getDVBTStatus(state, 0);
		break;
	case ZARN_STD_DVBT2:
		uret = zarn_demod_getDVBT2Status(state, 0);
		break;
	case ZARN_STD_DVBC:
		uret = zarn_demod_getDVBCStatus(state, 0);
		break;
	default:
		return ZARN_NO_STANDARD;
	}
	return uret == ZARN_OK ? ZARN_STANDARD_READ : ZARN_STANDARD_FAILED;
}

/*
 * The tuner status (42 00) inside a gate window of its own, closed again
 * whatever the tuner answered; the reply stays in revBuffer.
 */
static constexpr auto zarn_tuner_status_table =
	ZARN_TABLE(zarn_steps_of(zarn_gate_open, zarn_tuner_status_frame(0), zarn_gate_close));

/* The window is one table; its result is the status frame's. */
static ZARN_OUT_OF_LINE u8 zarn_tuner_readStatus(zarn_state *state)
{
	return zarn_send_frames(state, zarn_tuner_status_table.bytes);
}

/* The output of a reading: the member its kind names. */
union zarn_reading_out {
	fe_status_t *status;
	u16 *u16_value;
	u32 *u32_value;
	u8 *u8_value;
};

/*
 * The six readings that are one status step (the DD status, the DD and
 * per-standard status, BER, uncorrected blocks, the tuner status in its gate
 * window) and a decode of its reply, in one body. Each exported reading
 * passes its kind and its output as the member of zarn_reading_out that the
 * kind names; nothing is stored when an exchange the reading needs failed.
 */
enum zarn_reading : u8 {
	ZARN_READ_STATUS, /* fe_status_t: lock (dl) gives the four lower flags and FE_HAS_LOCK; pcl alone the four; a failed read none */
	ZARN_READ_SNR,	    /* u16: the per-standard reply's SNR byte divided by 40; an unrecognised standard reads 0 */
	ZARN_READ_BER,	    /* u32: the bit-error quotient (below) */
	ZARN_READ_UCBLOCKS, /* u32: byte 1 in bits 0-7, byte 2 in bits 16-23, as the chip counts them */
	ZARN_READ_STRENGTH, /* u16: the tuner's signed level byte mapped onto 0..65535, (s + 128) * 257 */
	ZARN_READ_STANDARD, /* u8: the standard code of the DD status (87 00) */
};

static ZARN_OUT_OF_LINE int zarn_read(zarn_state *state, u32 reading, zarn_reading_out out)
{
	state->last_result = ZARN_OK;
	const u8 *r = state->revBuffer;
	ZARN_DD_STATUS dd_status;
	switch (reading) {
	case ZARN_READ_STATUS: {
		zarn_demod_getStatus(state, 0, &dd_status);
		*out.status = zarn_lock_report(&dd_status);
		break;
	}
	case ZARN_READ_SNR: {
		const zarn_standard_read read = zarn_demod_readStandardStatus(state, &dd_status);
		if (read == ZARN_NO_STANDARD || read == ZARN_STANDARD_READ)
			*out.u16_value = read == ZARN_STANDARD_READ ? static_cast<u16>(r[3] / 40) : 0;
		break;
	}
	case ZARN_READ_BER:
		/*
		 * Mantissa (byte 2) / 10 / 10^exponent (byte 1), both divisions
		 * dropping the remainder; exponent 0 stores nothing. The mantissa
		 * is one byte (at most 255), so the quotient is mantissa / 100 for
		 * exponent 1 and 0 for every exponent from 2 up: no power of ten is
		 * raised (10^10 would overflow) and nothing is divided by a variable
		 * (which needs a kernel helper on processors without a divide
		 * instruction).
		 */
		if (zarn_demod_getBer(state, 0) == ZARN_OK && r[1] != 0)
			*out.u32_value = r[1] == 1 ? r[2] / 100U : 0U;
		break;
	case ZARN_READ_UCBLOCKS:
		if (zarn_demod_getUncor(state, 0) == ZARN_OK)
			*out.u32_value = r[1] + (static_cast<u32>(r[2]) << 16);
		break;
	case ZARN_READ_STRENGTH:
		/* The gate is closed again whatever the tuner answered. 65535 / 255 = 257 exactly. */
		if (zarn_tuner_readStatus(state) == ZARN_OK)
			*out.u16_value = static_cast<u16>((static_cast<signed char>(r[3]) + 128) * 257);
		break;
	default: /* ZARN_READ_STANDARD */
		if (zarn_demod_getStatus(state, 0, &dd_status) == ZARN_OK)
			*out.u8_value = dd_status.modulation;
		break;
	}
	return 0;
}

extern "C" int zarn_drv_read_status(zarn_state *state, fe_status_t *status)
{
	return zarn_read(state, ZARN_READ_STATUS, {.status = status});
}

extern "C" int zarn_drv_read_snr(zarn_state *state, u16 *snr)
{
	return zarn_read(state, ZARN_READ_SNR, {.u16_value = snr});
}

extern "C" int zarn_drv_read_ber(zarn_state *state, u32 *ber)
{
	return zarn_read(state, ZARN_READ_BER, {.u32_value = ber});
}

extern "C" int zarn_drv_read_ucblocks(zarn_state *state, u32 *ucblocks)
{
	return zarn_read(state, ZARN_READ_UCBLOCKS, {.u32_value = ucblocks});
}

extern "C" int zarn_drv_read_signal_strength(zarn_state *state, u16 *strength)
{
	return zarn_read(state, ZARN_READ_STRENGTH, {.u16_value = strength});
}

extern "C" int zarn_drv_read_standard(zarn_state *state, u8 *standard)
{
	return zarn_read(state, ZARN_READ_STANDARD, {.u8_value = standard});
}

/* ---------------------------------------------------------------------------
 * Part information, for presence probes
 */

/*
 * The status byte is cleared first, so that after a failed write it cannot
 * show an earlier reply's clear-to-send: a failure (0xFE) with a status
 * byte that shows clear-to-send is a reply with its error bit set, from a
 * chip that is there. last_result ends as the part-information exchange's
 * own result, whatever the gate frames around it gave.
 */
extern "C" int zarn_drv_read_part_info(zarn_state *state, bool tuner, zarn_part_info *info)
{
	state->last_result = ZARN_OK;
	state->revBuffer[0] = 0;
	if (tuner)
		zarn_demod_tuner_i2c_enable(state, 1);
	u8 revision = 0;
	const u8 uret = zarn_demod_partId(state, &revision, tuner);
	info->acknowledged = uret != ZARN_FAILED || (state->revBuffer[0] & 0x80) != 0;
	const u8 keep = uret == ZARN_OK ? 0xFF : 0x00; /* a failed exchange leaves no stale bytes */
	for (u32 i = 0; i < ZARN_PART_INFO_LEN; i++)
		info->reply[i] = state->revBuffer[i] & keep;
	info->revision = revision & keep;
	if (tuner)
		zarn_demod_tuner_i2c_enable(state, 0);
	state->last_result = uret;
	return 0;
}

/* ---------------------------------------------------------------------------
 * Raw readings and the detected standard, for the adapter
 */

/*
 * The reply bytes of every reading in one pass: DD status, the per-standard
 * status its standard code names, BER, uncorrected blocks, and the tuner
 * status inside one gate window (closed again whatever happened). Each
 * ZARN_RAW_* bit is set only when the exchanges of its group succeeded (SNR:
 * the DD status and the per-standard status; the level: the tuner status
 * command, as in the signal-strength reading); the fields of a group that
 * failed are left as they were.
 */
extern "C" int zarn_drv_read_raw(zarn_state *state, zarn_raw_readings *raw)
{
	state->last_result = ZARN_OK;
	unsigned int valid = 0;
	ZARN_DD_STATUS dd_status;
	const zarn_standard_read read = zarn_demod_readStandardStatus(state, &dd_status);
	if (read != ZARN_DD_FAILED) {
		raw->standard = dd_status.modulation;
		raw->ts_bit_rate = static_cast<u16>(dd_status.ts_bit_rate);
		valid |= ZARN_RAW_STATUS;
		if (read == ZARN_STANDARD_READ) {
			raw->snr = state->revBuffer[3];
			valid |= ZARN_RAW_SNR;
		}
	}
	if (zarn_demod_getBer(state, 0) == ZARN_OK) {
		raw->ber_exponent = state->revBuffer[1];
		raw->ber_mantissa = state->revBuffer[2];
		valid |= ZARN_RAW_BER;
	}
	if (zarn_demod_getUncor(state, 0) == ZARN_OK) {
		raw->uncor_low = state->revBuffer[1];
		raw->uncor_high = state->revBuffer[2];
		valid |= ZARN_RAW_UNCOR;
	}
	if (zarn_tuner_readStatus(state) == ZARN_OK) {
		raw->level = static_cast<__s8>(state->revBuffer[3]);
		valid |= ZARN_RAW_LEVEL;
	}
	raw->valid = static_cast<u8>(valid);
	return 0;
}

/* ---------------------------------------------------------------------------
 * Tuning parameter report
 */

/*
 * Conversion tables from the chip's codes to the frontend API's values, one
 * row per code the chip reports (zarn_code).
 */
static const zarn_code zarn_modulation_codes[] = {
	{3, QPSK}, {7, QAM_16}, {8, QAM_32}, {9, QAM_64}, {10, QAM_128}, {11, QAM_256},
};

static const zarn_code zarn_fft_codes[] = {
	{10, TRANSMISSION_MODE_1K}, {11, TRANSMISSION_MODE_2K},	 {12, TRANSMISSION_MODE_4K},
	{13, TRANSMISSION_MODE_8K}, {14, TRANSMISSION_MODE_16K}, {15, TRANSMISSION_MODE_32K},
};

static const zarn_code zarn_gi_codes[] = {
	{1, GUARD_INTERVAL_1_32},  {2, GUARD_INTERVAL_1_16},   {3, GUARD_INTERVAL_1_8},	   {4, GUARD_INTERVAL_1_4},
	{5, GUARD_INTERVAL_1_128}, {6, GUARD_INTERVAL_19_128}, {7, GUARD_INTERVAL_19_256},
};

static const zarn_code zarn_hierarchy_codes[] = {
	{1, HIERARCHY_NONE}, {2, HIERARCHY_1}, {3, HIERARCHY_2}, {4, HIERARCHY_AUTO}, {5, HIERARCHY_4},
};

static const zarn_code zarn_coderate_codes[] = {
	{1, FEC_1_2}, {2, FEC_2_3}, {3, FEC_3_4}, {4, FEC_4_5}, {5, FEC_5_6}, {7, FEC_7_8}, {13, FEC_3_5},
};

ZARN_OUT_OF_LINE fe_modulation_t zarn_convert_modulation(u8 constellation)
{
	return static_cast<fe_modulation_t>(zarn_lookup_in(zarn_modulation_codes, constellation, QAM_AUTO));
}

ZARN_OUT_OF_LINE fe_transmit_mode_t zarn_convert_fftcode(u8 fftcode)
{
	return static_cast<fe_transmit_mode_t>(zarn_lookup_in(zarn_fft_codes, fftcode, TRANSMISSION_MODE_AUTO));
}

ZARN_OUT_OF_LINE fe_guard_interval_t zarn_convert_gicode(int gicode)
{
	return static_cast<fe_guard_interval_t>(zarn_lookup_in(zarn_gi_codes, gicode, GUARD_INTERVAL_AUTO));
}

ZARN_OUT_OF_LINE fe_hierarchy_t zarn_convert_hierarchycode(int hierarchycode)
{
	return static_cast<fe_hierarchy_t>(zarn_lookup_in(zarn_hierarchy_codes, hierarchycode, HIERARCHY_AUTO));
}

ZARN_OUT_OF_LINE fe_code_rate_t zarn_convert_coderate(int coderate)
{
	return static_cast<fe_code_rate_t>(zarn_lookup_in(zarn_coderate_codes, coderate, FEC_AUTO));
}

/*
 * Report what the demodulator detected, from the per-standard status reply
 * of the standard the DD status names. Outputs that do not apply to that
 * standard, and all of them when an exchange failed, are left as they were.
 */
extern "C" int zarn_drv_get_frontend(zarn_state *state, u32 *symbol_rate, fe_modulation_t *modulation,
				     fe_transmit_mode_t *transmission_mode, fe_guard_interval_t *guard_interval,
				     fe_hierarchy_t *hierarchy, fe_code_rate_t *code_rate_HP,
				     fe_code_rate_t *code_rate_LP, fe_spectral_inversion_t *inversion,
				     fe_code_rate_t *fec_inner)
{
	state->last_result = ZARN_OK;
	/* With the kernel's flags this function's stack frame is at the core's limit of 128 bytes on x86-64. */
	ZARN_DD_STATUS dd_status;
	if (zarn_demod_readStandardStatus(state, &dd_status) != ZARN_STANDARD_READ)
		return 0;
	const u8 standard = dd_status.modulation;

	const u8 *r = state->revBuffer;
	*modulation = zarn_convert_modulation(r[8] & 0x3F);
	*inversion = zarn_bit(r[8], 6) ? INVERSION_ON : INVERSION_OFF;
	if (standard == ZARN_STD_DVBC) {
		*symbol_rate = state->dvbc_symrate;
		return 0;
	}
	/*
	 * FFT size (low nibble) and guard interval (bits 4-6): DVB-T byte 10,
	 * DVB-T2 byte 9. The standard is tested once; the outputs are plain
	 * stores, so their order does not matter.
	 */
	u8 frame;
	if (standard == ZARN_STD_DVBT) {
		frame = r[10];
		*hierarchy = zarn_convert_hierarchycode(r[11] & 0x07);
		*code_rate_HP = zarn_convert_coderate(r[9] & 0x0F);
		*code_rate_LP = zarn_convert_coderate((r[9] >> 4) & 0x0F);
	} else {
		frame = r[9];
		*fec_inner = zarn_convert_coderate(r[12] & 0x0F);
	}
	*transmission_mode = zarn_convert_fftcode(frame & 0x0F);
	*guard_interval = zarn_convert_gicode((frame >> 4) & 0x07);
	return 0;
}

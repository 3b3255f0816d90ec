/* SPDX-License-Identifier: GPL-2.0 */
/*
 * zarn: the core's internal operations, the demodulator status snapshot and
 * the firmware images. Only the core and its tests include this header.
 */
#ifndef ZARN_PRIV_H
#define ZARN_PRIV_H

#include "zarn_op.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The two platform services the core uses; the kernel (or the host layer) provides them. */
int i2c_transfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num);
void msleep(unsigned int msecs);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus

/*
 * One copy of a chip step, called from every place that needs it. The
 * compiler would otherwise copy the command exchange, and the frame and
 * i2c_msg under it, into every step that sends a frame: a tune then holds a
 * dozen inline transfers. The core waits on the bus, never on its own code,
 * so the calls cost nothing that matters and the object stays small on every
 * processor. GCC is also kept from making specialised clones of a step (the
 * same code again with one argument fixed); clang has no such pass to stop.
 */
#if defined(__clang__)
#define ZARN_OUT_OF_LINE __attribute__((noinline))
#else
#define ZARN_OUT_OF_LINE __attribute__((noinline, noclone))
#endif

/* Reply poll: at most this many reads, with this sleep after each read without clear-to-send. */
constexpr u32 ZARN_POLL_ATTEMPTS = 51;
constexpr unsigned int ZARN_POLL_SLEEP_MS = 20;

/* Demodulator status snapshot, decoded from the 8-byte DD status reply. */
struct ZARN_DD_STATUS {
	u8 ddint; /* these four are never filled by the DD status command */
	u8 scanint;
	u8 err;
	u8 cts;
	u8 pclint; /* reply byte 1: interrupt flags */
	u8 dlint;
	u8 berint;
	u8 uncorint;
	u8 rsqint_bit5;
	u8 rsqint_bit6;
	u8 rsqint_bit7;
	u8 pcl; /* reply byte 2: status flags */
	u8 dl;
	u8 ber;
	u8 uncor;
	u8 rsqstat_bit5;
	u8 rsqstat_bit6;
	u8 rsqstat_bit7;
	u8 modulation; /* reply byte 3, bits 0-3: the standard code */
	u32 ts_bit_rate;
	u32 ts_clk_freq;
};

/* One line of a line-framed firmware image: 17 bytes, length then payload. */
struct firmware_struct {
	u8 firmware_len;
	u8 firmware_table[16];
};

constexpr u32 ZARN_TUNER_A20_LINES = 295;
constexpr u32 ZARN_PATCH_A20_BYTES = 6424;
constexpr u32 ZARN_PATCH_A30_BYTES = 10696;
constexpr u32 ZARN_PATCH_B40_LINES = 931;
constexpr u8 ZARN_RECORD_BYTES = 8;

extern const firmware_struct zarn_tuner_A20_FW[ZARN_TUNER_A20_LINES];
extern const u8 zarn_patch_A20[ZARN_PATCH_A20_BYTES];
extern const u8 zarn_patch_A30[ZARN_PATCH_A30_BYTES];
extern const firmware_struct zarn_patch_B40[ZARN_PATCH_B40_LINES];

/* Command channel */
u32 zarn_writebytes(zarn_state *state, u32 len, u8 *data, bool isTuner);
u32 zarn_readbytes(zarn_state *state, u32 len, u8 *data, bool isTuner);
u8 zarn_tuner_ResponseStatus(zarn_state *state, u8 Data);
u8 zarn_demod_ResponseStatus(zarn_state *state, u8 Data);
u8 zarn_pollForResponse(zarn_state *state, u32 nbBytes, u8 *pByteBuffer, bool isTuner);
u8 zarn_sendCommand(zarn_state *state, u32 sndBytes, u32 revBytes, bool isTuner);
u8 zarn_sendProperty(zarn_state *state, u32 prop, u32 data, bool isTuner);
u8 zarn_demod_tuner_i2c_enable(zarn_state *state, u8 onOff);

/*
 * Firmware and start-up commands of both chips. zarn_demod_downloadFW_16 (a
 * line-framed image) and zarn_demod_partId (part information) are named for
 * the demodulator and used for both chips (isTuner picks the chip); the names
 * are part of the core's interface, so they stay.
 */
u8 zarn_demod_downloadFW_16(zarn_state *state, const firmware_struct *fw, u32 fw_lines, bool isTuner);
u8 zarn_demod_downloadFW(zarn_state *state, const u8 *fw, u32 fwSize, u8 nbPerLine);
u8 zarn_demod_partId(zarn_state *state, u8 *id, bool isTuner);
u8 zarn_startFirmware(zarn_state *state, bool isTuner);

/* Tuner bring-up */
u8 zarn_tuner_wakeUp(zarn_state *state);
u8 zarn_tuner_init(zarn_state *state);
u8 zarn_tuner_powerUp(zarn_state *state);
u8 zarn_tuner_xout_enable(zarn_state *state, u8 onOff);
u8 zarn_tuner_standby(zarn_state *state);

/* Demodulator bring-up */
u8 zarn_demod_wakeUp(zarn_state *state, u8 resetCode, u8 funcCode);
u8 zarn_demod_init(zarn_state *state);
u8 zarn_demod_setMP(zarn_state *state, u8 mp_a, u8 mp_b, u8 mp_c, u8 mp_d);
u8 zarn_demod_setExtAGC(zarn_state *state, u8 agc1_mode, u8 agc1_inv, u8 agc1_kloop, u8 agc1_min, u8 agc2_mode,
			u8 agc2_inv, u8 agc2_kloop, u8 agc2_min);
u8 zarn_demod_setDvbt2FEF(zarn_state *state, u8 fef_flag, u8 fef_inv);
u8 zarn_demod_setGPIO(zarn_state *state, u8 gpMode_0, u8 gpRead_0, u8 gpMode_1, u8 gpRead_1);
u8 zarn_demod_powerDown(zarn_state *state);
u8 zarn_ts_output_mode(u8 ts_bus_mode, u8 ts_clock_mode);

/* Tuning */
int zarn_setStandard(zarn_state *state, fe_delivery_system_t toSystem);
u8 zarn_tuner_setup_FEFMode(zarn_state *state, u8 fef);
u8 zarn_tuner_enable_FEF(zarn_state *state, u8 fef);
u8 zarn_demod_reStart(zarn_state *state);
u8 zarn_tuner_bandwidth_value(fe_delivery_system_t delsystem, u8 reqBW);
u8 zarn_tuner_setFreq(zarn_state *state, u32 frequency, fe_delivery_system_t delsystem, u8 reqBW);
u8 zarn_tuner_tuneFreq(zarn_state *state, u32 frequency);
u8 zarn_demod_selectPlp(zarn_state *state, u8 plp_id, u8 plp_mode);
u8 zarn_dvbc_qam_code(fe_modulation_t modulation);
u8 zarn_terrestrial_bandwidth_code(u32 bandwidth_hz);

/* Status and measurements */
u8 zarn_demod_getStatus(zarn_state *state, u8 intack, ZARN_DD_STATUS *pStatus);
u8 zarn_demod_getDVBTStatus(zarn_state *state, u8 intack);
u8 zarn_demod_getDVBT2Status(zarn_state *state, u8 intack);
u8 zarn_demod_getDVBCStatus(zarn_state *state, u8 intack);
u8 zarn_demod_getBer(zarn_state *state, u8 rstcode);
u8 zarn_demod_getUncor(zarn_state *state, u8 rstcode);
u8 zarn_tuner_getStatus(zarn_state *state, u8 intack);

fe_modulation_t zarn_convert_modulation(u8 constellation);
fe_transmit_mode_t zarn_convert_fftcode(u8 fftcode);
fe_guard_interval_t zarn_convert_gicode(int gicode);
fe_hierarchy_t zarn_convert_hierarchycode(int hierarchycode);
fe_code_rate_t zarn_convert_coderate(int coderate);

#endif /* __cplusplus */

#endif /* ZARN_PRIV_H */

/* SPDX-License-Identifier: GPL-2.0 */
/*
 * zarn: chip-control core for a DVB-T/T2/C receiver front end made of a
 * demodulator (I2C 0x64) and a silicon tuner (I2C 0x60) that sits behind
 * the demodulator's I2C pass-through gate.
 *
 * This header is the core's whole public face. It compiles as C11 and as
 * C++, in the kernel and in user space: the device context, the two reply
 * records, the raw readings record and the exported operations, all with C
 * linkage.
 *
 * The frontend adapter owns the storage of struct zarn_state, calls
 * zarn_op_attach() once, then zarn_drv_init() before the first tune, and
 * serialises every call on one context. Every zarn_drv_* operation returns 0;
 * the outcome of a tune is read back with zarn_drv_read_status().
 */
#ifndef ZARN_OP_H
#define ZARN_OP_H

#include <linux/types.h>
#include <linux/i2c.h>
#include <linux/dvb/frontend.h>

#if !defined(__cplusplus) && !defined(__KERNEL__)
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The kernel's own fixed-width names; the same types in the kernel's headers. */
typedef __u8 u8;
typedef __u16 u16;
typedef __u32 u32;

/* The bus handle belongs to the platform: the core only passes the pointer on. */
struct i2c_adapter;

/* Decoded status byte of the last tuner response that showed clear-to-send. */
typedef struct zarn_tuner_reply {
	u8 tunint; /* bit 0: tuning done */
	u8 atvint; /* bit 1: analogue TV interrupt */
	u8 dtvint; /* bit 2: digital TV interrupt */
	u8 err;	   /* bit 6: the tuner rejected the command */
	u8 cts;	   /* bit 7: clear-to-send, the response is valid */
} zarn_tuner_reply;

/* Decoded status byte of the last demodulator response that showed clear-to-send. */
typedef struct zarn_demod_reply {
	u8 ddint;   /* bit 0 */
	u8 scanint; /* bit 1 */
	u8 err;	    /* bit 6 */
	u8 cts;	    /* bit 7 */
} zarn_demod_reply;

/*
 * What a tune accepts: the figures the frontend announces to applications,
 * and the ones the command-line tool and the simulator's scenarios check
 * their input against. The tune command takes the centre frequency in Hz,
 * the same range for every system.
 */
#define ZARN_FREQUENCY_MIN_HZ 42000000u
#define ZARN_FREQUENCY_MAX_HZ 1002000000u
#define ZARN_FREQUENCY_STEP_HZ 62500u
/* DVB-C (Annex A) symbol rates, symbols per second. */
#define ZARN_SYMBOL_RATE_MIN 870000u
#define ZARN_SYMBOL_RATE_MAX 7200000u
/*
 * Terrestrial channel bandwidths in Hz, as array initialisers: DVB-T2
 * defines all six, DVB-T uses 5 to 8 MHz of them. A DVB-T tune may find a
 * DVB-T2 signal, so a terrestrial tune may ask for any of the six.
 */
#define ZARN_DVBT_BANDWIDTHS_HZ 5000000u, 6000000u, 7000000u, 8000000u
#define ZARN_DVBT2_BANDWIDTHS_HZ 1700000u, ZARN_DVBT_BANDWIDTHS_HZ, 10000000u
/*
 * Stream ids: 0 to ZARN_STREAM_ID_MAX name a DVB-T2 PLP; ZARN_NO_STREAM_ID
 * (all ones, the DVB API's NO_STREAM_ID_FILTER) gives none.
 */
#define ZARN_STREAM_ID_MAX 255u
#define ZARN_NO_STREAM_ID 0xFFFFFFFFu

#define ZARN_BUFFER_SIZE 64

/*
 * Result codes of the chips' exchanges: what last_result holds, and what
 * every chip step of the core returns.
 */
enum zarn_result {
	ZARN_OK = 0,	      /* clear-to-send without error, or no reply asked for */
	ZARN_NO_CTS = 1,      /* no clear-to-send within the poll limit */
	ZARN_READ_FAILED = 2, /* a read transfer failed */
	ZARN_TOO_LONG = 3,    /* frame or response longer than ZARN_BUFFER_SIZE; nothing sent */
	ZARN_FAILED = 0xFE,   /* a write failed, or the response had its error bit set */
};

/* Standard codes of the demodulator's DD status (reply byte 3, bits 0-3). */
enum zarn_standard {
	ZARN_STD_DVBT = 2,
	ZARN_STD_DVBC = 3,
	ZARN_STD_DVBT2 = 7,
};

/* One front end: one demodulator and one tuner on one I2C bus. */
struct zarn_state {
	struct i2c_adapter *i2c;	/* the bus both chips are reached on */
	bool isInited;			/* the first zarn_drv_init() has run */
	u8 demod_addr;			/* 7-bit address of the demodulator */
	u8 tuner_addr;			/* 7-bit address of the tuner */
	u8 sndBuffer[ZARN_BUFFER_SIZE]; /* command frame, byte 0 the command */
	u8 revBuffer[ZARN_BUFFER_SIZE]; /* last response, byte 0 the status byte */
	zarn_tuner_reply tuner_reply;
	zarn_demod_reply demod_reply;
	fe_delivery_system_t current_system; /* system the chips were last switched to */
	int plp_id;			     /* last PLP id a tune was given; -1 = automatic */
	u32 stream;			     /* unused by the core */
	u32 dvbc_symrate;		     /* symbol rate of the last DVB-C tune */
	u8 dvbt2_profile;		     /* unused by the core */
	u8 ts_bus_mode;			     /* transport-stream bus mode, from the adapter */
	u8 ts_clock_mode;		     /* transport-stream clock mode, from the adapter */
	/*
	 * First result code other than ZARN_OK (enum zarn_result) of an
	 * exchange in the last exported operation: ZARN_OK when every exchange
	 * it made succeeded. Every zarn_drv_* operation clears it at its start,
	 * zarn_op_attach() sets it to ZARN_OK. A tuner status byte with clear-to-send and the error bit counts
	 * as awake in the wake-up check of zarn_drv_init() and is not recorded;
	 * a tuner wait that runs out of polls after a tune is no failure either.
	 * Only the adapter reads it; the operations' own returns stay 0.
	 */
	u8 last_result;
};

/*
 * The reply bytes the readings are made of, as the chips sent them. The
 * readings squeeze them (the SNR byte divided by 40, the bit-error quotient);
 * an adapter that reports statistics in its own units starts from these.
 * `valid` tells which groups were read: a group whose exchanges failed is
 * left as it was. The SNR group needs the DD status as well, and a standard
 * code that names a per-standard status command (2, 7 or 3); the level group
 * needs the tuner status command (the gate frames around it carry no data).
 */
struct zarn_raw_readings {
	u8 valid;	 /* ZARN_RAW_* bits */
	u8 standard;	 /* DD status byte 3, low nibble: 2 DVB-T, 7 DVB-T2, 3 DVB-C, others name none */
	u16 ts_bit_rate; /* DD status reply bytes 4 (low) and 5 (high) */
	u8 snr;		 /* per-standard status reply byte 3 */
	u8 ber_exponent; /* BER reply byte 1 */
	u8 ber_mantissa; /* BER reply byte 2 */
	u8 uncor_low;	 /* uncorrected-blocks reply byte 1 */
	u8 uncor_high;	 /* uncorrected-blocks reply byte 2 */
	__s8 level;	 /* tuner status reply byte 3, the signed signal level */
};

#define ZARN_RAW_STATUS 0x01 /* standard and ts_bit_rate */
#define ZARN_RAW_SNR 0x02
#define ZARN_RAW_BER 0x04
#define ZARN_RAW_UNCOR 0x08
#define ZARN_RAW_LEVEL 0x10

void zarn_op_attach(struct zarn_state *state, struct i2c_adapter *i2c, u8 ts_bus_mode, u8 ts_clock_mode);
int zarn_drv_init(struct zarn_state *state);
int zarn_drv_sleep(struct zarn_state *state);
int zarn_drv_set_frontend(struct zarn_state *state, fe_delivery_system_t delivery_system, u32 frequency,
			  u32 bandwidth_hz, u32 symbol_rate, fe_modulation_t modulation, u32 stream_id);
int zarn_drv_read_status(struct zarn_state *state, fe_status_t *status);
int zarn_drv_read_snr(struct zarn_state *state, u16 *snr);
int zarn_drv_read_ber(struct zarn_state *state, u32 *ber);
int zarn_drv_read_ucblocks(struct zarn_state *state, u32 *ucblocks);
int zarn_drv_read_signal_strength(struct zarn_state *state, u16 *strength);
int zarn_drv_get_frontend(struct zarn_state *state, u32 *symbol_rate, fe_modulation_t *modulation,
			  fe_transmit_mode_t *transmission_mode, fe_guard_interval_t *guard_interval,
			  fe_hierarchy_t *hierarchy, fe_code_rate_t *code_rate_HP, fe_code_rate_t *code_rate_LP,
			  fe_spectral_inversion_t *inversion, fe_code_rate_t *fec_inner);

/*
 * Additions to the operations above, for the adapter: the raw reply bytes of
 * the readings, in one pass (DD status, the per-standard status it names,
 * BER, uncorrected blocks, then the tuner status inside one gate window).
 * Returns 0, like every operation; last_result tells whether an exchange
 * failed.
 */
int zarn_drv_read_raw(struct zarn_state *state, struct zarn_raw_readings *raw);
/* The standard code the demodulator's DD status names (87 00); untouched when the exchange failed. */
int zarn_drv_read_standard(struct zarn_state *state, u8 *standard);

/*
 * Part information of one chip (02), an addition for presence probes: no
 * wake-up, no firmware, nothing else is sent. For the tuner the exchange is
 * made inside one gate window (opened before, closed after, whatever the
 * exchange gave). Returns 0 like every operation; last_result holds the
 * part-information exchange's result (not the gate frames'), 0 when the
 * chip answered with clear-to-send and no error; reply and revision are
 * all zero otherwise. acknowledged tells a chip that took the frame but did
 * not answer in time (asleep, or busy) from an address that nobody
 * acknowledges.
 */
#define ZARN_PART_INFO_LEN 13
#define ZARN_PART_REVISION_BYTE 3

struct zarn_part_info {
	u8 reply[ZARN_PART_INFO_LEN]; /* the reply, status byte first */
	u8 revision;		      /* reply byte 3, the revision code */
	bool acknowledged;	      /* the chip acknowledged the command frame */
};

int zarn_drv_read_part_info(struct zarn_state *state, bool tuner, struct zarn_part_info *info);

/*
 * The tune in steps, an addition for an adapter that waits for the lock
 * without holding its own caller for the whole wait. zarn_drv_tune_program()
 * sends what zarn_drv_set_frontend() sends up to and including the
 * demodulator restart and fills in *wait; then the caller sleeps
 * wait->sleep_ms and calls zarn_drv_lock_poll() for one poll of the lock
 * wait, again and again, sleeping wait->sleep_ms before each, until
 * wait->outcome is no longer ZARN_LOCK_WAITING; a non-zero wait->sleep_ms
 * then is the settle time after the last poll (the second PLP choice of a
 * DVB-T request that found DVB-T2). Done so, the chips get the same frames
 * and the same sleeps as from zarn_drv_set_frontend(), which is built on the
 * same steps. The caller may stop polling at any time and start another
 * tune. A wait that has ended, or has no poll left, is not polled again:
 * zarn_drv_lock_poll() then sends nothing and leaves *wait as it is. Both
 * return 0 and clear last_result at their start, like every operation: it
 * holds the first failed exchange of the call (zarn_drv_set_frontend() keeps
 * the first of the whole tune).
 */
enum zarn_lock_outcome {
	ZARN_LOCK_WAITING = 0, /* poll again after sleep_ms */
	ZARN_LOCK_LOCKED = 1,  /* the DD status showed lock (dl) */
	ZARN_LOCK_GAVE_UP = 2, /* the demodulator ended the wait early (rsqint_bit5), or a system without a lock wait */
	ZARN_LOCK_RAN_OUT = 3, /* every poll allowed for the system was made without lock */
	ZARN_LOCK_NO_ANSWER = 4, /* a poll got no clear-to-send: the demodulator does not answer */
};

struct zarn_lock_wait {
	fe_delivery_system_t delivery_system; /* the system the tune asked for */
	int req_plp_id;			      /* the PLP choice sent before the tune, for a second one */
	u32 polls_left;			      /* polls the wait may still make */
	u32 sleep_ms;			      /* sleep before the next poll, or after the last one */
	fe_status_t status;		      /* the last poll's lock report, as zarn_drv_read_status() gives it */
	u8 outcome;			      /* enum zarn_lock_outcome */
};

int zarn_drv_tune_program(struct zarn_state *state, fe_delivery_system_t delivery_system, u32 frequency,
			  u32 bandwidth_hz, u32 symbol_rate, fe_modulation_t modulation, u32 stream_id,
			  struct zarn_lock_wait *wait);
int zarn_drv_lock_poll(struct zarn_state *state, struct zarn_lock_wait *wait);

#ifdef __cplusplus
}
#endif

#endif /* ZARN_OP_H */

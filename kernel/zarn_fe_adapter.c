// SPDX-License-Identifier: GPL-2.0
/*
 * zarn_fe: DVB frontend adapter of the zarn chip-control core.
 *
 * The core drives the demodulator and the tuner through a device context,
 * struct zarn_state, and a set of exported operations that never fail and
 * must not run concurrently on one context. This adapter is what the DVB
 * core sees: it owns the context, serialises every operation on it with a
 * mutex, and translates between the DVB core's property cache and the
 * arguments of the core's operations.
 *
 * Tuning uses the hardware algorithm: the core's tune operation programs the
 * chips and waits for lock itself, so each tune request reaches the chips
 * exactly once (no software zig-zag around it).
 *
 * The core's operations return 0 whatever the bus did; after each one the
 * adapter reads the context's last_result (the first failed exchange of that
 * operation) and turns a failure into -EIO for the DVB core, with one warning
 * per run of failures. A failed bring-up is repaired: the context is attached
 * again, so that the next init repeats the whole bring-up with its firmware
 * downloads.
 */
#include <linux/delay.h>
#include <linux/err.h>
#include <linux/i2c.h>
#include <linux/jiffies.h>
#include <linux/kernel.h>
#include <linux/math64.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <media/dvb_frontend.h>
#include <media/dvbdev.h>

/*
 * The core's header names the frontend API's types by their typedef names,
 * which the kernel's copy of the API header leaves to the DVB core itself.
 */
typedef enum fe_delivery_system fe_delivery_system_t;
typedef enum fe_modulation fe_modulation_t;
typedef enum fe_status fe_status_t;
typedef enum fe_transmit_mode fe_transmit_mode_t;
typedef enum fe_guard_interval fe_guard_interval_t;
typedef enum fe_hierarchy fe_hierarchy_t;
typedef enum fe_code_rate fe_code_rate_t;
typedef enum fe_spectral_inversion fe_spectral_inversion_t;

#include "zarn_op.h"
#include "zarn_fe.h"

/*
 * How often the DVB core's frontend thread asks for the lock state: every
 * half second while locked (or while the bus fails), every tenth of a second
 * while a tune has not locked yet, so that a lock that comes after the core's
 * lock wait reaches the DVB core (and its lock event) soon.
 */
#define ZARN_FE_STATUS_INTERVAL (HZ / 2)
/* At least one jiffy: a delay of 0 would make the frontend thread spin. */
#define ZARN_FE_ACQUIRE_INTERVAL (HZ >= 10 ? HZ / 10 : 1)

/*
 * The core's sleeps are short (10 and 20 ms between its polls) and many: a
 * lock wait makes up to 500 polls on a 10 ms grid. msleep() rounds up to
 * whole jiffies and adds one, so at HZ=250 its 10 ms take 12 to 16 ms and
 * the lock wait 8 s instead of 5. Sleeps of up to this many ms use an
 * hrtimer instead (usleep_range(), the kernel's advice for 10 us to 20 ms),
 * with this much slack for the timer to merge wake-ups; longer ones stay
 * with msleep(), whose rounding is small next to them.
 */
#define ZARN_FE_HRSLEEP_MAX_MS 20
#define ZARN_FE_HRSLEEP_SLACK_US 200

/* The DD status's standard code of a DVB-T2 signal. */
#define ZARN_FE_STD_DVBT2 7
/* The core's automatic PLP choice: PLP select with mode 0 (52 00 00). */
#define ZARN_FE_PLP_AUTO (-1)

struct zarn_fe {
	struct dvb_frontend fe;
	struct mutex lock;	 /* one core operation at a time */
	struct zarn_state state; /* the core's device context */
	struct i2c_adapter *i2c;
	u8 ts_bus_mode;
	u8 ts_clock_mode;
	const char *failed_what; /* the operation that began a run of failures */
	bool asleep;		 /* put to sleep, not woken since */
	bool refused;		 /* the last tune request was refused */

	/* Statistics kept between readings (see zarn_fe_update_stats). */
	bool uncor_known;	     /* uncor_last holds a reading of this tune */
	u16 uncor_last;		     /* the chip's uncorrected-block counter */
	u32 blocks_rem;		     /* bits towards the next estimated block */
	unsigned long stats_jiffies; /* time of the last block estimate */
};

/*
 * The core's sleep. The core calls msleep(); Kbuild renames that reference
 * in the core's object to this function, which the module links instead of
 * the kernel's (the core's own sources stay as they are).
 */
void zarn_platform_msleep(unsigned int msecs);

void zarn_platform_msleep(unsigned int msecs)
{
	if (msecs > ZARN_FE_HRSLEEP_MAX_MS)
		msleep(msecs);
	else
		usleep_range(msecs * USEC_PER_MSEC,
			     msecs * USEC_PER_MSEC + ZARN_FE_HRSLEEP_SLACK_US);
}

static struct zarn_fe *to_zarn_fe(struct dvb_frontend *fe)
{
	return fe->demodulator_priv;
}

/* What a result code of the core's exchanges means, for the log. */
static const char *zarn_fe_result_name(u8 code)
{
	switch (code) {
	case 1:
		return "no clear-to-send within the poll limit";
	case 2:
		return "a read failed";
	case 3:
		return "a frame was too long";
	case 0xFE:
		return "a write failed or the chip reported an error";
	default:
		return "unknown result";
	}
}

/*
 * After each core operation: 0 when all its exchanges succeeded, else -EIO.
 * One warning when the failures start and one line when they end, so that an
 * application polling a dead bus does not fill the log. A run of failures
 * ends when the operation that began it (or a bring-up) succeeds again: when
 * only part of the bus fails (a tuner that does not answer while the
 * demodulator does), the operations that still work do not end it at every
 * poll.
 */
static int zarn_fe_result(struct zarn_fe *priv, const char *what)
{
	u8 code = priv->state.last_result;

	if (!code) {
		if (priv->failed_what &&
		    (!strcmp(what, priv->failed_what) || !strcmp(what, "init"))) {
			dev_info(&priv->i2c->dev, "zarn_fe: %s: the chips answer again\n", what);
			priv->failed_what = NULL;
		}
		return 0;
	}
	if (!priv->failed_what) {
		dev_warn(&priv->i2c->dev,
			 "zarn_fe: %s failed: %s (result %u); the bus or the chips do not answer\n",
			 what, zarn_fe_result_name(code), code);
		priv->failed_what = what;
	}
	return -EIO;
}

/* A fresh context: the next init runs the whole bring-up, firmware downloads included. */
static void zarn_fe_reattach(struct zarn_fe *priv)
{
	zarn_op_attach(&priv->state, priv->i2c, priv->ts_bus_mode, priv->ts_clock_mode);
}

/* Every statistic present with one value, and that value not available. */
static void zarn_fe_stats_unavailable(struct dtv_frontend_properties *c)
{
	struct dtv_fe_stats *stats[] = {
		&c->strength,	    &c->cnr,	     &c->post_bit_error,
		&c->post_bit_count, &c->block_error, &c->block_count,
	};
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(stats); i++) {
		stats[i]->len = 1;
		stats[i]->stat[0].scale = FE_SCALE_NOT_AVAILABLE;
	}
}

/*
 * Bring the chips into service. The first init of a context is the whole
 * bring-up; later ones only wake the chips, which keep their firmware while
 * asleep. A wake-up that fails is taken to mean that the chips lost their
 * state while the frontend was closed (power was cut, the board was reset):
 * a demodulator with no firmware running refuses the warm wake-up. Then the
 * whole bring-up runs again at once. A bring-up that failed leaves the
 * context attached afresh, so the next init (the next open) tries again
 * instead of only waking chips that have no firmware. A system resume has
 * its own operation, below.
 */
static int zarn_fe_init(struct dvb_frontend *fe)
{
	struct zarn_fe *priv = to_zarn_fe(fe);
	struct dtv_frontend_properties *c = &fe->dtv_property_cache;
	int ret;

	mutex_lock(&priv->lock);
	priv->asleep = false;
	priv->stats_jiffies = jiffies;
	if (priv->state.isInited) {
		zarn_drv_init(&priv->state);
		if (priv->state.last_result) {
			dev_info(&priv->i2c->dev,
				 "zarn_fe: the chips did not wake (%s): bringing them up again\n",
				 zarn_fe_result_name(priv->state.last_result));
			zarn_fe_reattach(priv);
		}
	}
	if (!priv->state.isInited)
		zarn_drv_init(&priv->state);
	ret = zarn_fe_result(priv, "init");
	if (ret)
		zarn_fe_reattach(priv);
	mutex_unlock(&priv->lock);

	zarn_fe_stats_unavailable(c);
	return ret;
}

/*
 * Resume after a system suspend. The board may have cut the chips' power
 * meanwhile, and how chips that lost it answer a warm wake-up is not
 * documented, so a resume does not rely on the refused wake-up above: the
 * context is attached afresh. An open frontend gets the whole bring-up at
 * once (the DVB core then tunes again); a closed one, or one never opened,
 * gets it at its next open.
 */
static int zarn_fe_resume(struct dvb_frontend *fe)
{
	struct zarn_fe *priv = to_zarn_fe(fe);
	bool in_use;

	mutex_lock(&priv->lock);
	in_use = priv->state.isInited && !priv->asleep;
	zarn_fe_reattach(priv);
	mutex_unlock(&priv->lock);
	return in_use ? zarn_fe_init(fe) : 0;
}

/*
 * Put the chips to sleep. Asleep, the demodulator answers nothing but its
 * wake-up, so until the next init the reports below send nothing: an
 * application that queries the closed frontend from a read-only open
 * (FE_GET_PROPERTY, FE_READ_STATUS, the legacy readings) gets the cache's
 * parameters, no lock and zero readings at once, not an error after a second
 * of polling a chip that cannot answer.
 */
static int zarn_fe_sleep(struct dvb_frontend *fe)
{
	struct zarn_fe *priv = to_zarn_fe(fe);
	int ret;

	mutex_lock(&priv->lock);
	zarn_drv_sleep(&priv->state);
	ret = zarn_fe_result(priv, "sleep");
	priv->asleep = !ret;
	mutex_unlock(&priv->lock);
	return ret;
}

/*
 * Bandwidths a terrestrial tune may ask for: those DVB-T2 defines (DVB-T
 * uses 5 to 8 MHz of them). Anything else would reach the chips as
 * bandwidth code 0 or a code they do not know.
 */
static const u32 zarn_fe_bandwidths[] = { ZARN_DVBT2_BANDWIDTHS_HZ };

static bool zarn_fe_bandwidth_ok(u32 bandwidth_hz)
{
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(zarn_fe_bandwidths); i++)
		if (zarn_fe_bandwidths[i] == bandwidth_hz)
			return true;
	return false;
}

/*
 * Tune to the parameters in the property cache. The DVB core has checked
 * the frequency (and for DVB-C the symbol rate) against the info block.
 *
 * PLPs follow the Linux convention: a stream_id of NO_STREAM_ID_FILTER (the
 * DVB core's default, "no stream id given") asks for the default PLP, which
 * the core's automatic choice (plp_id -1) selects; an id from 0 to 255
 * selects that PLP; a DVB-T2 tune with any other id is refused. The core on
 * its own would keep the PLP of the last tune when no id is given, so the
 * context's plp_id is set to automatic first. The DVB core's cache keeps a
 * stream id from tune to tune (and from open to open) until an application
 * clears it, so for the systems without PLPs an id out of range is not an
 * error: DVB-C ignores it, and DVB-T takes it as no id (a DVB-T request can
 * still lock on a DVB-T2 signal, where an id from 0 to 255 picks the PLP).
 */
static int zarn_fe_set_frontend(struct dvb_frontend *fe)
{
	struct zarn_fe *priv = to_zarn_fe(fe);
	struct dtv_frontend_properties *c = &fe->dtv_property_cache;
	bool terrestrial = c->delivery_system == SYS_DVBT || c->delivery_system == SYS_DVBT2;
	u32 stream_id = c->stream_id;
	int ret;

	BUILD_BUG_ON(ZARN_NO_STREAM_ID != NO_STREAM_ID_FILTER);
	if (stream_id > ZARN_STREAM_ID_MAX && c->delivery_system != SYS_DVBT2)
		stream_id = ZARN_NO_STREAM_ID;
	if ((terrestrial && !zarn_fe_bandwidth_ok(c->bandwidth_hz)) ||
	    (stream_id != ZARN_NO_STREAM_ID && stream_id > ZARN_STREAM_ID_MAX)) {
		dev_dbg(&priv->i2c->dev, "zarn_fe: tune refused: bandwidth %u Hz, stream id %u\n",
			c->bandwidth_hz, c->stream_id);
		/*
		 * Nothing reaches the chips, which may still be locked on the
		 * last channel: until the next tune, the status reports no
		 * lock rather than that channel's.
		 */
		mutex_lock(&priv->lock);
		priv->refused = true;
		mutex_unlock(&priv->lock);
		return -EINVAL;
	}

	mutex_lock(&priv->lock);
	priv->refused = false;
	if (stream_id == ZARN_NO_STREAM_ID)
		priv->state.plp_id = ZARN_FE_PLP_AUTO;
	zarn_drv_set_frontend(&priv->state, c->delivery_system, c->frequency, c->bandwidth_hz,
			      c->symbol_rate, c->modulation, stream_id);
	ret = zarn_fe_result(priv, "tune");
	/* The counters of the statistics start again with each tune. */
	priv->uncor_known = false;
	priv->blocks_rem = 0;
	priv->stats_jiffies = jiffies;
	c->post_bit_error.stat[0].uvalue = 0;
	c->post_bit_count.stat[0].uvalue = 0;
	c->block_error.stat[0].uvalue = 0;
	c->block_count.stat[0].uvalue = 0;
	mutex_unlock(&priv->lock);
	return ret;
}

/*
 * Report the transmission parameters the demodulator detected. The core
 * writes only the ones that apply to the standard it found, so every output
 * starts as the value the caller already holds and the rest stay as they
 * were. A DVB-T request can lock on a DVB-T2 signal; the delivery system
 * reported to applications (FE_GET_PROPERTY, FE_GET_FRONTEND: copies of the
 * cache) is then DVB-T2, as the demodulator's status names it. The DVB core
 * also hands its own cache over at every lock event; there the requested
 * system stays, so that a later tune that names no system asks for the same.
 */
static int zarn_fe_get_frontend(struct dvb_frontend *fe, struct dtv_frontend_properties *p)
{
	struct zarn_fe *priv = to_zarn_fe(fe);
	u32 symbol_rate = p->symbol_rate;
	fe_modulation_t modulation = p->modulation;
	fe_transmit_mode_t transmission_mode = p->transmission_mode;
	fe_guard_interval_t guard_interval = p->guard_interval;
	fe_hierarchy_t hierarchy = p->hierarchy;
	fe_code_rate_t code_rate_hp = p->code_rate_HP;
	fe_code_rate_t code_rate_lp = p->code_rate_LP;
	fe_spectral_inversion_t inversion = p->inversion;
	fe_code_rate_t fec_inner = p->fec_inner;
	u8 standard = 0;
	int ret;

	mutex_lock(&priv->lock);
	if (priv->asleep || priv->refused) {
		mutex_unlock(&priv->lock);
		return 0;
	}
	zarn_drv_get_frontend(&priv->state, &symbol_rate, &modulation, &transmission_mode,
			      &guard_interval, &hierarchy, &code_rate_hp, &code_rate_lp, &inversion,
			      &fec_inner);
	ret = zarn_fe_result(priv, "parameter report");
	if (!ret && p->delivery_system == SYS_DVBT && p != &fe->dtv_property_cache) {
		zarn_drv_read_standard(&priv->state, &standard);
		ret = zarn_fe_result(priv, "standard report");
	}
	mutex_unlock(&priv->lock);
	if (ret)
		return ret;

	p->symbol_rate = symbol_rate;
	p->modulation = modulation;
	p->transmission_mode = transmission_mode;
	p->guard_interval = guard_interval;
	p->hierarchy = hierarchy;
	p->code_rate_HP = code_rate_hp;
	p->code_rate_LP = code_rate_lp;
	p->inversion = inversion;
	p->fec_inner = fec_inner;
	if (standard == ZARN_FE_STD_DVBT2 && p != &fe->dtv_property_cache)
		p->delivery_system = SYS_DVBT2;
	return 0;
}

/*
 * DVBv5 statistics, from the raw reply bytes of one reading pass while
 * locked. The units of the chips' bytes are not documented, so nothing is
 * reported in decibels:
 *  - strength: FE_SCALE_RELATIVE, the tuner's signed level byte over its
 *    whole range, (level + 128) * 257 (-128 is 0, 127 is 65535), the same
 *    value the legacy strength reading gives;
 *  - cnr: FE_SCALE_RELATIVE, the SNR byte over its whole range, byte * 257;
 *  - post_bit_error / post_bit_count: counters. The chip gives a rate,
 *    mantissa * 10^-(exponent + 1) (exponent 0: no measurement yet), not
 *    counts. Each reading adds 10^9 bits to the count and the errors that
 *    rate gives over them, mantissa * 10^(8 - exponent), at most all 10^9
 *    (exponents above 8, rates below about 2.6 * 10^-8, add none), so the
 *    ratio of the two counters' increases is the chip's rate;
 *  - block_error: counter, the increases of the chip's 16-bit
 *    uncorrected-block counter (uncorrected-block reply byte 1 low, byte 2
 *    high) from its first reading after the tune;
 *  - block_count: counter, an estimate: the 188-byte packets the transport
 *    stream carried since the tune at the rate the DD status gives (taken
 *    as kbit/s); not available while that rate reads 0.
 * A group whose exchange failed is marked FE_SCALE_NOT_AVAILABLE.
 */
static const u32 zarn_fe_pow10[] = {
	1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000,
};

#define ZARN_FE_BER_WINDOW 1000000000ULL
#define ZARN_FE_BITS_PER_BLOCK (188 * 8)

static void zarn_fe_update_stats(struct zarn_fe *priv, struct dtv_frontend_properties *c,
				 const struct zarn_raw_readings *raw)
{
	unsigned long now = jiffies;
	u32 elapsed_ms = jiffies_to_msecs(now - priv->stats_jiffies);

	priv->stats_jiffies = now;
	zarn_fe_stats_unavailable(c);

	if (raw->valid & ZARN_RAW_LEVEL) {
		c->strength.stat[0].scale = FE_SCALE_RELATIVE;
		c->strength.stat[0].uvalue = (raw->level + 128) * 257;
	}
	if (raw->valid & ZARN_RAW_SNR) {
		c->cnr.stat[0].scale = FE_SCALE_RELATIVE;
		c->cnr.stat[0].uvalue = raw->snr * 257;
	}
	if (raw->valid & ZARN_RAW_BER) {
		if (raw->ber_exponent) {
			u64 errors = 0;

			if (raw->ber_exponent <= 8)
				errors = min_t(u64,
					       (u64)raw->ber_mantissa *
						       zarn_fe_pow10[8 - raw->ber_exponent],
					       ZARN_FE_BER_WINDOW);
			c->post_bit_error.stat[0].uvalue += errors;
			c->post_bit_count.stat[0].uvalue += ZARN_FE_BER_WINDOW;
		}
		c->post_bit_error.stat[0].scale = FE_SCALE_COUNTER;
		c->post_bit_count.stat[0].scale = FE_SCALE_COUNTER;
	}
	if (raw->valid & ZARN_RAW_UNCOR) {
		u16 counter = raw->uncor_low | (raw->uncor_high << 8);

		if (priv->uncor_known)
			c->block_error.stat[0].uvalue += (u16)(counter - priv->uncor_last);
		priv->uncor_known = true;
		priv->uncor_last = counter;
		c->block_error.stat[0].scale = FE_SCALE_COUNTER;
	}
	if ((raw->valid & ZARN_RAW_STATUS) && raw->ts_bit_rate) {
		/* kbit/s times ms is bits; the remainder carries over. */
		u64 bits = (u64)raw->ts_bit_rate * elapsed_ms + priv->blocks_rem;
		u32 rem;

		c->block_count.stat[0].uvalue += div_u64_rem(bits, ZARN_FE_BITS_PER_BLOCK, &rem);
		priv->blocks_rem = rem;
		c->block_count.stat[0].scale = FE_SCALE_COUNTER;
	}
}

/*
 * The lock state, and while locked the statistics (the usual pattern: the
 * DVB core's frontend thread calls this every status interval, so the
 * statistics stay fresh while an application watches). Without lock, or
 * when a reading fails, every statistic is FE_SCALE_NOT_AVAILABLE.
 */
static int zarn_fe_read_status(struct dvb_frontend *fe, enum fe_status *status)
{
	struct zarn_fe *priv = to_zarn_fe(fe);
	struct dtv_frontend_properties *c = &fe->dtv_property_cache;
	struct zarn_raw_readings raw = { 0 };
	fe_status_t value = FE_NONE;
	int ret;

	mutex_lock(&priv->lock);
	if (priv->asleep || priv->refused) {
		ret = 0;
	} else {
		zarn_drv_read_status(&priv->state, &value);
		ret = zarn_fe_result(priv, "status");
	}
	if (!ret && (value & FE_HAS_LOCK)) {
		zarn_drv_read_raw(&priv->state, &raw);
		ret = zarn_fe_result(priv, "statistics");
		zarn_fe_update_stats(priv, c, &raw);
	} else {
		priv->stats_jiffies = jiffies;
		zarn_fe_stats_unavailable(c);
	}
	mutex_unlock(&priv->lock);
	*status = value;
	return ret;
}

/* The legacy readings: the core's own values, -EIO when the bus failed, 0 while asleep. */
static int zarn_fe_read_snr(struct dvb_frontend *fe, u16 *snr)
{
	struct zarn_fe *priv = to_zarn_fe(fe);
	u16 value = 0;
	int ret;

	mutex_lock(&priv->lock);
	ret = 0;
	if (!priv->asleep) {
		zarn_drv_read_snr(&priv->state, &value);
		ret = zarn_fe_result(priv, "SNR reading");
	}
	mutex_unlock(&priv->lock);
	*snr = value;
	return ret;
}

/* The core leaves the value alone when the chip has no count yet: report 0. */
static int zarn_fe_read_ber(struct dvb_frontend *fe, u32 *ber)
{
	struct zarn_fe *priv = to_zarn_fe(fe);
	u32 value = 0;
	int ret;

	mutex_lock(&priv->lock);
	ret = 0;
	if (!priv->asleep) {
		zarn_drv_read_ber(&priv->state, &value);
		ret = zarn_fe_result(priv, "BER reading");
	}
	mutex_unlock(&priv->lock);
	*ber = value;
	return ret;
}

static int zarn_fe_read_ucblocks(struct dvb_frontend *fe, u32 *ucblocks)
{
	struct zarn_fe *priv = to_zarn_fe(fe);
	u32 value = 0;
	int ret;

	mutex_lock(&priv->lock);
	ret = 0;
	if (!priv->asleep) {
		zarn_drv_read_ucblocks(&priv->state, &value);
		ret = zarn_fe_result(priv, "uncorrected-block reading");
	}
	mutex_unlock(&priv->lock);
	*ucblocks = value;
	return ret;
}

static int zarn_fe_read_signal_strength(struct dvb_frontend *fe, u16 *strength)
{
	struct zarn_fe *priv = to_zarn_fe(fe);
	u16 value = 0;
	int ret;

	mutex_lock(&priv->lock);
	ret = 0;
	if (!priv->asleep) {
		zarn_drv_read_signal_strength(&priv->state, &value);
		ret = zarn_fe_result(priv, "strength reading");
	}
	mutex_unlock(&priv->lock);
	*strength = value;
	return ret;
}

static enum dvbfe_algo zarn_fe_get_frontend_algo(struct dvb_frontend *fe)
{
	return DVBFE_ALGO_HW;
}

/*
 * Called by the DVB core's frontend thread each time it wakes up; re_tune
 * is set once per tune request. The core's tune operation does the whole
 * acquisition, lock wait included, so a request is one set_frontend and the
 * later calls only report the lock state. The state read right after the
 * tune is what the DVB core reports at once (a lock event as soon as the
 * lock wait has seen the lock). Until a lock, the thread comes back every
 * ZARN_FE_ACQUIRE_INTERVAL, so a lock that comes after the lock wait ended
 * is seen within a tenth of a second; locked, or with the bus failing, it
 * comes back every ZARN_FE_STATUS_INTERVAL.
 */
static int zarn_fe_tune(struct dvb_frontend *fe, bool re_tune, unsigned int mode_flags,
			unsigned int *delay, enum fe_status *status)
{
	int ret;

	*status = FE_NONE;
	*delay = ZARN_FE_STATUS_INTERVAL;
	if (re_tune) {
		ret = zarn_fe_set_frontend(fe);
		if (ret) {
			zarn_fe_stats_unavailable(&fe->dtv_property_cache);
			return ret;
		}
	}
	ret = zarn_fe_read_status(fe, status);
	if (!ret && !(*status & FE_HAS_LOCK))
		*delay = ZARN_FE_ACQUIRE_INTERVAL;
	return ret;
}

static void zarn_fe_release(struct dvb_frontend *fe)
{
	struct zarn_fe *priv = to_zarn_fe(fe);

	mutex_destroy(&priv->lock);
	kfree(priv);
}

static const struct dvb_frontend_ops zarn_fe_ops = {
	.delsys = { SYS_DVBT, SYS_DVBT2, SYS_DVBC_ANNEX_A },
	.info = {
		.name = "zarn DVB-T/T2/C",
		/*
		 * The tune command takes the centre frequency in Hz. The
		 * range covers what the three systems use: cable plans from
		 * 47 MHz up to the extended cable band's 1002 MHz, and
		 * terrestrial VHF band I up to UHF channel 69, with half an
		 * 8 MHz channel of headroom at the bottom. The command-line
		 * tool and the simulator's scenarios take the same range.
		 */
		.frequency_min_hz = ZARN_FREQUENCY_MIN_HZ,
		.frequency_max_hz = ZARN_FREQUENCY_MAX_HZ,
		.frequency_stepsize_hz = ZARN_FREQUENCY_STEP_HZ,
		/*
		 * DVB-C: 7.2 Msymbol/s is above the 6.96 Msymbol/s that an
		 * 8 MHz channel carries at roll-off 0.15 (6.9 and 6.875 are
		 * the usual operator rates); 0.87 Msymbol/s fills about a
		 * 1 MHz channel, the narrowest in use.
		 */
		.symbol_rate_min = ZARN_SYMBOL_RATE_MIN,
		.symbol_rate_max = ZARN_SYMBOL_RATE_MAX,
		/*
		 * Terrestrial constellations, code rates, transmission mode,
		 * guard interval and hierarchy are detected by the
		 * demodulator; DVB-T2 PLPs are chosen by stream_id.
		 */
		.caps = FE_CAN_FEC_1_2 | FE_CAN_FEC_2_3 | FE_CAN_FEC_3_4 |
			FE_CAN_FEC_5_6 | FE_CAN_FEC_7_8 | FE_CAN_FEC_AUTO |
			FE_CAN_QPSK | FE_CAN_QAM_16 | FE_CAN_QAM_32 |
			FE_CAN_QAM_64 | FE_CAN_QAM_128 | FE_CAN_QAM_256 |
			FE_CAN_QAM_AUTO | FE_CAN_INVERSION_AUTO |
			FE_CAN_TRANSMISSION_MODE_AUTO |
			FE_CAN_GUARD_INTERVAL_AUTO | FE_CAN_HIERARCHY_AUTO |
			FE_CAN_2G_MODULATION | FE_CAN_MULTISTREAM,
	},

	.release = zarn_fe_release,
	.init = zarn_fe_init,
	.sleep = zarn_fe_sleep,
	.resume = zarn_fe_resume,

	.get_frontend_algo = zarn_fe_get_frontend_algo,
	.tune = zarn_fe_tune,
	.set_frontend = zarn_fe_set_frontend,
	.get_frontend = zarn_fe_get_frontend,

	.read_status = zarn_fe_read_status,
	.read_snr = zarn_fe_read_snr,
	.read_ber = zarn_fe_read_ber,
	.read_ucblocks = zarn_fe_read_ucblocks,
	.read_signal_strength = zarn_fe_read_signal_strength,
};

struct dvb_frontend *zarn_fe_attach(struct i2c_adapter *i2c, u8 ts_bus_mode, u8 ts_clock_mode)
{
	struct zarn_fe *priv;

	priv = kzalloc(sizeof(*priv), GFP_KERNEL);
	if (!priv)
		return NULL;

	mutex_init(&priv->lock);
	priv->i2c = i2c;
	priv->ts_bus_mode = ts_bus_mode;
	priv->ts_clock_mode = ts_clock_mode;
	zarn_fe_reattach(priv);
#ifdef ZARN_FW_PLACEHOLDER
	dev_warn(
		&i2c->dev,
		"zarn_fe: this module carries placeholder firmware images (a test build): real chips will not run them\n");
#endif
	priv->fe.ops = zarn_fe_ops;
	priv->fe.demodulator_priv = priv;
	return &priv->fe;
}
/* GPL: dvb_attach() looks the symbol up with symbol_get(), which needs it. */
EXPORT_SYMBOL_GPL(zarn_fe_attach);

struct dvb_frontend *zarn_fe_register(struct dvb_adapter *adap, struct i2c_adapter *i2c,
				      u8 ts_bus_mode, u8 ts_clock_mode)
{
	struct dvb_frontend *fe;
	int ret;

	fe = dvb_attach(zarn_fe_attach, i2c, ts_bus_mode, ts_clock_mode);
	if (!fe)
		return ERR_PTR(-ENOMEM);

	ret = dvb_register_frontend(adap, fe);
	if (ret) {
		dvb_frontend_detach(fe);
		return ERR_PTR(ret);
	}
	return fe;
}
EXPORT_SYMBOL_GPL(zarn_fe_register);

void zarn_fe_unregister(struct dvb_frontend *fe)
{
	if (IS_ERR_OR_NULL(fe))
		return;
	dvb_unregister_frontend(fe);
	dvb_frontend_detach(fe);
}
EXPORT_SYMBOL_GPL(zarn_fe_unregister);

#ifndef ZARN_FW_IMAGES
#define ZARN_FW_IMAGES "unknown"
#endif
/* Which firmware images the core carries (modinfo firmware_images). */
MODULE_INFO(firmware_images, ZARN_FW_IMAGES);
MODULE_DESCRIPTION("zarn DVB-T/T2/C demodulator and tuner frontend");
MODULE_LICENSE("GPL");

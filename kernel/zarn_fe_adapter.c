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
 */
#include <linux/err.h>
#include <linux/i2c.h>
#include <linux/jiffies.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/slab.h>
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

/* How often the DVB core's frontend thread asks for the lock state. */
#define ZARN_FE_STATUS_INTERVAL	(HZ / 2)

struct zarn_fe {
	struct dvb_frontend fe;
	struct mutex lock;		/* one core operation at a time */
	struct zarn_state state;	/* the core's device context */
};

static struct zarn_fe *to_zarn_fe(struct dvb_frontend *fe)
{
	return fe->demodulator_priv;
}

static int zarn_fe_init(struct dvb_frontend *fe)
{
	struct zarn_fe *priv = to_zarn_fe(fe);
	int ret;

	mutex_lock(&priv->lock);
	ret = zarn_drv_init(&priv->state);
	mutex_unlock(&priv->lock);
	return ret;
}

static int zarn_fe_sleep(struct dvb_frontend *fe)
{
	struct zarn_fe *priv = to_zarn_fe(fe);
	int ret;

	mutex_lock(&priv->lock);
	ret = zarn_drv_sleep(&priv->state);
	mutex_unlock(&priv->lock);
	return ret;
}

/*
 * Tune to the parameters in the property cache. The DVB core has checked
 * the frequency (and for DVB-C the symbol rate) against the info block.
 * A stream_id of NO_STREAM_ID_FILTER (all ones, the DVB core's default) is
 * the core's "no stream id given": it keeps the PLP of the last tune.
 */
static int zarn_fe_set_frontend(struct dvb_frontend *fe)
{
	struct zarn_fe *priv = to_zarn_fe(fe);
	struct dtv_frontend_properties *c = &fe->dtv_property_cache;
	int ret;

	mutex_lock(&priv->lock);
	ret = zarn_drv_set_frontend(&priv->state, c->delivery_system,
				    c->frequency, c->bandwidth_hz,
				    c->symbol_rate, c->modulation,
				    c->stream_id);
	mutex_unlock(&priv->lock);
	return ret;
}

/*
 * Report the transmission parameters the demodulator detected. The core
 * writes only the ones that apply to the standard it found, so every output
 * starts as the value the caller already holds and the rest stay as they
 * were.
 */
static int zarn_fe_get_frontend(struct dvb_frontend *fe,
				struct dtv_frontend_properties *p)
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
	int ret;

	mutex_lock(&priv->lock);
	ret = zarn_drv_get_frontend(&priv->state, &symbol_rate, &modulation,
				    &transmission_mode, &guard_interval,
				    &hierarchy, &code_rate_hp, &code_rate_lp,
				    &inversion, &fec_inner);
	mutex_unlock(&priv->lock);

	p->symbol_rate = symbol_rate;
	p->modulation = modulation;
	p->transmission_mode = transmission_mode;
	p->guard_interval = guard_interval;
	p->hierarchy = hierarchy;
	p->code_rate_HP = code_rate_hp;
	p->code_rate_LP = code_rate_lp;
	p->inversion = inversion;
	p->fec_inner = fec_inner;
	return ret;
}

static int zarn_fe_read_status(struct dvb_frontend *fe,
			       enum fe_status *status)
{
	struct zarn_fe *priv = to_zarn_fe(fe);
	fe_status_t value = FE_NONE;
	int ret;

	mutex_lock(&priv->lock);
	ret = zarn_drv_read_status(&priv->state, &value);
	mutex_unlock(&priv->lock);
	*status = value;
	return ret;
}

static int zarn_fe_read_snr(struct dvb_frontend *fe, u16 *snr)
{
	struct zarn_fe *priv = to_zarn_fe(fe);
	u16 value = 0;
	int ret;

	mutex_lock(&priv->lock);
	ret = zarn_drv_read_snr(&priv->state, &value);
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
	ret = zarn_drv_read_ber(&priv->state, &value);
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
	ret = zarn_drv_read_ucblocks(&priv->state, &value);
	mutex_unlock(&priv->lock);
	*ucblocks = value;
	return ret;
}

static int zarn_fe_read_signal_strength(struct dvb_frontend *fe,
					u16 *strength)
{
	struct zarn_fe *priv = to_zarn_fe(fe);
	u16 value = 0;
	int ret;

	mutex_lock(&priv->lock);
	ret = zarn_drv_read_signal_strength(&priv->state, &value);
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
 * later calls only report the lock state.
 */
static int zarn_fe_tune(struct dvb_frontend *fe, bool re_tune,
			unsigned int mode_flags, unsigned int *delay,
			enum fe_status *status)
{
	int ret;

	*status = FE_NONE;
	if (re_tune) {
		ret = zarn_fe_set_frontend(fe);
		if (ret)
			return ret;
	}
	*delay = ZARN_FE_STATUS_INTERVAL;
	return zarn_fe_read_status(fe, status);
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
		.frequency_min_hz = 42 * MHz,
		.frequency_max_hz = 1002 * MHz,
		.frequency_stepsize_hz = 62500,
		/*
		 * DVB-C: 7.2 Msymbol/s is above the 6.96 Msymbol/s that an
		 * 8 MHz channel carries at roll-off 0.15 (6.9 and 6.875 are
		 * the usual operator rates); 0.87 Msymbol/s fills about a
		 * 1 MHz channel, the narrowest in use.
		 */
		.symbol_rate_min = 870000,
		.symbol_rate_max = 7200000,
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

struct dvb_frontend *zarn_fe_attach(struct i2c_adapter *i2c, u8 ts_bus_mode,
				    u8 ts_clock_mode)
{
	struct zarn_fe *priv;

	priv = kzalloc(sizeof(*priv), GFP_KERNEL);
	if (!priv)
		return NULL;

	mutex_init(&priv->lock);
	zarn_op_attach(&priv->state, i2c, ts_bus_mode, ts_clock_mode);
	priv->fe.ops = zarn_fe_ops;
	priv->fe.demodulator_priv = priv;
	return &priv->fe;
}
/* GPL: dvb_attach() looks the symbol up with symbol_get(), which needs it. */
EXPORT_SYMBOL_GPL(zarn_fe_attach);

struct dvb_frontend *zarn_fe_register(struct dvb_adapter *adap,
				      struct i2c_adapter *i2c, u8 ts_bus_mode,
				      u8 ts_clock_mode)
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

MODULE_DESCRIPTION("zarn DVB-T/T2/C demodulator and tuner frontend");
MODULE_LICENSE("GPL");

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
 * No frontend op waits for a bring-up or a tune. The DVB core calls the ops
 * with its frontend semaphore held, so an op that ran a lock wait would hold
 * every other ioctl of every descriptor for seconds. Instead the ops hand
 * bring-ups and tunes to the frontend's worker (a work item) and answer from
 * what the worker has last learnt while it runs. The worker runs the core's
 * tune in its steps (zarn_drv_tune_program(), then zarn_drv_lock_poll() 10 ms
 * apart), taking the mutex for each step only, and a new tune request ends
 * the lock wait of the one before at its next step.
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
#include <linux/ktime.h>
#include <linux/list.h>
#include <linux/lockdep.h>
#include <linux/math64.h>
#include <linux/mod_devicetable.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/property.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/wait.h>
#include <linux/workqueue.h>
#include <media/dvb_frontend.h>
#include <media/dvbdev.h>

/*
 * The core's header names the frontend API's types by their typedef names,
 * which the kernel's copy of the API header keeps to the DVB core itself.
 * For that header alone the names stand for the enum types; the adapter's
 * own code uses the enum types.
 */
#define fe_delivery_system_t enum fe_delivery_system
#define fe_modulation_t enum fe_modulation
#define fe_status_t enum fe_status
#define fe_transmit_mode_t enum fe_transmit_mode
#define fe_guard_interval_t enum fe_guard_interval
#define fe_hierarchy_t enum fe_hierarchy
#define fe_code_rate_t enum fe_code_rate
#define fe_spectral_inversion_t enum fe_spectral_inversion
#include "zarn_op.h"
#undef fe_delivery_system_t
#undef fe_modulation_t
#undef fe_status_t
#undef fe_transmit_mode_t
#undef fe_guard_interval_t
#undef fe_hierarchy_t
#undef fe_code_rate_t
#undef fe_spectral_inversion_t
#include "zarn_fe.h"

/*
 * How often the DVB core's frontend thread comes back to the tune op: every
 * half second while locked (or while the bus fails), every tenth of a second
 * while the chips have not locked after the lock wait, so that a lock that
 * comes later reaches the DVB core (and its lock event) soon, and every 20th
 * of a second while the worker tunes, so that the lock it finds does too.
 */
#define ZARN_FE_STATUS_INTERVAL (HZ / 2)
/* At least one jiffy: a delay of 0 would make the frontend thread spin. */
#define ZARN_FE_ACQUIRE_INTERVAL (HZ >= 10 ? HZ / 10 : 1)
#define ZARN_FE_TUNING_INTERVAL (HZ >= 20 ? HZ / 20 : 1)

/*
 * The core's sleeps are short (10 and 20 ms between its polls) and many: a
 * lock wait makes up to 500 polls on a 10 ms grid. msleep() rounds up to
 * whole jiffies and adds one, so at HZ=250 its 10 ms take 12 to 16 ms and
 * the lock wait 8 s instead of 5. Sleeps of up to this many ms use an
 * hrtimer instead (usleep_range(), the kernel's advice for 10 us to 20 ms),
 * with this much slack for the timer to merge wake-ups; longer ones stay
 * with msleep(), whose rounding is small next to them. The worker's pauses
 * between the lock wait's polls are hrtimer waits too.
 */
#define ZARN_FE_HRSLEEP_MAX_MS 20
#define ZARN_FE_HRSLEEP_SLACK_US 200

/* The core's automatic PLP choice: PLP select with mode 0 (52 00 00). */
#define ZARN_FE_PLP_AUTO (-1)

/* The demodulator's address, where the I2C driver's client sits. */
#define ZARN_FE_DEMOD_ADDR 0x64

/* The gate frame, a write to the demodulator: C0 0D, then 1 to open, 0 to close. */
#define ZARN_FE_GATE_LEN 3
#define ZARN_FE_GATE_CMD0 0xC0
#define ZARN_FE_GATE_CMD1 0x0D

/* What the worker is asked to do; a bring-up goes before a tune. */
#define ZARN_FE_JOB_BRING_UP BIT(0)
#define ZARN_FE_JOB_TUNE BIT(1)

/* One tune request, as the property cache gave it. */
struct zarn_fe_tune_request {
	enum fe_delivery_system delivery_system;
	u32 frequency;
	u32 bandwidth_hz;
	u32 symbol_rate;
	enum fe_modulation modulation;
	u32 stream_id;
};

/*
 * Locking. The DVB core calls every op but suspend and resume with its
 * frontend semaphore held, so the ops never run beside one another; the
 * worker runs beside them all.
 *
 * lock (a mutex) is held for every core operation, and so across every
 * exchange on the bus, by the ops and the worker alike: it guards the core's
 * context and the fields that follow it. The worker takes it for one step at
 * a time (a bring-up, a tune's programming, one poll of its lock wait).
 *
 * known_lock (a spinlock, never held across a sleep) guards the worker's
 * jobs and what the ops answer while the worker runs, and the statistics'
 * bookkeeping, which only the ops touch. The ops write the property cache
 * under it (the worker never touches the cache). When both are taken, lock
 * comes first.
 */
struct zarn_fe {
	struct dvb_frontend fe;
	struct i2c_adapter *i2c;
	/*
	 * An I2C-bound frontend (the driver's binding) outlives its binding
	 * while the DVB core holds it: handed_out counts the bridges it was
	 * given to whose dvb_frontend_detach() has not yet led to the DVB
	 * core's release; unbound says that remove() has run. Both under
	 * zarn_fe_list_lock.
	 */
	bool bound;
	bool unbound;
	unsigned int handed_out;
	u8 ts_bus_mode;
	u8 ts_clock_mode;
	struct list_head node; /* in zarn_fe_list, under zarn_fe_list_lock */

	struct mutex lock;	 /* one core operation at a time: the context and the bus */
	struct zarn_state state; /* the core's device context */
	const char *failed_what; /* the operation that began a run of failures */
	bool gate_held;		 /* the bus lock is held for the open gate */
	bool bring_up_failed;	 /* the last bring-up did not finish (said once) */

	struct work_struct work;
	wait_queue_head_t news; /* the worker's pauses end early for a new job */

	spinlock_t known_lock;		     /* what the ops answer while the worker runs */
	unsigned int jobs;		     /* ZARN_FE_JOB_* bits not yet taken by the worker */
	unsigned int tune_gen;		     /* bumped by every tune request, refusal and stop */
	struct zarn_fe_tune_request request; /* the latest tune request */
	bool busy;	  /* a job is queued or running: answer from what is known */
	bool in_use;	  /* initialised and not closed since: brought up again at resume */
	bool suspended;	  /* between suspend and resume: jobs wait for the resume */
	bool asleep;	  /* put to sleep, not woken since */
	bool refused;	  /* the last tune request was refused */
	bool tune_failed; /* the last tune did not reach the chips: -EIO until the next */
	bool timed_out;	  /* the last lock wait ended without a lock */
	ktime_t tune_end; /* when the last tune's lock wait ended, for a read right after it */
	enum fe_status known_status; /* the lock state the worker last read */
	int known_ret;		     /* and whether that reading failed */

	/* Statistics kept between readings (see zarn_fe_update_stats), under known_lock. */
	bool uncor_known;   /* uncor_last holds a reading of this tune */
	u16 uncor_last;	    /* the chip's uncorrected-block counter */
	u32 bits_rem;	    /* thousandths of a bit carried to the next reading */
	u32 blocks_rem;	    /* bits towards the next estimated block */
	u64 errors_rem;	    /* billionths of an error bit carried to the next reading */
	ktime_t stats_time; /* time of the last locked reading, or of the last unlocked one */
};

/*
 * The frontends by the bus they are on: the core hands the transfers of its
 * operations to zarn_platform_i2c_transfer() with the bus alone. The chip
 * addresses are fixed, so a bus carries one frontend.
 */
static LIST_HEAD(zarn_fe_list);
static DEFINE_MUTEX(zarn_fe_list_lock);

/*
 * The frontends' own slab cache: one that is never released is still in it
 * when the module goes, and kmem_cache_destroy() says so in the kernel log.
 */
static struct kmem_cache *zarn_fe_cache;

static struct zarn_fe *zarn_fe_of_bus(struct i2c_adapter *i2c)
{
	struct zarn_fe *priv, *found = NULL;

	mutex_lock(&zarn_fe_list_lock);
	list_for_each_entry(priv, &zarn_fe_list, node) {
		if (priv->i2c == i2c) {
			found = priv;
			break;
		}
	}
	mutex_unlock(&zarn_fe_list_lock);
	return found;
}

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

/* 1 for a frame that opens the gate, 0 for one that closes it, -1 for any other message. */
static int zarn_fe_gate_frame(const struct zarn_fe *priv, const struct i2c_msg *msg)
{
	if (msg->addr != priv->state.demod_addr || (msg->flags & I2C_M_RD) ||
	    msg->len != ZARN_FE_GATE_LEN || msg->buf[0] != ZARN_FE_GATE_CMD0 ||
	    msg->buf[1] != ZARN_FE_GATE_CMD1)
		return -1;
	return msg->buf[2] ? 1 : 0;
}

/*
 * The core's bus transfer, bound at link time like its sleep (Kbuild renames
 * the core's i2c_transfer() to this). While the demodulator's gate is open,
 * every transfer on the bus reaches the tuner's side of it, whoever makes
 * it; so the bus lock is taken before the frame that opens the gate and kept
 * until the frame that closes it has gone, and the core's transfers in
 * between go out under it. No other client's transfer passes meanwhile, and
 * the bus is held no longer than the gate window. Only the core calls this,
 * from an operation that holds the frontend's lock.
 */
int zarn_platform_i2c_transfer(struct i2c_adapter *i2c, struct i2c_msg *msgs, int num);

int zarn_platform_i2c_transfer(struct i2c_adapter *i2c, struct i2c_msg *msgs, int num)
{
	struct zarn_fe *priv = zarn_fe_of_bus(i2c);
	int gate, ret;

	if (WARN_ON_ONCE(!priv || num != 1))
		return i2c_transfer(i2c, msgs, num);
	lockdep_assert_held(&priv->lock);

	gate = zarn_fe_gate_frame(priv, msgs);
	if (gate == 1 && !priv->gate_held) {
		i2c_lock_bus(i2c, I2C_LOCK_SEGMENT);
		priv->gate_held = true;
	}
	if (priv->gate_held)
		ret = __i2c_transfer(i2c, msgs, num);
	else
		ret = i2c_transfer(i2c, msgs, num);
	if (gate == 0 && priv->gate_held) {
		i2c_unlock_bus(i2c, I2C_LOCK_SEGMENT);
		priv->gate_held = false;
	}
	return ret;
}

static struct zarn_fe *to_zarn_fe(struct dvb_frontend *fe)
{
	return fe->demodulator_priv;
}

/* What a result code of the core's exchanges means, for the log. */
static const char *zarn_fe_result_name(u8 code)
{
	switch (code) {
	case ZARN_NO_CTS:
		return "no clear-to-send within the poll limit";
	case ZARN_READ_FAILED:
		return "a read failed";
	case ZARN_TOO_LONG:
		return "a frame was too long";
	case ZARN_FAILED:
		return "a write failed or the chip reported an error";
	default:
		return "unknown result";
	}
}

/*
 * After each core operation: 0 when all its exchanges succeeded, else -EIO.
 * One warning when the failures start and one line when they end, so that an
 * application polling a dead bus does not fill the log. A run of failures
 * ends when the operation that began it, a bring-up or a sleep (these two
 * speak to both chips) succeeds again: when
 * only part of the bus fails (a tuner that does not answer while the
 * demodulator does), the operations that still work do not end it at every
 * poll. Every operation closes the gate it opened; should one not, the bus
 * is let go here all the same.
 */
static int zarn_fe_result(struct zarn_fe *priv, const char *what)
{
	u8 code = priv->state.last_result;

	lockdep_assert_held(&priv->lock);
	if (WARN_ON_ONCE(priv->gate_held)) {
		i2c_unlock_bus(priv->i2c, I2C_LOCK_SEGMENT);
		priv->gate_held = false;
	}
	if (code == ZARN_OK) {
		if (priv->failed_what && (!strcmp(what, priv->failed_what) ||
					  !strcmp(what, "init") || !strcmp(what, "sleep"))) {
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

/* ---------------------------------------------------------------------------
 * The worker
 */

/*
 * Hands the worker a job (ZARN_FE_JOB_*); from now on the ops answer from
 * what is known. Between a suspend and its resume the job waits for the
 * resume. Returns whether the worker is to be kicked (zarn_fe_kick()).
 */
static bool zarn_fe_queue_locked(struct zarn_fe *priv, unsigned int job)
{
	lockdep_assert_held(&priv->known_lock);
	WRITE_ONCE(priv->jobs, priv->jobs | job);
	priv->busy = true;
	priv->tune_failed = false;
	priv->tune_end = 0;
	priv->known_status = FE_NONE;
	priv->known_ret = 0;
	return !priv->suspended;
}

static void zarn_fe_kick(struct zarn_fe *priv)
{
	wake_up(&priv->news);
	queue_work(system_long_wq, &priv->work);
}

/*
 * The next job, a bring-up before a tune (with the request and its number).
 * With none left the worker is done, and the ops go to the bus again.
 */
static unsigned int zarn_fe_next_job(struct zarn_fe *priv, struct zarn_fe_tune_request *req,
				     unsigned int *gen)
{
	unsigned int job = 0;

	spin_lock(&priv->known_lock);
	if (priv->jobs & ZARN_FE_JOB_BRING_UP) {
		job = ZARN_FE_JOB_BRING_UP;
	} else if (priv->jobs & ZARN_FE_JOB_TUNE) {
		job = ZARN_FE_JOB_TUNE;
		*req = priv->request;
		*gen = priv->tune_gen;
	}
	WRITE_ONCE(priv->jobs, priv->jobs & ~job);
	if (!job)
		priv->busy = false;
	spin_unlock(&priv->known_lock);
	return job;
}

/* Whether a new job or a stop has come since the tune numbered gen was taken. */
static bool zarn_fe_superseded(struct zarn_fe *priv, unsigned int gen)
{
	return READ_ONCE(priv->tune_gen) != gen || READ_ONCE(priv->jobs);
}

/* Sleeps ms, less if news comes; true when the tune numbered gen is still the one to run. */
static bool zarn_fe_pause(struct zarn_fe *priv, unsigned int gen, u32 ms)
{
	if (ms)
		wait_event_hrtimeout(priv->news, zarn_fe_superseded(priv, gen), ms_to_ktime(ms));
	return !zarn_fe_superseded(priv, gen);
}

/* What the worker learnt of the tune numbered gen, for the ops to answer with. */
static void zarn_fe_publish(struct zarn_fe *priv, unsigned int gen, enum fe_status status, int ret)
{
	spin_lock(&priv->known_lock);
	if (priv->tune_gen == gen) {
		priv->known_status = status;
		priv->known_ret = ret;
	}
	spin_unlock(&priv->known_lock);
}

/*
 * The end of the tune numbered gen: its outcome and, with no other job
 * waiting, the end of the worker's run, in one hold, so that the DVB core's
 * lock event finds the worker done and get_frontend() reads the parameters.
 * A tune that did not reach the chips keeps answering -EIO until the next.
 */
static void zarn_fe_finish_tune(struct zarn_fe *priv, unsigned int gen, int ret, u8 outcome)
{
	spin_lock(&priv->known_lock);
	if (priv->tune_gen == gen) {
		priv->known_ret = ret;
		priv->tune_failed = ret != 0;
		priv->timed_out = !ret && outcome != ZARN_LOCK_LOCKED;
		priv->tune_end = ktime_get();
		if (!priv->jobs)
			priv->busy = false;
	}
	spin_unlock(&priv->known_lock);
}

/*
 * Bring the chips into service. The first init of a context is the whole
 * bring-up; later ones only wake the chips, which keep their firmware while
 * asleep. A wake-up that fails is taken to mean that the chips lost their
 * state while the frontend was closed or the system was suspended (power
 * was cut, the board was reset): a demodulator with no firmware running
 * refuses the warm wake-up. Then the context is attached afresh and the
 * whole bring-up runs at once, in the same hold of the lock. A bring-up that
 * failed leaves the context attached afresh, so the next one tries the
 * whole bring-up again instead of only waking chips that have no firmware.
 */
static int zarn_fe_bring_up_locked(struct zarn_fe *priv)
{
	int ret;

	lockdep_assert_held(&priv->lock);
	if (priv->state.isInited) {
		zarn_drv_init(&priv->state);
		if (priv->state.last_result != ZARN_OK) {
			dev_info(&priv->i2c->dev,
				 "zarn_fe: the chips did not wake (%s): bringing them up again\n",
				 zarn_fe_result_name(priv->state.last_result));
			zarn_fe_reattach(priv);
		}
	}
	if (!priv->state.isInited)
		zarn_drv_init(&priv->state);
	ret = zarn_fe_result(priv, "init");
	if (ret && !priv->bring_up_failed)
		dev_info(&priv->i2c->dev, "zarn_fe: the bring-up did not finish, to be retried\n");
	if (ret)
		zarn_fe_reattach(priv);
	priv->bring_up_failed = ret != 0;
	return ret;
}

static void zarn_fe_bring_up(struct zarn_fe *priv)
{
	mutex_lock(&priv->lock);
	zarn_fe_bring_up_locked(priv);
	mutex_unlock(&priv->lock);
}

/*
 * One tune: the core's programming, then its lock wait, one poll at a time
 * with the lock let go between polls. Chips whose bring-up failed get it
 * again first, in the same hold of the lock. A tune whose bring-up or
 * programming failed did not reach the chips, which may still be locked on
 * the channel before: it ends there, and the status answers -EIO until the
 * next tune. A newer job or a stop ends the wait at the next pause. The
 * lock the wait found is reported once the wait is over (after the settle
 * time of a DVB-T request that found DVB-T2); the end of a wait without a
 * lock is kept for the status (FE_TIMEDOUT) until the next tune.
 */
static void zarn_fe_run_tune(struct zarn_fe *priv, const struct zarn_fe_tune_request *req,
			     unsigned int gen)
{
	struct zarn_lock_wait wait;
	int ret = 0;

	mutex_lock(&priv->lock);
	if (!priv->state.isInited)
		ret = zarn_fe_bring_up_locked(priv);
	if (!ret) {
		if (req->stream_id == ZARN_NO_STREAM_ID)
			priv->state.plp_id = ZARN_FE_PLP_AUTO;
		zarn_drv_tune_program(&priv->state, req->delivery_system, req->frequency,
				      req->bandwidth_hz, req->symbol_rate, req->modulation,
				      req->stream_id, &wait);
		ret = zarn_fe_result(priv, "tune");
	}
	mutex_unlock(&priv->lock);
	if (ret) {
		zarn_fe_publish(priv, gen, FE_NONE, ret);
		zarn_fe_finish_tune(priv, gen, ret, ZARN_LOCK_NO_ANSWER);
		return;
	}

	while (wait.outcome == ZARN_LOCK_WAITING) {
		if (!zarn_fe_pause(priv, gen, wait.sleep_ms))
			return;
		mutex_lock(&priv->lock);
		zarn_drv_lock_poll(&priv->state, &wait);
		ret = zarn_fe_result(priv, "lock wait");
		mutex_unlock(&priv->lock);
		if (wait.outcome == ZARN_LOCK_WAITING)
			zarn_fe_publish(priv, gen, wait.status, ret);
	}
	if (!zarn_fe_pause(priv, gen, wait.sleep_ms))
		return;
	zarn_fe_publish(priv, gen, wait.status, 0);
	zarn_fe_finish_tune(priv, gen, 0, wait.outcome);
}

static void zarn_fe_work(struct work_struct *work)
{
	struct zarn_fe *priv = container_of(work, struct zarn_fe, work);
	struct zarn_fe_tune_request req;
	unsigned int job, gen = 0;

	while ((job = zarn_fe_next_job(priv, &req, &gen))) {
		if (job == ZARN_FE_JOB_BRING_UP)
			zarn_fe_bring_up(priv);
		else
			zarn_fe_run_tune(priv, &req, gen);
	}
}

/*
 * Ends the worker's jobs: what is queued is dropped, a lock wait ends at its
 * next pause, and a step under way (a bring-up, a programming, a poll) is
 * waited for. The ops go to the bus again afterwards.
 */
static void zarn_fe_stop(struct zarn_fe *priv)
{
	spin_lock(&priv->known_lock);
	WRITE_ONCE(priv->jobs, 0);
	WRITE_ONCE(priv->tune_gen, priv->tune_gen + 1);
	priv->tune_end = 0;
	spin_unlock(&priv->known_lock);
	wake_up(&priv->news);
	cancel_work_sync(&priv->work);

	spin_lock(&priv->known_lock);
	if (!priv->jobs)
		priv->busy = false;
	spin_unlock(&priv->known_lock);
}

/* ---------------------------------------------------------------------------
 * Bring-up, sleep, suspend and resume
 */

/*
 * The DVB core calls init when the frontend is opened read-write; it does
 * not look at the result. The bring-up runs in the worker (a first one with
 * its firmware downloads takes a good part of a second of bus time); the
 * tune the DVB core asks for next waits behind it there.
 */
static int zarn_fe_init(struct dvb_frontend *fe)
{
	struct zarn_fe *priv = to_zarn_fe(fe);
	bool kick;

	spin_lock(&priv->known_lock);
	priv->in_use = true;
	priv->asleep = false;
	priv->refused = false;
	priv->timed_out = false;
	kick = zarn_fe_queue_locked(priv, ZARN_FE_JOB_BRING_UP);
	zarn_fe_stats_unavailable(&fe->dtv_property_cache);
	spin_unlock(&priv->known_lock);
	if (kick)
		zarn_fe_kick(priv);
	return 0;
}

/*
 * Put the chips to sleep, once the worker has let go of them. Asleep, the
 * demodulator answers nothing but its wake-up, so until the next init the
 * reports below send nothing: an application that queries the closed
 * frontend from a read-only open (FE_GET_PROPERTY, FE_READ_STATUS, the
 * legacy readings) gets the cache's parameters, no lock and zero readings
 * at once, not an error after a second of polling a chip that cannot answer.
 */
static int zarn_fe_power_down(struct zarn_fe *priv)
{
	int ret;

	zarn_fe_stop(priv);
	mutex_lock(&priv->lock);
	zarn_drv_sleep(&priv->state);
	ret = zarn_fe_result(priv, "sleep");
	mutex_unlock(&priv->lock);

	spin_lock(&priv->known_lock);
	priv->asleep = !ret;
	priv->timed_out = false;
	spin_unlock(&priv->known_lock);
	return ret;
}

/* The last user closed the frontend (the DVB core's thread ends). */
static int zarn_fe_sleep(struct dvb_frontend *fe)
{
	struct zarn_fe *priv = to_zarn_fe(fe);

	spin_lock(&priv->known_lock);
	priv->in_use = false;
	spin_unlock(&priv->known_lock);
	return zarn_fe_power_down(priv);
}

/*
 * A system suspend (dvb_frontend_suspend()): the chips sleep, the frontend
 * stays in use. A bridge may call it beside the DVB core's own calls (not
 * under its frontend semaphore): from here to the resume, init and tune
 * requests wait for the resume instead of waking the worker. The chips of a
 * closed frontend are asleep already.
 */
static int zarn_fe_suspend(struct dvb_frontend *fe)
{
	struct zarn_fe *priv = to_zarn_fe(fe);
	bool awake;

	spin_lock(&priv->known_lock);
	priv->suspended = true;
	awake = priv->in_use && !priv->asleep;
	spin_unlock(&priv->known_lock);
	if (!awake) {
		zarn_fe_stop(priv);
		return 0;
	}
	return zarn_fe_power_down(priv);
}

/*
 * Resume after a system suspend (dvb_frontend_resume(), after which the DVB
 * core tunes again). A frontend in use is brought up again in the worker:
 * a warm wake-up when the chips kept their power and firmware, the whole
 * bring-up when the board cut their power meanwhile and the wake-up is
 * refused (zarn_fe_bring_up()). A closed one gets the same at its next open.
 */
static int zarn_fe_resume(struct dvb_frontend *fe)
{
	struct zarn_fe *priv = to_zarn_fe(fe);
	bool kick;

	spin_lock(&priv->known_lock);
	priv->suspended = false;
	if (priv->in_use) {
		priv->asleep = false;
		zarn_fe_queue_locked(priv, ZARN_FE_JOB_BRING_UP);
	}
	kick = priv->jobs;
	spin_unlock(&priv->known_lock);
	if (kick)
		zarn_fe_kick(priv);
	return 0;
}

/* ---------------------------------------------------------------------------
 * Tuning
 */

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
 * Ask for a tune to the parameters in the property cache; the worker runs
 * it, and this one replaces any tune still running there. The DVB core has
 * checked the frequency (and for DVB-C the symbol rate) against the info
 * block.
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
 *
 * A refused tune sends nothing, and the chips may still be locked on the
 * last channel: until the next tune the status reports no lock rather than
 * that channel's. Either way the statistics' counters start again.
 */
static int zarn_fe_set_frontend(struct dvb_frontend *fe)
{
	struct zarn_fe *priv = to_zarn_fe(fe);
	struct dtv_frontend_properties *c = &fe->dtv_property_cache;
	bool terrestrial = c->delivery_system == SYS_DVBT || c->delivery_system == SYS_DVBT2;
	u32 stream_id = c->stream_id;
	bool refused, kick;

	BUILD_BUG_ON(ZARN_NO_STREAM_ID != NO_STREAM_ID_FILTER);
	if (stream_id > ZARN_STREAM_ID_MAX && c->delivery_system != SYS_DVBT2)
		stream_id = ZARN_NO_STREAM_ID;
	refused = (terrestrial && !zarn_fe_bandwidth_ok(c->bandwidth_hz)) ||
		  (stream_id != ZARN_NO_STREAM_ID && stream_id > ZARN_STREAM_ID_MAX);
	if (refused)
		dev_dbg(&priv->i2c->dev, "zarn_fe: tune refused: bandwidth %u Hz, stream id %u\n",
			c->bandwidth_hz, c->stream_id);

	spin_lock(&priv->known_lock);
	WRITE_ONCE(priv->tune_gen, priv->tune_gen + 1);
	priv->refused = refused;
	priv->tune_failed = false;
	priv->timed_out = false;
	kick = false;
	if (refused) {
		WRITE_ONCE(priv->jobs, priv->jobs & ~ZARN_FE_JOB_TUNE);
	} else {
		priv->request.delivery_system = c->delivery_system;
		priv->request.frequency = c->frequency;
		priv->request.bandwidth_hz = c->bandwidth_hz;
		priv->request.symbol_rate = c->symbol_rate;
		priv->request.modulation = c->modulation;
		priv->request.stream_id = stream_id;
		kick = zarn_fe_queue_locked(priv, ZARN_FE_JOB_TUNE);
	}
	priv->uncor_known = false;
	priv->bits_rem = 0;
	priv->blocks_rem = 0;
	priv->errors_rem = 0;
	priv->stats_time = ktime_get();
	c->post_bit_error.stat[0].uvalue = 0;
	c->post_bit_count.stat[0].uvalue = 0;
	c->block_error.stat[0].uvalue = 0;
	c->block_count.stat[0].uvalue = 0;
	zarn_fe_stats_unavailable(c);
	spin_unlock(&priv->known_lock);

	/* A lock wait under way ends at its next pause. */
	wake_up(&priv->news);
	if (kick)
		queue_work(system_long_wq, &priv->work);
	return refused ? -EINVAL : 0;
}

/*
 * What the ops may do now: go to the bus (ZARN_FE_BUS), answer from what the
 * worker knows while it brings up or tunes, or after a tune that did not
 * reach the chips (ZARN_FE_KNOWN), or answer without the bus because the
 * chips sleep or the last tune was refused (ZARN_FE_IDLE).
 */
enum zarn_fe_answer { ZARN_FE_BUS, ZARN_FE_KNOWN, ZARN_FE_IDLE };

static enum zarn_fe_answer zarn_fe_answer_locked(struct zarn_fe *priv)
{
	lockdep_assert_held(&priv->known_lock);
	if (priv->asleep || priv->refused)
		return ZARN_FE_IDLE;
	if (priv->busy || priv->tune_failed)
		return ZARN_FE_KNOWN;
	return ZARN_FE_BUS;
}

static enum zarn_fe_answer zarn_fe_answer(struct zarn_fe *priv)
{
	enum zarn_fe_answer answer;

	spin_lock(&priv->known_lock);
	answer = zarn_fe_answer_locked(priv);
	spin_unlock(&priv->known_lock);
	return answer;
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
 * While the worker brings up or tunes, nothing new is known.
 */
static int zarn_fe_get_frontend(struct dvb_frontend *fe, struct dtv_frontend_properties *p)
{
	struct zarn_fe *priv = to_zarn_fe(fe);
	u32 symbol_rate = p->symbol_rate;
	enum fe_modulation modulation = p->modulation;
	enum fe_transmit_mode transmission_mode = p->transmission_mode;
	enum fe_guard_interval guard_interval = p->guard_interval;
	enum fe_hierarchy hierarchy = p->hierarchy;
	enum fe_code_rate code_rate_hp = p->code_rate_HP;
	enum fe_code_rate code_rate_lp = p->code_rate_LP;
	enum fe_spectral_inversion inversion = p->inversion;
	enum fe_code_rate fec_inner = p->fec_inner;
	u8 standard = 0;
	int ret;

	if (zarn_fe_answer(priv) != ZARN_FE_BUS)
		return 0;
	mutex_lock(&priv->lock);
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

	/* p is the property cache itself at the DVB core's lock events. */
	spin_lock(&priv->known_lock);
	p->symbol_rate = symbol_rate;
	p->modulation = modulation;
	p->transmission_mode = transmission_mode;
	p->guard_interval = guard_interval;
	p->hierarchy = hierarchy;
	p->code_rate_HP = code_rate_hp;
	p->code_rate_LP = code_rate_lp;
	p->inversion = inversion;
	p->fec_inner = fec_inner;
	if (standard == ZARN_STD_DVBT2 && p != &fe->dtv_property_cache)
		p->delivery_system = SYS_DVBT2;
	spin_unlock(&priv->known_lock);
	return 0;
}

/* ---------------------------------------------------------------------------
 * Status and statistics
 */

/*
 * DVBv5 statistics, from the raw reply bytes of one reading pass while
 * locked. The units of the chips' bytes are not documented, so nothing is
 * reported in decibels:
 *  - strength: FE_SCALE_RELATIVE, the tuner's signed level byte over its
 *    whole range, (level + 128) * 257 (-128 is 0, 127 is 65535), the same
 *    value the legacy strength reading gives;
 *  - cnr: FE_SCALE_RELATIVE, the SNR byte over its whole range, byte * 257,
 *    the same value the legacy SNR reading gives;
 *  - post_bit_count: counter, the bits the transport stream carried while
 *    locked, at the rate the DD status gives (bytes 4 and 5, taken as
 *    kbit/s) times the time since the last reading, so that the counter
 *    follows the time on air, however often it is read;
 *  - post_bit_error: counter, the chip's bit-error rate, mantissa *
 *    10^-(exponent + 1), times those bits. Both advance only while the chip
 *    has a rate (exponent 0: no measurement yet) and the stream rate is
 *    known; fractions of a bit carry over to the next reading;
 *  - block_error: counter, the increases of the chip's 16-bit
 *    uncorrected-block counter (uncorrected-block reply byte 1 low, byte 2
 *    high) from its first reading after the tune;
 *  - block_count: counter, an estimate: the 188-byte packets of those bits.
 * A group whose exchange failed, and the bit and block counts while the
 * stream rate reads 0, are FE_SCALE_NOT_AVAILABLE.
 */
static const u32 zarn_fe_pow10[] = {
	1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000,
};

#define ZARN_FE_NANO 1000000000ULL
#define ZARN_FE_BITS_PER_BLOCK (188 * 8)
/*
 * For this long after a lock wait has ended, the status is the one it ended
 * with: the DVB core's frontend thread reads the status as soon as the
 * worker is done, and with a lock then the parameters (its lock event), all
 * while it holds the frontend semaphore that every other descriptor's ioctl
 * waits for. Taking the worker's last reading keeps that moment short; the
 * statistics come with the next reading.
 */
#define ZARN_FE_TUNE_END_MS 100
/* A reading long after the last one counts this much time at most (a stalled bus). */
#define ZARN_FE_STATS_MAX_US (10 * USEC_PER_SEC)

/* Billionths of an error bit in `bits` bits at the chip's rate mantissa * 10^-(exponent + 1). */
static u64 zarn_fe_error_nanobits(u64 bits, u8 mantissa, u8 exponent)
{
	u64 nano = bits * mantissa;

	if (exponent <= 8)
		return nano * zarn_fe_pow10[8 - exponent];
	for (; exponent > 8 && nano; exponent--)
		nano = div_u64(nano, 10);
	return nano;
}

static void zarn_fe_update_stats(struct zarn_fe *priv, struct dtv_frontend_properties *c,
				 const struct zarn_raw_readings *raw)
{
	ktime_t now = ktime_get();
	s64 elapsed_us = ktime_us_delta(now, priv->stats_time);
	bool have_rate = (raw->valid & ZARN_RAW_STATUS) && raw->ts_bit_rate;
	u64 bits = 0;

	lockdep_assert_held(&priv->known_lock);
	priv->stats_time = now;
	elapsed_us = clamp_t(s64, elapsed_us, 0, ZARN_FE_STATS_MAX_US);
	zarn_fe_stats_unavailable(c);

	if (have_rate) {
		/* kbit/s times microseconds is thousandths of a bit. */
		u64 millibits = (u64)raw->ts_bit_rate * elapsed_us + priv->bits_rem;
		u32 rem;

		bits = div_u64_rem(millibits, 1000, &rem);
		priv->bits_rem = rem;
	}
	if (raw->valid & ZARN_RAW_LEVEL) {
		c->strength.stat[0].scale = FE_SCALE_RELATIVE;
		c->strength.stat[0].uvalue = (raw->level + 128) * 257;
	}
	if (raw->valid & ZARN_RAW_SNR) {
		c->cnr.stat[0].scale = FE_SCALE_RELATIVE;
		c->cnr.stat[0].uvalue = raw->snr * 257;
	}
	if ((raw->valid & ZARN_RAW_BER) && have_rate) {
		if (raw->ber_exponent) {
			u64 nano =
				zarn_fe_error_nanobits(bits, raw->ber_mantissa, raw->ber_exponent) +
				priv->errors_rem;
			u64 errors = div64_u64_rem(nano, ZARN_FE_NANO, &priv->errors_rem);

			/* A rate above 1 (mantissa 255, exponent 1) counts every bit. */
			if (errors > bits) {
				errors = bits;
				priv->errors_rem = 0;
			}
			c->post_bit_error.stat[0].uvalue += errors;
			c->post_bit_count.stat[0].uvalue += bits;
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
	if (have_rate) {
		u64 packet_bits = bits + priv->blocks_rem;
		u32 rem;

		c->block_count.stat[0].uvalue +=
			div_u64_rem(packet_bits, ZARN_FE_BITS_PER_BLOCK, &rem);
		priv->blocks_rem = rem;
		c->block_count.stat[0].scale = FE_SCALE_COUNTER;
	}
}

/*
 * The lock state, and while locked the statistics (the usual pattern: the
 * DVB core's frontend thread calls this every status interval, so the
 * statistics stay fresh while an application watches). While the worker
 * brings up or tunes, the answer is what it last read, at once; the
 * statistics are then not available. A failed statistics reading does not
 * fail the lock state, which was read: the groups it could not read are
 * FE_SCALE_NOT_AVAILABLE. FE_TIMEDOUT is added while the last lock wait
 * ended without a lock and the chips have not locked since.
 */
static int zarn_fe_read_status(struct dvb_frontend *fe, enum fe_status *status)
{
	struct zarn_fe *priv = to_zarn_fe(fe);
	struct dtv_frontend_properties *c = &fe->dtv_property_cache;
	struct zarn_raw_readings raw = { 0 };
	enum fe_status value = FE_NONE;
	int ret = 0;

	spin_lock(&priv->known_lock);
	switch (zarn_fe_answer_locked(priv)) {
	case ZARN_FE_BUS:
		if (ktime_ms_delta(ktime_get(), priv->tune_end) >= ZARN_FE_TUNE_END_MS)
			break;
		value = priv->known_status;
		if (priv->timed_out && !(value & FE_HAS_LOCK))
			value |= FE_TIMEDOUT;
		fallthrough;
	case ZARN_FE_IDLE:
		priv->stats_time = ktime_get();
		zarn_fe_stats_unavailable(c);
		spin_unlock(&priv->known_lock);
		*status = value;
		return 0;
	case ZARN_FE_KNOWN:
		value = priv->known_status;
		ret = priv->known_ret;
		priv->stats_time = ktime_get();
		zarn_fe_stats_unavailable(c);
		spin_unlock(&priv->known_lock);
		*status = value;
		return ret;
	}
	spin_unlock(&priv->known_lock);

	mutex_lock(&priv->lock);
	zarn_drv_read_status(&priv->state, &value);
	ret = zarn_fe_result(priv, "status");
	if (!ret && (value & FE_HAS_LOCK)) {
		zarn_drv_read_raw(&priv->state, &raw);
		zarn_fe_result(priv, "statistics");
	}
	spin_lock(&priv->known_lock);
	if (value & FE_HAS_LOCK) {
		priv->timed_out = false;
		zarn_fe_update_stats(priv, c, &raw);
	} else {
		if (priv->timed_out)
			value |= FE_TIMEDOUT;
		priv->stats_time = ktime_get();
		zarn_fe_stats_unavailable(c);
	}
	spin_unlock(&priv->known_lock);
	mutex_unlock(&priv->lock);
	*status = value;
	return ret;
}

/*
 * Whether the DD status's standard code names a per-standard status, which
 * holds the SNR byte (DVB-T, DVB-T2, DVB-C); for any other the SNR reads 0.
 */
static bool zarn_fe_standard_known(u8 standard)
{
	return standard == ZARN_STD_DVBT || standard == ZARN_STD_DVBT2 || standard == ZARN_STD_DVBC;
}

/*
 * The legacy readings: 0 while the chips sleep, the last tune was refused or
 * the worker brings up or tunes; -EIO when the bus failed. SNR is on the
 * scale of DTV_STAT_CNR (the SNR byte times 257), where applications read
 * it as a share of 0xffff; the other three are the core's own values.
 */
static int zarn_fe_read_snr(struct dvb_frontend *fe, u16 *snr)
{
	struct zarn_fe *priv = to_zarn_fe(fe);
	struct zarn_raw_readings raw = { 0 };
	int ret = 0;

	*snr = 0;
	if (zarn_fe_answer(priv) != ZARN_FE_BUS)
		return 0;
	mutex_lock(&priv->lock);
	zarn_drv_read_raw(&priv->state, &raw);
	/* Only the SNR group counts here: the others' failures are logged, not returned. */
	ret = zarn_fe_result(priv, "SNR reading");
	if (raw.valid & ZARN_RAW_SNR)
		*snr = raw.snr * 257;
	if ((raw.valid & ZARN_RAW_SNR) ||
	    ((raw.valid & ZARN_RAW_STATUS) && !zarn_fe_standard_known(raw.standard)))
		ret = 0;
	mutex_unlock(&priv->lock);
	return ret;
}

/* The core leaves the value alone when the chip has no count yet: report 0. */
static int zarn_fe_read_ber(struct dvb_frontend *fe, u32 *ber)
{
	struct zarn_fe *priv = to_zarn_fe(fe);
	u32 value = 0;
	int ret = 0;

	if (zarn_fe_answer(priv) == ZARN_FE_BUS) {
		mutex_lock(&priv->lock);
		zarn_drv_read_ber(&priv->state, &value);
		ret = zarn_fe_result(priv, "BER reading");
		mutex_unlock(&priv->lock);
	}
	*ber = value;
	return ret;
}

static int zarn_fe_read_ucblocks(struct dvb_frontend *fe, u32 *ucblocks)
{
	struct zarn_fe *priv = to_zarn_fe(fe);
	u32 value = 0;
	int ret = 0;

	if (zarn_fe_answer(priv) == ZARN_FE_BUS) {
		mutex_lock(&priv->lock);
		zarn_drv_read_ucblocks(&priv->state, &value);
		ret = zarn_fe_result(priv, "uncorrected-block reading");
		mutex_unlock(&priv->lock);
	}
	*ucblocks = value;
	return ret;
}

static int zarn_fe_read_signal_strength(struct dvb_frontend *fe, u16 *strength)
{
	struct zarn_fe *priv = to_zarn_fe(fe);
	u16 value = 0;
	int ret = 0;

	if (zarn_fe_answer(priv) == ZARN_FE_BUS) {
		mutex_lock(&priv->lock);
		zarn_drv_read_signal_strength(&priv->state, &value);
		ret = zarn_fe_result(priv, "strength reading");
		mutex_unlock(&priv->lock);
	}
	*strength = value;
	return ret;
}

static enum dvbfe_algo zarn_fe_get_frontend_algo(struct dvb_frontend *fe)
{
	return DVBFE_ALGO_HW;
}

/*
 * Called by the DVB core's frontend thread each time it wakes up; re_tune
 * is set once per tune request, which goes to the worker. Every call reports
 * the lock state (what the worker last read while it tunes), which the DVB
 * core turns into events. The thread comes back every
 * ZARN_FE_TUNING_INTERVAL while the worker tunes, every
 * ZARN_FE_ACQUIRE_INTERVAL until a lock after that, and every
 * ZARN_FE_STATUS_INTERVAL while locked or while the bus fails.
 */
static int zarn_fe_tune(struct dvb_frontend *fe, bool re_tune, unsigned int mode_flags,
			unsigned int *delay, enum fe_status *status)
{
	struct zarn_fe *priv = to_zarn_fe(fe);
	int ret;

	*status = FE_NONE;
	*delay = ZARN_FE_STATUS_INTERVAL;
	if (re_tune) {
		ret = zarn_fe_set_frontend(fe);
		if (ret)
			return ret;
	}
	ret = zarn_fe_read_status(fe, status);
	spin_lock(&priv->known_lock);
	if (priv->busy)
		*delay = ZARN_FE_TUNING_INTERVAL;
	else if (!ret && !(*status & FE_HAS_LOCK))
		*delay = ZARN_FE_ACQUIRE_INTERVAL;
	spin_unlock(&priv->known_lock);
	return ret;
}

/* Frees a frontend; zarn_fe_attach()'s undo. */
static void zarn_fe_free(struct zarn_fe *priv)
{
	mutex_lock(&zarn_fe_list_lock);
	list_del_init(&priv->node);
	mutex_unlock(&zarn_fe_list_lock);
	mutex_destroy(&priv->lock);
	kmem_cache_free(zarn_fe_cache, priv);
}

/* dvb_frontend_detach(): the DVB core is done with the frontend, its thread has ended. */
static void zarn_fe_release(struct dvb_frontend *fe)
{
	struct zarn_fe *priv = to_zarn_fe(fe);
	bool free_now = true;

	zarn_fe_stop(priv);
	if (priv->bound) {
		/*
		 * The DVB core's fepriv is freed right after this call; a
		 * later registration of the same frontend starts afresh.
		 */
		mutex_lock(&zarn_fe_list_lock);
		fe->frontend_priv = NULL;
		if (priv->handed_out)
			priv->handed_out--;
		free_now = priv->unbound && !priv->handed_out;
		mutex_unlock(&zarn_fe_list_lock);
	}
	if (free_now)
		zarn_fe_free(priv);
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
	.suspend = zarn_fe_suspend,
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

/*
 * Makes a frontend on a bus and enters it in zarn_fe_list (which the bus
 * transfers look it up in); nothing is sent.
 */
static struct zarn_fe *zarn_fe_create(struct i2c_adapter *i2c, u8 ts_bus_mode, u8 ts_clock_mode)
{
	struct zarn_fe *priv, *other;

	if (!i2c_check_functionality(i2c, I2C_FUNC_I2C)) {
		dev_err(&i2c->dev,
			"zarn_fe: the bus does not do plain I2C messages, which the chips' commands are\n");
		return ERR_PTR(-EOPNOTSUPP);
	}
	priv = kmem_cache_zalloc(zarn_fe_cache, GFP_KERNEL);
	if (!priv)
		return ERR_PTR(-ENOMEM);

	mutex_init(&priv->lock);
	spin_lock_init(&priv->known_lock);
	init_waitqueue_head(&priv->news);
	INIT_WORK(&priv->work, zarn_fe_work);
	priv->i2c = i2c;
	priv->ts_bus_mode = ts_bus_mode;
	priv->ts_clock_mode = ts_clock_mode;
	priv->stats_time = ktime_get();
	zarn_fe_reattach(priv);
	priv->fe.ops = zarn_fe_ops;
	priv->fe.demodulator_priv = priv;

	mutex_lock(&zarn_fe_list_lock);
	list_for_each_entry(other, &zarn_fe_list, node) {
		if (other->i2c == i2c) {
			mutex_unlock(&zarn_fe_list_lock);
			dev_err(&i2c->dev,
				"zarn_fe: this bus already has a zarn frontend; the chips' addresses are fixed, so a bus carries one\n");
			mutex_destroy(&priv->lock);
			kmem_cache_free(zarn_fe_cache, priv);
			return ERR_PTR(-EBUSY);
		}
	}
	list_add(&priv->node, &zarn_fe_list);
	mutex_unlock(&zarn_fe_list_lock);
#ifdef ZARN_FW_PLACEHOLDER
	dev_warn(&i2c->dev,
		 "zarn_fe: placeholder firmware (a test build): real chips will not run it\n");
#endif
	return priv;
}

struct dvb_frontend *zarn_fe_attach(struct i2c_adapter *i2c, u8 ts_bus_mode, u8 ts_clock_mode)
{
	struct zarn_fe *priv = zarn_fe_create(i2c, ts_bus_mode, ts_clock_mode);

	return IS_ERR(priv) ? NULL : &priv->fe;
}
EXPORT_SYMBOL_GPL(zarn_fe_attach); /* GPL: dvb_attach() uses symbol_get(), which needs it */

/*
 * As dvb_attach() would, but with the reason of a refusal: the module
 * reference that dvb_attach() takes (with the DVB core's attach support
 * built in) is the one that dvb_frontend_detach() drops.
 */
struct dvb_frontend *zarn_fe_register(struct dvb_adapter *adap, struct i2c_adapter *i2c,
				      u8 ts_bus_mode, u8 ts_clock_mode)
{
	struct zarn_fe *priv;
	int ret;

	if (IS_ENABLED(CONFIG_MEDIA_ATTACH) && !try_module_get(THIS_MODULE))
		return ERR_PTR(-ENODEV);
	priv = zarn_fe_create(i2c, ts_bus_mode, ts_clock_mode);
	if (IS_ERR(priv)) {
		if (IS_ENABLED(CONFIG_MEDIA_ATTACH))
			module_put(THIS_MODULE);
		return ERR_CAST(priv);
	}

	ret = dvb_register_frontend(adap, &priv->fe);
	if (ret) {
		dvb_frontend_detach(&priv->fe);
		return ERR_PTR(ret);
	}
	return &priv->fe;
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

/* ---------------------------------------------------------------------------
 * The I2C driver: a client at the demodulator's address, made by a bridge
 * driver (dvb_module_probe() with struct zarn_fe_platform_data) or by the
 * device tree. Its frontend lives as long as the binding: the DVB core's
 * release does nothing, remove() frees it.
 */

static struct i2c_driver zarn_fe_driver;

/*
 * Does the demodulator answer? Its part information, with no wake-up and no
 * firmware. A chip that acknowledges the command but shows no clear-to-send
 * is there, asleep (a frontend bound before left it powered down) or busy;
 * one that acknowledges nothing is not.
 */
static int zarn_fe_probe_chip(struct zarn_fe *priv, struct device *dev)
{
	struct zarn_part_info info;
	u8 result;

	mutex_lock(&priv->lock);
	zarn_drv_read_part_info(&priv->state, false, &info);
	result = priv->state.last_result;
	mutex_unlock(&priv->lock);

	if (!info.acknowledged) {
		dev_err(dev,
			"nothing acknowledges the part-information command at 0x%02x (result %u): no demodulator, or it is not powered\n",
			priv->state.demod_addr, result);
		return -ENODEV;
	}
	if (result != ZARN_OK)
		dev_info(dev, "demodulator acknowledges, not ready (result %u): asleep or busy\n",
			 result);
	else
		dev_info(dev, "demodulator revision '%c' (part information %*ph)\n",
			 info.revision >= 0x20 && info.revision < 0x7f ? info.revision : '?',
			 ZARN_PART_INFO_LEN, info.reply);
	return 0;
}

/* The settings the chips take: bus mode 0 to 2, clock mode 0 or 1, gapped or not. */
static int zarn_fe_check_ts(struct device *dev, const char *from, u32 bus_mode, u32 clock_mode)
{
	if (bus_mode > ZARN_FE_TS_BUS_MODE_B) {
		dev_err(dev, "%s: transport-stream bus mode %u; accepted: 0, 1 or 2\n", from,
			bus_mode);
		return -EINVAL;
	}
	if ((clock_mode & ~ZARN_FE_TS_CLOCK_GAPPED) > ZARN_FE_TS_CLOCK_MODE_B) {
		dev_err(dev,
			"%s: transport-stream clock mode 0x%02x; accepted: 0 or 1, with 0x80 (gapped) or not\n",
			from, clock_mode);
		return -EINVAL;
	}
	return 0;
}

/* One optional u32 property: absent keeps *value; present but not one u32 is an error. */
static int zarn_fe_read_u32(struct device *dev, const char *name, u32 *value)
{
	int ret;

	if (!device_property_present(dev, name))
		return 0;
	ret = device_property_read_u32(dev, name, value);
	if (ret)
		dev_err(dev, "%s is not one 32-bit cell (%d)\n", name, ret);
	return ret;
}

/* The transport-stream settings from the device tree; what is not there stays the default. */
static int zarn_fe_ts_of_device(struct device *dev, u8 *ts_bus_mode, u8 *ts_clock_mode)
{
	u32 bus_mode = *ts_bus_mode, clock_mode = *ts_clock_mode;
	int ret;

	ret = zarn_fe_read_u32(dev, "zarn,ts-bus-mode", &bus_mode);
	if (!ret)
		ret = zarn_fe_read_u32(dev, "zarn,ts-clock-mode", &clock_mode);
	if (!ret)
		ret = zarn_fe_check_ts(dev, "device tree", bus_mode, clock_mode);
	if (ret)
		return ret;
	if (device_property_read_bool(dev, "zarn,ts-clock-gapped"))
		clock_mode |= ZARN_FE_TS_CLOCK_GAPPED;
	*ts_bus_mode = bus_mode;
	*ts_clock_mode = clock_mode;
	return 0;
}

/*
 * Gives a bridge the bound frontend. The DVB core calls its release once
 * for each bridge that had it, after dvb_frontend_detach() and the last
 * close, and with its attach support built in drops a module reference
 * then (as for dvb_attach()): take it here.
 */
static struct dvb_frontend *zarn_fe_hand_out(struct zarn_fe *priv)
{
	if (IS_ENABLED(CONFIG_MEDIA_ATTACH))
		__module_get(THIS_MODULE);
	mutex_lock(&zarn_fe_list_lock);
	priv->handed_out++;
	mutex_unlock(&zarn_fe_list_lock);
	return &priv->fe;
}

static int zarn_fe_i2c_probe(struct i2c_client *client)
{
	struct zarn_fe_platform_data *pdata = dev_get_platdata(&client->dev);
	u8 ts_bus_mode = ZARN_FE_TS_BUS_MODE_A;
	u8 ts_clock_mode = ZARN_FE_TS_CLOCK_MODE_A;
	struct zarn_fe *priv;
	int ret;

	if (client->addr != ZARN_FE_DEMOD_ADDR) {
		dev_err(&client->dev,
			"a client at 0x%02x; accepted: the demodulator's address, 0x%02x\n",
			client->addr, ZARN_FE_DEMOD_ADDR);
		return -EINVAL;
	}
	if (pdata) {
		ret = zarn_fe_check_ts(&client->dev, "platform data", pdata->ts_bus_mode,
				       pdata->ts_clock_mode);
		ts_bus_mode = pdata->ts_bus_mode;
		ts_clock_mode = pdata->ts_clock_mode;
	} else {
		ret = zarn_fe_ts_of_device(&client->dev, &ts_bus_mode, &ts_clock_mode);
	}
	if (ret)
		return ret;

	priv = zarn_fe_create(client->adapter, ts_bus_mode, ts_clock_mode);
	if (IS_ERR(priv))
		return PTR_ERR(priv);
	priv->bound = true;

	ret = zarn_fe_probe_chip(priv, &client->dev);
	if (ret) {
		zarn_fe_free(priv);
		return ret;
	}
	i2c_set_clientdata(client, priv);
	if (pdata && pdata->fe)
		*pdata->fe = zarn_fe_hand_out(priv);
	return 0;
}

/*
 * Unbinding stops the worker and frees the bus for another binding. The
 * frontend itself goes now if no bridge holds it; otherwise with the DVB
 * core's last release. A frontend handed out but never registered (a
 * bridge that gave up before registering it) has no release to come: its
 * module references are dropped here.
 */
static void zarn_fe_i2c_remove(struct i2c_client *client)
{
	struct zarn_fe *priv = i2c_get_clientdata(client);
	unsigned int unclaimed = 0;
	bool free_now;

	zarn_fe_stop(priv);
	mutex_lock(&zarn_fe_list_lock);
	list_del_init(&priv->node);
	priv->unbound = true;
	if (!priv->fe.frontend_priv) {
		unclaimed = priv->handed_out;
		priv->handed_out = 0;
	}
	free_now = !priv->handed_out;
	mutex_unlock(&zarn_fe_list_lock);

	if (IS_ENABLED(CONFIG_MEDIA_ATTACH))
		while (unclaimed--)
			module_put(THIS_MODULE);
	if (free_now)
		zarn_fe_free(priv);
}

struct dvb_frontend *zarn_fe_client_frontend(struct i2c_client *client)
{
	struct zarn_fe *priv;

	if (!client || client->dev.driver != &zarn_fe_driver.driver)
		return NULL;
	priv = i2c_get_clientdata(client);
	return priv ? zarn_fe_hand_out(priv) : NULL;
}
EXPORT_SYMBOL_GPL(zarn_fe_client_frontend);

static const struct i2c_device_id zarn_fe_id_table[] = { { "zarn_fe", 0 }, {} };
MODULE_DEVICE_TABLE(i2c, zarn_fe_id_table);

static const struct of_device_id zarn_fe_of_match[] = { { .compatible = "zarn,fe" }, {} };
MODULE_DEVICE_TABLE(of, zarn_fe_of_match);

static struct i2c_driver zarn_fe_driver = {
	.driver = {
		.name = "zarn_fe",
		.of_match_table = zarn_fe_of_match,
		.suppress_bind_attrs = true,
	},
	.probe_new = zarn_fe_i2c_probe,
	.remove = zarn_fe_i2c_remove,
	.id_table = zarn_fe_id_table,
};

static int __init zarn_fe_init_module(void)
{
	int ret;

	zarn_fe_cache = KMEM_CACHE(zarn_fe, 0);
	if (!zarn_fe_cache)
		return -ENOMEM;
	ret = i2c_add_driver(&zarn_fe_driver);
	if (ret)
		kmem_cache_destroy(zarn_fe_cache);
	return ret;
}
module_init(zarn_fe_init_module);

/*
 * Every bound frontend is unbound first; every attached one has been
 * released (dvb_attach() holds the module until then).
 */
static void __exit zarn_fe_exit_module(void)
{
	i2c_del_driver(&zarn_fe_driver);
	kmem_cache_destroy(zarn_fe_cache);
}
module_exit(zarn_fe_exit_module);

#ifndef ZARN_FW_IMAGES
#define ZARN_FW_IMAGES "unknown"
#endif
/* Which firmware images the core carries (modinfo firmware_images). */
MODULE_INFO(firmware_images, ZARN_FW_IMAGES);
MODULE_DESCRIPTION("zarn DVB-T/T2/C demodulator and tuner frontend");
MODULE_LICENSE("GPL");

/* SPDX-License-Identifier: GPL-2.0 */
/*
 * zarn_fe: DVB-T/T2/C frontend of a demodulator (I2C 0x64) and a silicon
 * tuner (I2C 0x60, behind the demodulator's pass-through gate), for DVB
 * bridge drivers and device trees.
 *
 * Two ways to bind it:
 * - as an I2C device: the driver "zarn_fe" binds a client at 0x64, made by a
 *   bridge driver with dvb_module_probe() and struct zarn_fe_platform_data,
 *   or by the device tree (compatible "zarn,fe"); its probe checks that the
 *   demodulator answers;
 * - with dvb_attach(zarn_fe_attach, ...), which sends nothing on the bus.
 * The chips' addresses are fixed, so an I2C bus carries one frontend.
 */
#ifndef ZARN_FE_H
#define ZARN_FE_H

#include <linux/err.h>
#include <linux/kconfig.h>
#include <linux/printk.h>
#include <linux/types.h>

struct dvb_adapter;
struct dvb_frontend;
struct i2c_adapter;
struct i2c_client;

/**
 * enum zarn_fe_ts_bus_mode - transport-stream bus mode
 * @ZARN_FE_TS_BUS_MODE_NONE: output-mode field 0 (every value but 1 and 2 gives it too)
 * @ZARN_FE_TS_BUS_MODE_A:    output-mode field 3
 * @ZARN_FE_TS_BUS_MODE_B:    output-mode field 6
 *
 * The output-mode field of the demodulator's transport-stream output
 * property (0x1001, bits 0 to 3).
 */
enum zarn_fe_ts_bus_mode {
	ZARN_FE_TS_BUS_MODE_NONE = 0,
	ZARN_FE_TS_BUS_MODE_A = 1,
	ZARN_FE_TS_BUS_MODE_B = 2,
};

/**
 * DOC: transport-stream clock mode
 *
 * Bits 0 to 3 of ts_clock_mode choose the clock field of the same property
 * (bits 4 and 5): ZARN_FE_TS_CLOCK_MODE_A gives 0x10 (so does every value
 * but 1), ZARN_FE_TS_CLOCK_MODE_B 0x20. ZARN_FE_TS_CLOCK_GAPPED (bit 7),
 * ORed into either, asks for a clock that runs only while bytes are sent
 * (bit 6). Bits 4 to 6 are ignored by the chips; the I2C driver refuses
 * them.
 */
#define ZARN_FE_TS_CLOCK_MODE_A 0x00
#define ZARN_FE_TS_CLOCK_MODE_B 0x01
#define ZARN_FE_TS_CLOCK_GAPPED 0x80

/**
 * struct zarn_fe_platform_data - how a bridge driver binds the I2C driver
 * @ts_bus_mode:   an enum zarn_fe_ts_bus_mode value
 * @ts_clock_mode: ZARN_FE_TS_CLOCK_MODE_A or _B, with ZARN_FE_TS_CLOCK_GAPPED
 *                 or not
 * @fe:            where probe stores the frontend, for the bridge to pass to
 *                 dvb_register_frontend(); set only when probe succeeds
 *
 * The settings reach the chips at the frontend's first initialisation;
 * probe refuses values the chips do not take (-EINVAL). The bridge
 * registers the frontend, and at the end unregisters it, calls
 * dvb_frontend_detach() and then dvb_module_release(), which unbinds the
 * driver. The frontend is freed when both the binding and the DVB core are
 * done with it, so an application that still has the frontend open may
 * close it later.
 */
struct zarn_fe_platform_data {
	u8 ts_bus_mode;
	u8 ts_clock_mode;
	struct dvb_frontend **fe;
};

#if IS_REACHABLE(CONFIG_DVB_ZARN_FE)
/**
 * zarn_fe_attach() - create a front end on an I2C bus
 * @i2c:           the bus both chips sit on
 * @ts_bus_mode:   transport-stream bus mode, an enum zarn_fe_ts_bus_mode value
 * @ts_clock_mode: transport-stream clock mode, ZARN_FE_TS_CLOCK_MODE_*
 *
 * Sends nothing on the bus: the chips are first spoken to when the DVB core
 * calls the frontend's init operation. Bind it the way DVB frontends are
 * bound, with dvb_attach(zarn_fe_attach, ...): dvb_frontend_detach() drops
 * the module reference that dvb_attach() takes. The frontend's release
 * operation frees it.
 *
 * Return: the frontend, or NULL when the bus is not an I2C bus, already has
 * a zarn frontend, or memory ran out (the kernel log says which).
 */
struct dvb_frontend *zarn_fe_attach(struct i2c_adapter *i2c, u8 ts_bus_mode, u8 ts_clock_mode);

/**
 * zarn_fe_register() - attach a front end and register it with a DVB adapter
 * @adap:          a DVB adapter registered with dvb_register_adapter()
 * @i2c:           as for zarn_fe_attach()
 * @ts_bus_mode:   as for zarn_fe_attach()
 * @ts_clock_mode: as for zarn_fe_attach()
 *
 * The whole frontend side of a bridge driver in one call: dvb_attach() of
 * zarn_fe_attach(), then dvb_register_frontend(). Undo it with
 * zarn_fe_unregister() before dvb_unregister_adapter().
 *
 * Return: the registered frontend, or an ERR_PTR() value: -EOPNOTSUPP when
 * the bus does not do plain I2C messages, -EBUSY when it already has a zarn
 * frontend, -ENOMEM, -ENODEV when the module is going away, or what
 * dvb_register_frontend() returned.
 */
struct dvb_frontend *zarn_fe_register(struct dvb_adapter *adap, struct i2c_adapter *i2c,
				      u8 ts_bus_mode, u8 ts_clock_mode);

/**
 * zarn_fe_unregister() - unregister and free a frontend of zarn_fe_register()
 * @fe: the frontend; NULL or an ERR_PTR() value is ignored
 */
void zarn_fe_unregister(struct dvb_frontend *fe);

/**
 * zarn_fe_client_frontend() - the frontend of an I2C client zarn_fe is bound to
 * @client: an I2C client, for example the one a device tree node made
 *
 * For a bridge that finds the frontend's client itself (from a device-tree
 * phandle, say) rather than making it with dvb_module_probe(). Each
 * frontend it gives is to be registered and, at the end, unregistered and
 * detached with dvb_frontend_detach(), as with the platform data's.
 *
 * Return: the frontend, or NULL when the driver is not bound to @client
 * (not yet, perhaps: the bridge can defer its probe).
 */
struct dvb_frontend *zarn_fe_client_frontend(struct i2c_client *client);
#else
static inline struct dvb_frontend *zarn_fe_attach(struct i2c_adapter *i2c, u8 ts_bus_mode,
						  u8 ts_clock_mode)
{
	pr_warn("%s: driver disabled by Kconfig\n", __func__);
	return NULL;
}

static inline struct dvb_frontend *zarn_fe_register(struct dvb_adapter *adap,
						    struct i2c_adapter *i2c, u8 ts_bus_mode,
						    u8 ts_clock_mode)
{
	pr_warn("%s: driver disabled by Kconfig\n", __func__);
	return ERR_PTR(-ENODEV);
}

static inline void zarn_fe_unregister(struct dvb_frontend *fe)
{
}

static inline struct dvb_frontend *zarn_fe_client_frontend(struct i2c_client *client)
{
	return NULL;
}
#endif

#endif /* ZARN_FE_H */

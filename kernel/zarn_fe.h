/* SPDX-License-Identifier: GPL-2.0 */
/*
 * zarn_fe: DVB-T/T2/C frontend of a demodulator (I2C 0x64) and a silicon
 * tuner (I2C 0x60, behind the demodulator's pass-through gate), for DVB
 * bridge drivers.
 */
#ifndef ZARN_FE_H
#define ZARN_FE_H

#include <linux/types.h>

struct dvb_adapter;
struct dvb_frontend;
struct i2c_adapter;

/**
 * zarn_fe_attach() - create a front end on an I2C bus
 * @i2c:           the bus both chips sit on
 * @ts_bus_mode:   transport-stream bus mode, handed to the chips unchanged
 *                 at the first initialisation
 * @ts_clock_mode: transport-stream clock mode, likewise
 *
 * Sends nothing on the bus: the chips are first spoken to when the DVB core
 * calls the frontend's init operation. Bind it the way DVB frontends are
 * bound, with dvb_attach(zarn_fe_attach, ...): dvb_frontend_detach() drops
 * the module reference that dvb_attach() takes. The frontend's release
 * operation frees it.
 *
 * Return: the frontend, or NULL when out of memory.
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
 * Return: the registered frontend, or an ERR_PTR() value.
 */
struct dvb_frontend *zarn_fe_register(struct dvb_adapter *adap, struct i2c_adapter *i2c,
				      u8 ts_bus_mode, u8 ts_clock_mode);

/**
 * zarn_fe_unregister() - unregister and free a frontend of zarn_fe_register()
 * @fe: the frontend; NULL or an ERR_PTR() value is ignored
 */
void zarn_fe_unregister(struct dvb_frontend *fe);

#endif /* ZARN_FE_H */

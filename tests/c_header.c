// SPDX-License-Identifier: GPL-2.0
/* The public headers as a C translation unit sees them: they must compile as C11 and link. */
#include "zarn_op.h"
#include "zarn_cmd.h"

#include <stddef.h>

/* The core's "no stream id" is the DVB API's, which the adapter passes on as it is. */
_Static_assert(ZARN_NO_STREAM_ID == NO_STREAM_ID_FILTER, "ZARN_NO_STREAM_ID differs from NO_STREAM_ID_FILTER");
/* The command table's constants are C enumeration constants. */
_Static_assert(ZARN_DEMOD_DD_STATUS == 0x87 && ZARN_TUNER_TUNE_LEN == 8, "the command table reads as C");

size_t zarn_c_state_size(void)
{
	return sizeof(struct zarn_state);
}

size_t zarn_c_offset_of_revBuffer(void)
{
	return offsetof(struct zarn_state, revBuffer);
}

size_t zarn_c_offset_of_ts_clock_mode(void)
{
	return offsetof(struct zarn_state, ts_clock_mode);
}

size_t zarn_c_offset_of_last_result(void)
{
	return offsetof(struct zarn_state, last_result);
}

size_t zarn_c_raw_readings_size(void)
{
	return sizeof(struct zarn_raw_readings);
}

size_t zarn_c_offset_of_raw_level(void)
{
	return offsetof(struct zarn_raw_readings, level);
}

void zarn_c_attach(struct zarn_state *state, struct i2c_adapter *i2c)
{
	zarn_op_attach(state, i2c, 2, 0x81);
}

/* The two additions called from C: the records as C lays them out, filled by the core. */
int zarn_c_read_raw(struct zarn_state *state, struct zarn_raw_readings *raw)
{
	return zarn_drv_read_raw(state, raw);
}

int zarn_c_read_standard(struct zarn_state *state, u8 *standard)
{
	return zarn_drv_read_standard(state, standard);
}

/*
 * The tune in steps from C: the wait record as C lays it out, run to its end the way zarn_op.h
 * describes (msleep is the platform's, as in the kernel).
 */
void msleep(unsigned int msecs);

int zarn_c_tune_stepped(struct zarn_state *state, struct zarn_lock_wait *wait)
{
	zarn_drv_tune_program(state, SYS_DVBT2, 474000000, 8000000, 0, QAM_AUTO, 1, wait);
	for (;;) {
		if (wait->sleep_ms != 0)
			msleep(wait->sleep_ms);
		if (wait->outcome != ZARN_LOCK_WAITING)
			break;
		zarn_drv_lock_poll(state, wait);
	}
	return wait->outcome;
}

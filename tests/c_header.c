/* The public header as a C translation unit sees it: it must compile as C11 and link. */
#include "zarn_op.h"

#include <stddef.h>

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

void zarn_c_attach(struct zarn_state *state, struct i2c_adapter *i2c)
{
	zarn_op_attach(state, i2c, 2, 0x81);
}

// SPDX-License-Identifier: GPL-2.0
// Smallest use of the core: attach a device context to the simulated front end, read the lock
// report, and show the bus trace of that one call.
#include "frontend.h"
#include "zarn_op.h"

#include <cstdio>

int main()
{
	zarn::sim::Frontend fe;
	zarn::host::ClockBinding clock(fe);
	fe.fixed_air().conditions.dd_status = 0x06; // the simulated demodulator reports carrier and lock

	zarn_state state{};
	zarn_op_attach(&state, fe.adapter(), 0, 0);
	fe_status_t status{};
	zarn_drv_read_status(&state, &status);

	std::fputs(zarn::sim::format_trace(fe.trace()).c_str(), stdout);
	std::printf("lock report: 0x%02x%s\n", static_cast<unsigned>(status), (status & FE_HAS_LOCK) ? " (locked)" : "");
	return 0;
}

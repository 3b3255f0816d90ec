// SPDX-License-Identifier: GPL-2.0
// A simulated front end with an air around it, and short ways to tune the core.
#pragma once

#include "air.h"
#include "sim_fixture.h"

#include <optional>

namespace zarn::test {

class OnAir : public SimFrontEnd {
protected:
	std::optional<sim::Air> air; // declared after the front end: detaches before it goes

	// Puts a scenario on the air (replacing the one there).
	void on_air(sim::Scenario scenario)
	{
		air.reset();
		air.emplace(std::move(scenario));
		air->attach(fe);
	}

	// What the demodulator acquires, as the last command left it.
	const sim::Demodulator::Acquisition &acquisition() const { return fe.demod.acquisition(); }
	// The index in the air's scenario of the channel acquired; -1: none.
	int acquired_index() const
	{
		const sim::Channel *c = acquisition().channel();
		return c != nullptr ? static_cast<int>(c - air->scenario().channels.data()) : -1;
	}

	// A scenario of the given channels, acquired at once, giving up at once where nothing is.
	static sim::Scenario quick(std::vector<sim::Channel> channels)
	{
		sim::Scenario sc;
		sc.air.early_end_ms = 0;
		for (sim::Channel &c : channels) {
			c.carrier_ms = 0;
			c.lock_ms = 0;
		}
		sc.channels = std::move(channels);
		return sc;
	}

	static sim::Channel channel(sim::System system, std::uint32_t mhz)
	{
		sim::Channel c = sim::default_channel(system);
		c.frequency_hz = mhz * 1000000;
		return c;
	}

	int tune_t2(std::uint32_t hz, std::uint32_t bandwidth_hz = 8000000, std::uint32_t stream_id = ZARN_NO_STREAM_ID)
	{
		return zarn_drv_set_frontend(&state, SYS_DVBT2, hz, bandwidth_hz, 0, QAM_AUTO, stream_id);
	}
	int tune_t(std::uint32_t hz, std::uint32_t bandwidth_hz = 8000000, std::uint32_t stream_id = ZARN_NO_STREAM_ID)
	{
		return zarn_drv_set_frontend(&state, SYS_DVBT, hz, bandwidth_hz, 0, QAM_AUTO, stream_id);
	}
	int tune_c(std::uint32_t hz, std::uint32_t symbol_rate = 6900000, fe_modulation_t modulation = QAM_256)
	{
		return zarn_drv_set_frontend(&state, SYS_DVBC_ANNEX_A, hz, 8000000, symbol_rate, modulation, ZARN_NO_STREAM_ID);
	}

	fe_status_t lock_report()
	{
		fe_status_t status{};
		zarn_drv_read_status(&state, &status);
		return status;
	}

	// DD status commands written, and the replies read to them.
	std::size_t dd_status_polls() const
	{
		std::size_t n = 0;
		for (const TraceEvent &e : fe.trace())
			if (e.dir == Direction::Write && e.chip == ChipId::Demod && !e.bytes.empty() && e.bytes[0] == 0x87)
				n++;
		return n;
	}
	std::vector<Bytes> dd_status_replies() const
	{
		std::vector<Bytes> out;
		bool after_dd = false;
		for (const TraceEvent &e : fe.trace()) {
			if (e.dir == Direction::Write)
				after_dd = e.chip == ChipId::Demod && !e.bytes.empty() && e.bytes[0] == 0x87;
			else if (e.dir == Direction::Read && after_dd)
				out.push_back(e.bytes);
		}
		return out;
	}
};

} // namespace zarn::test

// SPDX-License-Identifier: GPL-2.0
// The bus trace of a real bus, named the way the simulator names its own transfers.
//
// Every frame is looked up in the simulator's command tables through a pair of shadow chip
// models that follow what the real chips were sent: they take each acknowledged write, so they
// know which command a read answers and, after part information, which firmware image is being
// downloaded and how far it got. The real chip's revision code, read from its part-information
// reply, is given to its shadow so that the image named is the one that chip calls for.
#pragma once

#include "frontend.h"
#include "zarn_host.h"

#include <functional>

namespace zarn::ctl {

class TracingBus final : public host::Backend, public host::Clock {
public:
	TracingBus(host::Backend &bus, host::Clock &clock);

	int transfer(std::span<i2c_msg> msgs) override;
	std::uint64_t now_us() const override { return clock_.now_us(); }
	void sleep_ms(unsigned int ms) override;

	// Told of every transfer and sleep, as the simulator's Frontend::on_event is.
	std::function<void(const sim::TraceEvent &)> on_event;
	// While this returns true, sleeps are not slept and transfers not traced (the bus is halted
	// or the run interrupted).
	std::function<bool()> skip_sleeps;

	// The bus handle to hand to zarn_op_attach().
	i2c_adapter *adapter() { return &adapter_; }

private:
	sim::TraceEvent decode(const i2c_msg &msg, int result, std::uint64_t time_us);
	void decode_write(sim::Chip &chip, std::size_t slot, sim::TraceEvent &e);
	void decode_read(sim::Chip &chip, std::size_t slot, sim::TraceEvent &e);
	sim::Chip *chip_at(std::uint16_t addr);

	host::Backend &bus_;
	host::Clock &clock_;
	i2c_adapter adapter_;
	sim::Demodulator demod_;
	sim::Tuner tuner_;
	std::size_t index_ = 0;
	// The last part-information frame sent to each chip, and the command the shadow took it for.
	struct PartInfoSent {
		sim::Bytes frame;
		const sim::CommandRow *command = nullptr;
	};
	PartInfoSent part_info_[2];
};

} // namespace zarn::ctl

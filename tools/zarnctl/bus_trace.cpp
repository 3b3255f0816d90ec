#include "bus_trace.h"

#include <fmt/format.h>

#include <cerrno>

namespace zarn::ctl {

TracingBus::TracingBus(host::Backend &bus, host::Clock &clock) : bus_(bus), clock_(clock)
{
	adapter_.backend = this;
	adapter_.clock = this;
}

namespace {

bool is_part_info(const sim::CommandRow *row)
{
	return row != nullptr &&
	       (row->description == &protocol::demod::part_info || row->description == &protocol::tuner::part_info);
}

} // namespace

sim::Chip *TracingBus::chip_at(std::uint16_t addr)
{
	if (addr == demod_.address())
		return &demod_;
	if (addr == tuner_.address())
		return &tuner_;
	return nullptr;
}

int TracingBus::transfer(std::span<i2c_msg> msgs)
{
	// Once the bus is halted, the rest of the core's sequence fails at once; it is not traced.
	const bool muted = skip_sleeps && skip_sleeps();
	const std::uint64_t t = clock_.now_us();
	const int r = bus_.transfer(msgs);
	if (muted)
		return r;
	for (std::size_t i = 0; i < msgs.size(); i++) {
		const int result = r < 0 ? r : (static_cast<int>(i) < r ? 1 : -EIO);
		sim::TraceEvent e = decode(msgs[i], result, t);
		if (on_event)
			on_event(e);
	}
	return r;
}

void TracingBus::sleep_ms(unsigned int ms)
{
	if (skip_sleeps && skip_sleeps())
		return;
	sim::TraceEvent e;
	e.time_us = clock_.now_us();
	e.dir = sim::Direction::Sleep;
	e.sleep_ms = ms;
	e.index = index_;
	clock_.sleep_ms(ms);
	if (on_event)
		on_event(e);
}

sim::TraceEvent TracingBus::decode(const i2c_msg &msg, int result, std::uint64_t time_us)
{
	const bool is_read = (msg.flags & I2C_M_RD) != 0;
	const std::span<const sim::Byte> bytes(msg.buf, msg.len);
	sim::TraceEvent e;
	e.time_us = time_us;
	e.dir = is_read ? sim::Direction::Read : sim::Direction::Write;
	e.addr = msg.addr;
	e.index = index_++;
	e.result = result;
	sim::Chip *chip = chip_at(msg.addr);
	if (chip != nullptr)
		e.chip = chip->id();
	const std::size_t slot = chip != nullptr && chip->id() == sim::ChipId::Tuner ? 1 : 0;

	if (result < 0) {
		if (!is_read)
			e.bytes.assign(bytes.begin(), bytes.end());
		else
			e.set_detail(fmt::format("({} bytes)", msg.len));
		e.set_name(result == -ENXIO || result == -EREMOTEIO ? "no acknowledge" : "failed");
		return e;
	}
	e.bytes.assign(bytes.begin(), bytes.end());
	if (chip == nullptr) {
		e.set_name(is_read ? "read" : "write");
		return e;
	}
	if (!is_read) {
		const sim::CommandRow *cmd = chip->on_write(bytes);
		if (cmd == nullptr) {
			e.set_name("unknown frame");
			return e;
		}
		e.set_name(std::string(cmd->name()));
		if (is_part_info(cmd)) {
			part_info_[slot].assign(bytes.begin(), bytes.end());
			return e; // named with the image when the reply tells the revision
		}
		e.set_detail(cmd->description->describe != nullptr ? cmd->arguments(bytes) : chip->last_note().words());
		return e;
	}
	const sim::CommandRow *answered = chip->pending().command;
	e.set_name(fmt::format("reply to {}", answered != nullptr ? answered->name() : "status"));
	const bool cts = !bytes.empty() && (bytes[0] & 0x80) != 0;
	if (!cts) {
		e.set_detail("busy");
	} else if (is_part_info(answered) && bytes.size() > 3 &&
		   !part_info_[slot].empty()) {
		// The shadow now expects the image the real revision calls for.
		chip->back_door().settings().revision = bytes[3];
		chip->on_write(part_info_[slot]);
		e.set_detail(chip->last_note().words());
	}
	return e;
}

} // namespace zarn::ctl

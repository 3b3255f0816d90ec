// SPDX-License-Identifier: GPL-2.0
#include "bus_trace.h"

#include "zarn_protocol.h"

#include <fmt/format.h>

#include <cerrno>

namespace zarn::ctl {

TracingBus::TracingBus(host::Backend &bus, host::Clock &clock) : bus_(bus), clock_(clock)
{
	adapter_.backend = this;
	adapter_.clock = this;
}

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
	const std::size_t slot = chip->id() == sim::ChipId::Tuner ? 1 : 0;
	if (is_read)
		decode_read(*chip, slot, e);
	else
		decode_write(*chip, slot, e);
	return e;
}

// The command the shadow recognises, with what it noted (a firmware piece's place in its image).
void TracingBus::decode_write(sim::Chip &chip, std::size_t slot, sim::TraceEvent &e)
{
	e.command = chip.on_write(e.bytes);
	if (e.command == nullptr)
		return;
	e.note = chip.last_note();
	const protocol::Chip on = chip.id() == sim::ChipId::Tuner ? protocol::Chip::tuner : protocol::Chip::demod;
	const protocol::Command *command = e.note.kind == sim::FrameNote::Kind::Piece ? nullptr : protocol::find(on, e.bytes);
	if (command == &protocol::demod::part_info || command == &protocol::tuner::part_info) {
		// The shadow's revision is its own guess: the image is named when the reply tells the
		// real one, and the frame is shown without it.
		part_info_[slot] = {e.bytes, e.command};
		const std::string name = e.name();
		e.set_name(name);
		e.set_detail({});
	} else if (e.command->description->describe != nullptr) {
		e.note = {}; // the frame's own arguments say it; the shadow's power state is a guess
	}
}

// A reply, named after the command it answers; a part-information reply gives the shadow the
// real chip's revision, so that it expects the image that revision calls for.
void TracingBus::decode_read(sim::Chip &chip, std::size_t slot, sim::TraceEvent &e)
{
	e.command = chip.pending().command;
	const bool cts = !e.bytes.empty() && (e.bytes[0] & protocol::status_cts) != 0;
	const PartInfoSent &sent = part_info_[slot];
	if (!cts || e.command == nullptr || e.command != sent.command || e.bytes.size() <= 3)
		return;
	chip.back_door().settings().revision = e.bytes[3];
	chip.on_write(sent.frame);
	e.note = chip.last_note();
	// A reply's words carry no note of their own: the image the revision calls for is given as
	// the detail.
	const std::string name = e.name();
	e.set_name(name);
	e.set_detail(e.note.words());
}

} // namespace zarn::ctl

// SPDX-License-Identifier: GPL-2.0
// The simulated bus: routing, gate, faults, trace, bus time and the virtual clock.
#include "frontend.h"

#include <fmt/format.h>

#include <cerrno>
#include <thread>

namespace zarn::sim {

// There is no default label, so a compiler can warn when a new kind has no name here; a value
// outside the enum gives "?".
const char *fault_name(FaultKind kind)
{
	switch (kind) {
	case FaultKind::WriteNack:
		return "write not acknowledged";
	case FaultKind::ReadNack:
		return "read not acknowledged";
	case FaultKind::NoCts:
		return "never clear-to-send";
	case FaultKind::ErrorBit:
		return "error bit";
	}
	return "?";
}

Fault fault_at(FaultKind kind, std::size_t index)
{
	// The lambda holds its own copy of the index, so the fault outlives this call. take_fault()
	// checks the direction before the predicate: a WriteNack on the index of a read stays queued
	// and never fires.
	return Fault{kind, [index](const TransferInfo &t) { return t.index == index; }, true, false};
}

BusTiming bus_timing(unsigned int bus_hz)
{
	if (bus_hz <= 100000)
		return {4000, 4000, 4700}; // standard mode
	if (bus_hz <= 400000)
		return {600, 600, 1300}; // fast mode
	return {260, 260, 500};          // fast mode plus
}

std::uint64_t transfer_time_ns(std::size_t payload_bytes, unsigned int bus_hz)
{
	if (bus_hz == 0)
		return 0;
	// Every byte, the address included, takes nine clocks: eight bits and the acknowledge.
	const std::uint64_t clocks = 9 * (1 + static_cast<std::uint64_t>(payload_bytes));
	const BusTiming t = bus_timing(bus_hz);
	// Five payload bytes at 400 kHz are 54 clocks, 135000 ns, and with 600 + 600 + 1300 the
	// transfer takes 137500 ns. Multiplying before dividing keeps fractions of a clock period, and
	// 64 bits have room for the longest message.
	return t.start_hold_ns + clocks * 1000000000ULL / bus_hz + t.stop_setup_ns + t.bus_free_ns;
}

Frontend::Frontend()
{
	adapter_.backend = this;
	adapter_.clock = this;
	// The tuner's output feeds the demodulator, whose acquisition counts on the bus's clock.
	demod.connect(tuner, *this);
	set_outside(nullptr);
}

void Frontend::set_outside(Outside *outside)
{
	// Null selects the frontend's own fixed air. The demodulator then gets a pointer to its
	// conditions, so a test's later edits show without another call; with an attached air it gets
	// null and acquires for itself.
	outside_ = outside != nullptr ? outside : &fixed_air_;
	demod.set_outside(outside_);
	tuner.set_outside(outside_);
	demod.back_door().fix_conditions(outside_ == &fixed_air_ ? &fixed_air_.conditions : nullptr);
}

Frontend::~Frontend() = default;

Chip *Frontend::route(std::uint16_t addr)
{
	if (addr == demod.address())
		return &demod;
	// The gate is looked at for each message, so a command that opens or closes it already counts
	// for the next message of the same transfer() call.
	if (addr == tuner.address() && demod.live().gate_open)
		return &tuner;
	return nullptr;
}

std::optional<FaultKind> Frontend::take_fault(const TransferInfo &info)
{
	for (auto it = faults_.begin(); it != faults_.end(); ++it) {
		// A nack fault waits for a transfer in its own direction, while NoCts and ErrorBit fit
		// either. The first match in order of injection wins and later ones stay queued.
		const bool applies = (it->kind != FaultKind::WriteNack || info.dir == Direction::Write) &&
				     (it->kind != FaultKind::ReadNack || info.dir == Direction::Read);
		if (!applies || !it->when(info))
			continue;
		// Copied before the erase, which destroys the fault and invalidates the iterator.
		const FaultKind kind = it->kind;
		if (it->once)
			faults_.erase(it);
		return kind;
	}
	return std::nullopt;
}

int Frontend::transfer(std::span<i2c_msg> msgs)
{
	int done = 0;
	for (i2c_msg &m : msgs) {
		const int r = transfer_one(m);
		// The error replaces the count: messages before the failed one have already acted on their
		// chips, and the rest are not sent.
		if (r < 0)
			return r;
		done++;
	}
	return done;
}

int Frontend::transfer_one(i2c_msg &msg)
{
	const std::size_t index = transfer_index_++;
	const bool is_read = (msg.flags & I2C_M_RD) != 0;
	const std::span<Byte> bytes(msg.buf, msg.len);
	const TransferInfo info{index, is_read ? Direction::Read : Direction::Write, msg.addr,
				is_read ? std::span<const Byte>() : std::span<const Byte>(bytes)};
	// Asked before routing, so a one-shot fault is used up even when no chip answers the address.
	const std::optional<FaultKind> fault = take_fault(info);

	stats_.transfers++;
	(is_read ? stats_.reads : stats_.writes)++;

	TraceEvent e;
	// Taken before the bus time is added, so that the event shows when the transfer began.
	e.time_us = now_us();
	e.dir = info.dir;
	e.addr = msg.addr;
	e.len = msg.len;
	e.index = index;

	Chip *chip = route(msg.addr);
	if (chip != nullptr)
		e.chip = chip->id();
	const bool nack = chip == nullptr || fault == FaultKind::WriteNack || fault == FaultKind::ReadNack;
	// An address nobody acknowledges ends the transfer after the address byte.
	const std::size_t moved = nack ? 0 : msg.len;
	const std::uint64_t bus_ns = transfer_time_ns(moved, bus_hz);
	stats_.bytes += moved;
	stats_.bus_time_ns += bus_ns;
	// A chip acts on a frame at its stop condition; a read shows the reply as it was at its start.
	if (nack || !is_read)
		now_ns_ += bus_ns;
	if (nack) {
		e.result = -ENXIO;
		if (!is_read)
			e.bytes.assign(bytes.begin(), bytes.end());
		record(std::move(e));
		return -ENXIO;
	}

	e.result = 1;
	if (!is_read) {
		e.bytes.assign(bytes.begin(), bytes.end());
		const CommandRow *cmd = chip->on_write(bytes);
		e.command = cmd;
		if (cmd != nullptr) {
			// The fault spoils the reply on_write() has just prepared, so it must come after that
			// call. An unknown frame has no such reply: the fault is spent without effect.
			if (fault == FaultKind::NoCts)
				chip->back_door().withhold_reply();
			if (fault == FaultKind::ErrorBit)
				chip->back_door().flag_error();
			e.note = chip->last_note();
			// A command the chip ignored in its power state did nothing the world can see.
			if (observer_ != nullptr && !chip->pending().refused)
				observer_->on_command(*this, *chip, *cmd, bytes);
		}
	} else {
		chip->on_read(bytes, fault == FaultKind::NoCts, fault == FaultKind::ErrorBit);
		now_ns_ += bus_ns;
		e.bytes.assign(bytes.begin(), bytes.end());
		e.command = chip->pending().command;
	}
	record(std::move(e));
	return 1;
}

void Frontend::sleep_ms(unsigned int ms)
{
	TraceEvent e;
	e.time_us = now_us();
	e.dir = Direction::Sleep;
	e.sleep_ms = ms;
	e.index = transfer_index_;
	stats_.sleeps++;
	stats_.sleep_ms += ms;
	// Widened before multiplying: 5000 ms is 5000000000 ns, more than 32 bits hold.
	now_ns_ += std::uint64_t{ms} * 1000000;
	if (realtime)
		std::this_thread::sleep_for(std::chrono::milliseconds(ms));
	record(std::move(e));
}

void Frontend::record(TraceEvent e)
{
	// The callback runs before the event is moved into the trace, and also when tracing is off.
	if (on_event)
		on_event(e);
	if (tracing)
		trace_.push_back(std::move(e));
}

std::vector<std::string> Frontend::protocol_errors() const
{
	std::vector<std::string> all = demod.protocol_errors();
	all.insert(all.end(), tuner.protocol_errors().begin(), tuner.protocol_errors().end());
	return all;
}

void Frontend::start_initialised()
{
	// The gate is left as it was. After a reset it is closed, so the tuner answers only once a
	// command has opened it.
	auto d = demod.back_door();
	d.install_firmware();
	d.live().awake = true;
	auto t = tuner.back_door();
	t.install_firmware();
	t.live().powered_up = true;
	t.live().xout = true;
}

void Frontend::reset()
{
	demod.reset();
	tuner.reset();
	trace_.clear();
	stats_ = {};
	faults_.clear();
	// Fault indexes and trace indexes count from the reset again, unlike after clear_stats(),
	// which leaves the numbering alone.
	transfer_index_ = 0;
}

void TraceEvent::set_name(std::string words)
{
	// Copies of an event may share the words, so they are replaced by a changed copy and never
	// edited in place. A detail set earlier is carried over.
	auto w = fixed_words_ ? std::make_shared<Words>(*fixed_words_) : std::make_shared<Words>();
	w->name = std::move(words);
	fixed_words_ = std::move(w);
}

void TraceEvent::set_detail(std::string words)
{
	auto w = fixed_words_ ? std::make_shared<Words>(*fixed_words_) : std::make_shared<Words>();
	w->detail = std::move(words);
	fixed_words_ = std::move(w);
}

std::string TraceEvent::name() const
{
	if (fixed_words_)
		return fixed_words_->name;
	if (dir == Direction::Sleep)
		return {};
	// The chip is filled in only when the address was routed, so a failure that names a chip came
	// from an injected fault.
	if (result < 0)
		return chip ? "not acknowledged (fault)" : "no acknowledge";
	if (dir == Direction::Write)
		return command != nullptr ? std::string(command->name()) : "unknown frame";
	return fmt::format("reply to {}", command != nullptr ? command->name() : "status");
}

std::string TraceEvent::detail() const
{
	if (fixed_words_)
		return fixed_words_->detail;
	if (dir == Direction::Sleep)
		return {};
	if (result < 0)
		return dir == Direction::Read ? fmt::format("({} bytes)", len) : std::string();
	if (dir == Direction::Read)
		return !bytes.empty() && (bytes[0] & protocol::status_cts) == 0 ? "busy" : "";
	if (command == nullptr)
		return {};
	std::string out = command->arguments(bytes);
	const std::string noted = note.words();
	if (!noted.empty())
		out += (out.empty() ? "" : ", ") + noted;
	return out;
}

std::string format_event(const TraceEvent &e)
{
	const double ms = static_cast<double>(e.time_us) / 1000.0;
	if (e.dir == Direction::Sleep)
		return fmt::format("{:10.3f} ms        sleep {} ms", ms, e.sleep_ms);
	std::string hex;
	for (Byte b : e.bytes)
		hex += fmt::format("{:02X} ", b);
	// Drops the space after the last byte.
	if (!hex.empty())
		hex.pop_back();
	const std::string who = e.chip ? chip_name(*e.chip) : fmt::format("0x{:02X}", e.addr);
	std::string line = fmt::format("{:10.3f} ms  {:5} {} {}", ms, who, e.dir == Direction::Write ? 'W' : 'R', hex);
	line += "  " + e.name();
	if (const std::string detail = e.detail(); !detail.empty())
		line += " " + detail;
	if (e.result < 0)
		line += fmt::format(" [{}]", e.result);
	return line;
}

std::string format_trace(std::span<const TraceEvent> events)
{
	std::string out;
	for (const TraceEvent &e : events)
		out += format_event(e) + "\n";
	return out;
}

} // namespace zarn::sim

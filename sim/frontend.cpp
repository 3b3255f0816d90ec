// The simulated bus: routing, gate, faults, trace, bus time and the virtual clock.
#include "frontend.h"

#include <fmt/format.h>

#include <cerrno>
#include <thread>

namespace zarn::sim {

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
	return Fault{kind, [index](const TransferInfo &t) { return t.index == index; }, true, false};
}

std::uint64_t transfer_time_ns(std::size_t payload_bytes, unsigned int bus_hz)
{
	// Start and stop take about one clock each; every byte, the address included, takes nine.
	const std::uint64_t clocks = 2 + 9 * (1 + static_cast<std::uint64_t>(payload_bytes));
	return clocks * 1000000000ULL / bus_hz;
}

Frontend::Frontend()
{
	adapter_.backend = this;
	adapter_.clock = this;
	demod.frontend = this;
	tuner.frontend = this;
}

Frontend::~Frontend() = default;

ChipModel *Frontend::route(std::uint16_t addr)
{
	if (addr == demod.address())
		return &demod;
	if (addr == tuner.address() && demod.gate_open)
		return &tuner;
	return nullptr;
}

std::optional<FaultKind> Frontend::take_fault(const TransferInfo &info)
{
	for (auto it = faults_.begin(); it != faults_.end(); ++it) {
		const bool applies = (it->kind != FaultKind::WriteNack || info.dir == Direction::Write) &&
				     (it->kind != FaultKind::ReadNack || info.dir == Direction::Read);
		if (!applies || !it->when(info))
			continue;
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
	const std::optional<FaultKind> fault = take_fault(info);

	stats_.transfers++;
	(is_read ? stats_.reads : stats_.writes)++;

	TraceEvent e;
	e.time_us = now_us_;
	e.dir = info.dir;
	e.addr = msg.addr;
	e.index = index;

	ChipModel *chip = route(msg.addr);
	if (chip != nullptr)
		e.chip = chip->id();
	const bool nack = chip == nullptr || fault == FaultKind::WriteNack || fault == FaultKind::ReadNack;
	// An address nobody acknowledges ends the transfer after the address byte.
	const std::size_t moved = nack ? 0 : msg.len;
	stats_.bytes += moved;
	stats_.bus_time_ns += transfer_time_ns(moved, bus_hz);
	if (nack) {
		e.result = -ENXIO;
		if (!is_read)
			e.bytes.assign(bytes.begin(), bytes.end());
		else
			e.detail = fmt::format("({} bytes)", msg.len);
		e.name = chip == nullptr ? "no acknowledge" : "not acknowledged (fault)";
		record(std::move(e));
		return -ENXIO;
	}

	e.result = 1;
	if (!is_read) {
		e.bytes.assign(bytes.begin(), bytes.end());
		if (observer_ != nullptr)
			observer_->before_command(*this, *chip, bytes);
		const CommandSpec *cmd = chip->on_write(bytes);
		if (cmd != nullptr) {
			if (fault == FaultKind::NoCts)
				chip->pending.never_ready = true;
			if (fault == FaultKind::ErrorBit)
				chip->pending.error = true;
			e.name = cmd->name;
			e.detail = cmd->describe != nullptr ? cmd->describe(bytes) : std::string();
			if (!chip->last_detail.empty())
				e.detail += (e.detail.empty() ? "" : ", ") + chip->last_detail;
			// A command the chip ignored in its power state did nothing the world can see.
			if (observer_ != nullptr && !chip->pending.refused)
				observer_->on_command(*this, *chip, *cmd, bytes);
		} else {
			e.name = "unknown frame";
		}
	} else {
		if (observer_ != nullptr)
			observer_->before_read(*this, *chip);
		chip->on_read(bytes, fault == FaultKind::NoCts, fault == FaultKind::ErrorBit);
		e.bytes.assign(bytes.begin(), bytes.end());
		const char *answered = chip->pending.command != nullptr ? chip->pending.command->name : "status";
		e.name = fmt::format("reply to {}", answered);
		if (!bytes.empty() && (bytes[0] & 0x80) == 0)
			e.detail = "busy";
	}
	record(std::move(e));
	return 1;
}

void Frontend::sleep_ms(unsigned int ms)
{
	TraceEvent e;
	e.time_us = now_us_;
	e.dir = Direction::Sleep;
	e.sleep_ms = ms;
	e.index = transfer_index_;
	stats_.sleeps++;
	stats_.sleep_ms += ms;
	now_us_ += std::uint64_t{ms} * 1000;
	if (realtime)
		std::this_thread::sleep_for(std::chrono::milliseconds(ms));
	record(std::move(e));
}

void Frontend::record(TraceEvent e)
{
	if (on_event)
		on_event(e);
	if (tracing)
		trace_.push_back(std::move(e));
}

std::vector<std::string> Frontend::protocol_errors() const
{
	std::vector<std::string> all = demod.protocol_errors;
	all.insert(all.end(), tuner.protocol_errors.begin(), tuner.protocol_errors.end());
	return all;
}

void Frontend::start_initialised()
{
	demod.install_firmware();
	demod.awake = true;
	tuner.install_firmware();
	tuner.powered_up = true;
	tuner.xout = true;
}

void Frontend::reset()
{
	demod.reset();
	tuner.reset();
	trace_.clear();
	stats_ = {};
	faults_.clear();
	transfer_index_ = 0;
}

std::string format_event(const TraceEvent &e)
{
	const double ms = static_cast<double>(e.time_us) / 1000.0;
	if (e.dir == Direction::Sleep)
		return fmt::format("{:10.3f} ms        sleep {} ms", ms, e.sleep_ms);
	std::string hex;
	for (Byte b : e.bytes)
		hex += fmt::format("{:02X} ", b);
	if (!hex.empty())
		hex.pop_back();
	const std::string who = e.chip ? chip_name(*e.chip) : fmt::format("0x{:02X}", e.addr);
	std::string line = fmt::format("{:10.3f} ms  {:5} {} {}", ms, who, e.dir == Direction::Write ? 'W' : 'R', hex);
	line += "  " + e.name;
	if (!e.detail.empty())
		line += " " + e.detail;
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

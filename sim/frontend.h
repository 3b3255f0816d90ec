// SPDX-License-Identifier: GPL-2.0
// The simulated front end: one I2C bus with the demodulator (0x64) and the tuner (0x60) behind the
// demodulator's pass-through gate.
//
// It is a strict bus: transfers are routed by address, an address nobody answers (the tuner while
// the gate is closed, any unknown address) is not acknowledged, and frames a chip does not know are
// recorded as protocol errors. It records every transfer and sleep with virtual timestamps, counts
// bus time at a chosen clock (and moves the virtual clock by it), and injects faults on chosen
// transfers.
#pragma once

#include "demodulator.h"
#include "tuner.h"
#include "zarn_host.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zarn::sim {

enum class Direction : std::uint8_t { Write, Read, Sleep };

// The outside while no air model is attached: nothing on the air, and what the chips report fixed
// by the test. The demodulator reports `conditions` in place of an acquisition (as far as its
// firmware runs, and an acknowledgement leaves them as they are); the tuner reports `level`. They
// are the test's settings: a reset of the chips keeps them.
struct FixedAir final : Outside {
	DemodConditions conditions;
	std::int8_t level = 0;

	std::vector<const Channel *> signals_at(std::uint32_t) const override { return {}; }
	std::int8_t signal_level(std::uint32_t, bool) const override { return level; }
};

// One transfer or sleep. The simulator keeps what the words of a transfer are made of (the command,
// the bytes, the chip's note) and puts them in words only when name() or detail() is asked for:
// most traces are checked by their bytes and never read by people.
struct TraceEvent {
	std::uint64_t time_us = 0; // virtual time when the transfer or sleep began
	Direction dir = Direction::Write;
	std::optional<ChipId> chip; // none for sleeps and unknown addresses
	std::uint16_t addr = 0;
	std::uint16_t len = 0; // bytes the transfer asked to move
	Bytes bytes;           // written, or read (none for a read nobody acknowledged)
	int result = 0;        // i2c result: 1 done, negative errno
	unsigned int sleep_ms = 0;
	std::size_t index = 0; // transfer index (sleeps carry the index of the next transfer)
	// Writes: the command the chip recognised (null: an unknown frame). Reads: the command whose
	// reply was read (null: a status read that follows no command).
	const CommandRow *command = nullptr;
	FrameNote note; // writes: what the chip noted about the frame

	// Command name (writes: "property"), "reply to ..." (reads), "no acknowledge", ...
	std::string name() const;
	// Decoded arguments and the chip's note ("0x0711 = 3", "12/1337", "busy"); may be empty.
	std::string detail() const;
	// Fixed words, for events made outside the simulator (a real bus's trace): once either is set,
	// name() and detail() give these (empty where unset) instead of words made from the command.
	void set_name(std::string words);
	void set_detail(std::string words);

private:
	struct Words {
		std::string name;
		std::string detail;
	};
	// Shared (and copied before a change), so that an event stays cheap to move and copy.
	std::shared_ptr<const Words> fixed_words_;
};

// Formats one event for people: "  12.340 ms  tuner W 14 00 11 07 03 00  property 0x0711 = 3".
std::string format_event(const TraceEvent &e);
std::string format_trace(std::span<const TraceEvent> events);

enum class FaultKind : std::uint8_t {
	WriteNack, // a write transfer is not acknowledged
	ReadNack,  // a read transfer is not acknowledged
	NoCts,     // the reply never shows clear-to-send (on a write: for that command; on a read: that read)
	ErrorBit,  // the reply shows clear-to-send with the error bit set
};

const char *fault_name(FaultKind kind);

// What a fault predicate sees of a transfer before it is made.
struct TransferInfo {
	std::size_t index;
	Direction dir;
	std::uint16_t addr;
	std::span<const Byte> bytes; // the frame, for writes
};

struct Fault {
	FaultKind kind;
	std::function<bool(const TransferInfo &)> when;
	bool once = true; // removed after it first fires
	bool fired = false;
};

// Fault on the transfer with this index (0-based, counting every transfer on the bus).
Fault fault_at(FaultKind kind, std::size_t index);

struct BusStats {
	std::size_t transfers = 0;
	std::size_t writes = 0;
	std::size_t reads = 0;
	std::size_t bytes = 0; // payload bytes, without address bytes
	std::size_t sleeps = 0;
	std::uint64_t sleep_ms = 0;
	std::uint64_t bus_time_ns = 0; // at the bus clock (Frontend::bus_hz); 0 when it is 0
};

// The shortest start and stop an I2C bus may make at a clock: the minimum timings of the speed
// mode the clock falls in (standard mode up to 100 kHz, fast mode up to 400 kHz, fast mode plus
// above).
struct BusTiming {
	std::uint32_t start_hold_ns; // tHD;STA: start condition to the first clock
	std::uint32_t stop_setup_ns; // tSU;STO: last clock to the stop condition
	std::uint32_t bus_free_ns;   // tBUF: stop condition to the next start
};
BusTiming bus_timing(unsigned int bus_hz);

// Time one transfer occupies the bus at bus_hz: the start condition, the address byte and the
// payload bytes at 9 clocks each (8 bits and the acknowledge), the stop condition and the bus-free
// time before the next start, at the minimum timings of bus_timing(). A transfer nobody
// acknowledges moves the address byte only (payload_bytes 0). 0 when bus_hz is 0.
// At 400 kHz: 2500 + 22500 * (1 + payload_bytes) ns; at 100 kHz: 12700 + 90000 * (1 + payload_bytes) ns.
std::uint64_t transfer_time_ns(std::size_t payload_bytes, unsigned int bus_hz);

class Frontend final : public host::Backend, public host::Clock {
public:
	Frontend();
	~Frontend() override;
	Frontend(const Frontend &) = delete;
	Frontend &operator=(const Frontend &) = delete;

	// The bus handle to hand to zarn_op_attach().
	i2c_adapter *adapter() { return &adapter_; }

	// Bus face.
	int transfer(std::span<i2c_msg> msgs) override;

	// Clock face: virtual by default, moved by every sleep and by the bus time of every transfer;
	// with realtime, sleeps are also slept for real (bus time is not).
	std::uint64_t now_us() const override { return now_ns_ / 1000; }
	std::uint64_t now_ns() const { return now_ns_; }
	void sleep_ms(unsigned int ms) override;
	void advance_us(std::uint64_t us) { now_ns_ += us * 1000; }
	bool realtime = false;

	// The chips: bus faces for the frontend, read-only views and back doors for tests.
	Demodulator demod;
	Tuner tuner;

	// The world outside the chips: an attached air model (air.h), or else the fixed air below.
	// Either way the demodulator forgets what it was acquiring.
	void set_outside(Outside *outside);
	Outside &outside() { return *outside_; }
	// What the chips report while no air model is attached: the demodulator's conditions and the
	// tuner's signal level, set by a test by hand.
	FixedAir &fixed_air() { return fixed_air_; }

	// Bus clock: each transfer takes transfer_time_ns(bytes moved, bus_hz) of virtual time, counted
	// in stats().bus_time_ns. 0: transfers take no time and no bus time is counted, so that the
	// clock moves by sleeps alone.
	unsigned int bus_hz = 400000;

	// Back door: both chips answer this many reads without clear-to-send after each command
	// before its reply (Chip::Settings::busy_reads).
	void set_busy_reads(unsigned int reads)
	{
		demod.back_door().settings().busy_reads = reads;
		tuner.back_door().settings().busy_reads = reads;
	}

	// Faults.
	void inject(Fault fault) { faults_.push_back(std::move(fault)); }
	void clear_faults() { faults_.clear(); }

	// Trace and counters.
	const std::vector<TraceEvent> &trace() const { return trace_; }
	void clear_trace() { trace_.clear(); }
	bool tracing = true;
	const BusStats &stats() const { return stats_; }
	void clear_stats() { stats_ = {}; }
	std::size_t transfer_count() const { return transfer_index_; }

	// Called after each transfer and sleep (for live trace printing).
	std::function<void(const TraceEvent &)> on_event;

	// Extension point for tests: told of every command a chip took (not one it ignored in its
	// power state), after the chip acted on it and made its reply.
	struct Observer {
		virtual ~Observer() = default;
		virtual void on_command(Frontend &fe, Chip &chip, const CommandRow &cmd, std::span<const Byte> frame) = 0;
	};
	void set_observer(Observer *observer) { observer_ = observer; }
	Observer *observer() const { return observer_; }

	// All protocol errors of both chips.
	std::vector<std::string> protocol_errors() const;

	// Back to power-on: chips reset (the demodulator forgets its acquisition), trace, stats and
	// faults cleared; the outside stays; the clock keeps running. At power-on no chip runs
	// firmware.
	void reset();

	// Back door: both chips as an earlier initialisation left them (firmware of their revisions
	// running, demodulator awake, tuner powered up with xout on), for runs that start from chips
	// brought up before, as a board's chips are when only the driver starts anew.
	void start_initialised();

private:
	int transfer_one(i2c_msg &msg);
	Chip *route(std::uint16_t addr);
	std::optional<FaultKind> take_fault(const TransferInfo &info);
	void record(TraceEvent e);

	i2c_adapter adapter_;
	std::uint64_t now_ns_ = 0;
	std::vector<Fault> faults_;
	std::vector<TraceEvent> trace_;
	BusStats stats_;
	std::size_t transfer_index_ = 0;
	Observer *observer_ = nullptr;
	FixedAir fixed_air_;
	Outside *outside_ = &fixed_air_;
};

} // namespace zarn::sim

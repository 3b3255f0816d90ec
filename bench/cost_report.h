// SPDX-License-Identifier: GPL-2.0
// The cost report: what each driver operation costs on the I2C bus, beside the least the chips'
// protocol lets that operation cost.
//
// An operation is one row: it prepares the simulated front end (revision codes, an earlier
// initialisation or tune), runs the measured driver calls, and states what the operation must
// achieve as a list of needs in the chips' terms: commands that must be sent, properties that must
// hold a value, firmware images that must be carried, status reads needed to learn a flag. The
// minimum is derived from those needs and the protocol's framing rules alone (see Needs); the
// driver's own sequence is never consulted. The report counts the driver's exchanges on the bus,
// times both sides on the wire at 100 and 400 kHz, and shows the difference kind by kind.
//
// To add operations, write a provider (a function returning a Group) in a new cost_*.cpp and add it
// to the providers in cost_report.cpp.
#pragma once

#include "frontend.h"
#include "zarn_priv.h"
#include "zarn_protocol.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zarn::bench {

// ---- The wire

// I2C standard-mode / fast-mode minimums (the I2C bus's timing characteristics of the SDA and SCL
// lines): start condition hold time (t_HD;STA), stop condition set-up time (t_SU;STO) and bus free
// time between a stop and the next start (t_BUF). The start set-up
// time (t_SU;STA: 4.7 us / 0.6 us) bounds only a repeated start, which no transfer here makes: each
// transfer is one message between a start and a stop, so the bus free time covers its start.
struct BusMode {
	const char *name;
	unsigned int clock_hz;
	std::uint32_t start_hold_ns;
	std::uint32_t stop_setup_ns;
	std::uint32_t bus_free_ns;
};
inline constexpr BusMode standard_mode{"100 kHz", 100000, 4000, 4000, 4700};
inline constexpr BusMode fast_mode{"400 kHz", 400000, 600, 600, 1300};

// Time one transfer holds the bus: start, the address byte and every payload byte at 9 clocks each
// (8 bits and the acknowledge), stop, and the bus free time before the next start.
constexpr std::uint64_t wire_ns(std::size_t payload_bytes, const BusMode &m)
{
	const std::uint64_t clocks = 9 * (1 + static_cast<std::uint64_t>(payload_bytes));
	return m.start_hold_ns + clocks * 1000000000ULL / m.clock_hz + m.stop_setup_ns + m.bus_free_ns;
}
static_assert(wire_ns(0, standard_mode) == 102700 && wire_ns(6, fast_mode) == 160000);

// ---- What both sides are counted in

// One exchange on the bus: a command frame and the reads of its reply, or reads with no command
// before them (a status read). `what` names its kind the same way on both sides: "tuner property
// 0x0711", "demod restart", "demod gate", "tuner firmware", "tuner status read".
struct Exchange {
	std::string what;
	std::vector<std::size_t> transfers; // payload bytes of each transfer, in order
};

struct Figures {
	std::size_t transfers = 0;
	std::size_t bytes = 0;
	std::uint64_t ns_100k = 0;
	std::uint64_t ns_400k = 0;
};

Figures figures_of(const std::vector<Exchange> &exchanges);

// ---- The protocol's commands

// The commands, their shapes and the firmware framing come from the protocol description
// (proto/zarn_protocol.h); the report checks each shape it uses against the chip model's table
// and stops if the two disagree.
namespace protocol = zarn::protocol;

constexpr sim::ChipId chip_of(const protocol::Command &c)
{
	return c.chip == protocol::Chip::demod ? sim::ChipId::Demod : sim::ChipId::Tuner;
}

// Framing of a firmware download: every piece (a line of a line-framed image, a record of a
// record-framed one) is one frame, acknowledged by its status byte.
static_assert(protocol::record_bytes == ZARN_RECORD_BYTES, "the record-framed images' record length");

// ---- What an operation must achieve

// A property and the value it must hold.
struct Setting {
	std::uint16_t id;
	std::uint16_t value;
};

// The needs of one operation, and the least traffic that meets them under the protocol's rules:
//   - one command per frame, and one read of its reply per command that has one (the read that
//     shows clear-to-send, with a chip that answers at once);
//   - a property costs one property-write exchange per value it must take, in order: the last
//     write wins, so values nobody needs in between cost nothing, and the value before the
//     operation is taken as unknown; the report also checks that each property holds its last
//     value when the operation ends;
//   - a firmware image costs one frame per non-empty line, or per record of at most 8 bytes plus
//     a tail, each with its 1-byte reply;
//   - a status read (to learn a flag with no command before it) is one 1-byte read;
//   - the tuner is reached only through the demodulator's gate, and an exported operation leaves
//     it closed: any tuner traffic costs one gate window, an open and a close frame. Demodulator
//     commands may pass while it is open, so one window carries all the tuner traffic of an
//     operation.
class Needs {
public:
	// A command that must be sent, `times` times (each answer is needed: lock polls, say).
	Needs &send(const protocol::Command &c, std::size_t times = 1);
	// A property that must hold `value` when the operation ends.
	Needs &hold(sim::ChipId chip, std::uint16_t id, std::uint16_t value);
	// A property that must hold `value` earlier in the operation (while a command runs), before
	// its final value.
	Needs &hold_first(sim::ChipId chip, std::uint16_t id, std::uint16_t value);
	// Properties that must hold their values when the operation ends (a chip's configuration).
	Needs &hold_all(sim::ChipId chip, std::span<const Setting> settings);
	// A firmware image the chip must receive, in its framing.
	Needs &line_image(sim::ChipId chip, const firmware_struct *fw, std::size_t lines);
	Needs &record_image(sim::ChipId chip, const u8 *fw, std::size_t size);
	// Status reads with no command before them, needed to learn a flag (tuning done, say).
	Needs &learn(sim::ChipId chip, std::size_t reads);

	// The least exchanges that meet the needs.
	std::vector<Exchange> minimum() const;
	// The properties the chips do not hold as needed at the end (empty: all of them do).
	std::string unmet(const sim::Frontend &fe) const;

private:
	struct Send {
		const protocol::Command *command;
		std::size_t times;
	};
	struct Hold {
		sim::ChipId chip;
		std::uint16_t id;
		std::vector<std::uint16_t> first; // values needed before the final one
		std::optional<std::uint16_t> last;
	};
	struct Pieces {
		sim::ChipId chip;
		std::vector<std::size_t> lengths;
	};
	Hold &hold_of(sim::ChipId chip, std::uint16_t id);

	std::vector<Send> sends_;
	std::vector<Hold> holds_;
	std::vector<Pieces> images_;
	std::vector<std::pair<sim::ChipId, std::size_t>> reads_;
};

// The kind names used on both sides.
std::string command_name(const protocol::Command &c);
std::string property_name(sim::ChipId chip, std::uint16_t id);
std::string status_read_name(sim::ChipId chip);
std::string firmware_name(sim::ChipId chip);

struct Operation {
	std::string name;
	// Sets up the chips and runs what has to come before the measured calls; not counted. The
	// state has been attached with bus mode 0 and clock mode 0.
	std::function<void(sim::Frontend &fe, zarn_state &state)> prepare;
	// The measured driver calls.
	std::function<void(zarn_state &state)> run;
	Needs needs;
	// What must hold afterwards (firmware received, chip state); returns a description of what
	// is wrong, or an empty string.
	std::function<std::string(const sim::Frontend &fe)> check;
};

struct Group {
	std::string title;
	std::vector<Operation> operations;
};

// Providers of operations.
Group bringup_operations();
Group tuning_operations();
Group readings_operations();

} // namespace zarn::bench

// SPDX-License-Identifier: GPL-2.0
// Bus records: every transfer and sleep of a run, written to a text file as it happens
// (--record), and a backend that answers a later run from such a file (--replay), comparing what
// the core sends with what was recorded and stopping at the first difference. The format is
// described in docs/bus-record.md; a record from a field board is a regression test of the core.
//
// The recorder sits between the core and any device (the simulator or a real bus): it sees the
// messages and their results exactly as the core does, and every sleep, before the device's own
// trace. The replay decodes its transfers for the trace and the session's tally the way a real bus
// is decoded (TracingBus), so that a replay reports what the recorded run reported.
#pragma once

#include "errors.h"
#include "report.h"
#include "session.h"
#include "zarn_host.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::ctl {

// The first line of every record; the number is the format's version.
inline constexpr std::string_view record_header = "# zarn bus record 1";
// The most a replay reads of a record file.
inline constexpr std::size_t record_size_limit = std::size_t{64} << 20;
// The exit code of a replay whose run differs from its record (docs/zarnctl.md).
inline constexpr Exit replay_differs = Exit::Replay;

// One message of a transfer: a write with its bytes, or a read with the bytes it got (when done).
struct RecordedMessage {
	std::uint16_t addr = 0;
	std::uint16_t flags = 0; // as in i2c_msg, I2C_M_RD included
	std::uint16_t len = 0;
	std::vector<std::uint8_t> bytes;

	bool read() const { return (flags & I2C_M_RD) != 0; }
	bool operator==(const RecordedMessage &) const = default;
};

struct RecordedEvent {
	// Mark: the run read its clock there (a command's start and end, a monitor's reading).
	// Interrupt: the run saw its interrupt there (a signal, or the record's limit).
	enum class Kind : std::uint8_t { Transfer, Sleep, Halt, Mark, Interrupt };
	Kind kind = Kind::Transfer;
	std::vector<RecordedMessage> messages; // Transfer
	int result = 0;                        // Transfer: messages done, or a negative errno
	unsigned int sleep_ms = 0;             // Sleep
	std::string reason;                    // Halt: why the bus was taken as unusable
	std::uint64_t mark_us = 0;             // Mark: the clock's reading, after the end of the event before
	int stop = 0;                          // Interrupt: the signal, or stop_record_limit
	// Transfer, Sleep: the time from the end of the event before to its own end on the recorded
	// backend's clock, when it is not the usual (0 for a transfer, the milliseconds for a sleep).
	std::optional<std::uint64_t> took_us;
	std::size_t line = 0; // its line in the record file

	std::uint64_t usual_us() const { return kind == Kind::Sleep ? std::uint64_t{sleep_ms} * 1000 : 0; }
	std::uint64_t time_us() const { return took_us.value_or(usual_us()); }
};

struct Record {
	std::string name;    // the file, for messages
	std::string backend; // the recorded run's backend: "simulator", "i2c-dev", or empty
	std::vector<RecordedEvent> events;
	std::size_t lines = 0;
};

// The messages of a transfer as the record keeps them: the bytes of writes, and of the reads among
// the first `result` messages.
std::vector<RecordedMessage> recorded_messages(std::span<const i2c_msg> msgs, int result);

// "W 64 87 00", "R 64 8 +NOSTART", several joined by " ; ".
std::string format_messages(std::span<const RecordedMessage> messages);
// "W 64 87 00 -> 1", "R 64 2 -> 1 : 80 00", "W 60 C0 00 -> -EREMOTEIO".
std::string format_transfer(std::span<const RecordedMessage> messages, int result);
// A line of the record, without its end.
std::string format_event(const RecordedEvent &event);

// The events of a record's text; UsageError with name:line, what was wrong and what is accepted.
Record parse_record(std::string_view text, const std::string &name);
// Reads and parses a record file of at most record_size_limit bytes; UsageError otherwise.
Record read_record(const std::string &path);

// A replay: the backend of a run that answers from a record.
class ReplayDevice : public Device {
public:
	// After the run's last command: a Failure (replay_differs) when the record holds events that
	// the run never made.
	virtual void check_end() = 0;
	// What a failure that ended the run is reported as: the difference, if the replay found one.
	virtual Failure outcome(const Failure &failure) const = 0;
};

// UsageError for a record that cannot be read or holds a bad line.
std::unique_ptr<ReplayDevice> open_replay(const std::string &path);

// --replay is the run's backend: it takes no --sim, --bus, --realtime or --record. UsageError.
void check_replay_options(bool record, bool sim, bool bus, bool realtime);

// The device, with every transfer and sleep written to the record file `path` (UsageError when it
// cannot be created). `command_line` is noted in the record's head. A write that fails later is
// the device's write_failure(); a record that reaches record_size_limit stops the run there
// (stop_record_limit), with a record that replays to the same stop.
std::unique_ptr<Device> record_bus(std::unique_ptr<Device> device, const std::string &path,
				   const std::vector<std::string> &command_line);

} // namespace zarn::ctl

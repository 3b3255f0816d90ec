// SPDX-License-Identifier: GPL-2.0
// The bus server of the virtual I2C bus: answers the kernel's I2C messages from a bus model.
//
// The kernel module zarn_vi2c hands every message of a transfer on a bus's adapter to user space
// as one fixed-size request record, read from the bus's /dev/zarn-vi2cN, and waits for one answer
// record written back. The server carries each message out on a host::Backend (the chip
// simulator) and answers with its outcome.
//
// The frontend talks only to the demodulator and the tuner; a message to any other address comes
// from another client of the same adapter (a program writing through i2c-dev, say) and is foreign.
// The frontend holds the adapter's bus lock from the demodulator's gate-opening frame to its
// closing one, so a foreign message that arrives while the gate is open shows that lock failing.
#pragma once

#include "zarn_host.h"
#include "zarn_vi2c.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace zarn::vi2c {

// Carries one request out on the bus and makes its answer. Never fails: a malformed request is
// answered with -EINVAL, an unacknowledged message with the bus's errno.
zarn_vi2c_answer answer_request(const zarn_vi2c_request &req, host::Backend &bus);

struct ServeStats {
	std::uint64_t messages = 0;        // requests answered
	std::uint64_t failed = 0;          // of those, answered with an error
	std::uint64_t stale = 0;           // answers the kernel refused: their message had timed out
	std::uint64_t foreign = 0;         // messages to neither the demodulator nor the tuner
	std::uint64_t foreign_in_gate = 0; // of those, arrived while the demodulator's gate was open
};

// Whether a message to this address comes from the frontend: it is the demodulator's or the tuner's.
bool is_frontend_address(std::uint16_t addr);

struct ServeOptions {
	// Called before each message is carried out (to bring the bus model's clock up to date).
	std::function<void()> before_message;
	// Called every tick_ms while serving, between messages (to feed the transport stream).
	std::function<void()> on_tick;
	unsigned int tick_ms = 100;
	// Set from a signal handler to end the loop; checked whenever a wait is interrupted.
	const std::atomic<bool> *stop = nullptr;
	// Set from a signal handler to ask for the counts so far: the loop clears it and calls
	// on_report, between messages, and serves on.
	std::atomic<bool> *report = nullptr;
	std::function<void(const ServeStats &)> on_report;
	// Whether the demodulator's pass-through gate is open now; asked for each foreign message,
	// just before it is carried out. Without it no message counts as inside a gate window.
	std::function<bool()> gate_open;
	// Called for each foreign message that arrives while the gate is open, before it is carried out.
	std::function<void(const zarn_vi2c_request &)> on_foreign_in_gate;
};

enum class ServeEnd : std::uint8_t {
	Stopped,    // the stop flag was set
	EndOfInput, // the device (or socket) reported end of file
	Error,      // a read or write failed; errno is kept in ServeResult
};

struct ServeResult {
	ServeEnd end = ServeEnd::Stopped;
	int error = 0;     // errno of the failing call, for ServeEnd::Error
	std::string where; // "read" or "write"
};

// Reads requests from fd and writes the answers back, one record per call, until stopped, end
// of input or an error. Answers refused as stale (ESTALE) are counted, not fatal; so are foreign
// messages, and those of them inside a gate window. Waits for requests with poll(), so fd must
// support it.
ServeResult serve(int fd, host::Backend &bus, const ServeOptions &options, ServeStats &stats);

} // namespace zarn::vi2c

// SPDX-License-Identifier: GPL-2.0
// The transport stream the simulated demodulator puts out while it is locked: the bus server
// feeds it to the board's demultiplexer.
//
//     zarn::ts::StreamFeeder feeder(fe, air, [&](std::span<const zarn::ts::Packet> p) { ... });
//     feeder.tick(); // now and then: the packets due since the last tick, on fe's clock
//
// While the air is locked on a channel and the demodulator is awake (not powered down, the tuner
// not in standby), each tick hands the sink the packets of that channel's ProgramStream that are
// due by the simulator's clock, at stream_bit_rate(): the count follows the clock exactly, however
// the ticks fall. Unlocked or asleep, nothing; the stream resumes at the next tick after the lock
// returns, with no backlog. A tick more than max_catch_up_us after the last hands over only that
// much (a server held up does not flood the board); what it skips is counted.
#pragma once

#include "air.h"
#include "frontend.h"
#include "ts_stream.h"
#include "ts_tables.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace zarn::ts {

constexpr std::uint32_t default_kbit = 10000; // a channel whose ts_bit_rate is 0
constexpr std::uint32_t min_kbit = 500;       // the lowest rate, where tables and PCRs still fit

// The stream's rate in bits per second: the channel's ts_bit_rate in kbit/s (default_kbit when 0),
// at most max_kbit (0: no cap), at least min_kbit.
std::uint32_t stream_bit_rate(const sim::Channel &channel, std::uint32_t max_kbit = 0);

// The transport stream of scenario channel `index`: one service named after the channel, its PMT
// on PID 0x100 + 0x10 × (index + 1), MPEG-2 video (and PCR) on the next PID, MPEG-1 audio after it.
Transport channel_transport(const sim::Channel &channel, std::size_t index);

class StreamFeeder {
public:
	using Sink = std::function<void(std::span<const Packet>)>;

	StreamFeeder(const sim::Frontend &fe, const sim::Air &air, Sink sink, std::uint32_t max_kbit = 0);

	void tick();

	std::uint64_t max_catch_up_us = 250000;

	struct Stats {
		std::uint64_t packets = 0;    // handed to the sink
		std::uint64_t skipped_us = 0; // stream time not made up after late ticks
	};
	const Stats &stats() const { return stats_; }

	// The stream of the channel being fed, or null.
	const ProgramStream *stream() const;

private:
	std::optional<std::size_t> streaming_channel() const;

	const sim::Frontend &fe_;
	const sim::Air &air_;
	Sink sink_;
	std::uint32_t max_kbit_;
	std::map<std::size_t, ProgramStream> streams_; // per channel: a stream goes on where it stopped
	std::optional<std::size_t> channel_;           // the channel fed at the last tick
	std::uint64_t last_us_ = 0;
	std::uint64_t owed_ = 0; // microsecond-bits not yet a whole packet
	std::vector<Packet> buffer_;
	Stats stats_;
};

} // namespace zarn::ts

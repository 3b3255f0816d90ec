// SPDX-License-Identifier: GPL-2.0
// The locked channel's transport stream, at its rate on the simulator's clock.
#include "ts_feed.h"

#include <algorithm>

namespace zarn::ts {

// Turns simulated time into transport packets for whichever channel is locked. tick() asks
// streaming_channel() what should be on air, restarts the clock on a change, and otherwise
// converts elapsed time into whole packets, carrying the remainder. Each channel's generator is
// created once, from channel_transport() and stream_bit_rate(), and kept.
std::uint32_t stream_bit_rate(const sim::Channel &channel, std::uint32_t max_kbit)
{
	std::uint32_t kbit = channel.ts_bit_rate != 0 ? channel.ts_bit_rate : default_kbit;
	if (max_kbit != 0)
		kbit = std::min(kbit, max_kbit);
	// The floor comes after the cap and wins: a cap of 300 still gives 500,000 bit/s.
	return std::max(kbit, min_kbit) * 1000;
}

Transport channel_transport(const sim::Channel &channel, std::size_t index)
{
	const auto n = static_cast<std::uint16_t>(index + 1);
	Transport t;
	t.transport_stream_id = n;
	t.original_network_id = 0x2000;
	t.network_name = "zarn simulated air";
	Service s;
	s.service_id = static_cast<std::uint16_t>(0x100 * n + 1);
	s.pmt_pid = static_cast<std::uint16_t>(0x100 + 0x10 * n);
	s.name = channel.name;
	s.provider = "zarn";
	s.streams = {{0x02, static_cast<std::uint16_t>(s.pmt_pid + 1)},  // MPEG-2 video
		     {0x03, static_cast<std::uint16_t>(s.pmt_pid + 2)}}; // MPEG-1 audio
	t.services.push_back(std::move(s));
	return t;
}

StreamFeeder::StreamFeeder(const sim::Frontend &fe, const sim::Air &air, Sink sink, std::uint32_t max_kbit)
    : fe_(fe), air_(air), sink_(std::move(sink)), max_kbit_(max_kbit)
{
}

std::optional<std::size_t> StreamFeeder::streaming_channel() const
{
	const sim::Channel *channel = air_.locked() ? air_.channel() : nullptr;
	if (channel == nullptr || fe_.demod.live().powered_down || fe_.tuner.live().standby)
		return std::nullopt;
	// Valid only while the pointer refers to an element of this same vector.
	return static_cast<std::size_t>(channel - air_.scenario().channels.data());
}

const ProgramStream *StreamFeeder::stream() const
{
	return channel_ ? &streams_.at(*channel_) : nullptr;
}

void StreamFeeder::tick()
{
	const std::uint64_t now = fe_.now_us();
	const std::optional<std::size_t> channel = streaming_channel();
	if (channel != channel_) {
		// Lock lost, found, or on another channel: start counting from now.
		channel_ = channel;
		last_us_ = now;
		owed_ = 0;
		if (channel && !streams_.contains(*channel)) {
			const sim::Channel &c = air_.scenario().channels[*channel];
			streams_.try_emplace(*channel, channel_transport(c, *channel), stream_bit_rate(c, max_kbit_));
		}
		return;
	}
	if (!channel)
		return;
	std::uint64_t elapsed = now - last_us_;
	last_us_ = now;
	if (elapsed > max_catch_up_us) {
		stats_.skipped_us += elapsed - max_catch_up_us;
		elapsed = max_catch_up_us;
	}
	ProgramStream &stream = streams_.at(*channel);
	// Packets due: elapsed µs × rate bit/s, in units of a packet's 1504 bits × 10^6.
	constexpr std::uint64_t packet = packet_bits * 1000000;
	// At 10 Mbit/s, 1000 µs adds 10^10; divided by 1.504 × 10^9 that is 6 packets. The remainder
	// makes the next such tick give 7.
	owed_ += elapsed * stream.bit_rate();
	const std::uint64_t due = owed_ / packet;
	owed_ %= packet;
	if (due == 0)
		return;
	buffer_.resize(static_cast<std::size_t>(due));
	stream.fill(buffer_);
	stats_.packets += due;
	// The sink sees buffer_ itself, which later ticks overwrite, so packets needed for longer must
	// be copied.
	sink_(buffer_);
}

} // namespace zarn::ts

// SPDX-License-Identifier: GPL-2.0
// The transport stream the bus server feeds: its rate on the simulator's clock, its structure
// (continuity, PES starts, PCR spacing and values) and when it flows, with the core tuning the
// simulated chips.
#include "ts_check.h"
#include "ts_feed.h"
#include "zarn_op.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace {

using zarn::ts::Packet;

constexpr std::uint64_t tick_us = 100000;

std::uint16_t pid_of(const Packet &p)
{
	return static_cast<std::uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
}

// Where a packet's payload starts.
std::size_t payload_at(const Packet &p)
{
	return (p[3] & 0x20) ? 5 + p[4] : 4;
}

// Watches what the feeder hands over: per tick counts, the checker's view, and what the checker
// does not look at: PCR values against the packet's place in the stream, and the PES packets.
struct Watch {
	std::uint16_t video = 0;
	std::uint16_t audio = 0;
	std::uint32_t rate = 0;
	zarn::ts::StreamCheck check;
	std::vector<std::size_t> per_tick;
	std::uint64_t index = 0; // packets seen
	std::uint64_t pcr_off = 0;
	std::uint64_t video_pes = 0;
	std::uint64_t audio_pes = 0;
	std::uint64_t bad_pes = 0; // a unit start without its PES header, or audio PES not 4 packets
	std::uint64_t audio_in_pes = 0;

	void operator()(std::span<const Packet> packets)
	{
		per_tick.push_back(packets.size());
		check.feed(std::span<const std::uint8_t>(packets.data()->data(), packets.size_bytes()));
		for (const Packet &p : packets) {
			const std::uint16_t pid = pid_of(p);
			const bool start = (p[1] & 0x40) != 0;
			if (const auto pcr = zarn::ts::packet_pcr(p)) {
				// The 27 MHz time of the packet's first byte, from its place in the stream.
				const std::uint64_t want = index * zarn::ts::packet_bits * zarn::ts::clock_hz / rate;
				if (*pcr != want % ((std::uint64_t{1} << 33) * 300))
					pcr_off++;
			}
			const std::size_t at = payload_at(p);
			auto pes = [&](std::uint8_t id) {
				return p[at] == 0 && p[at + 1] == 0 && p[at + 2] == 1 && p[at + 3] == id;
			};
			if (pid == video && start) {
				video_pes++;
				bad_pes += !pes(0xE0);
			}
			if (pid == audio) {
				if (start) {
					audio_pes++;
					bad_pes += !pes(0xC0) || (p[at + 4] << 8 | p[at + 5]) != 4 * 184 - 6;
					bad_pes += audio_pes > 1 && audio_in_pes != 4;
					audio_in_pes = 0;
				}
				audio_in_pes++;
			}
			index++;
		}
	}
};

class Stream : public ::testing::Test {
protected:
	zarn::sim::Frontend fe;
	zarn::host::ClockBinding clock{fe};
	std::optional<zarn::sim::Air> air;
	zarn_state state{};
	Watch watch;
	std::optional<zarn::ts::StreamFeeder> feeder;

	// The air: the built-in scenario's channel at 474 MHz with the given rate, one at 506 MHz.
	void on_air(std::uint16_t kbit, std::uint32_t max_kbit = 0)
	{
		zarn::sim::Scenario sc = zarn::sim::default_scenario();
		sc.channels.resize(2);
		sc.channels[0].ts_bit_rate = kbit;
		fe.tracing = false;
		air.emplace(sc);
		air->attach(fe);
		zarn_op_attach(&state, fe.adapter(), 0, 0);
		zarn_drv_init(&state);
		const zarn::ts::Transport t = zarn::ts::channel_transport(sc.channels[0], 0);
		watch.video = t.services[0].streams[0].pid;
		watch.audio = t.services[0].streams[1].pid;
		watch.rate = zarn::ts::stream_bit_rate(sc.channels[0], max_kbit);
		feeder.emplace(
			fe, *air, [this](std::span<const Packet> p) { watch(p); }, max_kbit);
	}

	void tune(std::uint32_t hz = 474000000) { zarn_drv_set_frontend(&state, SYS_DVBT2, hz, 8000000, 0, QAM_AUTO, 0); }

	// Ticks every 100 ms of virtual time; returns the packets handed over.
	std::uint64_t run(unsigned ticks, std::uint64_t every_us = tick_us)
	{
		const std::uint64_t before = feeder->stats().packets;
		for (unsigned i = 0; i < ticks; i++) {
			fe.advance_us(every_us);
			feeder->tick();
		}
		return feeder->stats().packets - before;
	}
};

TEST(StreamRate, ChannelRateCapAndFloor)
{
	struct Case {
		std::uint16_t kbit;
		std::uint32_t max_kbit;
		std::uint32_t bit_rate;
	};
	const Case cases[] = {
		{40212, 0, 40212000}, {40212, 8000, 8000000}, {0, 0, 10000000},     {0, 8000, 8000000},
		{0, 20000, 10000000}, {6, 0, 500000},         {40212, 100, 500000},
	};
	for (const Case &c : cases) {
		zarn::sim::Channel ch = zarn::sim::default_channel(zarn::sim::System::DvbT);
		ch.ts_bit_rate = c.kbit;
		EXPECT_EQ(zarn::ts::stream_bit_rate(ch, c.max_kbit), c.bit_rate) << c.kbit << " kbit/s, cap " << c.max_kbit;
	}
}

// A simulated minute, ticked every 100 ms: exactly the packets the rate gives, spread evenly,
// with continuous counters, PES packets where units start, and PCRs at most 40 ms apart whose
// values are the packets' times in the stream.
TEST_F(Stream, AMinuteAtTheChannelsRate)
{
	struct Case {
		std::uint16_t kbit;
		std::uint32_t max_kbit;
	};
	for (const Case c : {Case{40212, 0}, Case{40212, 8000}, Case{0, 0}}) {
		SCOPED_TRACE(testing::Message() << c.kbit << " kbit/s, cap " << c.max_kbit);
		watch = Watch{};
		on_air(c.kbit, c.max_kbit);
		tune();
		ASSERT_TRUE(air->locked());
		feeder->tick(); // the stream starts here
		EXPECT_EQ(run(600), 60ull * watch.rate / zarn::ts::packet_bits);
		const std::uint64_t per_tick = std::uint64_t{watch.rate} * tick_us / 1000000 / zarn::ts::packet_bits;
		for (std::size_t n : watch.per_tick)
			ASSERT_TRUE(n == per_tick || n == per_tick + 1) << n << " packets in one tick";

		watch.check.finish();
		EXPECT_EQ(watch.check.failures(), std::vector<std::string>{});
		const auto &pids = watch.check.pids();
		for (std::uint16_t pid : {0x0000, 0x0010, 0x0011, 0x0110})
			EXPECT_EQ(pids.at(pid).packets, 600u) << "tables every 100 ms, PID " << pid;
		const zarn::ts::PidCount &video = pids.at(watch.video);
		EXPECT_GE(video.pcrs, 3000u) << "a PCR every 20 ms";
		EXPECT_LE(video.max_pcr_step, 40 * zarn::ts::clock_hz / 1000);
		EXPECT_EQ(watch.pcr_off, 0u) << "PCR values follow the stream's own time";
		EXPECT_EQ(watch.video_pes, 1500u) << "a frame every 40 ms";
		EXPECT_GT(watch.audio_pes, 0u);
		EXPECT_EQ(watch.bad_pes, 0u);
	}
}

TEST_F(Stream, NothingWhileUnlockedOrAsleep)
{
	on_air(8000);
	struct Case {
		const char *what;
		std::function<void()> set;
	};
	const Case cases[] = {
		{"never tuned", [] {}},
		{"tuned where nothing is", [this] { tune(650000000); }},
		{"asleep",
		 [this] {
			 tune();
			 zarn_drv_sleep(&state);
		 }},
		{"demodulator powered down",
		 [this] {
			 tune();
			 fe.demod.back_door().live().powered_down = true;
		 }},
		{"tuner in standby",
		 [this] {
			 tune();
			 fe.tuner.back_door().live().standby = true;
		 }},
	};
	for (const Case &c : cases) {
		c.set();
		EXPECT_EQ(run(10), 0u) << c.what;
		// Back to a lock: the stream goes on after one tick, with no backlog of the quiet time.
		fe.demod.back_door().live().powered_down = false;
		fe.tuner.back_door().live().standby = false;
		zarn_drv_init(&state);
		tune();
		EXPECT_EQ(run(1), 0u) << c.what << ": the stream starts at this tick";
		EXPECT_LE(run(1), 8000000 / 10 / zarn::ts::packet_bits + 1) << c.what;
	}
	watch.check.finish();
	EXPECT_EQ(watch.check.failures(), std::vector<std::string>{}) << "the channel's stream goes on where it stopped";
}

TEST_F(Stream, ALateTickCatchesUpOnlyAQuarterOfASecond)
{
	on_air(8000);
	tune();
	feeder->tick();
	run(5);
	const std::uint64_t late = run(1, 5000000);
	EXPECT_EQ(feeder->stats().skipped_us, 4750000u);
	EXPECT_LE(late, 8000000 / 4 / zarn::ts::packet_bits + 1);
	EXPECT_GE(late, 8000000 / 4 / zarn::ts::packet_bits);
	run(5);
	watch.check.finish();
	EXPECT_EQ(watch.check.failures(), std::vector<std::string>{});
	EXPECT_LE(watch.check.pids().at(watch.video).max_pcr_step, 20 * zarn::ts::clock_hz / 1000 + 30000)
		<< "the stream's time does not jump";
}

} // namespace

// SPDX-License-Identifier: GPL-2.0
// Report: what feeding the transport stream costs. The simulated chips lock on one channel of the
// given rate, and the feeder runs as in the bus server, one tick per 100 ms, on the virtual clock
// for the given stretch of stream time; the packets go to a file (default /dev/null). Prints the
// packets made and the process's CPU time for them.
//
//     zarn_ts_stream_report --seconds 60 --kbit 40000 [--out rec.ts]
#include "air.h"
#include "frontend.h"
#include "ts_feed.h"
#include "zarn_host.h"
#include "zarn_op.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

double cpu_seconds(const timeval &tv)
{
	return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

constexpr std::uint32_t report_frequency_hz = 474000000;

// One DVB-T2 channel of the given rate that locks at once.
zarn::sim::Scenario report_scenario(std::uint32_t kbit)
{
	zarn::sim::Channel channel = zarn::sim::default_channel(zarn::sim::System::DvbT2);
	channel.name = "report";
	channel.frequency_hz = report_frequency_hz;
	channel.ts_bit_rate = static_cast<std::uint16_t>(kbit);
	channel.carrier_ms = 0;
	channel.lock_ms = 0;
	zarn::sim::Scenario scenario;
	scenario.channels = {channel};
	return scenario;
}

// The core brings the chips up and tunes them to the channel; true when they locked.
bool lock_on_the_channel(zarn::sim::Frontend &fe, const zarn::sim::Air &air)
{
	zarn_state state{};
	zarn_op_attach(&state, fe.adapter(), 0, 0);
	zarn_drv_init(&state);
	zarn_drv_set_frontend(&state, SYS_DVBT2, report_frequency_hz, 8000000, 0, QAM_AUTO, 0);
	return air.locked();
}

struct Measured {
	std::uint64_t packets = 0;
	std::uint32_t bit_rate = 0;
	double user_s = 0, system_s = 0, wall_s = 0;
};

// The feeder ticked every 100 ms of virtual time for `seconds`, and the process's CPU time for it.
Measured feed_for(zarn::sim::Frontend &fe, zarn::ts::StreamFeeder &feeder, unsigned seconds)
{
	rusage before{};
	getrusage(RUSAGE_SELF, &before);
	const auto wall_start = std::chrono::steady_clock::now();
	feeder.tick(); // the stream starts here
	for (unsigned t = 0; t < seconds * 10; t++) {
		fe.advance_us(100000);
		feeder.tick();
	}
	Measured m;
	m.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
	rusage after{};
	getrusage(RUSAGE_SELF, &after);
	m.user_s = cpu_seconds(after.ru_utime) - cpu_seconds(before.ru_utime);
	m.system_s = cpu_seconds(after.ru_stime) - cpu_seconds(before.ru_stime);
	m.packets = feeder.stats().packets;
	m.bit_rate = feeder.stream() != nullptr ? feeder.stream()->bit_rate() : 0;
	return m;
}

void print_report(const Measured &m, unsigned seconds, const std::string &out)
{
	std::fputs(fmt::format("stream   {} s at {} kbit/s: {} packets ({} bytes), {:.0f} packets/s of stream\n", seconds,
			       m.bit_rate / 1000, m.packets, m.packets * 188, static_cast<double>(m.packets) / seconds)
			   .c_str(),
		   stdout);
	std::fputs(fmt::format("cpu      {:.3f} s user, {:.3f} s system: {:.2f} % of the stream's time\n", m.user_s, m.system_s,
			       100.0 * (m.user_s + m.system_s) / seconds)
			   .c_str(),
		   stdout);
	std::fputs(fmt::format("speed    {:.2f} million packets/s made ({:.3f} s wall), into {}\n",
			       m.wall_s > 0 ? static_cast<double>(m.packets) / m.wall_s / 1e6 : 0.0, m.wall_s, out)
			   .c_str(),
		   stdout);
}

} // namespace

int main(int argc, char **argv)
{
	CLI::App app{"Measures the bus server's transport-stream feed: packets made and CPU time, for a stretch "
		     "of stream time on the simulator's virtual clock."};
	unsigned seconds = 60;
	std::uint32_t kbit = 40000;
	std::uint32_t max_kbit = 0;
	std::string out = "/dev/null";
	app.add_option("--seconds", seconds, "stream time to make")->check(CLI::Range(1u, 3600u))->capture_default_str();
	app.add_option("--kbit", kbit, "the channel's ts_bit_rate")->check(CLI::Range(1u, 65535u))->capture_default_str();
	app.add_option("--max-kbit", max_kbit, "the server's --ts-max-kbit")->capture_default_str();
	app.add_option("--out", out, "where the packets go")->capture_default_str();
	CLI11_PARSE(app, argc, argv);

	zarn::sim::Frontend fe;
	fe.tracing = false;
	zarn::host::ClockBinding clock(fe);
	zarn::sim::Air air(report_scenario(kbit));
	air.attach(fe);
	if (!lock_on_the_channel(fe, air)) {
		std::fprintf(stderr, "zarn_ts_stream_report: the simulated chips did not lock\n");
		return 1;
	}

	const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0) {
		std::fprintf(stderr, "zarn_ts_stream_report: cannot open %s: %s\n", out.c_str(), std::strerror(errno));
		return 2;
	}
	bool failed = false;
	zarn::ts::StreamFeeder feeder(
		fe, air,
		[&](std::span<const zarn::ts::Packet> packets) {
			if (::write(fd, packets.data(), packets.size_bytes()) != static_cast<ssize_t>(packets.size_bytes()))
				failed = true;
		},
		max_kbit);
	const Measured measured = feed_for(fe, feeder, seconds);
	::close(fd);
	if (failed) {
		std::fprintf(stderr, "zarn_ts_stream_report: writing %s failed\n", out.c_str());
		return 2;
	}
	print_report(measured, seconds, out);
	return 0;
}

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

	zarn::sim::Scenario scenario;
	zarn::sim::Channel channel = zarn::sim::default_channel(zarn::sim::System::DvbT2);
	channel.name = "report";
	channel.frequency_hz = 474000000;
	channel.ts_bit_rate = static_cast<std::uint16_t>(kbit);
	channel.carrier_ms = 0;
	channel.lock_ms = 0;
	scenario.channels = {channel};

	zarn::sim::Frontend fe;
	fe.tracing = false;
	zarn::host::ClockBinding clock(fe);
	zarn::sim::Air air(scenario);
	air.attach(fe);
	zarn_state state{};
	zarn_op_attach(&state, fe.adapter(), 0, 0);
	zarn_drv_init(&state);
	zarn_drv_set_frontend(&state, SYS_DVBT2, channel.frequency_hz, 8000000, 0, QAM_AUTO, 0);
	if (!air.locked()) {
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

	rusage before{};
	getrusage(RUSAGE_SELF, &before);
	const auto wall_start = std::chrono::steady_clock::now();
	feeder.tick(); // the stream starts here
	for (unsigned t = 0; t < seconds * 10; t++) {
		fe.advance_us(100000);
		feeder.tick();
	}
	const auto wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
	rusage after{};
	getrusage(RUSAGE_SELF, &after);
	::close(fd);
	if (failed) {
		std::fprintf(stderr, "zarn_ts_stream_report: writing %s failed\n", out.c_str());
		return 2;
	}

	const double user = cpu_seconds(after.ru_utime) - cpu_seconds(before.ru_utime);
	const double sys = cpu_seconds(after.ru_stime) - cpu_seconds(before.ru_stime);
	const std::uint64_t packets = feeder.stats().packets;
	const std::uint32_t rate = feeder.stream() != nullptr ? feeder.stream()->bit_rate() : 0;
	std::fputs(fmt::format("stream   {} s at {} kbit/s: {} packets ({} bytes), {:.0f} packets/s of stream\n",
			       seconds, rate / 1000, packets, packets * 188,
			       static_cast<double>(packets) / seconds)
			   .c_str(),
		   stdout);
	std::fputs(fmt::format("cpu      {:.3f} s user, {:.3f} s system: {:.2f} % of the stream's time\n", user, sys,
			       100.0 * (user + sys) / seconds)
			   .c_str(),
		   stdout);
	std::fputs(fmt::format("speed    {:.2f} million packets/s made ({:.3f} s wall), into {}\n",
			       wall > 0 ? static_cast<double>(packets) / wall / 1e6 : 0.0, wall, out)
			   .c_str(),
		   stdout);
	return 0;
}

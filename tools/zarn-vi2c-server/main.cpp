// SPDX-License-Identifier: GPL-2.0
// zarn-vi2c-server: serves one virtual I2C bus of the zarn_vi2c kernel module from the chip
// simulator, so that the kernel's zarn frontend on that bus talks to a simulated demodulator and
// tuner, and feeds the bus's transport-stream device the stream of the channel the demodulator is
// locked on (ts_feed.h): its tables, video and audio packets and programme clock, at the channel's
// rate. The bus hands the stream to the board's demultiplexer while a board is attached to it and
// drops it otherwise, so the server feeds it whether the board is loaded before or after it, and
// across a reload of the board. Each bus has a server of its own (--bus).
// It also watches the frontend's bus lock: a message from another client of the adapter that comes
// while the demodulator's gate is open is reported on stderr and counted.
#include "air.h"
#include "frontend.h"
#include "scenario.h"
#include "ts_feed.h"
#include "vi2c_server.h"
#include "zarn_protocol.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

std::atomic<bool> stop_requested{false};
std::atomic<bool> report_requested{false};
std::atomic<bool> tuner_deaf{false};

extern "C" void on_stop_signal(int)
{
	stop_requested.store(true);
}

extern "C" void on_report_signal(int)
{
	report_requested.store(true);
}

extern "C" void on_tuner_signal(int)
{
	tuner_deaf.store(!tuner_deaf.load());
}

// SIGTERM and SIGINT stop serving; SIGUSR1 asks for the counts so far; SIGUSR2 makes the tuner
// stop acknowledging its writes, and the next SIGUSR2 makes it acknowledge them again (a tuner
// that fails while the demodulator answers). The handlers only set a flag.
void install_signal_handlers()
{
	struct sigaction sa {};
	sa.sa_handler = on_stop_signal;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = 0; // no SA_RESTART: a blocked read() must return EINTR so the loop sees the flag
	sigaction(SIGTERM, &sa, nullptr);
	sigaction(SIGINT, &sa, nullptr);
	sa.sa_handler = on_report_signal;
	sigaction(SIGUSR1, &sa, nullptr);
	sa.sa_handler = on_tuner_signal;
	sigaction(SIGUSR2, &sa, nullptr);
}

// Keeps the simulator's clock level with the wall clock. The kernel driver sleeps for real
// (msleep), so times the simulated chips count (a demodulator's lock time) must pass for real too.
class RealTimeFollower {
public:
	explicit RealTimeFollower(zarn::sim::Frontend &fe) : fe_(fe), base_us_(fe.now_us()) {}

	void sync()
	{
		const auto real_us = static_cast<std::uint64_t>(
			std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_)
				.count());
		const std::uint64_t target = base_us_ + real_us;
		if (target > fe_.now_us())
			fe_.advance_us(target - fe_.now_us());
	}

private:
	zarn::sim::Frontend &fe_;
	std::uint64_t base_us_;
	std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Writes whole packets to the bus's transport-stream device; says once when that fails.
class TsWriter {
public:
	explicit TsWriter(int fd) : fd_(fd) {}

	void operator()(std::span<const zarn::ts::Packet> packets)
	{
		const auto *at = reinterpret_cast<const char *>(packets.data());
		std::size_t left = packets.size_bytes();
		while (left > 0) {
			const ssize_t put = ::write(fd_, at, left);
			if (put < 0 && errno == EINTR)
				continue;
			if (put <= 0) {
				if (!warned_)
					std::fprintf(stderr, "zarn-vi2c-server: feeding the transport stream failed: %s\n",
						     put < 0 ? std::strerror(errno) : "nothing written");
				warned_ = true;
				return;
			}
			at += put;
			left -= static_cast<std::size_t>(put);
		}
	}

private:
	int fd_;
	bool warned_ = false;
};

bool write_pid_file(const std::string &path, pid_t pid)
{
	std::ofstream out(path, std::ios::trunc);
	out << pid << '\n';
	return static_cast<bool>(out.flush());
}

struct Options {
	unsigned int bus = 0;
	std::string device;    // empty: bus's
	std::string ts_device; // empty: bus's
	std::string scenario_file;
	bool no_ts = false;
	std::uint32_t ts_max_kbit = 0;
	bool trace = false;
	bool daemon = false;
	std::string pid_file;
};

void define_command_line(CLI::App &app, Options &o)
{
	app.footer("Examples:\n"
		   "  zarn-vi2c-server --daemon --pid-file /run/zarn-vi2c-server.pid\n"
		   "  zarn-vi2c-server --bus 1 --scenario sim/scenarios/example.toml --trace 2> bus1.log\n\n"
		   "On stderr: a line for each message from another client of the bus (not to the "
		   "demodulator or the tuner) that comes while the demodulator's gate is open, \"foreign "
		   "message inside a gate window: addr 0x50 W 1 bytes\"; and, at the end and on SIGUSR1, "
		   "the counts: \"N messages, N failed, N timed out, N foreign, N foreign inside a gate "
		   "window\".\n\n"
		   "SIGUSR2 makes the tuner stop acknowledging the writes sent to it, until the next "
		   "SIGUSR2.\n\n"
		   "Exit codes: 0 stopped by SIGTERM/SIGINT, 1 bad command line or scenario, 2 device "
		   "could not be opened, 3 device failed while serving.");
	app.add_option("-b,--bus", o.bus,
		       fmt::format("the virtual bus to serve: its devices are /dev/{0}N and /dev/{1}N", ZARN_VI2C_DEVICE_NAME,
				   ZARN_VI2C_TS_DEVICE_NAME))
		->check(CLI::Range(0, ZARN_VI2C_MAX_BUSES - 1))
		->capture_default_str();
	app.add_option("-d,--device", o.device,
		       fmt::format("character device of the virtual bus (default: /dev/{}N of --bus)", ZARN_VI2C_DEVICE_NAME));
	app.add_option("-s,--scenario", o.scenario_file,
		       "what is on the air: a scenario file (TOML); default: the built-in scenario");
	app.add_option("--ts-device", o.ts_device,
		       fmt::format("where the locked channel's transport stream goes (default: the bus's /dev/{}N, "
				   "which hands it to the board)",
				   ZARN_VI2C_TS_DEVICE_NAME));
	app.add_flag("--no-ts", o.no_ts, "feed no transport stream");
	app.add_option("--ts-max-kbit", o.ts_max_kbit,
		       fmt::format("cap the stream's rate at this many kbit/s (0, or {} and more), for slow "
				   "machines; 0: the channel's rate (its ts_bit_rate, {} when that is 0)",
				   zarn::ts::min_kbit, zarn::ts::default_kbit))
		->type_name("KBIT")
		->check(CLI::Validator(
			[](std::string &value) -> std::string {
				const unsigned long long n = std::strtoull(value.c_str(), nullptr, 10);
				if (n != 0 && n < zarn::ts::min_kbit)
					return fmt::format("{} kbit/s is below the lowest stream rate; give 0 (the "
							   "channel's rate) or {} to 4294967295",
							   value, zarn::ts::min_kbit);
				return {};
			},
			""))
		->capture_default_str();
	app.add_flag("-t,--trace", o.trace, "print every message and its answer on stderr");
	app.add_flag("--daemon", o.daemon,
		     "go to the background once the device is open; the foreground process exits 0 "
		     "when the bus is being served");
	app.add_option("--pid-file", o.pid_file, "write the serving process's id to this file");
}

// The scenario file's, or the built-in one; nothing after saying what is wrong with the file.
std::optional<zarn::sim::Scenario> read_scenario(const std::string &file)
{
	try {
		return file.empty() ? zarn::sim::default_scenario() : zarn::sim::load_scenario(file);
	} catch (const zarn::sim::ScenarioError &e) {
		std::fprintf(stderr, "zarn-vi2c-server: %s\n", e.what());
		return std::nullopt;
	}
}

// The virtual bus's device, or -1 after saying why it did not open.
int open_bus(const std::string &device)
{
	const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
	if (fd < 0) {
		const int err = errno;
		std::fprintf(stderr, "zarn-vi2c-server: cannot open %s: %s%s\n", device.c_str(), std::strerror(err),
			     err == ENOENT  ? " (is the zarn_vi2c module loaded, with that bus?)"
			     : err == EBUSY ? " (another server holds it)"
					    : "");
	}
	return fd;
}

// The bus's transport-stream device, or -1 (none asked for, or it did not open: the bus is served
// all the same).
int open_ts(const Options &o)
{
	if (o.no_ts)
		return -1;
	const int fd = ::open(o.ts_device.c_str(), O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		std::fprintf(stderr, "zarn-vi2c-server: no transport stream: cannot open %s: %s\n", o.ts_device.c_str(),
			     std::strerror(errno));
	return fd;
}

// With --daemon the serving process goes on in a child and the foreground one ends; and the pid
// file names the serving process. Returns the exit code of a process that ends here, nothing in
// the process that serves.
std::optional<int> leave_for_the_server(const Options &o)
{
	if (!o.daemon) {
		if (!o.pid_file.empty() && !write_pid_file(o.pid_file, ::getpid())) {
			std::fprintf(stderr, "zarn-vi2c-server: cannot write %s\n", o.pid_file.c_str());
			return 2;
		}
		return std::nullopt;
	}
	const pid_t child = ::fork();
	if (child < 0) {
		std::fprintf(stderr, "zarn-vi2c-server: fork: %s\n", std::strerror(errno));
		return 2;
	}
	if (child == 0) {
		::setsid();
		return std::nullopt;
	}
	if (!o.pid_file.empty() && !write_pid_file(o.pid_file, child)) {
		std::fprintf(stderr, "zarn-vi2c-server: cannot write %s\n", o.pid_file.c_str());
		::kill(child, SIGTERM);
		return 2;
	}
	return 0;
}

// What the bus carried so far, one line on stderr: at the end, and when SIGUSR1 asks.
void report_counts(const zarn::vi2c::ServeStats &stats)
{
	std::fprintf(stderr,
		     "zarn-vi2c-server: %llu messages, %llu failed, %llu timed out, %llu foreign, %llu foreign "
		     "inside a gate window\n",
		     static_cast<unsigned long long>(stats.messages), static_cast<unsigned long long>(stats.failed),
		     static_cast<unsigned long long>(stats.stale), static_cast<unsigned long long>(stats.foreign),
		     static_cast<unsigned long long>(stats.foreign_in_gate));
}

// A message from another client of the bus while the gate was open: the bus lock did not hold.
void report_foreign_in_gate(const zarn_vi2c_request &req)
{
	std::fprintf(stderr, "zarn-vi2c-server: foreign message inside a gate window: addr 0x%02x %c %u bytes\n",
		     static_cast<unsigned>(req.addr), (req.flags & I2C_M_RD) != 0 ? 'R' : 'W', static_cast<unsigned>(req.len));
}

// What the bus carried and how serving ended, on stderr; the exit code.
int report_end(const std::string &device, const zarn::vi2c::ServeResult &result, const zarn::vi2c::ServeStats &stats,
	       const zarn::ts::StreamFeeder *feeder)
{
	report_counts(stats);
	if (feeder != nullptr)
		std::fprintf(stderr, "zarn-vi2c-server: %llu transport-stream packets fed, %llu ms of stream skipped\n",
			     static_cast<unsigned long long>(feeder->stats().packets),
			     static_cast<unsigned long long>(feeder->stats().skipped_us / 1000));
	if (result.end == zarn::vi2c::ServeEnd::Error) {
		std::fprintf(stderr, "zarn-vi2c-server: %s on %s failed: %s\n", result.where.c_str(), device.c_str(),
			     std::strerror(result.error));
		return 3;
	}
	if (result.end == zarn::vi2c::ServeEnd::EndOfInput) {
		std::fprintf(stderr, "zarn-vi2c-server: %s reported end of file\n", device.c_str());
		return 3;
	}
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	CLI::App app{fmt::format("Serves a zarn_vi2c virtual I2C bus from the simulated zarn front end "
				 "(demodulator at {:#04x}, tuner at {:#04x} behind its gate).",
				 zarn::protocol::demod_address, zarn::protocol::tuner_address)};
	Options o;
	define_command_line(app, o);
	try {
		app.parse(argc, argv);
	} catch (const CLI::ParseError &e) {
		return app.exit(e) == 0 ? 0 : 1;
	}
	if (o.device.empty())
		o.device = fmt::format("/dev/{}{}", ZARN_VI2C_DEVICE_NAME, o.bus);
	if (o.ts_device.empty())
		o.ts_device = fmt::format("/dev/{}{}", ZARN_VI2C_TS_DEVICE_NAME, o.bus);
	std::optional<zarn::sim::Scenario> scenario = read_scenario(o.scenario_file);
	if (!scenario)
		return 1;

	zarn::sim::Frontend fe;
	fe.tracing = false; // the server runs for long: keep no trace in memory
	zarn::sim::Air air(std::move(*scenario));
	air.attach(fe);

	const int fd = open_bus(o.device);
	if (fd < 0)
		return 2;
	const int ts_fd = open_ts(o);
	if (const std::optional<int> exit_code = leave_for_the_server(o))
		return *exit_code;
	install_signal_handlers();

	RealTimeFollower follower(fe);
	zarn::vi2c::ServeOptions options;
	options.before_message = [&] { follower.sync(); };
	if (o.trace) {
		fe.on_event = [](const zarn::sim::TraceEvent &e) {
			std::fprintf(stderr, "%s\n", zarn::sim::format_event(e).c_str());
		};
	}
	zarn::ts::StreamFeeder feeder(fe, air, TsWriter(ts_fd), o.ts_max_kbit);
	if (ts_fd >= 0)
		options.on_tick = [&] {
			follower.sync();
			feeder.tick();
		};
	options.stop = &stop_requested;
	options.report = &report_requested;
	options.on_report = report_counts;
	options.gate_open = [&fe] { return fe.demod.live().gate_open; };
	// The tuner's writes go unacknowledged while SIGUSR2 has made it deaf; said once per change.
	fe.inject({zarn::sim::FaultKind::WriteNack,
		   [deaf = false](const zarn::sim::TransferInfo &t) mutable {
			   if (tuner_deaf.load() != deaf) {
				   deaf = !deaf;
				   std::fprintf(stderr, "zarn-vi2c-server: the tuner %s\n",
						deaf ? "stops acknowledging its writes" : "acknowledges its writes again");
			   }
			   return deaf && t.dir == zarn::sim::Direction::Write && t.addr == zarn::protocol::tuner_address;
		   },
		   false});
	options.on_foreign_in_gate = report_foreign_in_gate;
	const std::string ts_note =
		ts_fd < 0            ? std::string()
		: o.ts_max_kbit == 0 ? fmt::format(", transport stream to {} at the channel's rate", o.ts_device)
				     : fmt::format(", transport stream to {} at most {} kbit/s", o.ts_device, o.ts_max_kbit);
	std::fprintf(stderr, "zarn-vi2c-server: serving %s with scenario \"%s\" (%zu channels)%s\n", o.device.c_str(),
		     air.scenario().name.c_str(), air.scenario().channels.size(), ts_note.c_str());

	zarn::vi2c::ServeStats stats;
	const zarn::vi2c::ServeResult result = zarn::vi2c::serve(fd, fe, options, stats);
	::close(fd);
	if (ts_fd >= 0)
		::close(ts_fd);
	return report_end(o.device, result, stats, ts_fd >= 0 ? &feeder : nullptr);
}

// SPDX-License-Identifier: GPL-2.0
// zarn-fe-check: drives a Linux DVB frontend (/dev/dvb/adapterN/frontend0) through its ioctls and
// checks what the v4l-utils tools do not show: that status, property and info ioctls answer at
// once while a tune is in progress, FE_TIMEDOUT, statistics counters that follow time, tunes the
// DVB core refuses, and (hammer) a stream of transfers on an I2C bus beside the frontend's own.
//
// The checks reach the device through Host (descriptors, clock, sleeps, the stop signal), so that
// they run against a scripted frontend and a virtual clock in the tests; fe_check_main.cpp has
// the real one.
#pragma once

#include <linux/dvb/frontend.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::fe {

using Clock = std::chrono::steady_clock;

enum class System { dvbt, dvbt2, dvbc };

// A channel as given on the command line: SYSTEM:FREQ_HZ[:ARG...] (fe_check.cpp's usage text).
struct Channel {
	System system = System::dvbt;
	std::uint32_t frequency_hz = 0;
	std::uint32_t bandwidth_hz = 0;                // terrestrial
	std::uint32_t symbol_rate = 0;                 // cable, symbols per second
	std::uint32_t modulation = QAM_AUTO;           // cable
	std::uint32_t stream_id = NO_STREAM_ID_FILTER; // DVB-T2 PLP
	std::string text;                              // as given
};

// The channel, or nothing with the reason in error.
std::optional<Channel> parse_channel(std::string_view text, std::string &error);

// What FE_SET_PROPERTY gets to tune the channel: DTV_CLEAR, the channel's parameters, DTV_TUNE.
std::vector<dtv_property> tune_properties(const Channel &channel);

// The answer times of one ioctl, each with when it was taken (seconds after the tune).
class Latencies {
public:
	void add(Clock::duration took, double at_s);
	std::size_t count() const { return samples_.size(); }
	double max_ms() const;    // 0 without samples
	double max_at_s() const;  // when the slowest answer was asked for
	double median_ms() const; // of an even count, the mean of the middle two

private:
	struct Sample {
		double ms;
		double at_s;
	};
	const Sample *slowest() const; // the first of the slowest; nullptr without samples
	std::vector<Sample> samples_;
};

// The status values a frontend reported, in order of first appearance, and when lock and
// FE_TIMEDOUT were first seen (seconds after the tune).
struct StatusLog {
	void note(std::uint32_t status, double at_s);
	std::string seen_text() const; // "0x00 0x1f", or "none"

	std::vector<std::uint32_t> seen;
	std::optional<double> lock_s;
	std::optional<double> timedout_s;
};

// One statistic as FE_GET_PROPERTY gives it (the global value, stat[0]).
struct Stat {
	std::uint8_t scale = FE_SCALE_NOT_AVAILABLE;
	std::uint64_t value = 0;
	bool counter() const { return scale == FE_SCALE_COUNTER; }
};
Stat stat_of(const dtv_property &p);

// The counters `counters` reads, in this order.
enum CounterIndex : std::size_t { post_error_bits, post_total_bits, error_blocks, total_blocks, counter_kinds };
extern const std::array<std::uint32_t, counter_kinds> counter_commands;
const char *counter_name(std::size_t index);

struct Reading {
	double at_s = 0;                     // when FE_READ_STATUS had answered
	std::optional<std::uint32_t> status; // nothing: FE_READ_STATUS failed with EIO
	std::array<Stat, counter_kinds> stats;
};

struct CounterLimits {
	std::optional<double> max_kbit; // the total-bit counter's rate over the back-to-back readings, at most
	std::optional<double> min_kbit; // its rate over the last second, at least half of this
};

struct Findings {
	std::vector<std::string> lines;    // figures, one line each
	std::vector<std::string> failures; // empty: all good
};

// The checks of `counters` on reading 0, the back-to-back readings 1..N and the one a second
// after (readings.size() is N + 2).
Findings check_counters(std::span<const Reading> readings, const CounterLimits &limits);

// One open descriptor of the frontend. Each call returns 0 or the errno of the failed ioctl.
class FrontendFd {
public:
	virtual ~FrontendFd() = default;
	virtual int read_status(std::uint32_t &status) = 0;
	virtual int get_properties(std::span<dtv_property> props) = 0;
	virtual int set_properties(std::span<dtv_property> props) = 0;
	virtual int get_info(dvb_frontend_info &info) = 0;
};

// An open /dev/i2c-N. read_byte returns 0 or the errno of the failed I2C_RDWR.
class I2cBus {
public:
	virtual ~I2cBus() = default;
	virtual int read_byte(std::uint16_t address) = 0;
};

class Host {
public:
	virtual ~Host() = default;
	// nullptr with the errno in error when it does not open.
	virtual std::unique_ptr<FrontendFd> open_frontend(const std::string &path, bool read_write, int &error) = 0;
	virtual std::unique_ptr<I2cBus> open_i2c(const std::string &path, int &error) = 0;
	virtual Clock::time_point now() = 0;
	// Returns at t, or earlier once a stop has been asked for (SIGTERM or SIGINT).
	virtual void sleep_until(Clock::time_point t) = 0;
	virtual bool stop_requested() = 0;
};

// The whole tool: exit 0 on PASS, 1 on FAIL, 2 on a usage error.
int fe_check_main(int argc, const char *const *argv, Host &host, std::ostream &out, std::ostream &err);

} // namespace zarn::fe

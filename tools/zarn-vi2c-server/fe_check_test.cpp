// SPDX-License-Identifier: GPL-2.0
// zarn-fe-check: the channel syntax and its tune, the answer-time summary, the counter checks on
// tables of readings, and the subcommands against a scripted frontend on a virtual clock.
#include "fe_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <sstream>

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;
using zarn::fe::Clock;

// --- channels

struct TuneCase {
	// The channel string as typed on the command line; it also serves as the trace label when a
	// case fails.
	const char *text;
	// Compared as a whole vector, so the order of the properties counts as much as their values,
	// and a property too many or too few fails the case.
	std::vector<std::pair<std::uint32_t, std::uint32_t>> props; // cmd, data
};

// Parses each text and compares the complete property list. DTV_CLEAR has to come first because it
// resets what the DVB core has cached, and DTV_TUNE last because it starts the tune with what was
// set before it. DTV_STREAM_ID is expected for every system, also where the text cannot name a
// PLP. The last case, dvbc:1:0:auto, shows that numbers are passed on without a plausibility
// check.
TEST(FeCheckChannel, TunesWithTheChannelsParameters)
{
	const std::uint32_t none = NO_STREAM_ID_FILTER;
	const TuneCase cases[] = {
		{"dvbt:506000000:8000000",
		 {{DTV_CLEAR, 0},
		  {DTV_DELIVERY_SYSTEM, SYS_DVBT},
		  {DTV_FREQUENCY, 506000000},
		  {DTV_BANDWIDTH_HZ, 8000000},
		  {DTV_STREAM_ID, none},
		  {DTV_TUNE, 0}}},
		{"dvbt2:474000000:8000000",
		 {{DTV_CLEAR, 0},
		  {DTV_DELIVERY_SYSTEM, SYS_DVBT2},
		  {DTV_FREQUENCY, 474000000},
		  {DTV_BANDWIDTH_HZ, 8000000},
		  {DTV_STREAM_ID, none},
		  {DTV_TUNE, 0}}},
		{"dvbt2:474000000:7000000:0",
		 {{DTV_CLEAR, 0},
		  {DTV_DELIVERY_SYSTEM, SYS_DVBT2},
		  {DTV_FREQUENCY, 474000000},
		  {DTV_BANDWIDTH_HZ, 7000000},
		  {DTV_STREAM_ID, 0},
		  {DTV_TUNE, 0}}},
		// The largest PLP is the "no filter" value, passed as it is.
		{"dvbt2:474000000:8000000:4294967295",
		 {{DTV_CLEAR, 0},
		  {DTV_DELIVERY_SYSTEM, SYS_DVBT2},
		  {DTV_FREQUENCY, 474000000},
		  {DTV_BANDWIDTH_HZ, 8000000},
		  {DTV_STREAM_ID, 4294967295u},
		  {DTV_TUNE, 0}}},
		{"dvbc:346000000:6900000:qam256",
		 {{DTV_CLEAR, 0},
		  {DTV_DELIVERY_SYSTEM, SYS_DVBC_ANNEX_A},
		  {DTV_FREQUENCY, 346000000},
		  {DTV_SYMBOL_RATE, 6900000},
		  {DTV_MODULATION, QAM_256},
		  {DTV_STREAM_ID, none},
		  {DTV_TUNE, 0}}},
		{"dvbc:354000000:6875000:qam16",
		 {{DTV_CLEAR, 0},
		  {DTV_DELIVERY_SYSTEM, SYS_DVBC_ANNEX_A},
		  {DTV_FREQUENCY, 354000000},
		  {DTV_SYMBOL_RATE, 6875000},
		  {DTV_MODULATION, QAM_16},
		  {DTV_STREAM_ID, none},
		  {DTV_TUNE, 0}}},
		{"dvbc:1:0:auto",
		 {{DTV_CLEAR, 0},
		  {DTV_DELIVERY_SYSTEM, SYS_DVBC_ANNEX_A},
		  {DTV_FREQUENCY, 1},
		  {DTV_SYMBOL_RATE, 0},
		  {DTV_MODULATION, QAM_AUTO},
		  {DTV_STREAM_ID, none},
		  {DTV_TUNE, 0}}},
	};
	for (const TuneCase &c : cases) {
		SCOPED_TRACE(c.text);
		std::string error;
		const std::optional<zarn::fe::Channel> channel = zarn::fe::parse_channel(c.text, error);
		// An assertion and not an expectation, since the loop below dereferences channel; the
		// message is the parser's own reason.
		ASSERT_TRUE(channel) << error;
		std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
		for (const dtv_property &p : zarn::fe::tune_properties(*channel))
			got.emplace_back(p.cmd, p.u.data);
		EXPECT_EQ(got, c.props);
	}
}

// Each text is refused with a reason that names the offending field and repeats its text. System
// and modulation names are case-sensitive, 4294967296 is one more than 32 bits hold, and a
// trailing colon counts as a third, empty field, so it is reported as a bad bandwidth and not as a
// wrong number of fields.
TEST(FeCheckChannel, RefusesWhatIsNotAChannel)
{
	const std::pair<const char *, const char *> cases[] = {
		{"", "system '' unknown"},
		{"dvbs:11000000000:27500000", "system 'dvbs' unknown"},
		{"DVBT:506000000:8000000", "system 'DVBT' unknown"},
		{"dvbt:506000000", "2 fields; expected dvbt:FREQ_HZ:BANDWIDTH_HZ"},
		{"dvbt:506000000:8000000:1", "4 fields; expected dvbt:FREQ_HZ:BANDWIDTH_HZ"},
		{"dvbt2:474000000:8000000:1:2", "5 fields"},
		{"dvbc:346000000:6900000", "3 fields; expected dvbc:FREQ_HZ:SYMBOL_RATE:MODULATION"},
		{"dvbt:4294967296:8000000", "frequency '4294967296' is not a number from 0 to 4294967295"},
		{"dvbt:506MHz:8000000", "frequency '506MHz' is not a number"},
		{"dvbt:-1:8000000", "frequency '-1'"},
		{"dvbt:506000000:", "bandwidth '' is not a number"},
		{"dvbt2:474000000:8000000:x", "PLP 'x' is not a number"},
		{"dvbc:346000000:6.9e6:qam256", "symbol rate '6.9e6' is not a number"},
		{"dvbc:346000000:6900000:qam512", "modulation 'qam512' unknown"},
		{"dvbc:346000000:6900000:QAM256", "modulation 'QAM256' unknown"},
	};
	for (const auto &[text, message] : cases) {
		SCOPED_TRACE(text);
		std::string error;
		EXPECT_FALSE(zarn::fe::parse_channel(text, error));
		EXPECT_THAT(error, HasSubstr(message));
	}
}

// --- answer times

TEST(FeCheckLatencies, MaxWithItsTimeAndMedian)
{
	zarn::fe::Latencies none;
	EXPECT_EQ(none.max_ms(), 0);
	EXPECT_EQ(none.median_ms(), 0);

	zarn::fe::Latencies odd;
	odd.add(milliseconds(3), 0.1);
	odd.add(microseconds(2500), 0.2);
	odd.add(milliseconds(40), 0.3);
	odd.add(milliseconds(1), 0.4);
	odd.add(milliseconds(7), 0.5);
	EXPECT_DOUBLE_EQ(odd.max_ms(), 40);
	EXPECT_DOUBLE_EQ(odd.max_at_s(), 0.3);
	EXPECT_DOUBLE_EQ(odd.median_ms(), 3);

	zarn::fe::Latencies even;
	for (auto d : {milliseconds(4), milliseconds(1), milliseconds(2), milliseconds(9)})
		even.add(d, 0);
	EXPECT_DOUBLE_EQ(even.median_ms(), 3); // (2 + 4) / 2
	EXPECT_DOUBLE_EQ(even.max_ms(), 9);
}

// Repeated values must neither be listed again nor move a time: the second 0x1f at 0.5 leaves the
// lock time at 0.3. Lock is the bit 0x10 and FE_TIMEDOUT the bit 0x20, so 0x21 at 0.7 is a new
// value in the list but not the first timeout.
TEST(FeCheckStatusLog, FirstAppearancesAndFirstTimes)
{
	zarn::fe::StatusLog log;
	for (auto [status, t] : std::vector<std::pair<std::uint32_t, double>>{
		     {0x00, 0.0}, {0x03, 0.1}, {0x00, 0.2}, {0x1f, 0.3}, {0x03, 0.4}, {0x1f, 0.5}, {0x20, 0.6}, {0x21, 0.7}})
		log.note(status, t);
	EXPECT_EQ(log.seen_text(), "0x00 0x03 0x1f 0x20 0x21");
	EXPECT_EQ(log.lock_s, 0.3);
	EXPECT_EQ(log.timedout_s, 0.6);
	EXPECT_EQ(zarn::fe::StatusLog{}.seen_text(), "none");
}

// --- the counter checks

using zarn::fe::Reading;
using zarn::fe::Stat;

Stat counter(std::uint64_t v)
{
	return {FE_SCALE_COUNTER, v};
}

// A 24000 kbit/s stream, locked: reading 0 at 2 s, 50 readings 0.2 ms apart, the last 1 s later;
// the counters follow time and carry no errors.
std::vector<Reading> good_readings()
{
	std::vector<Reading> r;
	auto at = [](double t, std::uint64_t bits) {
		Reading x;
		x.at_s = t;
		x.status = 0x1f;
		// The order is that of CounterIndex: error bits, total bits, error blocks, total blocks. A
		// block is 188 bytes, hence 1504 bits.
		x.stats = {counter(0), counter(bits), counter(0), counter(bits / 1504)};
		return x;
	};
	for (std::uint64_t i = 0; i <= 50; i++)
		r.push_back(at(2.0 + static_cast<double>(i) * 0.0002, 48000000 + i * 4800));
	r.push_back(at(3.01, 72240000));
	return r;
}

// One alteration of the good readings and what check_counters has to say about it. The number of
// failures must match exactly and they are compared in order, so a case also shows that its change
// sets off no other check.
struct CounterCase {
	const char *name;
	std::function<void(std::vector<Reading> &)> change;
	std::vector<const char *> failures; // each a part of one failure; empty: passes
	const char *line = nullptr;         // a part of some figure line
};

TEST(FeCheckCounters, ChecksOnTablesOfReadings)
{
	// The limits lie on either side of the 24000 kbit/s stream, so the unchanged readings pass
	// both.
	const zarn::fe::CounterLimits limits{32000.0, 20000.0};
	const CounterCase cases[] = {
		{"following time", [](auto &) {}, {}, "DTV_STAT_POST_TOTAL_BIT_COUNT over readings 0..50: +240000"},
		// What a count that grows with each reading shows: 10^9 bits a reading.
		{"bits per reading",
		 [](auto &r) {
			 for (std::size_t i = 0; i < r.size(); i++)
				 r[i].stats[1].value = 1000000000ull * i;
		 },
		 {"DTV_STAT_POST_TOTAL_BIT_COUNT grew by 50000000000 over readings 0..50"}},
		// 32000 kbit/s over the 10 ms of the readings and the 5 ms of slack: 480000 bits.
		{"within the limit", [](auto &r) { r[50].stats[1].value = r[0].stats[1].value + 479000; }, {}, "+479000"},
		{"above the limit",
		 [](auto &r) { r[50].stats[1].value = r[0].stats[1].value + 481000; },
		 {"grew by 481000 over readings 0..50, 10.000 ms apart: more than the 480000"}},
		{"blocks per reading",
		 [](auto &r) {
			 // The 1000 blocks a reading break both rate checks: 50000 in the 10 ms is far above
			 // what 480000 bits hold (about 319 blocks), while the last reading, a whole second
			 // later, is again only 1000 higher.
			 for (std::size_t i = 0; i < r.size(); i++)
				 r[i].stats[3].value = 1000 * i;
		 },
		 {"DTV_STAT_TOTAL_BLOCK_COUNT grew by 50000 over readings 0..50",
		  "DTV_STAT_TOTAL_BLOCK_COUNT grew by only 1000 in the 1.000 s"}},
		{"bits went down",
		 [](auto &r) { r[7].stats[1].value = 5; },
		 {"DTV_STAT_POST_TOTAL_BIT_COUNT went down from 48028800 in reading 6 to 5 in reading 7; a counter never"}},
		{"error blocks went down across a reading without them",
		 [](auto &r) {
			 // The fall is only visible when reading 5 is compared with reading 3, the last one
			 // that had a counter; comparing direct neighbours would miss it because reading 4 has
			 // none.
			 r[3].stats[2] = counter(9);
			 r[4].stats[2] = Stat{};
			 r[5].stats[2] = counter(8);
			 // The rise from 8 back to 9 is ordinary growth, so the case keeps to a single
			 // failure.
			 for (std::size_t i = 6; i < r.size(); i++)
				 r[i].stats[2] = counter(9);
		 },
		 {"DTV_STAT_ERROR_BLOCK_COUNT went down from 9 in reading 3 to 8 in reading 5"},
		 "DTV_STAT_ERROR_BLOCK_COUNT: not a counter in 1 of 52 locked readings (first: reading 4, n/a)"},
		// The bit count may stand still (no bit-error measurement): shown, not failed.
		{"bits stuck over the last second",
		 [](auto &r) { r.back().stats[1].value = r[50].stats[1].value + 1000; },
		 {},
		 "DTV_STAT_POST_TOTAL_BIT_COUNT over the 1.000 s to the last reading: +1000"},
		{"blocks stuck over the last second",
		 [](auto &r) { r.back().stats[3].value = r[50].stats[3].value + 10; },
		 {"DTV_STAT_TOTAL_BLOCK_COUNT grew by only 10 in the 1.000 s to the last reading: less than the 6649 "
		  "blocks of 188 bytes that half of 20000 kbit/s"}},
		{"errors above the bits",
		 [](auto &r) {
			 // One more than the 48000000 + 2 * 4800 total bits of reading 2. From reading 3 on
			 // the total is 48014400 or higher, so the same error count is below it again and only
			 // reading 2 fails.
			 for (std::size_t i = 2; i < r.size(); i++)
				 r[i].stats[0] = counter(48009601);
		 },
		 {"reading 2: DTV_STAT_POST_ERROR_BIT_COUNT 48009601 exceeds DTV_STAT_POST_TOTAL_BIT_COUNT 48009600"}},
		// Missing in a reading in between is reported; at either end the checks have nothing to stand on.
		{"blocks missing in between",
		 [](auto &r) { r[10].stats[3] = Stat{}; },
		 {},
		 "DTV_STAT_TOTAL_BLOCK_COUNT: not a counter in 1 of 52 locked readings (first: reading 10, n/a)"},
		{"blocks missing in reading 0",
		 [](auto &r) { r[0].stats[3] = Stat{}; },
		 {"DTV_STAT_TOTAL_BLOCK_COUNT is n/a in reading 0 (status 0x1f); expected a counter",
		  "--max-kbit not checked for blocks"}},
		{"bits relative in the last reading",
		 [](auto &r) {
			 // Only one failure, because the rate over the last second is judged by the blocks,
			 // which are still counters here.
			 r.back().stats[1] = Stat{FE_SCALE_RELATIVE, 3};
		 },
		 {"DTV_STAT_POST_TOTAL_BIT_COUNT is 3 (relative scale) in the last reading"}},
		{"blocks relative in the last reading",
		 [](auto &r) {
			 // A second failure joins the first here: without a block counter at the end, the
			 // minimum rate has nothing to be computed from, and a check that was asked for but
			 // could not be made counts as failed.
			 r.back().stats[3] = Stat{FE_SCALE_RELATIVE, 3};
		 },
		 {"DTV_STAT_TOTAL_BLOCK_COUNT is 3 (relative scale) in the last reading", "--min-kbit not checked"}},
		{"lock lost in between",
		 [](auto &r) {
			 // A reading without lock is expected to have no counters, so it is left out of the 52
			 // locked ones and reported as a figure of its own.
			 r[20].status = 0x03;
			 r[20].stats = {};
		 },
		 {},
		 "1 of 52 readings without lock (first: reading 20, status 0x03)"},
	};
	for (const CounterCase &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<Reading> r = good_readings();
		c.change(r);
		const zarn::fe::Findings f = zarn::fe::check_counters(r, limits);
		// Has to stop the test on a mismatch, since the loop below indexes f.failures by the
		// expected count.
		ASSERT_EQ(f.failures.size(), c.failures.size()) << ::testing::PrintToString(f.failures);
		for (std::size_t i = 0; i < c.failures.size(); i++)
			EXPECT_THAT(f.failures[i], HasSubstr(c.failures[i]));
		if (c.line) {
			EXPECT_THAT(f.lines, ::testing::Contains(HasSubstr(c.line))) << ::testing::PrintToString(f.lines);
		}
	}
}

// The same readings break both rates, so each limit given alone yields exactly one failure and
// none given yields none. The checks that need no limit still run in all three calls and find
// nothing wrong.
TEST(FeCheckCounters, RatesAreCheckedOnlyWhenAsked)
{
	std::vector<Reading> r = good_readings();
	for (std::size_t i = 0; i < r.size(); i++)
		r[i].stats[1].value = 1000000000ull * i; // per reading, and far above any stream
	r.back().stats[3].value = r[50].stats[3].value;  // and no block in the last second
	EXPECT_THAT(zarn::fe::check_counters(r, {}).failures, ::testing::IsEmpty());
	EXPECT_EQ(zarn::fe::check_counters(r, {32000.0, std::nullopt}).failures.size(), 1u);
	EXPECT_EQ(zarn::fe::check_counters(r, {std::nullopt, 20000.0}).failures.size(), 1u);
}

// --- the subcommands on a scripted frontend

// The frontend and its air on a virtual clock. The status follows the time since the last tune;
// while locked the statistics are there and the counters grow as the fields say.
struct Air {
	// Moves only in sleep_until and by read_status_s, so a wait of many seconds costs no real time
	// and each run gives the same times.
	Clock::time_point now{};
	Clock::time_point tuned{};
	std::uint32_t frequency = 0;
	int tunes = 0;
	int open_error = 0;
	int read_write_opens = 0;
	// The status t seconds after the tune of a frequency.
	std::function<std::uint32_t(std::uint32_t frequency, double t)> status = [](std::uint32_t, double) { return 0u; };
	// How long FE_READ_STATUS takes t seconds after the tune, in seconds; an errno to fail with.
	std::function<double(double t)> read_status_s = [](double) { return 0.0; };
	// 0 lets the read succeed. It gets the same t as read_status_s, the time at which the read was
	// asked for.
	std::function<int(double t)> read_status_error = [](double) { return 0; };
	// Growth by time, as in a real stream; bits_per_read is growth by reading, which the counter
	// check has to catch. Both can be set together and add up.
	double kbit_s = 0;
	std::uint64_t bits_per_read = 0;
	std::uint64_t bits = 0;
	// The time up to which bits has been brought forward.
	Clock::time_point counted{};
	// Lock as the last successful FE_READ_STATUS saw it; the statistics depend on this and not on
	// the current time.
	bool locked = false;
	// Ends hold and hammer: a stop asked for after this many sleeps.
	int stop_after_sleeps = -1;
	// Counts on through all runs of a test and is not reset by a tune.
	int sleeps = 0;
	int bus_error = ENXIO;

	double since_tune() const { return std::chrono::duration<double>(now - tuned).count(); }
};

// A descriptor without state of its own: everything is kept in the Air it refers to, so the test
// can set the script before a run and look at the counts afterwards. The Air has to outlive it.
class FakeFrontend final : public zarn::fe::FrontendFd {
public:
	explicit FakeFrontend(Air &air) : air_(air) {}

	int read_status(std::uint32_t &status) override
	{
		// Taken before the clock moves on, so the status is the one at the time of asking, however
		// long the answer takes.
		const double t = air_.since_tune();
		air_.now += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(air_.read_status_s(t)));
		// The clock has already moved, so a failed read takes its time too. It leaves status, the
		// lock and the counters as they were; the next successful read covers the time in between.
		if (const int e = air_.read_status_error(t))
			return e;
		status = air_.status(air_.frequency, t);
		air_.locked = (status & FE_HAS_LOCK) != 0;
		// At 24000 kbit/s a locked read 10 ms after the previous one adds 24000 * 1000 * 0.01 =
		// 240000 bits, plus bits_per_read whatever time has passed.
		if (air_.locked) {
			const double s = std::chrono::duration<double>(air_.now - air_.counted).count();
			air_.bits += static_cast<std::uint64_t>(air_.kbit_s * 1000 * s) + air_.bits_per_read;
		}
		// Also set without lock, so that the first locked read does not add bits for the whole
		// time the frontend spent searching.
		air_.counted = air_.now;
		return 0;
	}

	// Takes no virtual time and never fails. A command the switch does not know is left as the
	// caller passed it.
	int get_properties(std::span<dtv_property> props) override
	{
		for (dtv_property &p : props) {
			// Without lock each statistic turns into FE_SCALE_NOT_AVAILABLE, whatever value goes
			// with it.
			const auto set = [&](std::uint8_t scale, std::uint64_t value) {
				p.u.st.len = 1;
				p.u.st.stat[0].scale = air_.locked ? scale : std::uint8_t{FE_SCALE_NOT_AVAILABLE};
				p.u.st.stat[0].uvalue = value;
			};
			switch (p.cmd) {
			case DTV_FREQUENCY:
				p.u.data = air_.frequency;
				break;
			case DTV_STAT_CNR:
				set(FE_SCALE_RELATIVE, 40000);
				break;
			case DTV_STAT_POST_TOTAL_BIT_COUNT:
				set(FE_SCALE_COUNTER, air_.bits);
				break;
			case DTV_STAT_TOTAL_BLOCK_COUNT:
				set(FE_SCALE_COUNTER, air_.bits / 1504);
				break;
			case DTV_STAT_POST_ERROR_BIT_COUNT:
			case DTV_STAT_ERROR_BLOCK_COUNT:
				set(FE_SCALE_COUNTER, 0);
				break;
			default:
				break;
			}
		}
		return 0;
	}

	// Accepts every tune, also one the test means to be refused; a refusal shows only in the
	// status, which then stays 0. Starting at tuned = now sets since_tune() back to 0, and with it
	// the scripted status. The lock flag keeps its old value until the next read_status.
	int set_properties(std::span<dtv_property> props) override
	{
		for (const dtv_property &p : props)
			if (p.cmd == DTV_FREQUENCY)
				air_.frequency = p.u.data;
		air_.tuned = air_.now;
		air_.tunes++;
		air_.bits = 0;
		return 0;
	}

	int get_info(dvb_frontend_info &) override { return 0; }

private:
	Air &air_;
};

class FakeBus final : public zarn::fe::I2cBus {
public:
	explicit FakeBus(Air &air) : air_(air) {}
	// Fails with ENXIO unless a test sets another errno, as a bus does where no device
	// acknowledges the address.
	int read_byte(std::uint16_t) override { return air_.bus_error; }

private:
	Air &air_;
};

// Hands out descriptors on the shared Air. The one open_error applies to the frontend and the I2C
// bus alike, and paths are ignored, so tests see them only in the tool's output.
class FakeHost final : public zarn::fe::Host {
public:
	explicit FakeHost(Air &air) : air_(air) {}

	std::unique_ptr<zarn::fe::FrontendFd> open_frontend(const std::string &, bool read_write, int &error) override
	{
		error = air_.open_error;
		if (error)
			return nullptr;
		// Adds 1 for a read-write open and 0 for a read-only one.
		air_.read_write_opens += read_write;
		return std::make_unique<FakeFrontend>(air_);
	}

	std::unique_ptr<zarn::fe::I2cBus> open_i2c(const std::string &, int &error) override
	{
		error = air_.open_error;
		return error ? nullptr : std::make_unique<FakeBus>(air_);
	}

	Clock::time_point now() override { return air_.now; }

	void sleep_until(Clock::time_point t) override
	{
		// The clock never goes back: a deadline already past costs no time, but still counts as a
		// sleep for stop_after_sleeps.
		air_.now = std::max(air_.now, t);
		air_.sleeps++;
	}

	// With the default of -1 no stop is ever asked for, so a subcommand has to end by itself.
	bool stop_requested() override { return air_.stop_after_sleeps >= 0 && air_.sleeps >= air_.stop_after_sleeps; }

private:
	Air &air_;
};

class FeCheckRun : public ::testing::Test {
protected:
	// New for each test, but shared by all runs within one: the clock, tunes, sleeps and a set
	// open_error carry over, and only what a test assigns again changes.
	Air air;

	struct Ran {
		int exit;
		std::string out, err;
	};

	// Puts the program name in front as argv[0]. No null pointer follows the last argument, so
	// argc is the only mark of the end.
	Ran run(std::vector<const char *> args)
	{
		args.insert(args.begin(), "zarn-fe-check");
		FakeHost host(air);
		std::ostringstream out, err;
		const int exit = zarn::fe::fe_check_main(static_cast<int>(args.size()), args.data(), host, out, err);
		return {exit, out.str(), err.str()};
	}

	// Locks lock_s after a tune of any frequency but those in empty.
	void locks_after(double lock_s, std::vector<std::uint32_t> empty = {})
	{
		// Captures by copy, because the function stays in air after lock_s and empty are gone.
		// 0x03 is signal and carrier without lock; 0x1f has the lock bit 0x10 as well.
		air.status = [=](std::uint32_t f, double t) -> std::uint32_t {
			if (std::find(empty.begin(), empty.end(), f) != empty.end())
				return 0;
			return t >= lock_s ? 0x1f : 0x03;
		};
	}
};

// The expected times stop at two decimals, which leaves the last digit open: the reads themselves
// take 4 ms, so the lock is not seen at exactly 1.200 s.
TEST_F(FeCheckRun, WatchReportsTheLockAndTheAnswerTimes)
{
	locks_after(1.2);
	air.read_status_s = [](double) { return 0.004; };
	const Ran r = run({"watch", "dvbt:506000000:8000000", "--expect", "lock"});
	EXPECT_EQ(r.exit, 0) << r.out;
	EXPECT_THAT(r.out, HasSubstr("watch: FE_READ_STATUS max 4.000 ms"));
	EXPECT_THAT(r.out, HasSubstr("watch: lock at 1.20"));
	EXPECT_THAT(r.out, HasSubstr("watch: statuses seen 0x03 0x1f"));
	EXPECT_THAT(r.out, HasSubstr("zarn-fe-check: PASS lock at 1.20"));
	EXPECT_EQ(air.read_write_opens, 1);
}

TEST_F(FeCheckRun, WatchFailsOnAStatusReadThatWaitsForTheTune)
{
	// The first reads wait for the lock wait: 2 s each for the first 3 s.
	locks_after(3.5);
	// The reads asked for at the start and at about 2 s both take 2 s; of equally slow answers the
	// first is reported, hence 0.000 s. The lock does come, so it is the answer time alone that
	// fails the run.
	air.read_status_s = [](double t) { return t < 3 ? 2.0 : 0.001; };
	const Ran r = run({"watch", "dvbt:506000000:8000000", "--expect", "lock", "--max-ms", "100"});
	EXPECT_EQ(r.exit, 1) << r.out;
	EXPECT_THAT(r.out, HasSubstr("zarn-fe-check: FAIL FE_READ_STATUS took 2000.000 ms to answer (asked at 0.000 s), "
				     "more than the 100 ms allowed"));
	EXPECT_THAT(r.out, Not(HasSubstr("FE_GET_INFO took")));
}

TEST_F(FeCheckRun, WatchTimedOutAndNeverALock)
{
	air.status = [](std::uint32_t, double t) -> std::uint32_t { return t >= 2 ? FE_TIMEDOUT : 0; };
	Ran r = run({"watch", "dvbc:474000000:6900000:auto", "--expect", "timedout"});
	EXPECT_EQ(r.exit, 0) << r.out;
	EXPECT_THAT(r.out, HasSubstr("PASS FE_TIMEDOUT at 2.00"));

	// FE_TIMEDOUT does appear at 2 s, but the lock a second earlier is enough to fail a run that
	// expects a timeout.
	air.status = [](std::uint32_t, double t) -> std::uint32_t { return t >= 2 ? FE_TIMEDOUT : t >= 1 ? 0x1f : 0; };
	r = run({"watch", "dvbc:474000000:6900000:auto", "--expect", "timedout"});
	EXPECT_EQ(r.exit, 1) << r.out;
	EXPECT_THAT(r.out, HasSubstr("FAIL lock at 1.00"));

	air.status = [](std::uint32_t, double) -> std::uint32_t { return 0; };
	r = run({"watch", "dvbc:474000000:6900000:auto", "--expect", "timedout", "--seconds", "3"});
	EXPECT_EQ(r.exit, 1) << r.out;
	EXPECT_THAT(r.out, HasSubstr("FAIL no FE_TIMEDOUT within 3 s of dvbc:474000000:6900000:auto (statuses 0x00)"));
}

TEST_F(FeCheckRun, WatchCountsIoErrorsAsAnswersAndFailsOnOthers)
{
	locks_after(1);
	// With a round of reads every 10 ms, those from 0 to 0.49 s fail, which makes the 50 errors.
	air.read_status_error = [](double t) { return t < 0.5 ? EIO : 0; };
	Ran r = run({"watch", "dvbt:506000000:8000000", "--expect", "lock"});
	EXPECT_EQ(r.exit, 0) << r.out;
	EXPECT_THAT(r.out, HasSubstr("rounds of reads, 50 I/O errors"));

	// Rounds 1 to 51 fall at 0 to 0.50 s, so the first one past 0.5 s is round 52. The run ends
	// there with that one reason, without a complaint about the lock it never waited for.
	air.read_status_error = [](double t) { return t > 0.5 ? EINVAL : 0; };
	r = run({"watch", "dvbt:506000000:8000000", "--expect", "lock"});
	EXPECT_EQ(r.exit, 1) << r.out;
	EXPECT_THAT(r.out, HasSubstr("FAIL FE_READ_STATUS failed with EINVAL (Invalid argument) in read round 52"));
	EXPECT_THAT(r.out, Not(HasSubstr("no lock within")));
}

TEST_F(FeCheckRun, RetuneTimesTheSecondTunesLock)
{
	locks_after(0.8, {177500000});
	const Ran r = run({"retune", "dvbt:177500000:7000000", "dvbt:506000000:8000000", "--after", "600"});
	EXPECT_EQ(r.exit, 0) << r.out;
	EXPECT_THAT(r.out, HasSubstr("retune: dvbt:177500000:7000000 for 0.600 s: statuses 0x00, lock not seen"));
	EXPECT_THAT(r.out, HasSubstr("PASS lock 0.80"));
	// Checked before the second run, which adds its own two tunes to the same counter.
	EXPECT_EQ(air.tunes, 2);

	// The second channel now stays empty too, so the wait after the retune runs out.
	locks_after(0.8, {177500000, 506000000});
	const Ran none = run({"retune", "dvbt:177500000:7000000", "dvbt:506000000:8000000", "--seconds", "4"});
	EXPECT_EQ(none.exit, 1) << none.out;
	EXPECT_THAT(none.out, HasSubstr("FAIL no lock within 4 s after the retune from dvbt:177500000:7000000 to "
					"dvbt:506000000:8000000 (statuses 0x00)"));
}

TEST_F(FeCheckRun, CountersThatFollowTheReadingsFail)
{
	locks_after(0.5);
	air.kbit_s = 24000;
	const Ran good = run({"counters", "dvbt:506000000:8000000", "--max-kbit", "32000", "--min-kbit", "20000"});
	EXPECT_EQ(good.exit, 0) << good.out;
	EXPECT_THAT(good.out, HasSubstr("counters: dvbt:506000000:8000000 locked 0.50"));

	// Ten readings of 10^9 bits give the 10000000000 exactly: the virtual clock stands still
	// between them, so kbit_s adds nothing.
	air.bits_per_read = 1000000000;
	const Ran bad = run({"counters", "dvbt:506000000:8000000", "--max-kbit", "32000", "--reads", "10"});
	EXPECT_EQ(bad.exit, 1) << bad.out;
	EXPECT_THAT(bad.out, HasSubstr("FAIL DTV_STAT_POST_TOTAL_BIT_COUNT grew by 10000000000 over readings 0..10"));

	// A lock far beyond the 15 s wait; on the virtual clock the run still ends at once.
	locks_after(100);
	const Ran unlocked = run({"counters", "dvbt:506000000:8000000"});
	EXPECT_EQ(unlocked.exit, 1) << unlocked.out;
	EXPECT_THAT(unlocked.out, HasSubstr("FAIL dvbt:506000000:8000000: no lock within 15 s after the tune"));
}

TEST_F(FeCheckRun, RefusedTunesOnOneDescriptor)
{
	// 2 GHz is out of the frontend's range; the frontend refuses it and shows no lock.
	locks_after(0.3, {2000000000});
	const Ran r = run({"refused", "dvbt:506000000:8000000", "dvbt:2000000000:8000000", "--seconds", "1"});
	EXPECT_EQ(r.exit, 0) << r.out;
	EXPECT_THAT(r.out, HasSubstr("refused: dvbt:2000000000:8000000: 20 status reads in 1.000 s, 0 I/O errors, "
				     "statuses 0x00, lock not seen; DTV_STAT_CNR n/a"));
	EXPECT_EQ(air.read_write_opens, 1);
	// Two channels make three tunes, all through the single read-write open counted above.
	EXPECT_EQ(air.tunes, 3);

	// A frontend that tunes anything.
	locks_after(0.3);
	const Ran bad = run({"refused", "dvbt:506000000:8000000", "dvbc:346000000:6900000:qam256", "dvbt:2000000000:8000000"});
	EXPECT_EQ(bad.exit, 1) << bad.out;
	EXPECT_THAT(bad.out, HasSubstr("FAIL dvbc:346000000:6900000:qam256: lock at 0.30"));
	EXPECT_THAT(bad.out, HasSubstr("dvbc:346000000:6900000:qam256: DTV_STAT_CNR is 40000 (relative scale) after "
				       "the refused tune; expected FE_SCALE_NOT_AVAILABLE"));
	EXPECT_THAT(bad.out, HasSubstr("dvbt:2000000000:8000000: lock at 0.30"));
}

TEST_F(FeCheckRun, HoldPrintsEachChangeUntilTheStop)
{
	// The reads come every 100 ms, so changes show at the next multiple: 0.25 s appears as 0.300.
	// Errors cover the reads at 0.5 and 0.6 s but print once, and the unchanged status afterwards
	// is printed again because the error came in between. Nine sleeps make the 0.900 s.
	air.status = [](std::uint32_t, double t) -> std::uint32_t { return t < 0.25 ? 0x00 : 0x1f; };
	air.read_status_error = [](double t) { return t > 0.45 && t < 0.65 ? EIO : 0; };
	air.stop_after_sleeps = 9;
	const Ran r = run({"hold", "dvbt:506000000:8000000"});
	EXPECT_EQ(r.exit, 0) << r.out;
	EXPECT_THAT(r.out, HasSubstr("hold: 0.000 s status 0x00\n"
				     "hold: 0.300 s status 0x1f\n"
				     "hold: 0.500 s error EIO\n"
				     "hold: 0.700 s status 0x1f\n"
				     "hold: ended after 0.900 s (stop signal)\n"));
}

TEST_F(FeCheckRun, HammerCountsUntilTheStop)
{
	// One sleep for each transfer, so ten of each. All of them fail with ENXIO, and the run still
	// passes.
	air.stop_after_sleeps = 10;
	const Ran r = run({"hammer", "3", "0x50"});
	EXPECT_EQ(r.exit, 0) << r.out;
	EXPECT_THAT(r.out, HasSubstr("1-byte reads from 0x50 on /dev/i2c-3 every 500 us"));
	EXPECT_THAT(r.out, HasSubstr("hammer: 10 transfers, 10 failed\n"
				     "hammer: failures by error: ENXIO 10; nobody answered at the address\n"));

	air.open_error = ENOENT;
	// The bus may be a number or a path and the address hexadecimal or decimal; 80 is 0x50.
	const Ran missing = run({"hammer", "/dev/i2c-9", "80"});
	EXPECT_EQ(missing.exit, 1);
	EXPECT_THAT(missing.out, HasSubstr("FAIL cannot open /dev/i2c-9: ENOENT"));
}

TEST_F(FeCheckRun, MissingFrontendAndUsageErrors)
{
	air.open_error = ENOENT;
	const Ran missing = run({"watch", "dvbt:506000000:8000000", "--expect", "lock", "-a", "2"});
	EXPECT_EQ(missing.exit, 1);
	EXPECT_THAT(missing.out, HasSubstr("zarn-fe-check: FAIL cannot open /dev/dvb/adapter2/frontend0 read-write: "
					   "ENOENT (No such file or directory); no such device"));

	// open_error is still ENOENT here, so a subcommand that opened its device before looking at
	// its arguments would end with 1 instead of 2. The last hammer case is refused for its
	// address: 0x80 is the first value beyond 7 bits.
	const std::vector<std::vector<const char *>> usage = {
		{},
		{"watch", "dvbt:506000000:8000000"},
		{"watch", "dvbt:506000000:8000000", "--expect", "locked"},
		{"watch", "dvbt:506000000", "--expect", "lock"},
		{"retune", "dvbt:506000000:8000000", "dvbc:1:2:qam1"},
		{"refused", "dvbt:506000000:8000000"},
		{"counters", "dvbt:506000000:8000000", "--reads", "0"},
		{"hammer", "i2c-3", "0x50"},
		{"hammer", "3", "0x80"},
		{"tune", "dvbt:506000000:8000000"},
	};
	for (const auto &args : usage) {
		SCOPED_TRACE(::testing::PrintToString(args));
		EXPECT_EQ(run(args).exit, 2);
	}
	// Help has to work without a device as well, since opening one still fails.
	for (const char *sub : {"watch", "retune", "counters", "refused", "hold", "hammer"}) {
		const Ran help = run({sub, "--help"});
		EXPECT_EQ(help.exit, 0);
		EXPECT_THAT(help.out, HasSubstr("zarn-fe-check " + std::string(sub)));
	}
}

} // namespace

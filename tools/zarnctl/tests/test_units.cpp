// SPDX-License-Identifier: GPL-2.0
// Values people type: what each parser takes, and that everything else is refused with a message
// that says what is accepted.
#include "errors.h"
#include "units.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace zarn::ctl {
namespace {

using ::testing::HasSubstr;

// Checks the value parsers and formatters by calling them directly, without running the tool.
// Accepted spellings are compared with exact integers, so a parser that rounded would fail.
// Refused spellings sit in one table that pairs each call with a piece of the message it must
// produce, which makes the error wording part of what is tested. The last test covers the opposite
// direction, from integers to text for people.
TEST(Units, FrequenciesInHzOrWithAUnit)
{
	const std::pair<const char *, std::uint32_t> cases[] = {
		{"474000000", 474000000}, {"474M", 474000000},      {"474MHz", 474000000},   {"474mhz", 474000000},
		{"474000k", 474000000},   {"474000kHz", 474000000}, {"474.5MHz", 474500000}, {"177.5M", 177500000},
		{"0.474GHz", 474000000},  {"42MHz", 42000000},      {"1002MHz", 1002000000}, {"474 MHz", 474000000},
	};
	for (const auto &[text, hz] : cases)
		EXPECT_EQ(parse_frequency(text), hz) << text;
}

// The system is an argument because each one has its own list: 1.7 MHz passes here for DVB-T2,
// while the table of refused values expects it to fail for DVB-T.
TEST(Units, BandwidthsAreTheSystemsChannelBandwidths)
{
	EXPECT_EQ(parse_bandwidth("1.7MHz", System::DVBT2), 1700000u);
	EXPECT_EQ(parse_bandwidth("1700k", System::DVBT2), 1700000u);
	EXPECT_EQ(parse_bandwidth("10M", System::DVBT2), 10000000u);
	EXPECT_EQ(parse_bandwidth("8000000", System::DVBT), 8000000u);
	EXPECT_EQ(parse_bandwidth("5MHz", System::DVBT), 5000000u);
}

TEST(Units, SymbolRatesInSymbolsPerSecondOrWithAUnit)
{
	// The prefix works alone or before any spelling of the base unit, in any case: "6.9M",
	// "6.9Msym/s" and "6.9MBd" all come to 6900000.
	const std::pair<const char *, std::uint32_t> cases[] = {
		{"6900000", 6900000},     {"6900k", 6900000},  {"6.9M", 6900000},
		{"6.9Msym/s", 6900000},   {"6.9MBd", 6900000}, {"6875ksym/s", 6875000},
		{"6.875Msym/s", 6875000}, {"1M", 1000000},     {"7.2M", 7200000},
	};
	for (const auto &[text, rate] : cases)
		EXPECT_EQ(parse_symbol_rate(text), rate) << text;
}

TEST(Units, WordsForSystemsConstellationsAndPlps)
{
	EXPECT_EQ(parse_system("dvbt2"), System::DVBT2);
	EXPECT_EQ(parse_system("DVB-T2"), System::DVBT2);
	EXPECT_EQ(parse_system("dvb-t"), System::DVBT);
	EXPECT_EQ(parse_system("DVB-C"), System::DVBC);
	EXPECT_EQ(parse_constellation("qam256"), QAM_256);
	EXPECT_EQ(parse_constellation("QAM-16"), QAM_16);
	EXPECT_EQ(parse_constellation("64qam"), QAM_64);
	EXPECT_EQ(parse_constellation("128"), QAM_128);
	EXPECT_EQ(parse_constellation("auto"), QAM_AUTO);
	// The first member of Plp is true for "auto" only; the id beside it is then 0, so an explicit
	// "0" and "auto" still compare as different.
	EXPECT_EQ(parse_plp("0"), (Plp{false, 0}));
	EXPECT_EQ(parse_plp("255"), (Plp{false, 255}));
	EXPECT_EQ(parse_plp("auto"), (Plp{true, 0}));
	EXPECT_EQ(parse_interval_ms("500ms"), 500u);
	EXPECT_EQ(parse_interval_ms("1.5s"), 1500u);
	// A bare number is taken as seconds, not milliseconds: "2" gives 2000.
	EXPECT_EQ(parse_interval_ms("2"), 2000u);
	EXPECT_EQ(parse_count("0"), 0u);
	// The digits 1665 with one fraction digit, times 10^3 for the kilo prefix, give 1665 * 100 =
	// 166500.
	EXPECT_EQ(parse_frequency_step("166.5kHz"), 166500u);
}

// One call that must throw, and the text its message must contain.
struct Rejected {
	// Label printed when the case fails, since the lambda cannot be printed.
	const char *what;
	// Wrapping the call with a void result lets parsers with different return types and arguments
	// share the table.
	std::function<void()> parse;
	const char *message; // part of the message: what is accepted
};

TEST(Units, RefusedValuesSayWhatIsAccepted)
{
	// The two very long fractions hold more digits than 64 bits can, yet must be reported as
	// fractions and not as out of range; that depends on the fraction being checked before the
	// digits are added up. The plain huge number has no fraction and must reach the range message
	// instead.
	const Rejected cases[] = {
		{"unit", [] { parse_frequency("474Mhzz"); }, "e.g. 474000000, 474000k, 474M, 474MHz"},
		{"no number", [] { parse_frequency("MHz"); }, "give a number"},
		{"negative", [] { parse_frequency("-474M"); }, "give a number"},
		{"fraction of a Hz", [] { parse_frequency("474.0000005M"); }, "not a whole number of Hz"},
		{"a fraction of a Hz in more digits than 64 bits hold", [] { parse_frequency("474.0000000000000000001M"); },
		 "not a whole number of Hz"},
		{"a fraction of a millisecond, as long", [] { parse_interval_ms("1.0000000000000000000001s"); },
		 "not a whole number of milliseconds"},
		{"below range", [] { parse_frequency("41.9MHz"); }, "the tuner takes 42 MHz to 1002 MHz"},
		{"above range", [] { parse_frequency("2GHz"); }, "the tuner takes 42 MHz to 1002 MHz"},
		{"huge", [] { parse_frequency("99999999999999999999999999"); }, "out of range"},
		{"T2 bandwidth", [] { parse_bandwidth("9MHz", System::DVBT2); }, "accepted: 1.7, 5, 6, 7, 8 or 10 MHz"},
		{"T bandwidth", [] { parse_bandwidth("1.7MHz", System::DVBT); }, "accepted: 5, 6, 7 or 8 MHz"},
		{"bandwidth as MHz number", [] { parse_bandwidth("8", System::DVBT); },
		 "(8 Hz) is not a DVB-T channel bandwidth"},
		{"cable bandwidth", [] { parse_bandwidth("8MHz", System::DVBC); }, "DVB-C takes a symbol rate"},
		{"symbol rate range", [] { parse_symbol_rate("8M"); }, "DVB-C takes 870 ksym/s to 7.2 Msym/s"},
		{"symbol rate unit", [] { parse_symbol_rate("6.9MHz"); }, "6.9Msym/s"},
		{"system", [] { parse_system("atsc"); }, "accepted: dvbt, dvbt2, dvbc"},
		{"constellation", [] { parse_constellation("qam512"); }, "accepted: qam16, qam32, qam64, qam128, qam256, auto"},
		{"PLP range", [] { parse_plp("256"); }, "PLP ids are 0 to 255 (or auto)"},
		{"PLP word", [] { parse_plp("first"); }, "give a PLP id 0 to 255, or auto"},
		{"PLP fraction", [] { parse_plp("1.5"); }, "give a PLP id 0 to 255, or auto"},
		{"interval range", [] { parse_interval_ms("5ms"); }, "10ms to 1 hour"},
		{"interval unit", [] { parse_interval_ms("1d"); }, "e.g. 500ms, 1s, 0.5s, 2 (seconds), 1min or 1h"},
		{"interval over an hour", [] { parse_interval_ms("2h"); }, "10ms to 1 hour"},
		{"count", [] { parse_count("-1"); }, "0 to 1000000"},
		{"step", [] { parse_frequency_step("1kHz"); }, "100 kHz to 100 MHz"},
	};
	for (const Rejected &c : cases) {
		// ADD_FAILURE does not stop the test, so the remaining cases still run after one is
		// wrongly accepted. Only UsageError is caught: another exception type leaves the loop and
		// fails the whole test.
		try {
			c.parse();
			ADD_FAILURE() << c.what << ": accepted";
		} catch (const UsageError &e) {
			EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.what;
		}
	}
}

TEST(Units, FormatsForPeople)
{
	// Zeros at the end of the fraction are dropped and the point goes with them when nothing is
	// left: 474000000 prints as "474 MHz", 1700000 as "1.7 MHz".
	EXPECT_EQ(format_hz(474000000), "474 MHz");
	EXPECT_EQ(format_hz(1700000), "1.7 MHz");
	EXPECT_EQ(format_hz(177500000), "177.5 MHz");
	EXPECT_EQ(format_symbol_rate(6875000), "6.875 Msym/s");
	EXPECT_EQ(format_ms(1500), "1.5 s");
}

} // namespace
} // namespace zarn::ctl

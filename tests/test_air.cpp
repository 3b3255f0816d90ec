// SPDX-License-Identifier: GPL-2.0
// Scenario files, and the air model: which signals reach the tuner, the level it measures, and the
// settings an attached air hands the chips.
#include "air_fixture.h"

#include <gmock/gmock.h>

namespace zarn::test {
namespace {

using sim::Channel;
using sim::Scenario;
using sim::System;

// ---- scenario files

// The built-in scenario is the example file's text compiled in: it reads as the file on disk does
// (nothing of the text cut or changed on the way).
TEST(ScenarioFile, ExampleIsTheBuiltInScenario)
{
	// Whole Scenario values are compared, so a difference in a channel fails here as much as one
	// in the settings. The path is joined by string literal concatenation, so ZARN_SCENARIO_DIR
	// has to be a string literal.
	EXPECT_EQ(sim::load_scenario(ZARN_SCENARIO_DIR "/example.toml"), sim::default_scenario());
}

// The channels scenario.h, README.md and zarnctl's examples (docs/zarnctl.md) promise on the
// built-in air: two DVB-T2 channels, 474 MHz with PLPs 0 and 1 and 538 MHz that a
// DVB-T request also locks on, DVB-T at 506 MHz and at 177.5 MHz 7 MHz wide, and DVB-C at 346 MHz
// (QAM256, 6.9 Msym/s) and 354 MHz.
TEST(ScenarioFile, BuiltInScenarioHasThePromisedChannels)
{
	struct Promised {
		System system;
		std::uint32_t frequency_hz, bandwidth_hz;
		std::vector<std::uint8_t> plps;
		bool dvbt_locks;
		sim::Constellation constellation;
		std::uint32_t symbol_rate;
	};
	using enum sim::Constellation;
	// The rows stand in the scenario's channel order, because the loop below pairs row i with
	// channel i. Moving a channel in the scenario means moving its row too.
	const Promised promised[] = {
		{System::DvbT2, 474000000, 8000000, {0, 1}, false, Qam256, 0},
		{System::DvbT, 506000000, 8000000, {0}, false, Qam64, 0},
		{System::DvbT2, 538000000, 8000000, {0}, true, Qam64, 0},
		{System::DvbT, 177500000, 7000000, {0}, false, Qam16, 0},
		{System::DvbC, 346000000, 8000000, {0}, false, Qam256, 6900000},
		{System::DvbC, 354000000, 8000000, {0}, false, Qam64, 6875000},
	};
	const Scenario sc = sim::default_scenario();
	EXPECT_EQ(sc.name, "built-in");
	// This one asserts, since with fewer channels than rows the loop would index past the end of
	// sc.channels.
	ASSERT_EQ(sc.channels.size(), std::size(promised));
	for (std::size_t i = 0; i < std::size(promised); i++) {
		const Promised &p = promised[i];
		const Channel &c = sc.channels[i];
		EXPECT_EQ(c.system, p.system) << c.name;
		EXPECT_EQ(c.frequency_hz, p.frequency_hz) << c.name;
		EXPECT_EQ(c.bandwidth_hz, p.bandwidth_hz) << c.name;
		EXPECT_EQ(c.plps, p.plps) << c.name;
		EXPECT_EQ(c.dvbt_locks, p.dvbt_locks) << c.name;
		EXPECT_EQ(c.constellation, p.constellation) << c.name;
		EXPECT_EQ(c.symbol_rate, p.symbol_rate) << c.name;
	}
}

// One text sets keys in all its tables, and the result is compared with a Scenario assembled by
// hand. The numbers mostly differ from each other (snr 1, ber_exponent 2, ber_mantissa 3,
// uncorrected 4), so a value stored in the wrong field shows.
TEST(ScenarioFile, ReadsEveryKey)
{
	const Scenario sc = sim::parse_scenario(R"(
name = "every key"
[air]
frequency_tolerance_khz = 50
symbol_rate_tolerance = 100
early_end_ms = "never"
noise_level = -120
carrier_ms = 20
lock_ms = 90
[tuner]
tunint_after_polls = 2
dtvint_after_polls = "never"
busy_reads = 3
[demodulator]
busy_reads = 51
[[channel]]
name = "a"
system = "DVB-T"
frequency_mhz = 177.5
bandwidth_mhz = 7
constellation = "QAM16"
fft = "2K"
guard_interval = "1/8"
hierarchy = "2"
code_rate_hp = "1/2"
code_rate_lp = "7/8"
inversion = true
snr = 1
ber_exponent = 2
ber_mantissa = 3
uncorrected = 4
signal_level = -5
ts_bit_rate = 6
ts_clk_freq = 7
carrier_ms = "never"
lock_ms = 8
[[channel]]
system = "DVB-T2"
frequency_mhz = 474
bandwidth_mhz = 1.7
plps = [4, 2]
dvbt_locks = true
constellation = "QPSK"
fft = "16K"
guard_interval = "19/128"
code_rate = "4/5"
[[channel]]
system = "DVB-C"
frequency_mhz = 346
bandwidth_mhz = 6
symbol_rate = 5217000
constellation = "QAM128"
)");
	Scenario want;
	want.name = "every key";
	// The file's 50 kHz becomes 50000 Hz, and "never" becomes nullopt. The carrier_ms and lock_ms
	// of [air] do not appear here: they are defaults for channels without their own and end up in
	// the channels below.
	want.air = {.frequency_tolerance_hz = 50000,
		    .symbol_rate_tolerance = 100,
		    .early_end_ms = std::nullopt,
		    .noise_level = -120};
	want.tuner = {.tunint_after_polls = 2, .dtvint_after_polls = std::nullopt, .busy_reads = 3};
	want.demodulator = {.busy_reads = 51};
	// Each expected channel starts from its system's defaults, so fields whose keys the text
	// leaves out, or that do not apply to the system, are expected to keep them.
	Channel t = sim::default_channel(System::DvbT);
	t.name = "a";
	t.frequency_hz = 177500000;
	t.bandwidth_hz = 7000000;
	t.constellation = sim::Constellation::Qam16;
	t.fft = sim::Fft::K2;
	t.guard = sim::Guard::G1_8;
	t.hierarchy = sim::Hierarchy::Alpha2;
	t.code_rate_hp = sim::CodeRate::R1_2;
	t.code_rate_lp = sim::CodeRate::R7_8;
	t.inversion = true;
	t.snr = 1;
	t.ber_exponent = 2;
	t.ber_mantissa = 3;
	t.uncorrected = 4;
	t.signal_level = -5;
	t.ts_bit_rate = 6;
	t.ts_clk_freq = 7;
	// This channel has its own carrier_ms and lock_ms, which win over the 20 and 90 of [air]:
	// "never" gives nullopt, and 8 stays 8.
	t.carrier_ms = std::nullopt;
	t.lock_ms = 8;
	Channel t2 = sim::default_channel(System::DvbT2);
	// The text gives this channel no name, so the parser makes one from the system and the
	// frequency.
	t2.name = "DVB-T2 474 MHz";
	t2.frequency_hz = 474000000;
	t2.bandwidth_hz = 1700000;
	// PLP ids keep the order of the file; they are not sorted.
	t2.plps = {4, 2};
	t2.dvbt_locks = true;
	t2.constellation = sim::Constellation::Qpsk;
	t2.fft = sim::Fft::K16;
	t2.guard = sim::Guard::G19_128;
	t2.code_rate = sim::CodeRate::R4_5;
	t2.carrier_ms = 20; // the [air] defaults
	t2.lock_ms = 90;
	Channel c = sim::default_channel(System::DvbC);
	c.name = "DVB-C 346 MHz";
	c.frequency_hz = 346000000;
	c.bandwidth_hz = 6000000;
	c.symbol_rate = 5217000;
	c.constellation = sim::Constellation::Qam128;
	c.carrier_ms = 20;
	c.lock_ms = 90;
	want.channels = {t, t2, c};
	EXPECT_EQ(sc, want);
}

TEST(ScenarioFile, EmptyFileIsAnEmptyAir)
{
	const Scenario sc = sim::parse_scenario("");
	EXPECT_TRUE(sc.channels.empty());
	EXPECT_EQ(sc.air, sim::AirSettings{});
	EXPECT_EQ(sc.tuner, sim::TunerSettings{});
}

TEST(ScenarioFile, ErrorsNameThePlaceAndWhatIsAccepted)
{
	// Lines and columns count from 1. The message need only be a part of the full text, which is
	// why several of the rows stop in the middle of a list of accepted keys.
	struct Case {
		const char *text;
		std::uint32_t line;
		std::uint32_t column;
		const char *message;
	};
	const Case cases[] = {
		{"chanel = 1", 1, 1,
		 "unknown key 'chanel' in the scenario's top level; accepted: name, air, tuner, demodulator, channel"},
		{"[demodulator]\nbusy_reads = -1", 2, 14, "busy_reads must be from 0 to 1000000000, not -1"},
		{"[demodulator]\nbusy = 1", 2, 1, "unknown key 'busy' in [demodulator]; accepted: busy_reads"},
		{"[air]\nlock = 3", 2, 1, "unknown key 'lock' in [air]; accepted: frequency_tolerance_khz,"},
		{"[tuner]\ntunint_after_polls = \"soon\"", 2, 22,
		 "tunint_after_polls must be an integer from 0 to 1000000000 or \"never\", not \"soon\""},
		{"[[channel]]\nsystem = \"DVB-T\"\nfequency_mhz = 474", 3, 1,
		 "unknown key 'fequency_mhz' in [[channel]]; accepted: name, system, frequency_mhz, bandwidth_mhz, "
		 "constellation, fft, guard_interval, hierarchy, code_rate_hp, code_rate_lp, inversion, snr,"},
		{"[[channel]]\nsystem = \"DVB-T\"\nfrequency_mhz = 474\ncode_rate = \"3/5\"", 4, 1,
		 "'code_rate' does not apply to DVB-T channels; accepted: name, system,"},
		{"[[channel]]\nsystem = \"DVB-C\"\nfrequency_mhz = 346\nplps = [0]", 4, 1,
		 "'plps' does not apply to DVB-C channels"},
		{"[[channel]]\nsystem = \"DVB-S\"", 2, 10,
		 "unknown system \"DVB-S\"; accepted: \"DVB-T\", \"DVB-T2\", \"DVB-C\""},
		{"[[channel]]\nfrequency_mhz = 474", 1, 1, "channel 1 has no 'system'"},
		{"[[channel]]\nsystem = \"DVB-T\"", 1, 1, "channel 1 has no 'frequency_mhz' (from 42 to 1002 MHz)"},
		{"[[channel]]\nsystem = \"DVB-T\"\nfrequency_mhz = \"474\"", 3, 17,
		 "frequency_mhz must be a number, not a string"},
		{"[[channel]]\nsystem = \"DVB-T\"\nfrequency_mhz = 2000", 3, 17,
		 "frequency_mhz must be from 42 to 1002, not 2000"},
		{"[[channel]]\nsystem = \"DVB-T\"\nfrequency_mhz = 474\nbandwidth_mhz = 10", 4, 17,
		 "bandwidth_mhz of a DVB-T channel must be one of 5, 6, 7, 8, not 10"},
		{"[[channel]]\nsystem = \"DVB-T\"\nfrequency_mhz = 474\nfft = \"32K\"", 4, 7,
		 "fft \"32K\" does not exist in DVB-T; accepted: \"2K\", \"4K\", \"8K\""},
		{"[[channel]]\nsystem = \"DVB-T\"\nfrequency_mhz = 474\ncode_rate_hp = \"none\"", 4, 16,
		 "code_rate_hp \"none\" does not exist in DVB-T; accepted: \"1/2\", \"2/3\", \"3/4\", \"5/6\", \"7/8\""},
		{"[[channel]]\nsystem = \"DVB-T2\"\nfrequency_mhz = 474\nconstellation = 256", 4, 17,
		 "constellation must be one of \"QPSK\", \"QAM16\", \"QAM64\", \"QAM256\", not an integer"},
		{"[[channel]]\nsystem = \"DVB-T2\"\nfrequency_mhz = 474\nsnr = 300", 4, 7,
		 "snr must be from 0 to 255, not 300"},
		{"[[channel]]\nsystem = \"DVB-T2\"\nfrequency_mhz = 474\nplps = [0, 3, 0]", 4, 15, "PLP 0 is listed twice"},
		{"[[channel]]\nsystem = \"DVB-T2\"\nfrequency_mhz = 474\nplps = []", 4, 8,
		 "plps must be a non-empty array of PLP ids from 0 to 255"},
		{"[[channel]]\nsystem = \"DVB-T2\"\nfrequency_mhz = 474\nlock_ms = -5", 4, 11,
		 "lock_ms must be from 0 to 1000000000, not -5"},
		{"[[channel]]\nsystem = \"DVB-C\"\nfrequency_mhz = 346\nsymbol_rate = 6.9", 4, 15,
		 "symbol_rate must be an integer from 870000 to 7200000, not a number with a fraction"},
		{"[[channel]]\nsystem = \"DVB-C\"\nfrequency_mhz = 346\nsymbol_rate = 869999", 4, 15,
		 "symbol_rate must be from 870000 to 7200000, not 869999"},
		{"[[channel]]\nname = \"one\"\nsystem = \"DVB-T2\"\nfrequency_mhz = 474\n"
		 "[[channel]]\nname = \"two\"\nsystem = \"DVB-T\"\nfrequency_mhz = 481.9",
		 5, 1, "channel 'two' (481.9 MHz, 8 MHz wide) overlaps channel 'one' (474 MHz, 8 MHz wide)"},
		{"[channel]\nsystem = \"DVB-T\"", 1, 1, "channel must be an array of tables: write each one under [[channel]]"},
		{"[[channel]]\nsystem = \"DVB-T", 2, 16, "not valid TOML"},
	};
	for (const Case &c : cases) {
		try {
			sim::parse_scenario(c.text, "my.toml");
			// A text that is wrongly accepted is recorded without ending the test, so the
			// remaining cases still run.
			ADD_FAILURE() << "accepted:\n" << c.text;
		} catch (const sim::ScenarioError &e) {
			EXPECT_EQ(e.file(), "my.toml");
			EXPECT_EQ(e.line(), c.line) << e.what();
			EXPECT_EQ(e.column(), c.column) << e.what();
			EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message)) << c.text;
			// The message must open with file, line and column as well as carry them in the
			// accessors, so both forms of the place are held to the same numbers.
			const std::string place = "my.toml:" + std::to_string(c.line) + ":" + std::to_string(c.column) + ": ";
			EXPECT_THAT(e.what(), ::testing::StartsWith(place)) << c.text;
		}
	}
}

TEST(ScenarioFile, ChannelsSideBySideAreAccepted)
{
	// Both channels get the default width of 8 MHz. The first ends at 474 + 4 = 478 MHz and the
	// second begins at 482 - 4 = 478 MHz: edges that touch are no overlap.
	const Scenario sc = sim::parse_scenario("[[channel]]\nsystem = \"DVB-T2\"\nfrequency_mhz = 474\n"
						"[[channel]]\nsystem = \"DVB-T\"\nfrequency_mhz = 482\n");
	EXPECT_EQ(sc.channels.size(), 2u);
}

TEST(ScenarioFile, FilesThatCannotBeRead)
{
	// Neither error has a place in the text to point at, so these messages carry the path alone,
	// with no line and column. The first path must not exist on the machine that runs the test.
	const std::pair<std::string, std::string> cases[] = {
		{"/nonexistent/air.toml", "/nonexistent/air.toml: cannot open the scenario file: No such file or directory"},
		{ZARN_SCENARIO_DIR, ZARN_SCENARIO_DIR ": is a directory; give a scenario file (TOML)"},
	};
	for (const auto &[path, message] : cases) {
		try {
			sim::load_scenario(path);
			ADD_FAILURE() << "no error for " << path;
		} catch (const sim::ScenarioError &e) {
			// Unlike the parse errors above, the whole message has to match, not just a part of
			// it.
			EXPECT_EQ(e.what(), message);
		}
	}
}

// ---- acquisition

class Air : public OnAir {};

TEST_F(Air, AttachAppliesTheTunerSettings)
{
	// The scenario has no channels, so the level read from the tuner further down can only be the
	// noise level. The two busy_reads values differ, which shows settings handed to the wrong
	// chip.
	Scenario sc;
	sc.tuner = {.tunint_after_polls = 2, .dtvint_after_polls = std::nullopt, .busy_reads = 4};
	sc.demodulator.busy_reads = 7;
	sc.air.noise_level = -90;
	sc.air.early_end_ms = 70;
	sc.air.symbol_rate_tolerance = 5;
	on_air(sc);
	EXPECT_EQ(fe.tuner.flag_timing().tunint_after_polls, 2u);
	EXPECT_EQ(fe.tuner.flag_timing().dtvint_after_polls, std::nullopt);
	EXPECT_EQ(fe.tuner.settings().busy_reads, 4u);
	EXPECT_EQ(fe.demod.settings().busy_reads, 7u);
	EXPECT_EQ(fe.demod.acquisition_settings().early_end_ms, 70u) << "the demodulator's part of [air]";
	EXPECT_EQ(fe.demod.acquisition_settings().symbol_rate_tolerance, 5u);
	EXPECT_EQ(fe.tuner.signal_level(), -90);
	// The cast gives the address of the Outside base within the air, the same type as the left
	// side, so the check is one of identity: the front end asks this very object.
	EXPECT_EQ(&fe.outside(), static_cast<sim::Outside *>(&*air));
	air.reset();
	EXPECT_EQ(&fe.outside(), &fe.fixed_air()) << "a destroyed air detaches itself";
}

// ---- busy chips

class BusyChips : public OnAir {
protected:
	struct Run {
		std::vector<std::string> writes;
		std::vector<unsigned int> busy_reads; // per command with a reply, in order
		std::size_t replies = 0;              // commands with a reply
		std::size_t reads = 0;
		std::uint64_t slept_ms = 0;
	};

	// A cold initialisation from power-on and a DVB-T2 tune, with the chips this busy.
	Run cold_init_and_tune(unsigned int demod_busy, unsigned int tuner_busy)
	{
		// Back to power-on, without firmware, so that the initialisation has to load it. The
		// counts below take in the whole trace and all the statistics, so runs can be compared
		// only if each starts afresh.
		fe.reset();
		Scenario sc = quick({channel(System::DvbT2, 474)});
		sc.demodulator.busy_reads = demod_busy;
		sc.tuner.busy_reads = tuner_busy;
		sc.tuner.tunint_after_polls = 2; // flag polls after the tune's reply: busy reads are none of them
		on_air(sc);
		zarn_op_attach(&state, fe.adapter(), 0, 0);
		// The return values of the initialisation and the tune are left aside; callers judge the
		// run by state.last_result, since some of them expect it to fail.
		zarn_drv_init(&state);
		tune_t2(474000000);
		Run r;
		r.writes = write_lines();
		for (const TraceEvent &e : fe.trace()) {
			// A command that has a reply opens a new counter at 0. Reads with bit 7 of the first
			// byte clear show no clear-to-send yet and are added to the latest counter; the read
			// that shows it is not counted.
			if (e.dir == Direction::Write && e.command != nullptr && e.command->reply_len() > 0) {
				r.busy_reads.push_back(0);
				r.replies++;
			} else if (e.dir == Direction::Read && !r.busy_reads.empty() && (e.bytes[0] & 0x80) == 0) {
				r.busy_reads.back()++;
			}
		}
		r.reads = fe.stats().reads;
		r.slept_ms = fe.stats().sleep_ms;
		return r;
	}
};

// Each command's reply shows clear-to-send only after its chip's busy reads: the driver reads it
// that many more times, sleeping 20 ms after each, and the operations still succeed.
TEST_F(BusyChips, EachCommandCostsItsChipsBusyReads)
{
	// The baseline: with no busy reads, what remains are the reads and sleeps that the operations
	// need anyway. It has to succeed, or the differences below would mean nothing.
	const Run ready = cold_init_and_tune(0, 0);
	ASSERT_EQ(state.last_result, ZARN_OK);
	struct Case {
		unsigned int demod, tuner;
	};
	// The unequal pairs show that each chip's setting costs only its own commands. The last case
	// is the most the driver bears: 50 busy reads and the one that succeeds make 51, its poll
	// limit.
	for (const Case c : {Case{1, 1}, Case{2, 0}, Case{0, 3}, Case{50, 50}}) {
		const Run busy = cold_init_and_tune(c.demod, c.tuner);
		const std::string what = std::to_string(c.demod) + " demodulator, " + std::to_string(c.tuner) + " tuner";
		// Waiting for a busy chip must only add reads. The same list of writes shows that no
		// command was sent again or left out.
		EXPECT_EQ(busy.writes, ready.writes) << what;
		// The expected counts come from the busy run's own trace: each command with a reply costs
		// its chip's number. With Case{2, 0}, ten such demodulator commands would give 20 extra
		// reads and 400 ms more sleep, and tuner commands would add nothing.
		std::vector<unsigned int> want;
		std::size_t extra = 0;
		for (const TraceEvent &e : fe.trace()) {
			if (e.dir == Direction::Write && e.command != nullptr && e.command->reply_len() > 0) {
				want.push_back(e.chip == ChipId::Demod ? c.demod : c.tuner);
				extra += want.back();
			}
		}
		EXPECT_EQ(busy.busy_reads, want) << what;
		EXPECT_EQ(busy.reads, ready.reads + extra) << what;
		EXPECT_EQ(busy.slept_ms, ready.slept_ms + 20 * extra) << what;
		EXPECT_EQ(state.last_result, ZARN_OK) << what;
		EXPECT_TRUE(fe.demod.state().firmware_running && fe.tuner.state().firmware_running) << what;
		// 0x1F is all five lock flags of the DVB API, from FE_HAS_SIGNAL to FE_HAS_LOCK. The
		// report is itself a bus exchange that lengthens the trace, so it comes after the
		// counting.
		EXPECT_EQ(lock_report(), 0x1F) << what;
	}
}

// Busier than the driver's poll limit of 51 reads: the chip's first command with a reply ends as
// one that never shows clear-to-send (result 1 after 51 reads and 51 sleeps), and its bring-up
// stops there.
TEST_F(BusyChips, BeyondThePollLimitTheCommandFails)
{
	for (const bool demod : {true, false}) {
		// One chip at a time gets 51 busy reads, one more than the driver can wait out; the other
		// is ready at once.
		cold_init_and_tune(demod ? 51 : 0, demod ? 0 : 51);
		EXPECT_EQ(state.last_result, ZARN_NO_CTS) << demod;
		// The cast gives both arms of the conditional a common type, as the demodulator and the
		// tuner are different classes derived from Chip.
		const sim::Chip &busy = demod ? static_cast<const sim::Chip &>(fe.demod) : fe.tuner;
		const sim::Chip &other = demod ? static_cast<const sim::Chip &>(fe.tuner) : fe.demod;
		EXPECT_FALSE(busy.state().firmware_running) << demod;
		// The failure of one chip does not keep the other from being brought up, whichever of the
		// two it is.
		EXPECT_TRUE(other.state().firmware_running) << demod;
		// The first exchange with that chip that reads a reply.
		std::size_t reads = 0, sleeps_20 = 0;
		// in_it is set while the events belong to the exchange being measured; done is set by the
		// write that follows it.
		bool in_it = false, done = false;
		for (const TraceEvent &e : fe.trace()) {
			if (done)
				break;
			if (e.dir == Direction::Write) {
				// done has to take the old in_it before the next line overwrites it. If the
				// exchange was open, this write ends it, and the loop stops at the next event,
				// before anything more is counted.
				done = in_it;
				in_it = e.chip == busy.id() && e.command != nullptr && e.command->reply_len() > 0;
			} else if (in_it && e.dir == Direction::Read) {
				reads++;
			} else if (in_it && e.dir == Direction::Sleep && e.sleep_ms == 20) {
				// Only the 20 ms sleeps of the polling count; a sleep of another length within the
				// exchange is passed over.
				sleeps_20++;
			}
		}
		EXPECT_EQ(reads, 51u) << demod;
		EXPECT_EQ(sleeps_20, 51u) << demod;
	}
}

// The demodulator acquires from the air it is attached to: attaching another air, or detaching,
// ends what it acquired from the one before, and detached it reports the fixed conditions.
TEST_F(Air, AttachingAnotherAirEndsTheAcquisition)
{
	// quick() sets the carrier and lock times to 0, so the tune below finds its channel locked at
	// once.
	on_air(quick(sim::default_scenario().channels));
	tune_t2(474000000);
	ASSERT_TRUE(acquisition().locked());
	// The type is written sim::Air because plain Air is the test fixture here. The first air stays
	// alive while this one takes its place at the front end.
	sim::Air other(quick(sim::default_scenario().channels));
	other.attach(fe);
	EXPECT_EQ(acquisition().request(), nullptr);
	EXPECT_EQ(lock_report(), 0) << "nothing acquired until the next restart";
	tune_t2(474000000);
	// Both airs hold equal channels, so only the address tells whose channel was acquired. 474 MHz
	// is the first channel of the scenario, hence data().
	EXPECT_EQ(acquisition().channel(), other.scenario().channels.data()) << "the new air's channel";
	other.detach();
	EXPECT_EQ(acquisition().request(), nullptr);
	// No tune follows the detach: the full lock reported next comes from these fixed conditions
	// alone.
	fe.fixed_air().conditions.dd_status = 0x06; // pcl and dl
	EXPECT_EQ(lock_report(), 0x1F);
	EXPECT_EQ(acquisition().request(), nullptr) << "with fixed conditions nothing is acquired";
}

// The signals within reach of a tuner are those whose centre is within the frequency tolerance, in
// the scenario's order, nearest or not; the tuner measures the first of them.
TEST_F(Air, SignalsWithinReachOfAFrequency)
{
	Channel c = channel(System::DvbC, 346);
	c.signal_level = -30;
	Channel t = channel(System::DvbT, 355);
	t.signal_level = -50;
	Scenario sc;
	// A reach of 10 MHz, wider than the 9 MHz between the two centres, lets some frequencies reach
	// both channels.
	sc.air.frequency_tolerance_hz = 10000000;
	sc.channels = {c, t};
	on_air(sc);
	struct Case {
		std::uint32_t hz;
		std::vector<std::size_t> reached; // indices into the channels
		int level;
	};
	// The reach includes its edge: 356 MHz is exactly 10 MHz from 346 and still gets that channel,
	// while one hertz more loses it. At 356 MHz the second channel is nearer, 1 MHz away, yet the
	// level is the first one's -30. Beyond both, the default noise level of -100 remains.
	const Case cases[] = {
		{350000000, {0, 1}, -30}, {356000000, {0, 1}, -30}, {356000001, {1}, -50},
		{340000000, {0}, -30},    {365000000, {1}, -50},    {365000001, {}, -100},
	};
	for (const Case &k : cases) {
		std::vector<std::size_t> reached;
		// The pointers lead into the air's own copy of the channels, so subtracting its data()
		// gives the index. This c hides the channel c declared above.
		for (const Channel *c : air->signals_at(k.hz))
			reached.push_back(static_cast<std::size_t>(c - air->scenario().channels.data()));
		EXPECT_EQ(reached, k.reached) << k.hz;
		EXPECT_EQ(air->signal_level(k.hz, true), k.level) << k.hz;
		EXPECT_EQ(air->signal_level(k.hz, false), -100) << "never tuned: the noise level";
	}
}

// Here the level goes the whole way: the driver's command sets the simulated tuner's frequency,
// and the tuner then asks the attached air for the level at it.
TEST_F(Air, SignalLevelFollowsTheTunedFrequency)
{
	on_air(sim::default_scenario());
	// The tuner sits behind the demodulator's I2C gate, so the gate has to be opened before tuner
	// commands can reach it.
	zarn_demod_tuner_i2c_enable(&state, 1);
	// Two steps lie on either side of the default tolerance around 474 MHz: 190 kHz off still
	// gives the channel's -35, 210 kHz off gives the noise level. The last one moves to another
	// channel, so a level kept from an earlier tune would show.
	for (auto [hz, level] : {std::pair{474000000u, -35}, {474190000u, -35}, {474210000u, -100}, {346000000u, -30}}) {
		zarn_tuner_tuneFreq(&state, hz);
		EXPECT_EQ(fe.tuner.signal_level(), level) << hz;
	}
}

} // namespace
} // namespace zarn::test

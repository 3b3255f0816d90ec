// SPDX-License-Identifier: GPL-2.0
// Tuning: the delivery-system switch, the tuner's bandwidth and frequency programming with its wait
// on the tuner's flags, the PLP choice, the per-standard demodulator properties and the lock wait.
#include "air_fixture.h"

#include <gmock/gmock.h>

namespace zarn::test {
namespace {

using sim::Channel;
using sim::FaultKind;
using sim::Scenario;
using sim::System;

// With this value a tune keeps the PLP choice already in state.plp_id; any other id up to 255
// replaces it.
constexpr std::uint32_t no_stream = ZARN_NO_STREAM_ID;

// The tuner's tune command: 0x41, three zero bytes, then the frequency in Hz with its low byte
// first. 474000000 is 0x1C40AA80, so the frame ends in 80 AA 40 1C.
Bytes tune_frame(std::uint32_t hz)
{
	// clang-format off
	return {0x41, 0, 0, 0, static_cast<Byte>(hz), static_cast<Byte>(hz >> 8), static_cast<Byte>(hz >> 16),
		static_cast<Byte>(hz >> 24)};
	// clang-format on
}

bool is_restart(const TraceEvent &e)
{
	// The whole frame is compared, not just its first byte, so a longer demodulator command cannot
	// count as a restart.
	return e.dir == Direction::Write && e.chip == ChipId::Demod && e.bytes == Bytes{0x85};
}

// The helpers read the trace the front end keeps, so a test clears the trace just before the tune
// it measures. Without that, frames and sleeps of an earlier tune would be mixed into the result.
class Tuning : public OnAir {
protected:
	// A property write as write_lines() shows it.
	static std::string property_line(const char *who, std::uint16_t id, std::uint16_t value)
	{
		// Both the id and the value go out low byte first: id 0x0711 with value 3 gives "14 00 11
		// 07 03 00" after the chip's name.
		return std::string(who) + " " +
		       hex({0x14, 0x00, static_cast<Byte>(id), static_cast<Byte>(id >> 8), static_cast<Byte>(value),
			    static_cast<Byte>(value >> 8)});
	}

	// Time slept since the last demodulator restart (the clock also moved by the bus time of the
	// transfers since).
	std::uint64_t slept_since_last_restart_us() const
	{
		// The sum starts again at each restart, so what is left belongs to the last one. With no
		// restart in the trace it covers all sleeps. Sleeps made while waiting for the restart's
		// own reply count too.
		std::uint64_t ms = 0;
		for (const TraceEvent &e : fe.trace()) {
			if (is_restart(e))
				ms = 0;
			else if (e.dir == Direction::Sleep)
				ms += e.sleep_ms;
		}
		return ms * 1000;
	}

	// Event lines from the last restart on.
	std::vector<std::string> lines_from_last_restart() const
	{
		const std::vector<std::string> all = event_lines();
		// The index moves on to each restart found, so the last one wins. If there is none it
		// stays 0 and the whole list is returned.
		std::size_t at = 0;
		for (std::size_t i = 0; i < all.size(); i++)
			if (all[i] == "demod W 85")
				at = i;
		return {all.begin() + static_cast<std::ptrdiff_t>(at), all.end()};
	}

	// The front end locks at once, without an air: the first DD status poll shows dl.
	void locked_demodulator() { fe.fixed_air().conditions.dd_status = 0x04; }

	std::uint16_t last_property(const sim::Chip &chip, std::uint16_t id) const
	{
		// The optional tells a property that was never written from one written as 0, which is a
		// real value here (the modulation code of QAM_AUTO, for one).
		std::optional<std::uint16_t> v;
		for (auto [pid, value] : chip.state().property_log)
			if (pid == id)
				v = value;
		// The check does not stop the test, as a function that returns a value cannot use ASSERT.
		// The fallback 0xDEAD then makes the caller's comparison fail as well, instead of reading
		// an empty optional.
		EXPECT_TRUE(v.has_value()) << "property 0x" << std::hex << id << " was not written";
		return v.value_or(0xDEAD);
	}
};

// ---- the road of one DVB-T2 tune, after initialisation, when the last tune was DVB-T

TEST_F(Tuning, DvbT2TuneAfterDvbTByteForByte)
{
	Scenario sc = sim::default_scenario();
	// The polls come 100, 110, 120 and 130 ms after the restart, so the lock is seen at the
	// fourth.
	sc.channels[0].lock_ms = 130; // T2 474: lock at the fourth poll
	on_air(sc);
	zarn_drv_init(&state);
	// A complete DVB-T tune first, so that the measured tune has a system to switch away from. Its
	// lock is asserted because the comparison below means little if this start was not reached.
	tune_t(506000000);
	ASSERT_EQ(lock_report(), 0x1F);
	fe.clear_trace();
	// Marks the clock and the bus time before the tune, so that the two checks on time below are
	// differences and the earlier tune does not enter into them.
	const Mark start = mark();

	EXPECT_EQ(tune_t2(474000000, 8000000, 1), 0);
	// clang-format off
	const std::vector<std::string> road = {
		// delivery-system switch
		"demod W C0 0D 01",
		"tuner W 12 01 01 01 01 01", "tuner R 6",
		"tuner W 14 00 0E 07 00 00", "tuner R 4",
		"tuner W 14 00 08 07 00 00", "tuner R 4",
		"tuner W 14 00 11 07 03 00", "tuner R 4",
		"demod W C0 0D 00",
		"demod W 85", "demod R 1",
		// PLP choice and the demodulator's bandwidth
		"demod W 52 01 01", "demod R 1",
		"demod W 14 00 0A 10 F8 02", "demod R 4",
		// tuner programming
		"demod W C0 0D 01",
		"tuner W 14 00 11 07 01 00", "tuner R 4",
		"tuner W 14 00 03 07 28 00", "tuner R 4",
		"tuner W 41 00 00 00 80 AA 40 1C", "tuner R 1",
		"tuner R 1", // tunint
		"tuner R 1", // dtvint
		"tuner W 14 00 11 07 03 00", "tuner R 4",
		"demod W C0 0D 00",
		// restart, settle, lock wait
		"demod W 85", "demod R 1",
		"sleep 100",
		"demod W 87 01", "demod R 8", "sleep 10",
		"demod W 87 01", "demod R 8", "sleep 10",
		"demod W 87 01", "demod R 8", "sleep 10",
		"demod W 87 01", "demod R 8",
	};
	// clang-format on
	EXPECT_EQ(event_lines(), road);
	// 100 ms to settle and three pauses of 10 ms between the four polls; the last poll has no
	// pause after it.
	EXPECT_EQ(slept_us_since(start), 130000u);
	EXPECT_EQ(fe.now_ns() - start.now_ns, 130000000u + fe.stats().bus_time_ns - start.bus_ns)
		<< "the tune takes its sleeps and the bus time of its transfers";
	EXPECT_EQ(state.current_system, SYS_DVBT2);
	EXPECT_EQ(state.plp_id, 1);
	EXPECT_EQ(dd_status_replies().back(), (Bytes{0x80, 0x04, 0x06, 0x07, 0x14, 0x9D, 0xA3, 0x13}));

	// Cleared so that the comparison holds the report's own exchange alone. The report sends 87
	// 00, where the polls of the lock wait send 87 01.
	fe.clear_trace();
	EXPECT_EQ(lock_report(), 0x1F);
	EXPECT_EQ(event_lines(), (std::vector<std::string>{"demod W 87 00", "demod R 8"}));
	EXPECT_EQ(fe.protocol_errors(), std::vector<std::string>{});
	// The gate was opened twice on this road, for the switch and for the tuner programming, and
	// both times closed again.
	EXPECT_FALSE(fe.demod.live().gate_open);
}

TEST_F(Tuning, SecondTuneOnTheSameSystemSkipsTheSwitch)
{
	locked_demodulator();
	// This tune makes the switch to DVB-T2; the next one differs in frequency, bandwidth and PLP,
	// so its frames cannot be mistaken for repeats of the first.
	tune_t2(474000000, 8000000, 1);
	fe.clear_trace();
	tune_t2(482000000, 7000000, 0);
	EXPECT_EQ(write_lines(), (std::vector<std::string>{
					 "demod 52 00 01",
					 "demod 14 00 0A 10 F7 02",
					 "demod C0 0D 01",
					 "tuner 14 00 11 07 01 00",
					 "tuner 14 00 03 07 27 00",
					 "tuner " + hex(tune_frame(482000000)),
					 "tuner 14 00 11 07 03 00",
					 "demod C0 0D 00",
					 "demod 85",
					 "demod 87 01",
				 }));
	// Two restarts come from the first tune and one from the second; a fourth would mean that the
	// second tune had switched again.
	EXPECT_EQ(fe.demod.live().restarts, 3u) << "the switch's restart, then one per tune";
}

TEST_F(Tuning, SwitchRunsTheFefSetUpInEveryDirection)
{
	locked_demodulator();
	struct Case {
		fe_delivery_system_t from, to;
		std::uint16_t fef;
	};
	const Case cases[] = {
		{SYS_DVBT, SYS_DVBT2, 3},         {SYS_DVBT2, SYS_DVBT, 1},        {SYS_DVBT2, SYS_DVBC_ANNEX_A, 1},
		{SYS_DVBC_ANNEX_A, SYS_DVBT2, 3}, {SYS_DVBT, SYS_DVBC_ANNEX_A, 1}, {SYS_DVBC_ANNEX_A, SYS_DVBT, 1},
		{SYS_DVBT2, SYS_DVBC_ANNEX_C, 1}, {SYS_DVBT2, SYS_DVBS, 1},
	};
	for (const Case &c : cases) {
		// Brings the front end to the starting system, whatever the case before left. Its frames
		// are cleared away before the tune under test.
		zarn_drv_set_frontend(&state, c.from, 474000000, 8000000, 6900000, QAM_64, no_stream);
		fe.clear_trace();
		zarn_drv_set_frontend(&state, c.to, 474000000, 8000000, 6900000, QAM_64, no_stream);
		const std::vector<std::string> w = write_lines();
		ASSERT_GE(w.size(), 7u);
		// The first seven writes are the switch. Only the value of property 0x0711 depends on the
		// target: 3 for DVB-T2, 1 for the others, including the systems that have no demodulator
		// set-up of their own.
		EXPECT_EQ(std::vector<std::string>(w.begin(), w.begin() + 7),
			  (std::vector<std::string>{"demod C0 0D 01", "tuner 12 01 01 01 01 01", "tuner 14 00 0E 07 00 00",
						    "tuner 14 00 08 07 00 00", property_line("tuner", 0x0711, c.fef),
						    "demod C0 0D 00", "demod 85"}))
			<< c.from << " -> " << c.to;
		EXPECT_EQ(state.current_system, c.to);
	}
}

TEST_F(Tuning, SwitchGoesOnWhenTheTunerDoesNotAnswer)
{
	locked_demodulator();
	// The tuner's commands in the switch now fail. The test holds that the switch is still carried
	// through: the gate closes, the demodulator restarts and the new system is recorded.
	fe.tuner.back_door().settings().answers = false;
	tune_t2(474000000);
	// One restart from the switch and one from the tune itself.
	EXPECT_EQ(fe.demod.live().restarts, 2u);
	EXPECT_EQ(state.current_system, SYS_DVBT2);
	EXPECT_FALSE(fe.demod.live().gate_open);
}

TEST_F(Tuning, FirstTuneAskingForNoSystemSkipsTheSwitch)
{
	// After attach the current system is already SYS_UNDEFINED, so the request matches it and no
	// switch is sent. No lock is set up here either, yet one poll is sent and the wait is over, as
	// this system has no lock wait.
	zarn_drv_set_frontend(&state, SYS_UNDEFINED, 474000000, 8000000, 0, QAM_AUTO, no_stream);
	EXPECT_EQ(write_lines(), (std::vector<std::string>{
					 "demod C0 0D 01",
					 "tuner 14 00 11 07 01 00",
					 "tuner 14 00 03 07 26 00",
					 "tuner " + hex(tune_frame(474000000)),
					 "demod C0 0D 00",
					 "demod 85",
					 "demod 87 01",
				 }));
}

TEST_F(Tuning, DvbC)
{
	locked_demodulator();
	// Takes the switch to cable out of the way, so the trace below starts with the tune's own
	// frames.
	tune_c(346000000, 6900000, QAM_256);
	fe.clear_trace();
	// Zeroed so that the check on dvbc_symrate after the tune proves that this tune stored it.
	state.dvbc_symrate = 0;
	tune_c(354000000, 6875000, QAM_64);
	// clang-format off
	EXPECT_EQ(event_lines(), (std::vector<std::string>{
					 "demod W 14 00 0A 10 38 00", "demod R 4",
					 "demod W 14 00 02 11 DB 1A", "demod R 4", // 6875 ksym/s
					 "demod W 14 00 01 11 09 00", "demod R 4", // QAM64
					 "demod W C0 0D 01",
					 "tuner W 14 00 11 07 01 00", "tuner R 4",
					 "tuner W 14 00 03 07 38 00", "tuner R 4",
					 "tuner W " + hex(tune_frame(354000000)), "tuner R 1",
					 "tuner R 1", "tuner R 1",
					 "demod W C0 0D 00",
					 "demod W 85", "demod R 1",
					 "sleep 80",
					 "demod W 87 01", "demod R 8",
				 }));
	// clang-format on
	EXPECT_EQ(state.dvbc_symrate, 6875000u);

	struct Case {
		fe_modulation_t modulation;
		std::uint16_t code;
	};
	// The QAM orders from 16 to 256 map to 7 to 11. Automatic modulation and the modulations that
	// are not in that range of QAM orders all give 0.
	for (const Case c : {Case{QAM_16, 7}, Case{QAM_32, 8}, Case{QAM_64, 9}, Case{QAM_128, 10}, Case{QAM_256, 11},
			     Case{QAM_AUTO, 0}, Case{QPSK, 0}, Case{VSB_8, 0}}) {
		tune_c(346000000, 6900000, c.modulation);
		EXPECT_EQ(last_property(fe.demod, 0x1101), c.code) << c.modulation;
		EXPECT_EQ(last_property(fe.demod, 0x1102), 6900);
		EXPECT_EQ(state.dvbc_symrate, 6900000u);
	}
	// 70000000 / 1000 is 70000, which does not fit the 16-bit property; 70000 - 65536 leaves 4464
	// on the wire, while the state keeps the full rate.
	tune_c(346000000, 70000000, QAM_256);
	EXPECT_EQ(last_property(fe.demod, 0x1102), 70000 & 0xFFFF) << "the low 16 bits of the thousands";
	EXPECT_EQ(state.dvbc_symrate, 70000000u) << "stored unchanged";
}

TEST_F(Tuning, UnsupportedSystemProgramsTheTunerAndPollsOnce)
{
	locked_demodulator();
	tune_t2(474000000, 8000000, 1);
	// The lock is taken away after the first tune, so a single poll can only come from the system
	// having no lock wait, not from a lock.
	fe.fixed_air().conditions = {}; // no lock, no early end: the wait still ends after one poll
	fe.clear_trace();
	// The log runs on across tunes, so its length is noted here and must be the same after the
	// tune.
	const std::size_t demod_properties = fe.demod.state().property_log.size();
	zarn_drv_set_frontend(&state, SYS_DVBC_ANNEX_C, 346000000, 8000000, 6900000, QAM_256, 5);
	EXPECT_EQ(fe.demod.state().property_log.size(), demod_properties) << "no demodulator property";
	EXPECT_EQ(last_property(fe.tuner, 0x0703), 0x26);
	EXPECT_EQ(lines_from_last_restart(),
		  (std::vector<std::string>{"demod W 85", "demod R 1", "sleep 100", "demod W 87 01", "demod R 8"}));
	EXPECT_EQ(state.plp_id, 5) << "a stream id is remembered whatever the system";
	// Looks through reads and tuner frames as well as demodulator writes; events without bytes,
	// such as sleeps, count as 0.
	for (const TraceEvent &e : fe.trace())
		EXPECT_NE(e.bytes.empty() ? 0 : e.bytes[0], 0x52) << "no PLP choice";
}

// ---- the tables

TEST_F(Tuning, TerrestrialBandwidthCodes)
{
	locked_demodulator();
	struct Case {
		std::uint32_t bandwidth_hz;
		std::uint16_t demod, tuner;
	};
	// The demodulator value is 0x02F0 with the whole megahertz ORed in, so 6900000 gives 6 and
	// 0x02F6. Exactly 1700000 is a case of its own and gives 2; one hertz more falls back to 1.
	// For 300 MHz, 300 & 0xFF is 44 (0x2C), and 0xF0 | 0x2C is 0xFC. The tuner value has three
	// steps: below 7 MHz, 7 MHz, and 8 MHz or more.
	const Case cases[] = {
		{1700000, 0x02F2, 0x26}, {1700001, 0x02F1, 0x26}, {5000000, 0x02F5, 0x26},   {6000000, 0x02F6, 0x26},
		{6900000, 0x02F6, 0x26}, {7000000, 0x02F7, 0x27}, {8000000, 0x02F8, 0x28},   {10000000, 0x02FA, 0x28},
		{0, 0x02F0, 0x26},       {999999, 0x02F0, 0x26},  {300000000, 0x02FC, 0x28}, // 300 keeps its low 8 bits: 44
	};
	for (fe_delivery_system_t system : {SYS_DVBT, SYS_DVBT2}) {
		for (const Case &c : cases) {
			zarn_drv_set_frontend(&state, system, 474000000, c.bandwidth_hz, 0, QAM_AUTO, no_stream);
			EXPECT_EQ(last_property(fe.demod, 0x100A), c.demod) << system << " " << c.bandwidth_hz;
			EXPECT_EQ(last_property(fe.tuner, 0x0703), c.tuner) << system << " " << c.bandwidth_hz;
		}
	}
}

// Calls the function directly, with no front end, so it can give systems and bandwidths that a
// tune would make awkward to reach.
TEST(TunerBandwidthProperty, ByDeliverySystemAndBandwidth)
{
	struct Case {
		fe_delivery_system_t system;
		u8 reqBW;
		u8 value;
	};
	// For DVB-T and DVB-T2 the value follows the bandwidth in MHz, held at 0x26 below 7 and at
	// 0x28 from 8 up. Annex A cable gives 0x38 whatever the bandwidth, and the other systems
	// listed give 0x26.
	const Case cases[] = {
		{SYS_DVBT, 0, 0x26},         {SYS_DVBT, 2, 0x26},           {SYS_DVBT, 5, 0x26},
		{SYS_DVBT, 6, 0x26},         {SYS_DVBT, 7, 0x27},           {SYS_DVBT, 8, 0x28},
		{SYS_DVBT, 10, 0x28},        {SYS_DVBT, 255, 0x28},         {SYS_DVBT2, 0, 0x26},
		{SYS_DVBT2, 7, 0x27},        {SYS_DVBT2, 255, 0x28},        {SYS_DVBC_ANNEX_A, 0, 0x38},
		{SYS_DVBC_ANNEX_A, 6, 0x38}, {SYS_DVBC_ANNEX_A, 255, 0x38}, {SYS_DVBC_ANNEX_C, 8, 0x26},
		{SYS_UNDEFINED, 7, 0x26},    {SYS_DVBS2, 8, 0x26},          {SYS_ISDBT, 8, 0x26},
	};
	for (const Case &c : cases)
		EXPECT_EQ(zarn_tuner_bandwidth_value(c.system, c.reqBW), c.value) << c.system << " " << int(c.reqBW);
}

TEST_F(Tuning, PlpChoiceCarriesOverBetweenTunes)
{
	locked_demodulator();
	struct Step {
		fe_delivery_system_t system;
		std::uint32_t stream_id;
		// 1000 can mark "leave it" because it is neither -1 nor an id from 0 to 255, the values
		// plp_id holds in these steps.
		int stored_before; // written to plp_id before the tune, or 1000 to leave it
		Bytes frame;       // empty: no PLP-select command
		int stored_after;
	};
	// The order matters, as each step starts from the plp_id the one before left. Ids above 255
	// select PLP 0 for that tune and leave the stored choice alone. They are not cut to their low
	// byte: 0xFFFFFFFE sends 00, not FE. Cable sends no select frame but still stores the id.
	const Step steps[] = {
		{SYS_DVBT2, no_stream, 1000, {0x52, 0x00, 0x01}, 0}, // right after attach: PLP 0, given
		{SYS_DVBT2, 3, 1000, {0x52, 0x03, 0x01}, 3},
		{SYS_DVBT2, no_stream, 1000, {0x52, 0x03, 0x01}, 3},
		{SYS_DVBT2, 256, 1000, {0x52, 0x00, 0x01}, 3},
		{SYS_DVBT2, 0xFFFFFFFE, 1000, {0x52, 0x00, 0x01}, 3},
		{SYS_DVBT, 255, 1000, {0x52, 0xFF, 0x01}, 255},
		{SYS_DVBT, 0, 1000, {0x52, 0x00, 0x01}, 0},
		{SYS_DVBT2, no_stream, -1, {0x52, 0x00, 0x00}, -1}, // automatic choice
		{SYS_DVBT2, 7, -1, {0x52, 0x07, 0x01}, 7},
		{SYS_DVBC_ANNEX_A, 9, 1000, {}, 9},
		{SYS_DVBC_ANNEX_C, 4, 1000, {}, 4},
	};
	for (const Step &s : steps) {
		if (s.stored_before != 1000)
			state.plp_id = s.stored_before;
		fe.clear_trace();
		zarn_drv_set_frontend(&state, s.system, 474000000, 8000000, 6900000, QAM_256, s.stream_id);
		std::vector<Bytes> plp_frames;
		for (const Bytes &b : writes_to(ChipId::Demod))
			if (b[0] == 0x52)
				plp_frames.push_back(b);
		// The complete list is compared, so a second select in the same tune would fail as well as
		// a wrong or absent one.
		EXPECT_EQ(plp_frames, s.frame.empty() ? std::vector<Bytes>{} : std::vector<Bytes>{s.frame})
			<< s.system << " stream " << s.stream_id;
		EXPECT_EQ(state.plp_id, s.stored_after) << s.system << " stream " << s.stream_id;
	}
}

TEST_F(Tuning, PlpChoiceComesBeforeTheBandwidthProperty)
{
	locked_demodulator();
	tune_t(506000000, 8000000, 2);
	const std::vector<Bytes> w = writes_to(ChipId::Demod);
	// The switch (gate, gate, restart), then the tune's own demodulator commands.
	ASSERT_GE(w.size(), 5u);
	EXPECT_EQ(w[3], (Bytes{0x52, 0x02, 0x01}));
	EXPECT_EQ(w[4], (Bytes{0x14, 0x00, 0x0A, 0x10, 0xF8, 0x02}));
}

// ---- the lock wait

TEST_F(Tuning, LockWaitEndsAtTheLock)
{
	for (std::uint32_t lock_ms : {0u, 100u, 101u, 250u}) {
		Channel c = channel(System::DvbT2, 474);
		c.lock_ms = lock_ms;
		Scenario sc;
		sc.channels = {c};
		on_air(sc);
		fe.clear_trace();
		tune_t2(474000000);
		// The first poll comes at 100 ms and the rest 10 ms apart, so the wait after 100 is
		// rounded up to a full step: 101 gives (1 + 9) / 10 + 1 = 2 polls, 250 gives 16. Times up
		// to 100 are handled apart because the unsigned subtraction would wrap.
		const std::uint32_t polls = lock_ms <= 100 ? 1 : (lock_ms - 100 + 9) / 10 + 1;
		EXPECT_EQ(dd_status_polls(), polls) << lock_ms;
		EXPECT_EQ(slept_since_last_restart_us(), (100 + 10 * (polls - 1)) * 1000ull)
			<< lock_ms << ": settle, then 10 ms between polls, none after the lock";
		EXPECT_EQ(lines_from_last_restart().back(), "demod R 8");
		// Comes after the checks on the trace, since the report adds its own exchange to it.
		EXPECT_EQ(lock_report(), 0x1F);
	}
}

TEST_F(Tuning, LockWaitEndsOnTheEarlyEndFlag)
{
	Scenario sc;
	// There is no channel on this air, so the flag is the one thing that can end the wait before
	// its polls run out. It comes up at 170 ms, which is the eighth poll: (170 - 100) / 10 + 1.
	sc.air.early_end_ms = 170;
	on_air(sc);
	for (fe_delivery_system_t system : {SYS_DVBT, SYS_DVBT2}) {
		fe.clear_trace();
		zarn_drv_set_frontend(&state, system, 650000000, 8000000, 0, QAM_AUTO, no_stream);
		EXPECT_EQ(dd_status_polls(), 8u) << system << ": polls at 100, 110, ..., 170 ms";
		EXPECT_EQ(slept_since_last_restart_us(), 170000u) << system;
		EXPECT_EQ(lock_report(), 0) << system;
	}
}

TEST_F(Tuning, LockWaitRunsOut)
{
	Scenario sc;
	// With no early end and no lock on any channel, the poll limit alone ends the wait.
	sc.air.early_end_ms = std::nullopt;
	Channel never = channel(System::DvbT2, 474);
	never.lock_ms = std::nullopt;
	sc.channels = {never};
	on_air(sc);
	struct Case {
		const char *what;
		fe_delivery_system_t system;
		std::uint32_t hz;
		std::uint32_t polls;
		std::uint64_t settle_ms;
	};
	const Case cases[] = {
		{"DVB-T, nothing there", SYS_DVBT, 650000000, 500, 100},
		{"DVB-T2, a channel that never locks", SYS_DVBT2, 474000000, 500, 100},
		{"DVB-C", SYS_DVBC_ANNEX_A, 346000000, 200, 80},
	};
	for (const Case &c : cases) {
		fe.clear_trace();
		zarn_drv_set_frontend(&state, c.system, c.hz, 8000000, 6900000, QAM_256, no_stream);
		const std::vector<std::string> tail = lines_from_last_restart();
		EXPECT_EQ(dd_status_polls(), c.polls) << c.what;
		// For the terrestrial systems 100 + 10 * 500 = 5100 ms, for cable 80 + 10 * 200 = 2080 ms.
		// Unlike a wait ended by a lock, the last poll is followed by its sleep too.
		EXPECT_EQ(slept_since_last_restart_us(), (c.settle_ms + 10 * c.polls) * 1000) << c.what;
		EXPECT_EQ(tail.back(), "sleep 10") << c.what << ": every poll is followed by its sleep";
		// The 3 are the restart, its reply and the settle sleep; with 500 polls the tail has 1503
		// lines.
		EXPECT_EQ(tail.size(), 3 + 3 * c.polls) << c.what << ": restart, settle, then poll, reply, sleep";
	}
}

TEST_F(Tuning, CableLockWaitIgnoresTheEarlyEndFlag)
{
	Scenario sc;
	sc.air.early_end_ms = 0;
	on_air(sc);
	tune_c(346000000);
	EXPECT_EQ(dd_status_polls(), 200u);
	// Shows that the flag really was raised, so the 200 polls mean that it was ignored and not
	// that it was absent.
	EXPECT_TRUE(air->gave_up());
}

TEST_F(Tuning, DvbTRequestLockingOnDvbT2SelectsThePlpAgain)
{
	Channel t2 = channel(System::DvbT2, 538);
	// Lets a DVB-T request lock on this DVB-T2 channel, the one case in which the PLP is selected
	// a second time, after the lock.
	t2.dvbt_locks = true;
	t2.plps = {0, 4};
	t2.lock_ms = 120;
	Scenario sc;
	sc.channels = {t2, channel(System::DvbT, 506)};
	sc.channels[1].lock_ms = 120;
	on_air(sc);

	// The lock at 120 ms is seen at the third poll. Then the select frame is sent again with the
	// same id 4, and a sleep of 340 ms follows: 100 + 20 + 340 = 460 ms in all.
	tune_t(538000000, 8000000, 4);
	// clang-format off
	EXPECT_EQ(lines_from_last_restart(), (std::vector<std::string>{
						     "demod W 85", "demod R 1", "sleep 100",
						     "demod W 87 01", "demod R 8", "sleep 10",
						     "demod W 87 01", "demod R 8", "sleep 10",
						     "demod W 87 01", "demod R 8",
						     "demod W 52 04 01", "demod R 1",
						     "sleep 340",
					     }));
	// clang-format on
	EXPECT_EQ(slept_since_last_restart_us(), 460000u);
	EXPECT_EQ(lock_report(), 0x1F);
	EXPECT_EQ(state.current_system, SYS_DVBT);
	EXPECT_EQ(fe.tuner.state().properties.at(0x0711), 1) << "FEF stays off for a DVB-T request";

	// With the automatic choice stored and no stream id given, the repeated select must carry 00
	// 00. It is the last demodulator write of the tune, so back() finds it.
	state.plp_id = -1;
	tune_t(538000000);
	EXPECT_EQ(writes_to(ChipId::Demod).back(), (Bytes{0x52, 0x00, 0x00})) << "the same choice as before tuning";

	// No second PLP choice when the request was DVB-T2, or the signal DVB-T.
	for (int dvbt2 = 0; dvbt2 < 2; dvbt2++) {
		fe.clear_trace();
		if (dvbt2)
			tune_t2(538000000, 8000000, 0);
		else
			tune_t(506000000);
		const std::vector<std::string> tail = lines_from_last_restart();
		// The lock poll's reply is the last line: no select frame and no 340 ms sleep come after
		// it, which leaves 100 + 20 ms.
		EXPECT_EQ(tail.back(), "demod R 8") << dvbt2;
		EXPECT_EQ(slept_since_last_restart_us(), 120000u) << dvbt2;
	}
}

TEST_F(Tuning, DvbT2RequestEndsAtLockWhateverTheStandardCode)
{
	fe.fixed_air().conditions.dd_status = 0x04;
	// A lock is shown together with a standard code set by hand. For a DVB-T2 request the wait
	// must end at that poll, with no second PLP select.
	fe.fixed_air().conditions.standard = 2;
	tune_t2(474000000);
	EXPECT_EQ(lines_from_last_restart(),
		  (std::vector<std::string>{"demod W 85", "demod R 1", "sleep 100", "demod W 87 01", "demod R 8"}));
}

// A lock that the demodulator did not just report is never taken: the reply of a poll with the
// error bit, and the bytes an earlier poll left behind when the next one fails.
TEST_F(Tuning, LockWaitTakesNoLockFromAFailedPoll)
{
	for (FaultKind second : {FaultKind::ReadNack, FaultKind::WriteNack}) {
		on_air(quick({channel(System::DvbT2, 474)}));
		unsigned int polls = 0;
		bool after_poll = false;
		// The handler runs when a write is traced, which is after the fault conditions have looked
		// at it. At the first poll's write the count is therefore still 0, at the second's 1, and
		// at the read of the second's reply it is already 2.
		fe.on_event = [&](const TraceEvent &e) {
			if (e.dir == Direction::Write) {
				after_poll = e.chip == ChipId::Demod && e.bytes == Bytes{0x87, 0x01};
				polls += after_poll ? 1 : 0;
			}
		};
		auto dd_write = [&](const sim::TransferInfo &t) {
			return t.dir == Direction::Write && t.addr == 0x64 && t.bytes.size() == 2 && t.bytes[0] == 0x87 &&
			       t.bytes[1] == 0x01;
		};
		// First poll: clear-to-send with the error bit over a reply that shows the lock.
		fe.inject({FaultKind::ErrorBit, [&](const sim::TransferInfo &t) { return dd_write(t) && polls == 0; }});
		// Second poll: its write or its read fails; the receive buffer still holds the first reply.
		fe.inject({second, [&](const sim::TransferInfo &t) {
				   return second == FaultKind::WriteNack ? dd_write(t) && polls == 1
									 : t.dir == Direction::Read && after_poll && polls == 2;
			   }});
		fe.clear_trace();
		tune_t2(474000000);
		// The handler refers to local variables of this pass of the loop, so it must be taken off
		// before they go out of scope.
		fe.on_event = nullptr;
		// The first poll is refused for its error bit, the second fails on the bus, and the third
		// is clean and ends the wait. Two pauses lie between them: 100 + 2 * 10 = 120 ms.
		EXPECT_EQ(dd_status_polls(), 3u) << sim::fault_name(second);
		EXPECT_EQ(slept_since_last_restart_us(), 120000u) << sim::fault_name(second);
		fe.clear_faults();
	}
}

TEST_F(Tuning, LockWaitEndsWhenAPollGetsNoClearToSend)
{
	Scenario sc;
	sc.air.early_end_ms = std::nullopt;
	on_air(sc);
	// The first poll and a later one, to show that the place of the failure in the wait makes no
	// difference to how it ends.
	for (unsigned int failing_poll : {1u, 3u}) {
		unsigned int polls = 0;
		fe.on_event = [&](const TraceEvent &e) {
			if (e.dir == Direction::Write && e.chip == ChipId::Demod && e.bytes == Bytes{0x87, 0x01})
				polls++;
		};
		fe.inject({FaultKind::NoCts, [&](const sim::TransferInfo &t) {
				   return t.dir == Direction::Write && t.addr == 0x64 && t.bytes.size() == 2 &&
					  t.bytes[0] == 0x87 && polls + 1 == failing_poll;
			   }});
		fe.clear_trace();
		tune_t(650000000);
		fe.on_event = nullptr;
		fe.clear_faults();
		EXPECT_EQ(dd_status_polls(), failing_poll);
		const std::vector<unsigned int> s = sleeps();
		// Counts the 20 ms sleeps of the whole tune; the other commands are answered at once and
		// add none.
		EXPECT_EQ(std::count(s.begin(), s.end(), 20u), 51) << "the failing poll's own reply poll";
		// For the third poll this is 100 + 20 + 1020 = 1140 ms, for the first 100 + 1020 = 1120
		// ms.
		EXPECT_EQ(slept_since_last_restart_us(), (100 + 10 * (failing_poll - 1) + 51 * 20) * 1000ull)
			<< "no sleep after the failing poll";
	}
}

TEST_F(Tuning, LockWaitPollsOnThroughOtherFailures)
{
	Scenario sc;
	sc.air.early_end_ms = 0; // would end the wait at the first poll that gets through
	on_air(sc);
	bool after_poll = false;
	fe.on_event = [&](const TraceEvent &e) {
		if (e.dir == Direction::Write)
			after_poll = e.chip == ChipId::Demod && e.bytes == Bytes{0x87, 0x01};
	};
	// The fault has to hit the reply of every poll, as one reply that got through would show the
	// early-end flag and stop the wait short of 500.
	fe.inject({FaultKind::ReadNack, [&](const sim::TransferInfo &t) { return t.dir == Direction::Read && after_poll; },
		   false});
	tune_t(650000000);
	fe.on_event = nullptr;
	fe.clear_faults();
	EXPECT_EQ(dd_status_polls(), 500u);
}

// ---- the tuner's wait on its flags

TEST_F(Tuning, TunerWaitPhases)
{
	// Each number is how many flag polls are made before that flag shows, counted over both
	// phases; an empty one never shows. With dtvint at 2, the tunint poll and the first dtvint
	// poll use up the two, and the third read sees it.
	struct Case {
		std::optional<unsigned int> tunint_after, dtvint_after;
		std::vector<std::string> wait; // after the tune command's reply
	};
	const std::string poll = "tuner R 1";
	const std::optional<unsigned int> never;
	// clang-format off
	const Case cases[] = {
		{0, 0, {poll, poll}},
		{0, 2, {poll, poll, "sleep 10", poll}},
		{2, 0, {poll, "sleep 50", poll, "sleep 50", poll, poll}},
		{3, never, {poll, "sleep 50", poll, "sleep 50", poll, "sleep 50", poll, poll, "sleep 10", poll, "sleep 10",
			    poll, "sleep 10"}},
		{0, never, {poll, poll, "sleep 10", poll, "sleep 10", poll, "sleep 10"}},
		{never, 0, {poll, "sleep 50", poll, "sleep 50", poll, "sleep 50", poll, "sleep 50"}},
		{4, 0, {poll, "sleep 50", poll, "sleep 50", poll, "sleep 50", poll, "sleep 50"}},
	};
	// clang-format on
	for (const Case &c : cases) {
		for (fe_delivery_system_t system : {SYS_DVBT2, SYS_DVBT}) {
			fe.tuner.back_door().flag_timing().tunint_after_polls = c.tunint_after;
			fe.tuner.back_door().flag_timing().dtvint_after_polls = c.dtvint_after;
			// zarn_tuner_setFreq() sends no gate commands itself, so the gate is opened here,
			// before the trace is cleared.
			zarn_demod_tuner_i2c_enable(&state, 1);
			fe.clear_trace();
			const Mark start = mark();
			zarn_tuner_setFreq(&state, 474000000, system, 8);
			// clang-format off
			std::vector<std::string> want = {"tuner W 14 00 11 07 01 00", "tuner R 4", "tuner W 14 00 03 07 28 00",
							 "tuner R 4", "tuner W 41 00 00 00 80 AA 40 1C", "tuner R 1"};
			// clang-format on
			want.insert(want.end(), c.wait.begin(), c.wait.end());
			// However the flag wait ended, a DVB-T2 tune turns FEF back on; a DVB-T tune leaves it
			// at 1.
			if (system == SYS_DVBT2)
				want.insert(want.end(), {"tuner W 14 00 11 07 03 00", "tuner R 4"});
			EXPECT_EQ(event_lines(), want) << system << " tunint after " << c.tunint_after.value_or(99)
						       << ", dtvint after " << c.dtvint_after.value_or(99);
			std::uint64_t slept_ms = 0;
			for (unsigned int s : sleeps())
				slept_ms += s;
			EXPECT_EQ(slept_us_since(start), slept_ms * 1000);
		}
	}
}

TEST_F(Tuning, TunerFailures)
{
	// Picks a tuner write by its command byte and its third byte, which in a property write is the
	// low byte of the id: 0x14 with 0x03 is property 0x0703. The length test keeps the third byte
	// from being read out of a shorter frame.
	auto tuner_write = [](Byte first, Byte third) {
		return [=](const sim::TransferInfo &t) {
			return t.dir == Direction::Write && t.addr == 0x60 && t.bytes.size() > 2 && t.bytes[0] == first &&
			       t.bytes[2] == third;
		};
	};
	struct Case {
		const char *what;
		sim::Fault fault;
		std::vector<std::string> want;
		std::optional<unsigned int> dtvint_after = 0;
	};
	// The read faults go by transfer index, counted from 0: three writes with their replies take 0
	// to 5, so 6 is the first flag poll and 7 the first dtvint poll. An added or dropped transfer
	// in the tuner programming would shift both.
	const Case cases[] = {
		{"bandwidth property refused: no tune, FEF stays off",
		 {FaultKind::ErrorBit, tuner_write(0x14, 0x03)},
		 {"tuner W 14 00 11 07 01 00", "tuner R 4", "tuner W 14 00 03 07 28 00", "tuner R 4"}},
		{"tune command refused: no wait, FEF back on",
		 {FaultKind::ErrorBit, tuner_write(0x41, 0x00)},
		 {"tuner W 14 00 11 07 01 00", "tuner R 4", "tuner W 14 00 03 07 28 00", "tuner R 4",
		  "tuner W 41 00 00 00 80 AA 40 1C", "tuner R 1", "tuner W 14 00 11 07 03 00", "tuner R 4"}},
		{"the first flag poll shows the error bit: the wait ends",
		 {FaultKind::ErrorBit, [](const sim::TransferInfo &t) { return t.dir == Direction::Read && t.index == 6; }},
		 {"tuner W 14 00 11 07 01 00", "tuner R 4", "tuner W 14 00 03 07 28 00", "tuner R 4",
		  "tuner W 41 00 00 00 80 AA 40 1C", "tuner R 1", "tuner R 1", "tuner W 14 00 11 07 03 00", "tuner R 4"}},
		{"a dtvint poll shows the error bit: the wait ends",
		 {FaultKind::ErrorBit, [](const sim::TransferInfo &t) { return t.dir == Direction::Read && t.index == 7; }},
		 {"tuner W 14 00 11 07 01 00", "tuner R 4", "tuner W 14 00 03 07 28 00", "tuner R 4",
		  "tuner W 41 00 00 00 80 AA 40 1C", "tuner R 1", "tuner R 1", "tuner R 1", "tuner W 14 00 11 07 03 00",
		  "tuner R 4"},
		 std::nullopt},
	};
	for (const Case &c : cases) {
		// Each case starts from a reset front end, so that the transfer indexes begin again at 0
		// and no fault of the case before is left.
		fe.reset();
		fe.start_initialised();
		// Opened behind the bus, since a gate command sent as a transfer would move the indexes
		// the read faults rely on.
		fe.demod.back_door().live().gate_open = true;
		fe.tuner.back_door().flag_timing().dtvint_after_polls = c.dtvint_after;
		fe.inject(c.fault);
		zarn_tuner_setFreq(&state, 474000000, SYS_DVBT2, 8);
		EXPECT_EQ(event_lines(), c.want) << c.what;
	}
}

} // namespace
} // namespace zarn::test

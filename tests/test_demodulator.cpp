// SPDX-License-Identifier: GPL-2.0
// The simulated demodulator's acquisition: which of the signals on the air it acquires, when, and
// what it reports about them.
#include "air_fixture.h"

namespace zarn::test {
namespace {

using sim::Channel;
using sim::Scenario;
using sim::System;

// Each test puts a scenario on the simulated air with on_air(), tunes or restarts through the
// core's own calls, and then checks the outcome from two sides: what the core reads back over the
// bus (lock_report() and the readings) and what the simulated demodulator holds, seen through
// acquisition(). Time is virtual, so it passes in the core's sleeps or by advance_us(), and the
// delays in a scenario decide which poll sees a flag first.
class Acquisition : public OnAir {};

TEST_F(Acquisition, CarrierThenLockOnTheVirtualClock)
{
	Channel c = channel(System::DvbT2, 474);
	c.plps = {0, 1};
	// Both delays fall on the lock wait's poll times, 100, 110, 120 ms and so on: the third poll
	// is the first to see the carrier and the sixth the first to see the lock, which ends the
	// wait.
	c.carrier_ms = 120;
	c.lock_ms = 150;
	// Sent low byte first in the last four reply bytes: 0x1234 as 0x34 0x12 and 0x0567 as 0x67
	// 0x05. Before the lock these bytes must read zero.
	c.ts_bit_rate = 0x1234;
	c.ts_clk_freq = 0x0567;
	Scenario sc;
	sc.channels = {c};
	on_air(sc);
	tune_t2(474000000, 8000000, 1);
	// Polls 100, 110, ... ms after the restart; the lock wait acknowledges what it saw.
	EXPECT_EQ(dd_status_replies(), (std::vector<Bytes>{
					       {0x80, 0x00, 0x00, 0x07, 0, 0, 0, 0},
					       {0x80, 0x00, 0x00, 0x07, 0, 0, 0, 0},
					       {0x80, 0x02, 0x02, 0x07, 0, 0, 0, 0},
					       {0x80, 0x00, 0x02, 0x07, 0, 0, 0, 0},
					       {0x80, 0x00, 0x02, 0x07, 0, 0, 0, 0},
					       {0x80, 0x04, 0x06, 0x07, 0x34, 0x12, 0x67, 0x05},
				       }));
	// Compared by address with the air's own scenario; an equal channel elsewhere, such as the
	// local c, would not pass.
	EXPECT_EQ(acquisition().channel(), air->scenario().channels.data());
	EXPECT_TRUE(acquisition().locked());
	EXPECT_EQ(lock_report(), 0x1F);
}

TEST_F(Acquisition, CarrierWithoutLock)
{
	Channel c = channel(System::DvbT, 506);
	c.carrier_ms = 0;
	c.lock_ms = std::nullopt;
	on_air([&] {
		Scenario sc;
		sc.air.early_end_ms = 0; // never raised: there is something to acquire
		sc.channels = {c};
		return sc;
	}());
	tune_t(506000000);
	// An early end at 0 ms would stop the wait at its first poll. All 500 polls are made, which
	// shows that a matching signal holds the early end back even if it never locks.
	EXPECT_EQ(dd_status_polls(), 500u);
	EXPECT_TRUE(acquisition().carrier());
	EXPECT_FALSE(acquisition().gave_up());
	// Differs from the 0x1F of a full lock only in bit 0x10.
	EXPECT_EQ(lock_report(), 0x0F);
}

TEST_F(Acquisition, FlagsStayLatchedUntilAcknowledged)
{
	Scenario sc;
	sc.air.early_end_ms = 150;
	on_air(sc);
	// The restart is sent directly because the lock wait of a tune acknowledges the flags itself
	// and would clear what this test reads.
	zarn_demod_reStart(&state);
	ZARN_DD_STATUS s{};
	fe.advance_us(149000);
	zarn_demod_getStatus(&state, 0, &s);
	// The sum is 0 only if both bits are 0.
	EXPECT_EQ(s.rsqint_bit5 + s.rsqstat_bit5, 0);
	// Together with the 149 ms above this reaches the 150 ms of early_end_ms.
	fe.advance_us(1000);
	// The acknowledging read, the third, still reports the flag; the clearing shows only in the
	// read after the loop.
	for (u8 intack : {0, 0, 1}) {
		zarn_demod_getStatus(&state, intack, &s);
		EXPECT_EQ(s.rsqint_bit5, 1) << "reported until an acknowledged read";
		EXPECT_EQ(s.rsqstat_bit5, 1);
	}
	zarn_demod_getStatus(&state, 0, &s);
	EXPECT_EQ(s.rsqint_bit5, 0);
	EXPECT_EQ(s.rsqstat_bit5, 1) << "the status bit lasts while the condition does";
	EXPECT_EQ(s.modulation, 0) << "no standard was set";
}

TEST_F(Acquisition, WhatMatchesAChannel)
{
	Channel t2 = channel(System::DvbT2, 474);
	t2.plps = {0, 1};
	Channel t2_in_t = channel(System::DvbT2, 538);
	// Lets a DVB-T request acquire this DVB-T2 signal as well; the 474 MHz channel lacks it and
	// must refuse such a request.
	t2_in_t.dvbt_locks = true;
	Channel t7 = channel(System::DvbT, 177);
	t7.frequency_hz = 177500000;
	t7.bandwidth_hz = 7000000;
	Channel t2_narrow = channel(System::DvbT2, 600);
	t2_narrow.bandwidth_hz = 1700000;
	on_air(quick({t2, channel(System::DvbT, 506), t2_in_t, t7, channel(System::DvbC, 346), t2_narrow}));

	struct Case {
		const char *what;
		fe_delivery_system_t system;
		std::uint32_t hz;
		std::uint32_t bandwidth_hz;
		std::uint32_t symbol_rate;
		fe_modulation_t modulation;
		std::uint32_t stream_id;
		bool locks;
	};
	// The cases share one device context, so a row without a stream id goes on with the PLP of the
	// last row that named one. "DVB-T2 on DVB-T" therefore asks for PLP 0, and reordering rows can
	// change what a row tests.
	const std::uint32_t none = ZARN_NO_STREAM_ID;
	// Near misses bracket the tolerances: 474.150 MHz still locks on the 474 MHz signal and
	// 473.750 MHz does not, and a symbol rate 1000 off 6900000 locks while one 25000 off does not.
	const Case cases[] = {
		{"DVB-T2, PLP 1", SYS_DVBT2, 474000000, 8000000, 0, QAM_AUTO, 1, true},
		{"DVB-T2, PLP 2 not carried", SYS_DVBT2, 474000000, 8000000, 0, QAM_AUTO, 2, false},
		{"150 kHz off", SYS_DVBT2, 474150000, 8000000, 0, QAM_AUTO, 0, true},
		{"250 kHz off", SYS_DVBT2, 473750000, 8000000, 0, QAM_AUTO, 0, false},
		{"DVB-T2 at 7 MHz", SYS_DVBT2, 474000000, 7000000, 0, QAM_AUTO, 0, false},
		{"DVB-T on DVB-T2", SYS_DVBT, 474000000, 8000000, 0, QAM_AUTO, 0, false},
		{"DVB-T", SYS_DVBT, 506000000, 8000000, 0, QAM_AUTO, none, true},
		{"DVB-T2 on DVB-T", SYS_DVBT2, 506000000, 8000000, 0, QAM_AUTO, none, false},
		{"DVB-T on T2-in-T", SYS_DVBT, 538000000, 8000000, 0, QAM_AUTO, 0, true},
		{"DVB-T2 on T2-in-T", SYS_DVBT2, 538000000, 8000000, 0, QAM_AUTO, 0, true},
		{"DVB-T 7 MHz", SYS_DVBT, 177500000, 7000000, 0, QAM_AUTO, none, true},
		{"DVB-T 7 MHz tuned at 8", SYS_DVBT, 177500000, 8000000, 0, QAM_AUTO, none, false},
		{"DVB-T2 1.7 MHz", SYS_DVBT2, 600000000, 1700000, 0, QAM_AUTO, 0, true},
		{"DVB-T2 1.7 MHz tuned at 5", SYS_DVBT2, 600000000, 5000000, 0, QAM_AUTO, 0, false},
		{"DVB-C", SYS_DVBC_ANNEX_A, 346000000, 0, 6900000, QAM_256, none, true},
		{"DVB-C, any constellation", SYS_DVBC_ANNEX_A, 346000000, 0, 6900000, QAM_AUTO, none, true},
		{"DVB-C, wrong constellation", SYS_DVBC_ANNEX_A, 346000000, 0, 6900000, QAM_64, none, false},
		{"DVB-C, 1 ksym/s off", SYS_DVBC_ANNEX_A, 346000000, 0, 6901000, QAM_256, none, true},
		{"DVB-C, 25 ksym/s off", SYS_DVBC_ANNEX_A, 346000000, 0, 6875000, QAM_256, none, false},
		{"DVB-T on DVB-C", SYS_DVBT, 346000000, 8000000, 0, QAM_AUTO, none, false},
		{"DVB-C annex C", SYS_DVBC_ANNEX_C, 346000000, 0, 6900000, QAM_256, none, false},
		{"nothing there", SYS_DVBT, 650000000, 8000000, 0, QAM_AUTO, none, false},
	};
	for (const Case &c : cases) {
		zarn_drv_set_frontend(&state, c.system, c.hz, c.bandwidth_hz, c.symbol_rate, c.modulation, c.stream_id);
		// A signal that does not match gives no carrier either, so a miss reads 0 and not 0x0F.
		EXPECT_EQ(lock_report(), c.locks ? 0x1F : 0) << c.what;
		EXPECT_EQ(acquisition().channel() != nullptr, c.locks) << c.what;
	}
	state.plp_id = -1; // the demodulator chooses: the channel's first PLP
	tune_t2(474000000);
	EXPECT_EQ(lock_report(), 0x1F) << "automatic PLP";
	// Compared with an empty list so that a failure prints the messages themselves.
	EXPECT_EQ(fe.protocol_errors(), std::vector<std::string>{});
}

// Of the signals within reach of the tuner the demodulator acquires the first it can demodulate as
// it was set, in the air's order, not the nearest.
TEST_F(Acquisition, TakesTheFirstSignalInReachItCanDemodulate)
{
	Scenario sc = quick({channel(System::DvbC, 344), channel(System::DvbT, 352), channel(System::DvbT, 360)});
	// Wide enough for several signals to be in reach at once. At 353 MHz all three are (9, 1 and 7
	// MHz away); at 358 MHz the one at 344 is 14 MHz away and drops out, leaving 352 (6 away)
	// ahead of 360 (2 away); at 365 MHz only 360 remains.
	sc.air.frequency_tolerance_hz = 10000000;
	on_air(sc);
	struct Case {
		const char *what;
		bool cable;
		std::uint32_t mhz;
		int acquired; // index of the channel
	};
	const Case cases[] = {
		{"DVB-T: the DVB-C signal first in reach passed over", false, 353, 1},
		{"DVB-C: the DVB-T signal nearer passed over", true, 353, 0},
		{"DVB-T: the first in reach, not the nearer", false, 358, 1},
		{"DVB-T: the only one in reach", false, 365, 2},
	};
	for (const Case &c : cases) {
		if (c.cable)
			tune_c(c.mhz * 1000000);
		else
			tune_t(c.mhz * 1000000);
		EXPECT_EQ(acquired_index(), c.acquired) << c.what;
		EXPECT_EQ(lock_report(), 0x1F) << c.what;
	}
}

// A DVB-T2 signal carries only the PLPs its channel lists: any other PLP is never found, whatever
// else matches; with the demodulator choosing, it receives the channel's first.
TEST_F(Acquisition, OnlyTheChannelsPlpsAreFound)
{
	Channel listed = channel(System::DvbT2, 474);
	// Listed out of numerical order, so that taking the first PLP (4) can be told from taking the
	// lowest (2).
	listed.plps = {4, 2};
	Channel t2_in_t = channel(System::DvbT2, 538);
	t2_in_t.dvbt_locks = true;
	on_air(quick({listed, t2_in_t}));
	struct Case {
		const char *what;
		fe_delivery_system_t system;
		std::uint32_t hz;
		int plp_id; // the device context's PLP before the tune (-1: the demodulator chooses)
		std::uint32_t stream_id;
		std::optional<std::uint8_t> received; // nullopt: no lock
	};
	const std::uint32_t none = ZARN_NO_STREAM_ID;
	const Case cases[] = {
		{"PLP 2", SYS_DVBT2, 474000000, 0, 2, 2},
		{"PLP 4", SYS_DVBT2, 474000000, 0, 4, 4},
		{"PLP 0 not listed", SYS_DVBT2, 474000000, 4, 0, std::nullopt},
		{"PLP 5 not listed", SYS_DVBT2, 474000000, 0, 5, std::nullopt},
		{"no stream id: PLP 0 of the attach", SYS_DVBT2, 474000000, 0, none, std::nullopt},
		{"no stream id: the last tune's PLP 5", SYS_DVBT2, 474000000, 5, none, std::nullopt},
		{"no stream id: the last tune's PLP 2", SYS_DVBT2, 474000000, 2, none, 2},
		{"automatic: the first listed", SYS_DVBT2, 474000000, -1, none, 4},
		{"DVB-T request on a DVB-T2 signal, PLP 5", SYS_DVBT, 538000000, 0, 5, std::nullopt},
		{"DVB-T request on a DVB-T2 signal, automatic", SYS_DVBT, 538000000, -1, none, 0},
	};
	for (const Case &c : cases) {
		// Set before each tune so that no row depends on the one before it. "PLP 0 not listed"
		// starts from 4, which would lock, so its failure shows that a stream id of 0 replaces the
		// stored PLP.
		state.plp_id = c.plp_id;
		zarn_drv_set_frontend(&state, c.system, c.hz, 8000000, 0, QAM_AUTO, c.stream_id);
		EXPECT_EQ(lock_report(), c.received ? 0x1F : 0) << c.what;
		// Where no lock is expected this also requires that no PLP is reported as received.
		EXPECT_EQ(acquisition().plp(), c.received) << c.what;
	}
}

// The outputs of zarn_drv_get_frontend(). The starting values mark fields the call left alone: an
// expectation copies them and overrides just the fields the received standard reports, so a stray
// write to another field, such as symbol_rate after a DVB-T tune, breaks the comparison.
struct Report {
	u32 symbol_rate = 1;
	fe_modulation_t modulation = QPSK;
	fe_transmit_mode_t transmission_mode = TRANSMISSION_MODE_C1;
	fe_guard_interval_t guard_interval = GUARD_INTERVAL_PN945;
	fe_hierarchy_t hierarchy = HIERARCHY_AUTO;
	fe_code_rate_t code_rate_HP = FEC_9_10;
	fe_code_rate_t code_rate_LP = FEC_9_10;
	fe_spectral_inversion_t inversion = INVERSION_AUTO;
	fe_code_rate_t fec_inner = FEC_9_10;
	bool operator==(const Report &) const = default;
};

Report report(zarn_state &state)
{
	Report r;
	zarn_drv_get_frontend(&state, &r.symbol_rate, &r.modulation, &r.transmission_mode, &r.guard_interval, &r.hierarchy,
			      &r.code_rate_HP, &r.code_rate_LP, &r.inversion, &r.fec_inner);
	return r;
}

TEST_F(Acquisition, ReportsFollowTheLockedChannel)
{
	on_air(quick(sim::default_scenario().channels));
	const Report untouched;
	{
		tune_t(177500000, 7000000); // QAM16 2K 1/8 1/2, no hierarchy, inverted
		Report want = untouched;
		want.modulation = QAM_16;
		want.transmission_mode = TRANSMISSION_MODE_2K;
		want.guard_interval = GUARD_INTERVAL_1_8;
		want.hierarchy = HIERARCHY_NONE;
		want.code_rate_HP = FEC_1_2;
		want.code_rate_LP = FEC_AUTO; // no LP stream: code 0
		want.inversion = INVERSION_ON;
		EXPECT_EQ(report(state), want);
		EXPECT_EQ(state.revBuffer[3], 120) << "SNR byte";
		// Starts at a wrong value, so a call that stores nothing fails the check.
		u32 ber = 99;
		zarn_drv_read_ber(&state, &ber);
		EXPECT_EQ(ber, 1u) << "mantissa 120, exponent 1";
		u32 ucblocks = 0;
		zarn_drv_read_ucblocks(&state, &ucblocks);
		EXPECT_EQ(ucblocks, 3u);
		u16 strength = 0;
		zarn_drv_read_signal_strength(&state, &strength);
		// The level is shifted to an unsigned byte, and multiplying by 257 repeats that byte in
		// both halves: -60 gives 68, or 0x44, and so 0x4444.
		EXPECT_EQ(strength, (-60 + 128) * 257);
	}
	{
		tune_t2(474000000, 8000000, 1);
		// DVB-T2 has a single code rate, reported in fec_inner; hierarchy and the HP and LP rates
		// must stay untouched.
		Report want = untouched;
		want.modulation = QAM_256;
		want.transmission_mode = TRANSMISSION_MODE_32K;
		want.guard_interval = GUARD_INTERVAL_19_256;
		want.fec_inner = FEC_3_5;
		want.inversion = INVERSION_OFF;
		EXPECT_EQ(report(state), want);
		EXPECT_EQ(state.revBuffer[3], 200) << "SNR byte";
	}
	{
		tune_t(538000000, 8000000, 0); // the DVB-T2 channel a DVB-T request also locks on (PLP 0)
		// DVB-T was not what came in: the fields filled are those of the DVB-T2 signal, with
		// fec_inner set and the HP and LP rates left alone.
		Report want = untouched;
		want.modulation = QAM_64;
		want.transmission_mode = TRANSMISSION_MODE_32K;
		want.guard_interval = GUARD_INTERVAL_1_128;
		want.fec_inner = FEC_2_3;
		want.inversion = INVERSION_OFF;
		EXPECT_EQ(report(state), want);
	}
	{
		tune_c(346000000);
		// For cable the code rate, mode and guard interval stay untouched.
		Report want = untouched;
		want.symbol_rate = 6900000;
		want.modulation = QAM_256;
		want.inversion = INVERSION_OFF;
		EXPECT_EQ(report(state), want);
		u16 snr = 0;
		zarn_drv_read_snr(&state, &snr);
		// Integer division: 4.75 is cut to 4.
		EXPECT_EQ(snr, 190 / 40);
	}
}

TEST_F(Acquisition, NothingLockedReadsZeroAndNoise)
{
	on_air(quick(sim::default_scenario().channels));
	tune_t(650000000);
	EXPECT_EQ(acquisition().channel(), nullptr);
	// The DVB-T fields are still written without a lock. An all-zero reply decodes to the AUTO
	// values, except for inversion, where zero means off.
	Report want;
	want.modulation = QAM_AUTO; // DVB-T status reply, all zero
	want.transmission_mode = TRANSMISSION_MODE_AUTO;
	want.guard_interval = GUARD_INTERVAL_AUTO;
	want.hierarchy = HIERARCHY_AUTO;
	want.code_rate_HP = FEC_AUTO;
	want.code_rate_LP = FEC_AUTO;
	want.inversion = INVERSION_OFF;
	EXPECT_EQ(report(state), want);
	u16 snr = 9;
	zarn_drv_read_snr(&state, &snr);
	EXPECT_EQ(snr, 0);
	u16 strength = 0;
	zarn_drv_read_signal_strength(&state, &strength);
	// With no signal the tuner reports -100, so 28 * 257, or 0x1C1C.
	EXPECT_EQ(strength, (-100 + 128) * 257);
}

TEST_F(Acquisition, PowerDownEndsTheAcquisition)
{
	on_air(quick(sim::default_scenario().channels));
	tune_t2(474000000);
	// Needed first: without a lock here the zero report after the sleep would prove nothing.
	ASSERT_EQ(lock_report(), 0x1F);
	zarn_drv_sleep(&state);
	// The request itself is gone, not just the channel, so no passing of time can bring a lock
	// back.
	EXPECT_EQ(acquisition().request(), nullptr);
	EXPECT_EQ(lock_report(), 0);
	tune_t2(474000000);
	EXPECT_EQ(acquisition().request(), nullptr) << "asleep, the demodulator ignores the restart";
	EXPECT_EQ(lock_report(), 0);
	zarn_drv_init(&state);
	tune_t2(474000000);
	EXPECT_EQ(lock_report(), 0x1F) << "woken, the next restart acquires again";
}

TEST_F(Acquisition, ARestartStartsAcquisitionAfresh)
{
	Channel c = channel(System::DvbT, 506);
	c.lock_ms = 200;
	Scenario sc;
	sc.channels = {c};
	on_air(sc);
	tune_t(506000000);
	ASSERT_TRUE(acquisition().locked());
	// Sent without the lock wait of a tune, so the test itself moves the clock through the new
	// acquisition. Had the restart kept the earlier progress, the next report would still be 0x1F.
	zarn_demod_reStart(&state);
	EXPECT_EQ(lock_report(), 0);
	fe.advance_us(100000);
	EXPECT_EQ(lock_report(), 0x0F) << "carrier again after 100 ms, lock not yet";
	// Adds up to the 200 ms of lock_ms, counted from the second restart.
	fe.advance_us(100000);
	EXPECT_EQ(lock_report(), 0x1F);
}

} // namespace
} // namespace zarn::test

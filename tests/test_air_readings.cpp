// SPDX-License-Identifier: GPL-2.0
// End to end through the simulated air: after a tune of a channel, every reading and the parameter
// report give that channel's values; tuned where nothing transmits, they give the quiet values.
#include "air.h"
#include "readings_support.h"

namespace zarn::test {
namespace {

using sim::Channel;
using sim::System;

// One channel of each system, each with its own distinctive reply values.
sim::Scenario readings_scenario()
{
	sim::Scenario sc;
	sc.name = "readings";

	Channel t = sim::default_channel(System::DvbT);
	t.name = "T hierarchical";
	t.frequency_hz = 506000000;
	t.bandwidth_hz = 8000000;
	t.constellation = sim::Constellation::Qam16;
	t.fft = sim::Fft::K8;
	t.guard = sim::Guard::G1_8;
	t.hierarchy = sim::Hierarchy::Alpha2;
	t.code_rate_hp = sim::CodeRate::R1_2;
	t.code_rate_lp = sim::CodeRate::R3_4;
	t.inversion = true;
	t.snr = 123;
	t.ber_exponent = 1;
	t.ber_mantissa = 200;
	t.uncorrected = 0x1234;
	t.signal_level = -60;

	Channel t2 = sim::default_channel(System::DvbT2);
	t2.name = "T2";
	t2.frequency_hz = 474000000;
	t2.bandwidth_hz = 8000000;
	t2.plps = {0, 1};
	t2.constellation = sim::Constellation::Qam64;
	t2.fft = sim::Fft::K16;
	t2.guard = sim::Guard::G1_128;
	t2.code_rate = sim::CodeRate::R2_3;
	t2.snr = 201;
	t2.ber_exponent = 2;
	t2.ber_mantissa = 255;
	t2.uncorrected = 0x00FF;
	t2.signal_level = 17;

	Channel c = sim::default_channel(System::DvbC);
	c.name = "C";
	c.frequency_hz = 346000000;
	c.constellation = sim::Constellation::Qam128;
	c.symbol_rate = 6875000;
	c.inversion = true;
	c.snr = 99;
	c.ber_exponent = 1;
	c.ber_mantissa = 99;
	c.uncorrected = 0xFF00;
	c.signal_level = -128;

	sc.channels = {t, t2, c};
	return sc;
}

fe_delivery_system_t delivery_system(System s)
{
	switch (s) {
	case System::DvbT:
		return SYS_DVBT;
	case System::DvbT2:
		return SYS_DVBT2;
	case System::DvbC:
		return SYS_DVBC_ANNEX_A;
	}
	return SYS_UNDEFINED;
}

// What a tune asks for on each channel of readings_scenario(), and what the parameter report then
// gives, on outputs that start as the sentinels of Report (the outputs of other standards stay).
struct Expected {
	const char *channel;
	fe_modulation_t requested; // DVB-C names its constellation, the others leave it to the chip
	Report report;
};
const Expected expected[] = {
	{"T hierarchical", QAM_AUTO,
	 [] {
		 Report r;
		 r.modulation = QAM_16;
		 r.transmission_mode = TRANSMISSION_MODE_8K;
		 r.guard_interval = GUARD_INTERVAL_1_8;
		 r.hierarchy = HIERARCHY_2;
		 r.code_rate_HP = FEC_1_2;
		 r.code_rate_LP = FEC_3_4;
		 r.inversion = INVERSION_ON;
		 return r;
	 }()},
	{"T2", QAM_AUTO,
	 [] {
		 Report r;
		 r.modulation = QAM_64;
		 r.transmission_mode = TRANSMISSION_MODE_16K;
		 r.guard_interval = GUARD_INTERVAL_1_128;
		 r.inversion = INVERSION_OFF;
		 r.fec_inner = FEC_2_3;
		 return r;
	 }()},
	{"C", QAM_128,
	 [] {
		 Report r;
		 r.symbol_rate = 6875000; // what the tune passed, reported back
		 r.modulation = QAM_128;
		 r.inversion = INVERSION_ON;
		 return r;
	 }()},
};

const Expected &expected_for(const Channel &c)
{
	for (const Expected &e : expected)
		if (c.name == e.channel)
			return e;
	ADD_FAILURE() << "no expectation for channel " << c.name;
	return expected[0];
}

class AirReadings : public SimFrontEnd {
protected:
	sim::Air air{readings_scenario()};

	void SetUp() override
	{
		SimFrontEnd::SetUp();
		air.attach(fe);
		ASSERT_EQ(zarn_drv_init(&state), 0);
	}

	void tune(const Channel &c, std::uint32_t frequency_hz)
	{
		ASSERT_EQ(zarn_drv_set_frontend(&state, delivery_system(c.system), frequency_hz, c.bandwidth_hz, c.symbol_rate,
						expected_for(c).requested, c.plps.front()),
			  0);
	}
};

TEST_F(AirReadings, ReadingsReportTheTunedChannel)
{
	for (const Channel &c : air.scenario().channels) {
		tune(c, c.frequency_hz);
		const Channel *acquired = fe.demod.acquisition().channel();
		ASSERT_NE(acquired, nullptr) << c.name << ": the demodulator acquired no channel for the tune";
		ASSERT_EQ(acquired->name, c.name);

		fe_status_t status{};
		EXPECT_EQ(zarn_drv_read_status(&state, &status), 0);
		EXPECT_EQ(status, 0x1F) << c.name;

		u16 snr = 0xBEEF;
		EXPECT_EQ(zarn_drv_read_snr(&state, &snr), 0);
		EXPECT_EQ(snr, c.snr / 40) << c.name;

		u32 ber = 0xDEADBEEF; // every channel here has a BER exponent of 1 or more
		EXPECT_EQ(zarn_drv_read_ber(&state, &ber), 0);
		EXPECT_EQ(ber, c.ber_exponent == 1 ? c.ber_mantissa / 100u : 0u) << c.name;

		u32 ucblocks = 0;
		EXPECT_EQ(zarn_drv_read_ucblocks(&state, &ucblocks), 0);
		EXPECT_EQ(ucblocks, (c.uncorrected & 0xFFu) | (static_cast<u32>(c.uncorrected >> 8) << 16)) << c.name;

		u16 strength = 0;
		EXPECT_EQ(zarn_drv_read_signal_strength(&state, &strength), 0);
		EXPECT_EQ(strength, (c.signal_level + 128) * 257) << c.name;
		EXPECT_FALSE(fe.demod.live().gate_open);

		Report r;
		EXPECT_EQ(get_frontend(state, r), 0);
		EXPECT_EQ(r, expected_for(c).report) << c.name;
	}
	EXPECT_TRUE(fe.protocol_errors().empty());
}

// Tuned 20 MHz away from a channel: no lock, SNR and uncorrected blocks 0, the noise level.
TEST_F(AirReadings, ReadingsWhereNothingTransmits)
{
	const Channel &c = air.scenario().channels.at(1); // DVB-T2
	tune(c, c.frequency_hz + 20000000);
	ASSERT_EQ(fe.demod.acquisition().channel(), nullptr);

	fe_status_t status = static_cast<fe_status_t>(0x1F);
	zarn_drv_read_status(&state, &status);
	EXPECT_EQ(status, 0);
	u16 snr = 0xBEEF;
	zarn_drv_read_snr(&state, &snr);
	EXPECT_EQ(snr, 0);
	u32 ucblocks = 0xFEEDFACE;
	zarn_drv_read_ucblocks(&state, &ucblocks);
	EXPECT_EQ(ucblocks, 0u);
	u16 strength = 0;
	zarn_drv_read_signal_strength(&state, &strength);
	EXPECT_EQ(strength, (air.scenario().air.noise_level + 128) * 257);
}

} // namespace
} // namespace zarn::test

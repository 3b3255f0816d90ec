// SPDX-License-Identifier: GPL-2.0
// The demodulator's status snapshot, the per-standard status commands and the lock report.
#include "sim_fixture.h"

namespace zarn::test {
namespace {

using sim::FaultKind;

class Status : public SimFrontEnd {};

TEST_F(Status, SnapshotDecodesEveryField)
{
	auto &c = fe.fixed_air().conditions;
	// Bits 1 and 2 of 0x06 come back as pcl and dl below, while ber, whose bit is clear, reads 0.
	c.dd_int = 0xFF;
	c.dd_status = 0x06;
	c.standard = 0xF7;
	c.ts_bit_rate = 0x1234;
	c.ts_clk_freq = 0xBEEF;
	ZARN_DD_STATUS s;
	// The struct starts uninitialised, so the four fields the call leaves alone need a known
	// value: 4 * 9 gives the 36 checked at the end.
	s.ddint = 9;
	s.scanint = 9;
	s.err = 9;
	s.cts = 9;
	EXPECT_EQ(zarn_demod_getStatus(&state, 0xFF, &s), ZARN_OK);
	EXPECT_EQ(writes_to(ChipId::Demod), (std::vector<Bytes>{{0x87, 0x01}})) << "only bit 0 of intack is sent";
	EXPECT_EQ(transfers().back().bytes.size(), 8u);
	for (u8 flag : {s.pclint, s.dlint, s.berint, s.uncorint, s.rsqint_bit5, s.rsqint_bit6, s.rsqint_bit7})
		EXPECT_EQ(flag, 1);
	EXPECT_EQ(s.pcl, 1);
	EXPECT_EQ(s.dl, 1);
	EXPECT_EQ(s.ber, 0);
	EXPECT_EQ(s.modulation, 7) << "upper nibble of byte 3 dropped";
	EXPECT_EQ(s.ts_bit_rate, 0x1234u);
	EXPECT_EQ(s.ts_clk_freq, 0xBEEFu);
	EXPECT_EQ(s.ddint + s.scanint + s.err + s.cts, 36) << "the first four fields are not filled";
}

TEST_F(Status, SnapshotStatusFlagsOneByOne)
{
	// 0xFE sets bits 1 to 7, one for each of the seven flags; the 0x01 below is its complement, so
	// a decoder that looked at bit 0 would show up there.
	fe.fixed_air().conditions.dd_status = 0xFE;
	ZARN_DD_STATUS s{};
	zarn_demod_getStatus(&state, 0, &s);
	for (u8 flag : {s.pcl, s.dl, s.ber, s.uncor, s.rsqstat_bit5, s.rsqstat_bit6, s.rsqstat_bit7})
		EXPECT_EQ(flag, 1);
	fe.fixed_air().conditions.dd_status = 0x01;
	zarn_demod_getStatus(&state, 0, &s);
	for (u8 flag : {s.pcl, s.dl, s.ber, s.uncor, s.rsqstat_bit5, s.rsqstat_bit6, s.rsqstat_bit7})
		EXPECT_EQ(flag, 0) << "bit 0 is not decoded";
}

TEST_F(Status, FailedSnapshotIsDecodedAsAllZero)
{
	// A lock from an earlier reply must not be seen again when the demodulator stops answering.
	fe.fixed_air().conditions = {.dd_int = 0xFF, .dd_status = 0x06, .standard = 7, .ts_bit_rate = 5, .ts_clk_freq = 6};
	ZARN_DD_STATUS s{};
	ASSERT_EQ(zarn_demod_getStatus(&state, 0, &s), ZARN_OK);
	// Proves the struct holds a lock before the faults start; otherwise the zeros below could be
	// mere initial values.
	ASSERT_EQ(s.dl, 1);
	for (FaultKind kind : {FaultKind::WriteNack, FaultKind::ReadNack, FaultKind::NoCts, FaultKind::ErrorBit}) {
		// A snapshot is a command write followed by a reply read. transfer_count() is the index of
		// the coming write, so a read fault has to go one transfer later.
		fe.inject(sim::fault_at(kind, fe.transfer_count() + (kind == FaultKind::ReadNack ? 1 : 0)));
		EXPECT_NE(zarn_demod_getStatus(&state, 0, &s), ZARN_OK) << sim::fault_name(kind);
		EXPECT_EQ(s.dl + s.pcl + s.rsqint_bit5 + s.modulation, 0) << sim::fault_name(kind);
		EXPECT_EQ(s.ts_bit_rate + s.ts_clk_freq, 0u) << sim::fault_name(kind);
	}
}

TEST_F(Status, PerStandardCommands)
{
	struct Case {
		u8 (*send)(zarn_state *, u8);
		Byte command;
		std::size_t reply;
	};
	for (const Case c : {Case{zarn_demod_getDVBTStatus, 0xA0, 13}, Case{zarn_demod_getDVBT2Status, 0x50, 14},
			     Case{zarn_demod_getDVBCStatus, 0x90, 9}}) {
		// Without this, writes_to() would also return the commands of the earlier cases.
		fe.clear_trace();
		fe.fixed_air().conditions.snr = 0x77;
		EXPECT_EQ(c.send(&state, 0), ZARN_OK);
		EXPECT_EQ(writes_to(ChipId::Demod), (std::vector<Bytes>{{c.command, 0x00}}));
		EXPECT_EQ(transfers().back().bytes.size(), c.reply);
		EXPECT_EQ(state.revBuffer[3], 0x77) << "the reply stays in revBuffer, SNR byte at byte 3";
	}
}

TEST_F(Status, LockReport)
{
	struct Case {
		Byte status_flags;
		unsigned int expected;
	};
	// 0x02 gives signal, carrier, viterbi and sync (0x0F); 0x04 adds FE_HAS_LOCK (0x10), even with
	// bit 1 clear. 0x01 and 0xF8 show that no other bit contributes.
	for (const Case c :
	     {Case{0x02, 0x0F}, Case{0x04, 0x1F}, Case{0x06, 0x1F}, Case{0x01, 0x00}, Case{0xF8, 0x00}, Case{0x00, 0x00}}) {
		fe.clear_trace();
		fe.fixed_air().conditions.dd_status = c.status_flags;
		// Starts with bits set that no case expects, so a driver that ORs into the caller's value
		// instead of assigning it fails.
		fe_status_t status = static_cast<fe_status_t>(0xFF);
		EXPECT_EQ(zarn_drv_read_status(&state, &status), 0);
		EXPECT_EQ(static_cast<unsigned int>(status), c.expected) << "byte 2 = " << int(c.status_flags);
		EXPECT_EQ(writes_to(ChipId::Demod), (std::vector<Bytes>{{0x87, 0x00}}));
	}
}

TEST_F(Status, LockReportWithoutAnswerIsNoLock)
{
	fe.fixed_air().conditions.dd_status = 0x06;
	fe_status_t status{};
	zarn_drv_read_status(&state, &status);
	ASSERT_EQ(status, 0x1F);
	for (FaultKind kind : {FaultKind::WriteNack, FaultKind::ReadNack, FaultKind::NoCts, FaultKind::ErrorBit}) {
		fe.inject(sim::fault_at(kind, fe.transfer_count() + (kind == FaultKind::ReadNack ? 1 : 0)));
		// Put back to full lock for each fault, so the 0 below can only have been written by the
		// call.
		status = static_cast<fe_status_t>(0x1F);
		// The call returns 0 even when the exchange fails, so a caller learns of the failure only
		// through the cleared status.
		EXPECT_EQ(zarn_drv_read_status(&state, &status), 0);
		EXPECT_EQ(status, 0) << sim::fault_name(kind);
	}
}

// The trace of a property write, a gate command and a DD status read: frames, read lengths, names.
TEST_F(Status, TraceShowsFramesAndReadLengths)
{
	zarn_demod_tuner_i2c_enable(&state, 1);
	// Must run between the two gate commands, since the tuner is reached through the demodulator's
	// gate. Property and value go out low byte first: 0x0711 as 11 07, 3 as 03 00.
	zarn_sendProperty(&state, 0x0711, 3, true);
	zarn_demod_tuner_i2c_enable(&state, 0);
	ZARN_DD_STATUS s;
	zarn_demod_getStatus(&state, 1, &s);
	// The gate commands have no read after them, whereas the property write fetches a 4-byte reply
	// and the status command 8 bytes.
	EXPECT_EQ(event_lines(), (std::vector<std::string>{
					 "demod W C0 0D 01",
					 "tuner W 14 00 11 07 03 00",
					 "tuner R 4",
					 "demod W C0 0D 00",
					 "demod W 87 01",
					 "demod R 8",
				 }));
	const std::string text = sim::format_trace(fe.trace());
	EXPECT_NE(text.find("tuner W 14 00 11 07 03 00  property 0x0711 = 3"), std::string::npos) << text;
	EXPECT_NE(text.find("demod W C0 0D 01  gate open"), std::string::npos) << text;
	EXPECT_NE(text.find("demod W 87 01  DD status intack 1"), std::string::npos) << text;
	EXPECT_TRUE(fe.protocol_errors().empty());
}

TEST(BusTime, TransferCostAtEachSpeedMode)
{
	// A 6-byte write is 7 bytes of 9 clocks, with the address byte; then start hold, stop set-up
	// and bus-free time at the minimum of the speed mode.
	struct Case {
		unsigned int bus_hz;
		std::uint64_t ns;
	};
	// At 100 kHz a clock lasts 10000 ns, so 63 clocks take 630000 ns and the total is 642700 ns;
	// at 400 kHz it is 160000 ns. A clock of 0 must give 0, not a division by zero.
	for (const Case c : {Case{100000, 4000 + 63 * 10000 + 4000 + 4700}, Case{400000, 600 + 63 * 2500 + 600 + 1300},
			     Case{1000000, 260 + 63 * 1000 + 260 + 500}, Case{0, 0}})
		EXPECT_EQ(sim::transfer_time_ns(6, c.bus_hz), c.ns) << c.bus_hz << " Hz";
}

// The virtual clock gains the bus time of every transfer, as stats().bus_time_ns counts it; with
// no bus clock set, transfers take no time.
TEST(BusTime, VirtualClockGainsTheBusTime)
{
	for (unsigned int bus_hz : {100000u, 400000u, 0u}) {
		sim::Frontend fe;
		// Ties the host's time functions to this front end, so that msleep() below advances
		// fe.now_ns().
		host::ClockBinding clock_binding{fe};
		zarn_state state{};
		zarn_op_attach(&state, fe.adapter(), 0, 0);
		fe.bus_hz = bus_hz;
		zarn_sendProperty(&state, 0x1007, 0x2000, false);
		// One property write is a 6-byte frame plus a 4-byte reply. The byte count below is
		// therefore 10: address bytes cost time but are not counted, and attaching adds no
		// transfer.
		const std::uint64_t want = sim::transfer_time_ns(6, bus_hz) + sim::transfer_time_ns(4, bus_hz);
		EXPECT_EQ(fe.stats().bus_time_ns, want) << bus_hz;
		EXPECT_EQ(fe.now_ns(), want) << bus_hz;
		EXPECT_EQ(fe.stats().bytes, 10u);
		msleep(3);
		EXPECT_EQ(fe.now_ns(), want + 3000000) << bus_hz << ": sleeps add to it";
	}
}

} // namespace
} // namespace zarn::test

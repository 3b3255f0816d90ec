// SPDX-License-Identifier: GPL-2.0
// The host's clocks and the simulated bus beneath the core: whose time msleep() advances, the
// strict replies, faults chosen by predicate, and bus time of transfers nobody acknowledges.
#include "sim_fixture.h"

#include <thread>

namespace zarn::test {
namespace {

using sim::FaultKind;

// Sends the restart command (85, 1-byte reply) to the demodulator.
u8 restart(zarn_state &state)
{
	state.sndBuffer[0] = 0x85;
	return zarn_sendCommand(&state, 1, 1, false);
}

// Without any clock binding, each thread's sleeps land on the bus it last spoke on, so two threads
// with two buses each keep four separate times.
TEST(HostClock, SeveralBusesInSeveralThreadsKeepTheirOwnTime)
{
	struct Bus {
		unsigned int busy_reads;
		sim::Frontend fe;
		zarn_state state{};
	};
	Bus buses[4] = {{1, {}, {}}, {4, {}, {}}, {7, {}, {}}, {51, {}, {}}};
	auto run = [](Bus &a, Bus &b) {
		for (Bus *bus : {&a, &b}) {
			bus->fe.demod.back_door().settings().busy_reads = bus->busy_reads;
			zarn_op_attach(&bus->state, bus->fe.adapter(), 0, 0);
		}
		for (int round = 0; round < 3; round++) {
			restart(a.state);
			restart(b.state);
		}
	};
	std::thread first(run, std::ref(buses[0]), std::ref(buses[1]));
	std::thread second(run, std::ref(buses[2]), std::ref(buses[3]));
	first.join();
	second.join();
	for (const Bus &bus : buses) {
		const unsigned int sleeps_per_poll = bus.busy_reads < 51 ? bus.busy_reads : 51;
		EXPECT_EQ(bus.fe.now_ns(), 3u * sleeps_per_poll * 20000000 + bus.fe.stats().bus_time_ns)
			<< "busy " << bus.busy_reads;
		EXPECT_EQ(bus.fe.stats().sleeps, 3u * sleeps_per_poll) << "busy " << bus.busy_reads;
	}
}

TEST(HostClock, DestroyedBusClockIsForgotten)
{
	std::thread([] {
		const host::Clock *own = &host::thread_clock();
		{
			sim::Frontend fe;
			zarn_state state{};
			zarn_op_attach(&state, fe.adapter(), 0, 0);
			restart(state);
			EXPECT_EQ(&host::thread_clock(), &fe);
		}
		EXPECT_EQ(&host::thread_clock(), own) << "msleep() must not reach a bus that is gone";
		msleep(5);
	}).join();
}

class StrictBus : public SimFrontEnd {
protected:
	int read(std::uint16_t addr, std::size_t len)
	{
		Bytes buffer(len);
		i2c_msg msg{addr, I2C_M_RD, static_cast<std::uint16_t>(len), buffer.data()};
		return i2c_transfer(fe.adapter(), &msg, 1);
	}
};

// The chip answers any read, but a read of other than the status byte alone or the whole reply
// is a driver fault the strict tests must see.
TEST_F(StrictBus, ReadOfTheWrongReplyLengthIsAProtocolError)
{
	struct Case {
		std::size_t len;
		bool error;
	};
	for (const Case c : {Case{8, false}, Case{1, false}, Case{9, true}, Case{4, true}}) {
		fe.reset();
		ZARN_DD_STATUS s;
		zarn_demod_getStatus(&state, 0, &s);
		EXPECT_EQ(read(0x64, c.len), 1);
		EXPECT_EQ(fe.protocol_errors().size(), c.error ? 1u : 0u) << c.len << " bytes";
	}
	fe.reset();
	zarn_demod_tuner_i2c_enable(&state, 1);
	read(0x64, 4);
	EXPECT_EQ(fe.protocol_errors().size(), 1u) << "the gate command has no reply to read";
}

TEST_F(StrictBus, FaultChosenByPredicate)
{
	sim::Fault fault{FaultKind::ErrorBit,
			 [](const sim::TransferInfo &t) {
				 return t.dir == Direction::Write && t.addr == 0x60 && t.bytes.size() == 6 &&
					t.bytes[0] == 0x14;
			 },
			 false};
	fe.inject(fault);
	zarn_demod_tuner_i2c_enable(&state, 1);
	for (u32 prop : {0x0711u, 0x0703u})
		EXPECT_EQ(zarn_sendProperty(&state, prop, 1, true), ZARN_FAILED) << "every tuner property write";
	EXPECT_EQ(zarn_sendProperty(&state, 0x100A, 1, false), ZARN_OK) << "the demodulator is not chosen";
	EXPECT_EQ(restart(state), ZARN_OK);
}

TEST_F(StrictBus, UnacknowledgedAddressCostsOnlyTheAddressByte)
{
	fe.bus_hz = 100000;
	EXPECT_EQ(zarn_sendProperty(&state, 0x0711, 3, true), ZARN_FAILED) << "gate closed";
	EXPECT_EQ(fe.stats().bus_time_ns, sim::transfer_time_ns(0, 100000));
	EXPECT_EQ(fe.stats().bytes, 0u);
	EXPECT_EQ(fe.stats().writes, 1u);
}

} // namespace
} // namespace zarn::test

// SPDX-License-Identifier: GPL-2.0
// The tune in steps: zarn_drv_tune_program(), then zarn_drv_lock_poll() with the caller's sleeps
// as zarn_op.h describes them, against zarn_drv_set_frontend() on a fresh front end of its own.
// For every way the lock wait ends, both runs must make the same transfers and the same sleeps at
// the same virtual times, leave the same device context, and come to the same first failure (the
// one call's last_result; of the steps, the first call whose last_result is not 0). Beside that:
// the wait record at the start and at the end, each call clearing last_result, and a poll after
// the end that sends nothing and changes nothing.
#include "air.h"
#include "sim_fixture.h"

#include <cstring>
#include <functional>
#include <memory>
#include <optional>

namespace zarn::test {
namespace {

using sim::FaultKind;

constexpr u8 kStale = 0xA5; // last_result before every call: each call clears it

struct Request {
	fe_delivery_system_t system;
	u32 hz;
	u32 bandwidth_hz;
	u32 symbol_rate;
	fe_modulation_t modulation;
	u32 stream_id;
};

// One fresh front end on one air, the chips as an earlier initialisation left them.
struct World {
	sim::Frontend fe;
	host::ClockBinding clock{fe};
	zarn_state state{};
	sim::Air air;

	explicit World(const sim::Scenario &sc) : air(sc)
	{
		fe.start_initialised();
		air.attach(fe);
		zarn_op_attach(&state, fe.adapter(), 0, 0);
	}
};

struct Row {
	const char *name;
	sim::Scenario air;
	Request req;
	std::function<void(World &)> fault; // puts the fault on a fresh world; empty: none
	// The end of the wait record of the stepped run, the lock polls made, the PLP choice it keeps.
	u8 outcome;
	fe_status_t status;
	u32 sleep_ms; // after the last poll
	std::size_t polls;
	int req_plp_id;
	// The call whose exchange fails (0 the programming, n the nth poll; -1 none) and its code.
	int failing_call = -1;
	u8 failure = 0;
};

bool is_lock_poll(const sim::TransferInfo &t)
{
	return t.dir == Direction::Write && t.addr == 0x64 && t.bytes.size() == 2 && t.bytes[0] == 0x87 && t.bytes[1] == 0x01;
}

// A fault on the nth lock poll: on its command (the reply never comes, or the write fails) or on
// the first read of its reply. A fault's predicate sees only the transfers of its direction, so
// the polls are counted as they are traced.
std::function<void(World &)> on_poll(FaultKind kind, unsigned int nth)
{
	return [kind, nth](World &w) {
		auto polls = std::make_shared<unsigned int>(0);
		w.fe.on_event = [polls](const TraceEvent &e) {
			*polls += e.dir == Direction::Write && e.bytes == Bytes{0x87, 0x01} ? 1 : 0;
		};
		w.fe.inject({kind, [polls, nth](const sim::TransferInfo &t) {
				     return t.dir == Direction::Write ? is_lock_poll(t) && *polls + 1 == nth : *polls == nth;
			     }});
	};
}

// A fault on the first write of a demodulator command (its first byte).
std::function<void(World &)> on_command(FaultKind kind, Byte command)
{
	return [kind, command](World &w) {
		w.fe.inject({kind, [command](const sim::TransferInfo &t) {
				     return t.dir == Direction::Write && t.addr == 0x64 && !t.bytes.empty() &&
					    t.bytes[0] == command;
			     }});
	};
}

sim::Channel channel(sim::System system, u32 mhz, sim::DelayMs carrier_ms, sim::DelayMs lock_ms)
{
	sim::Channel c = sim::default_channel(system);
	c.frequency_hz = mhz * 1000000;
	c.carrier_ms = carrier_ms;
	c.lock_ms = lock_ms;
	return c;
}

sim::Scenario air_of(std::vector<sim::Channel> channels, sim::DelayMs early_end_ms = std::nullopt)
{
	sim::Scenario sc;
	sc.channels = std::move(channels);
	sc.air.early_end_ms = early_end_ms;
	return sc;
}

sim::Scenario dvbt_on_dvbt2()
{
	sim::Channel c = channel(sim::System::DvbT2, 538, 0, 120);
	c.dvbt_locks = true;
	c.plps = {0, 4};
	return air_of({c});
}

constexpr u32 kNone = ZARN_NO_STREAM_ID;
const Request kT2{SYS_DVBT2, 474000000, 8000000, 0, QAM_AUTO, kNone};
const Request kT{SYS_DVBT, 650000000, 8000000, 0, QAM_AUTO, kNone};
const Request kC{SYS_DVBC_ANNEX_A, 346000000, 8000000, 6900000, QAM_256, kNone};
constexpr fe_status_t kLocked = static_cast<fe_status_t>(0x1F);
constexpr fe_status_t kCarrier = static_cast<fe_status_t>(0x0F);
constexpr fe_status_t kNothing = static_cast<fe_status_t>(0);

std::vector<Row> rows()
{
	using sim::System;
	const sim::Channel t2_never = channel(System::DvbT2, 474, 100, std::nullopt);
	// clang-format off
	return {
		{"LockAtTheFirstPoll", air_of({channel(System::DvbT2, 474, 0, 0)}), kT2, {},
		 ZARN_LOCK_LOCKED, kLocked, 0, 1, 0},
		{"LockLater", air_of({channel(System::DvbT2, 474, 0, 130)}), kT2, {},
		 ZARN_LOCK_LOCKED, kLocked, 0, 4, 0},
		{"DvbTRequestOnDvbT2", dvbt_on_dvbt2(), {SYS_DVBT, 538000000, 8000000, 0, QAM_AUTO, 4}, {},
		 ZARN_LOCK_LOCKED, kLocked, 340, 3, 4},
		{"EarlyEnd", air_of({}, 170), kT, {},
		 ZARN_LOCK_GAVE_UP, kNothing, 0, 8, 0},
		{"RunOutDvbT", air_of({}), kT, {},
		 ZARN_LOCK_RAN_OUT, kNothing, 10, 500, 0},
		{"RunOutDvbT2OnACarrier", air_of({t2_never}), kT2, {},
		 ZARN_LOCK_RAN_OUT, kCarrier, 10, 500, 0},
		// Cable does not look at the early-end flag.
		{"RunOutDvbC", air_of({}, 0), kC, {},
		 ZARN_LOCK_RAN_OUT, kNothing, 10, 200, 0},
		{"SystemWithoutALockWait", air_of({}), {SYS_DVBC_ANNEX_C, 346000000, 8000000, 6900000, QAM_256, kNone}, {},
		 ZARN_LOCK_GAVE_UP, kNothing, 0, 1, 0},
		{"NoClearToSendAtTheThirdPoll", air_of({}), kT, on_poll(FaultKind::NoCts, 3),
		 ZARN_LOCK_NO_ANSWER, kNothing, 0, 3, 0, 3, ZARN_NO_CTS},
		// The first failure of the tune stays the one call's, whatever the clean polls after it.
		{"WriteFaultInTheProgramming", air_of({channel(System::DvbT2, 474, 0, 130)}), kT2,
		 on_command(FaultKind::WriteNack, 0x52),
		 ZARN_LOCK_LOCKED, kLocked, 0, 4, 0, 0, ZARN_FAILED},
		// A poll that failed on its read reports nothing, and the wait goes on.
		{"ReadFaultOnASecondPollBeforeTheLock", air_of({channel(System::DvbT2, 474, 0, 130)}), kT2,
		 on_poll(FaultKind::ReadNack, 2),
		 ZARN_LOCK_LOCKED, kLocked, 0, 4, 0, 2, ZARN_READ_FAILED},
	};
	// clang-format on
}

struct TuneRun {
	std::string trace; // every transfer and sleep, with its virtual time
	std::size_t polls = 0;
	u8 first_failure = 0;
	int plp_id = 0;
	fe_delivery_system_t current_system = SYS_UNDEFINED;
	u32 dvbc_symrate = 0;
	// The stepped run only.
	std::vector<u8> results; // last_result after each call
	zarn_lock_wait start{};  // the wait record after zarn_drv_tune_program()
	zarn_lock_wait end{};
	u8 result_after_end = 0;
	bool sent_after_end = false;
	bool changed_after_end = false;
};

bool same_wait(const zarn_lock_wait &a, const zarn_lock_wait &b)
{
	return a.delivery_system == b.delivery_system && a.req_plp_id == b.req_plp_id && a.polls_left == b.polls_left &&
	       a.sleep_ms == b.sleep_ms && a.status == b.status && a.outcome == b.outcome;
}

void finish(World &w, TuneRun &run)
{
	run.trace = sim::format_trace(w.fe.trace());
	for (const TraceEvent &e : w.fe.trace())
		run.polls += e.dir == Direction::Write && e.bytes == Bytes{0x87, 0x01} ? 1 : 0;
	run.plp_id = w.state.plp_id;
	run.current_system = w.state.current_system;
	run.dvbc_symrate = w.state.dvbc_symrate;
}

TuneRun one_call(const Row &row)
{
	World w(row.air);
	if (row.fault)
		row.fault(w);
	const Request &r = row.req;
	w.state.last_result = kStale;
	EXPECT_EQ(zarn_drv_set_frontend(&w.state, r.system, r.hz, r.bandwidth_hz, r.symbol_rate, r.modulation, r.stream_id), 0);
	TuneRun run;
	run.first_failure = w.state.last_result;
	finish(w, run);
	return run;
}

TuneRun stepped(const Row &row)
{
	World w(row.air);
	if (row.fault)
		row.fault(w);
	const Request &r = row.req;
	TuneRun run;
	zarn_lock_wait wait;
	std::memset(&wait, 0xEE, sizeof wait); // every field must be filled in
	w.state.last_result = kStale;
	EXPECT_EQ(zarn_drv_tune_program(&w.state, r.system, r.hz, r.bandwidth_hz, r.symbol_rate, r.modulation, r.stream_id,
					&wait),
		  0);
	run.results.push_back(w.state.last_result);
	run.start = wait;
	for (;;) {
		if (wait.sleep_ms != 0)
			msleep(wait.sleep_ms);
		if (wait.outcome != ZARN_LOCK_WAITING || run.results.size() > 1000)
			break;
		w.state.last_result = kStale;
		EXPECT_EQ(zarn_drv_lock_poll(&w.state, &wait), 0);
		run.results.push_back(w.state.last_result);
	}
	run.end = wait;
	for (u8 result : run.results) {
		if (result != 0) {
			run.first_failure = result;
			break;
		}
	}
	finish(w, run);

	// Polled once more after the end: nothing is sent and the record stays as it is.
	const std::size_t transfers = w.fe.transfer_count();
	w.state.last_result = kStale;
	zarn_drv_lock_poll(&w.state, &wait);
	run.result_after_end = w.state.last_result;
	run.sent_after_end = w.fe.transfer_count() != transfers;
	run.changed_after_end = !same_wait(wait, run.end);
	return run;
}

TEST(SteppedTune, EveryEndOfTheLockWaitAsTheOneCallTune)
{
	for (const Row &row : rows()) {
		SCOPED_TRACE(row.name);
		const TuneRun one = one_call(row);
		const TuneRun steps = stepped(row);
		EXPECT_EQ(steps.trace, one.trace);
		EXPECT_EQ(steps.first_failure, one.first_failure);
		EXPECT_EQ(steps.plp_id, one.plp_id);
		EXPECT_EQ(steps.current_system, one.current_system);
		EXPECT_EQ(steps.dvbc_symrate, one.dvbc_symrate);

		// The ending the row is about, and the first failure where it is.
		EXPECT_EQ(one.polls, row.polls);
		EXPECT_EQ(one.first_failure, row.failure);
		std::vector<u8> results(row.polls + 1, 0); // the programming, then each poll
		if (row.failing_call >= 0)
			results[static_cast<std::size_t>(row.failing_call)] = row.failure;
		EXPECT_EQ(steps.results, results) << "last_result after each call";

		// The wait record: its start, as the tune asked for it, then its end.
		const bool cable = row.req.system == SYS_DVBC_ANNEX_A;
		EXPECT_EQ(steps.start.delivery_system, row.req.system);
		EXPECT_EQ(steps.start.req_plp_id, row.req_plp_id);
		EXPECT_EQ(steps.start.polls_left, cable ? 200u : 500u);
		EXPECT_EQ(steps.start.sleep_ms, cable ? 80u : 100u);
		EXPECT_EQ(steps.start.status, kNothing);
		EXPECT_EQ(steps.start.outcome, ZARN_LOCK_WAITING);
		EXPECT_EQ(steps.end.outcome, row.outcome);
		EXPECT_EQ(steps.end.status, row.status);
		EXPECT_EQ(steps.end.sleep_ms, row.sleep_ms);
		EXPECT_EQ(steps.end.polls_left, steps.start.polls_left - row.polls + (row.outcome == ZARN_LOCK_RAN_OUT ? 0 : 1))
			<< "a poll that ends the wait otherwise is not counted off";
		EXPECT_EQ(steps.end.delivery_system, steps.start.delivery_system);
		EXPECT_EQ(steps.end.req_plp_id, steps.start.req_plp_id);

		EXPECT_FALSE(steps.sent_after_end);
		EXPECT_FALSE(steps.changed_after_end);
		EXPECT_EQ(steps.result_after_end, 0) << "the call cleared last_result and made no exchange";
	}
}

// A record that is still waiting but has no poll left, or that holds no outcome the core makes,
// is not polled either.
TEST(SteppedTune, NoPollWithoutAPollLeftOrOnAnUnknownOutcome)
{
	World w(air_of({channel(sim::System::DvbT2, 474, 0, 0)}));
	const zarn_lock_wait records[] = {
		{SYS_DVBT2, 0, 0, 10, kNothing, ZARN_LOCK_WAITING},
		{SYS_DVBT2, 0, 500, 10, kNothing, 5},
		{SYS_DVBT2, 0, 500, 0, kLocked, ZARN_LOCK_LOCKED},
	};
	const std::size_t transfers = w.fe.transfer_count();
	for (const zarn_lock_wait &record : records) {
		zarn_lock_wait wait = record;
		EXPECT_EQ(zarn_drv_lock_poll(&w.state, &wait), 0);
		EXPECT_TRUE(same_wait(wait, record)) << "outcome " << int(record.outcome);
	}
	EXPECT_EQ(w.fe.transfer_count(), transfers);
}

} // namespace
} // namespace zarn::test

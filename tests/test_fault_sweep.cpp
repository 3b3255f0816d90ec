// SPDX-License-Identifier: GPL-2.0
// Fault sweep: every exported operation, from each state in which it behaves differently, is run
// once without faults, and then once more for every transfer of that run and every fault kind that
// applies to the transfer, with that one fault injected and everything else as before.
//
// Each faulted run is checked against the protocol, not against the core's code:
//  - the operation returns 0 and ends within the time bound of its scenario;
//  - everything before the faulted transfer happened exactly as in the fault-free run;
//  - the faulted exchange ends with the result code its fault calls for (write not acknowledged
//    0xFE, read not acknowledged 2, never clear-to-send 1 after 51 reads 20 ms apart, error bit
//    0xFE), and every reply poll keeps the poll's shape;
//  - the commands sent are those of the fault-free run, except where a failure is allowed to change
//    them: a failing step of a first-initialisation sequence ends that sequence, a failed
//    wake-up frame 1 drops frame 2, a failed tuner bandwidth write skips the tune command and its
//    wait, a failed tune command skips the wait, a failed DD status sends no per-standard status
//    command, a lock wait that ends other than on a DVB-T2 lock sends no second PLP choice;
//  - the tuner wait and the lock wait keep their rules (their polls, sleeps and ends), the lock
//    wait ends only on a lock or early end that an answered poll reported, or on a poll with no
//    clear-to-send;
//  - the gate: the last gate frame of an operation that opened it is a close, and the
//    demodulator's gate is closed unless that very frame was the one that failed;
//  - readings store what the fault-free run stored when every exchange they depend on succeeded,
//    and leave their outputs untouched otherwise (the lock report: 0); the raw readings so, group
//    by group, with `valid` telling which;
//  - last_result is the result code of the first exchange of the run that failed (0 when none
//    did: a clean run, and a fault that only delayed a reply or hit a frame that asks for none),
//    whatever it held before the operation. The stepped tune (zarn_drv_tune_program, then
//    zarn_drv_lock_poll with the sleeps zarn_op.h gives) is swept as a tune of its own under the
//    same rules; its code is the first other than 0 that its calls leave, each call starting from
//    a stale one. One exception: the tuner's wake-up check counts a status byte with clear-to-send
//    as awake even with the error bit set, so that poll is no failure. A tuner wait that runs out
//    of polls is none either (the polls themselves count).
// Each scenario (or shard of one) prints its number of faulted runs and the longest one beside its
// bound; with ZARN_SWEEP_TRACE set it also prints its fault-free trace.
#include "air.h"
#include "sim_fixture.h"
#include "zarn_protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::test {
namespace {

using sim::FaultKind;

// Protocol figures the bounds and the oracle are built from (proto/zarn_protocol.h).
namespace protocol = zarn::protocol;
constexpr unsigned kPollReads = protocol::poll_reads;      // reads of one reply poll at most
constexpr unsigned kPollSleepMs = protocol::poll_sleep_ms; // after each read without clear-to-send
constexpr unsigned kPollLimitMs = protocol::poll_limit_ms; // an exchange that never shows it
constexpr unsigned kTunintSleepMs = protocol::tunint_sleep_ms;
constexpr unsigned kTunintAttempts = protocol::tunint_attempts;
constexpr unsigned kDtvintSleepMs = protocol::dtvint_sleep_ms;
constexpr unsigned kDtvintAttempts = protocol::dtvint_attempts;
constexpr unsigned kLockPollSleepMs = protocol::lock_poll_sleep_ms;
constexpr unsigned kT2InTSleepMs = protocol::t2_in_t_sleep_ms;

constexpr std::uint16_t kDemodAddr = protocol::demod_address;
constexpr std::uint16_t kTunerAddr = protocol::tuner_address;

// ---------------------------------------------------------------------------------------------
// The air of the sweep: the built-in channels, each with a bit-error reading and uncorrected
// blocks to report, and a tuner that raises each of its flags only at a later poll, so that both
// phases of the tuner wait poll more than once.

const sim::Scenario &sweep_air()
{
	static const sim::Scenario sc = [] {
		sim::Scenario s = sim::default_scenario();
		for (sim::Channel &c : s.channels) {
			c.ber_exponent = 1;
			c.ber_mantissa = 200;
			c.uncorrected = 0x1234;
		}
		s.tuner.tunint_after_polls = 1;
		s.tuner.dtvint_after_polls = 2;
		return s;
	}();
	return sc;
}

// What a tune asks for; each names a channel of the air.
struct TuneRequest {
	fe_delivery_system_t system;
	u32 frequency_hz;
	u32 bandwidth_hz;
	u32 symbol_rate;
	fe_modulation_t modulation;
	u32 stream_id;
};

const TuneRequest kDvbT{SYS_DVBT, 506000000, 8000000, 0, QAM_AUTO, ZARN_NO_STREAM_ID};
const TuneRequest kDvbT2{SYS_DVBT2, 474000000, 8000000, 0, QAM_AUTO, 1};
const TuneRequest kDvbC{SYS_DVBC_ANNEX_A, 346000000, 8000000, 6900000, QAM_256, ZARN_NO_STREAM_ID};
const TuneRequest kT2InT{SYS_DVBT, 538000000, 8000000, 0, QAM_AUTO, ZARN_NO_STREAM_ID}; // a DVB-T2 signal

// ---------------------------------------------------------------------------------------------
// One simulated front end with its device context and the outputs of the readings.

// Outputs start as values the core never stores (in their enumeration's range).
struct Outputs {
	fe_status_t status = static_cast<fe_status_t>(0x5A);
	u16 snr = 0xBEEF;
	u32 ber = 0xDEADBEEF;
	u32 ucblocks = 0xDEADBEEF;
	u16 strength = 0xBEEF;
	u32 symbol_rate = 0xDEADBEEF;
	fe_modulation_t modulation = VSB_8;
	fe_transmit_mode_t transmission_mode = TRANSMISSION_MODE_C3780;
	fe_guard_interval_t guard_interval = GUARD_INTERVAL_PN945;
	fe_hierarchy_t hierarchy = static_cast<fe_hierarchy_t>(7);
	fe_code_rate_t code_rate_HP = FEC_2_5;
	fe_code_rate_t code_rate_LP = FEC_2_5;
	fe_spectral_inversion_t inversion = INVERSION_AUTO;
	fe_code_rate_t fec_inner = FEC_2_5;
	u8 standard = 0xEE;
	// The raw readings, each field at a value no reply of the air carries.
	struct Raw {
		zarn_raw_readings r{0xE0, 0xE1, 0xE2E3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, -23};
		bool operator==(const Raw &o) const
		{
			return r.valid == o.r.valid && r.standard == o.r.standard && r.ts_bit_rate == o.r.ts_bit_rate &&
			       r.snr == o.r.snr && r.ber_exponent == o.r.ber_exponent && r.ber_mantissa == o.r.ber_mantissa &&
			       r.uncor_low == o.r.uncor_low && r.uncor_high == o.r.uncor_high && r.level == o.r.level;
		}
	} raw;
	bool operator==(const Outputs &) const = default;
};

// The operations swept (TuneStepped: the tune in steps, as World::tune_stepped runs it).
enum class Op {
	InitFirst,
	InitLater,
	Sleep,
	Tune,
	TuneStepped,
	ReadStatus,
	ReadSnr,
	ReadBer,
	ReadUcblocks,
	ReadSignal,
	GetFrontend,
	ReadRaw,
	ReadStandard,
};

// What last_result holds before each operation of the sweep: the operation clears it.
constexpr u8 kStaleResult = 0xA5;

struct World {
	sim::Frontend fe;
	host::ClockBinding clock{fe};
	zarn_state state{};
	sim::Air air{sweep_air()};
	Outputs out;

	World(Byte tuner_revision, Byte demod_revision)
	{
		fe.tuner.back_door().settings().revision = tuner_revision;
		fe.demod.back_door().settings().revision = demod_revision;
		air.attach(fe);
		zarn_op_attach(&state, fe.adapter(), 0, 0);
	}

	int tune(const TuneRequest &r)
	{
		return zarn_drv_set_frontend(&state, r.system, r.frequency_hz, r.bandwidth_hz, r.symbol_rate, r.modulation,
					     r.stream_id);
	}

	// The tune in steps, as an adapter runs it; each call starts from a stale last_result, and
	// the first code other than 0 they leave is the tune's.
	u8 stepped_result = 0;
	int tune_stepped(const TuneRequest &r)
	{
		zarn_lock_wait wait;
		int ret = zarn_drv_tune_program(&state, r.system, r.frequency_hz, r.bandwidth_hz, r.symbol_rate, r.modulation,
						r.stream_id, &wait);
		stepped_result = state.last_result;
		for (;;) {
			if (wait.sleep_ms != 0)
				msleep(wait.sleep_ms);
			if (wait.outcome != ZARN_LOCK_WAITING)
				break;
			state.last_result = kStaleResult;
			ret |= zarn_drv_lock_poll(&state, &wait);
			if (stepped_result == 0)
				stepped_result = state.last_result;
		}
		return ret;
	}
	// What last_result says of the operation's run.
	u8 result_of(Op op) const { return op == Op::TuneStepped ? stepped_result : state.last_result; }
};

// ---------------------------------------------------------------------------------------------
// Scenarios: an operation and the state it starts from.

struct Scenario {
	std::string name;
	Op op;
	std::vector<std::function<void(World &)>> before; // how the starting state is reached
	TuneRequest channel{};                            // tunes: what is asked for
	Byte tuner_revision = '2';
	Byte demod_revision = '2';
	unsigned bound_ms = 0; // no faulted run may sleep longer
	// A long sweep is cut into shards (every shards-th transfer each), so that test runners can
	// spread it over several processors.
	unsigned shards = 1;
	unsigned shard = 0;
};

bool is_tune(Op op)
{
	return op == Op::Tune || op == Op::TuneStepped;
}

bool is_reading(Op op)
{
	return op >= Op::ReadStatus;
}

int run_op(World &w, const Scenario &s)
{
	Outputs &o = w.out;
	switch (s.op) {
	case Op::InitFirst:
	case Op::InitLater:
		return zarn_drv_init(&w.state);
	case Op::Sleep:
		return zarn_drv_sleep(&w.state);
	case Op::Tune:
		return w.tune(s.channel);
	case Op::TuneStepped:
		return w.tune_stepped(s.channel);
	case Op::ReadStatus:
		return zarn_drv_read_status(&w.state, &o.status);
	case Op::ReadSnr:
		return zarn_drv_read_snr(&w.state, &o.snr);
	case Op::ReadBer:
		return zarn_drv_read_ber(&w.state, &o.ber);
	case Op::ReadUcblocks:
		return zarn_drv_read_ucblocks(&w.state, &o.ucblocks);
	case Op::ReadSignal:
		return zarn_drv_read_signal_strength(&w.state, &o.strength);
	case Op::GetFrontend:
		return zarn_drv_get_frontend(&w.state, &o.symbol_rate, &o.modulation, &o.transmission_mode, &o.guard_interval,
					     &o.hierarchy, &o.code_rate_HP, &o.code_rate_LP, &o.inversion, &o.fec_inner);
	case Op::ReadRaw:
		return zarn_drv_read_raw(&w.state, &o.raw.r);
	case Op::ReadStandard:
		return zarn_drv_read_standard(&w.state, &o.standard);
	}
	return -1;
}

void init(World &w)
{
	zarn_drv_init(&w.state);
}

void sleep_chips(World &w)
{
	zarn_drv_sleep(&w.state);
}

std::function<void(World &)> tuned(const TuneRequest &ch)
{
	return [ch](World &w) { w.tune(ch); };
}

// The longest a tune may sleep with one fault: the settle sleep, both phases of the tuner wait to
// their limits, the lock wait to its limit, the sleep after a DVB-T lock on a DVB-T2 signal, and
// one exchange at the poll limit (a demodulator that stops answering ends the lock wait, so the two
// limits never add up on a lock poll).
unsigned tune_bound_ms(const TuneRequest &r)
{
	const bool cable = r.system == SYS_DVBC_ANNEX_A;
	const unsigned settle = cable ? protocol::restart_settle_cable_ms : protocol::restart_settle_ms;
	const unsigned tuner_wait = kTunintAttempts * kTunintSleepMs + kDtvintAttempts * kDtvintSleepMs;
	const unsigned lock_wait = (cable ? protocol::lock_polls_cable : protocol::lock_polls_terrestrial) * kLockPollSleepMs;
	const unsigned t2_in_t = r.system == SYS_DVBT ? kT2InTSleepMs : 0;
	return settle + tuner_wait + lock_wait + t2_in_t + kPollLimitMs;
}

std::vector<Scenario> scenarios()
{
	std::vector<Scenario> out;
	// Bring-up, sleep and readings sleep only in reply polls, so one fault costs at most one
	// exchange at the poll limit.
	auto add = [&](std::string name, Op op, std::vector<std::function<void(World &)>> before, Byte tuner_revision = '2',
		       Byte demod_revision = '2') {
		Scenario s{std::move(name), op, std::move(before)};
		s.tuner_revision = tuner_revision;
		s.demod_revision = demod_revision;
		s.bound_ms = kPollLimitMs;
		out.push_back(std::move(s));
	};
	// Revisions: tuner image and record-framed patch; line-framed patch only; no image at all.
	add("InitFirst_TunerImage_RecordPatch", Op::InitFirst, {});
	out.back().shards = 4;
	add("InitFirst_LinePatch", Op::InitFirst, {}, '1', '4');
	out.back().shards = 4;
	add("InitFirst_NoImages", Op::InitFirst, {}, '1', '5');
	add("InitLater_AfterSleep", Op::InitLater, {init, tuned(kDvbT2), sleep_chips});
	add("Sleep", Op::Sleep, {init, tuned(kDvbT2)});

	auto tune = [&](std::string name, std::function<void(World &)> last, const TuneRequest &ch) {
		Scenario s{name, Op::Tune, {init, last}, ch};
		s.bound_ms = tune_bound_ms(ch);
		out.push_back(s);
		s.name = "Stepped" + name;
		s.op = Op::TuneStepped;
		out.push_back(std::move(s));
	};
	tune("TuneT_Switch", tuned(kDvbT2), kDvbT);
	tune("TuneT_Same", tuned(kDvbT), kDvbT);
	tune("TuneT2_Switch", tuned(kDvbT), kDvbT2);
	tune("TuneT2_Same", tuned(kDvbT2), kDvbT2);
	tune("TuneC_Switch", tuned(kDvbT), kDvbC);
	tune("TuneC_Same", tuned(kDvbC), kDvbC);
	tune("TuneT_OnT2Signal", tuned(kDvbT), kT2InT);

	const std::pair<const char *, Op> readings[] = {
		{"ReadStatus", Op::ReadStatus},     {"ReadSnr", Op::ReadSnr},           {"ReadBer", Op::ReadBer},
		{"ReadUcblocks", Op::ReadUcblocks}, {"ReadSignal", Op::ReadSignal},     {"GetFrontend", Op::GetFrontend},
		{"ReadRaw", Op::ReadRaw},           {"ReadStandard", Op::ReadStandard},
	};
	const std::pair<const char *, const TuneRequest *> systems[] = {{"T", &kDvbT}, {"T2", &kDvbT2}, {"C", &kDvbC}};
	for (const auto &[sys, ch] : systems)
		for (const auto &[reading, op] : readings)
			add(fmt::format("{}_{}", reading, sys), op, {init, tuned(*ch)});

	std::vector<Scenario> sharded;
	for (const Scenario &s : out) {
		for (unsigned i = 0; i < s.shards; i++) {
			sharded.push_back(s);
			sharded.back().shard = i;
			if (s.shards > 1)
				sharded.back().name += fmt::format("_Shard{}of{}", i + 1, s.shards);
		}
	}
	return sharded;
}

// ---------------------------------------------------------------------------------------------
// The trace as exchanges: a command frame with the reads of its reply poll, or a status poll made
// without a command (the tuner's wake-up check and tuner wait).

struct Exchange {
	std::uint16_t addr = 0;
	std::span<const Byte> frame; // empty: a status poll without a command
	bool write_failed = false;
	unsigned reads = 0;
	unsigned busy_reads = 0; // acknowledged reads without clear-to-send
	bool read_failed = false;
	std::span<const Byte> reply; // the last acknowledged read
	std::vector<unsigned> poll_sleeps;
	std::vector<unsigned> sleeps_after; // sleeps after the exchange ended, before the next transfer
	std::size_t first = 0, last = 0;    // transfer indices
	u8 result = 0;                      // the result code the exchange gives the core

	bool cts() const { return !read_failed && !reply.empty() && (reply[0] & protocol::status_cts) != 0; }
	bool done() const { return write_failed || read_failed || cts() || reads == kPollReads; }
	// The exchange sent command c to its chip.
	bool sent(const protocol::Command &c) const { return addr == protocol::address_of(c.chip) && c.matches(frame); }
	bool is_gate() const { return sent(protocol::demod::gate); }
};

// Decodes a trace into exchanges (which point into the trace); on a trace that no exchange of the
// protocol can make, returns why in *error.
std::vector<Exchange> decode(std::span<const TraceEvent> trace, std::string *error)
{
	std::vector<Exchange> out;
	auto fail = [&](const TraceEvent &e, const char *why) {
		if (error->empty())
			*error = fmt::format("transfer {}: {}", e.index, why);
	};
	for (const TraceEvent &e : trace) {
		if (e.dir == Direction::Sleep) {
			if (out.empty()) {
				fail(e, "sleep before any transfer");
				continue;
			}
			// The sleep after a read without clear-to-send is the poll's (the last read's too).
			Exchange &x = out.back();
			if (x.poll_sleeps.size() < x.busy_reads)
				x.poll_sleeps.push_back(e.sleep_ms);
			else
				x.sleeps_after.push_back(e.sleep_ms);
			continue;
		}
		if (e.dir == Direction::Write) {
			if (!out.empty() && !out.back().done() && out.back().reads > 0)
				fail(e, "a command written while a reply poll was still going on");
			Exchange x;
			x.addr = e.addr;
			x.frame = e.bytes;
			x.write_failed = e.result < 0;
			x.first = x.last = e.index;
			out.push_back(std::move(x));
			continue;
		}
		// A read continues the reply poll of the exchange before it, or starts a status poll.
		if (out.empty() || out.back().done() || out.back().addr != e.addr) {
			Exchange x;
			x.addr = e.addr;
			x.first = e.index;
			out.push_back(std::move(x));
		}
		Exchange &x = out.back();
		if (x.reads > 0 && x.poll_sleeps.size() != x.busy_reads)
			fail(e, "a read without clear-to-send not followed by the poll's sleep");
		x.reads++;
		x.last = e.index;
		if (e.result < 0) {
			x.read_failed = true;
		} else {
			x.reply = e.bytes;
			if (!x.cts())
				x.busy_reads++;
		}
	}
	for (Exchange &x : out) {
		if (x.write_failed)
			x.result = 0xFE;
		else if (x.reads == 0)
			x.result = 0;
		else if (x.read_failed)
			x.result = 2;
		else if (x.cts())
			x.result = (x.reply[0] & 0x40) != 0 ? 0xFE : 0;
		else
			x.result = 1;
		if (x.reads > 0 && !x.done() && error->empty())
			*error =
				fmt::format("transfer {}: a reply poll that stopped before clear-to-send or its limit", x.last);
		const bool poll_sleeps_ok =
			x.poll_sleeps.size() == x.busy_reads &&
			std::all_of(x.poll_sleeps.begin(), x.poll_sleeps.end(), [](unsigned ms) { return ms == kPollSleepMs; });
		if (!poll_sleeps_ok && error->empty())
			*error =
				fmt::format("transfer {}: a poll read without clear-to-send must be followed by {} ms of sleep",
					    x.last, kPollSleepMs);
	}
	return out;
}

// Steps: exchanges named by chip and frame, with each wait (the tuner wait after a tune command,
// the run of DD status polls of a lock wait) taken as one step.
enum class StepKind : std::uint8_t { Command, StatusPoll, TunerWait, LockWait };

struct Step {
	StepKind kind = StepKind::Command;
	std::uint16_t addr = 0;
	std::span<const Byte> frame; // commands
	bool failed = false;
	std::size_t begin = 0, end = 0; // exchanges

	bool same(const Step &o) const
	{
		return kind == o.kind && addr == o.addr &&
		       std::equal(frame.begin(), frame.end(), o.frame.begin(), o.frame.end());
	}
	bool is(const protocol::Command &c) const
	{
		return kind == StepKind::Command && addr == protocol::address_of(c.chip) && c.matches(frame);
	}
	// The command with its first argument bytes too.
	bool is(std::uint16_t chip, std::initializer_list<Byte> prefix) const
	{
		return kind == StepKind::Command && addr == chip && frame.size() >= prefix.size() &&
		       std::equal(prefix.begin(), prefix.end(), frame.begin());
	}
};

std::string hex(std::span<const Byte> bytes)
{
	static const char digits[] = "0123456789ABCDEF";
	std::string s;
	for (Byte b : bytes) {
		if (!s.empty())
			s += ' ';
		s += digits[b >> 4];
		s += digits[b & 15];
	}
	return s;
}

std::string describe(const Step &s)
{
	switch (s.kind) {
	case StepKind::StatusPoll:
		return "tuner status poll";
	case StepKind::TunerWait:
		return "tuner wait";
	case StepKind::LockWait:
		return "lock wait";
	case StepKind::Command:
		break;
	}
	return std::string(s.addr == kTunerAddr ? "tuner " : s.addr == kDemodAddr ? "demod " : "other ") + hex(s.frame);
}

bool is_lock_poll(const Exchange &x)
{
	return x.sent(protocol::demod::dd_status) && x.frame[1] == 0x01;
}

// Whether a lock-wait poll reported a lock. A poll whose exchange failed reports nothing.
bool poll_shows_lock(const Exchange &x)
{
	return x.result == 0 && x.reply.size() > 3 && (x.reply[2] & 0x04) != 0;
}

// A DVB-T request that ends so sends its PLP choice again.
bool poll_shows_t2_lock(const Exchange &x)
{
	return poll_shows_lock(x) && (x.reply[3] & 0x0F) == 7;
}

std::vector<Step> steps_of(const std::vector<Exchange> &ex)
{
	std::vector<Step> out;
	out.reserve(ex.size());
	for (std::size_t i = 0; i < ex.size(); i++) {
		const Exchange &x = ex[i];
		Step s;
		s.addr = x.addr;
		s.begin = i;
		s.end = i + 1;
		if (x.frame.empty()) {
			const bool waiting = !out.empty() && out.back().kind == StepKind::TunerWait;
			if (waiting) {
				out.back().end = i + 1;
				continue;
			}
			if (!out.empty() && out.back().is(protocol::tuner::tune)) {
				s.kind = StepKind::TunerWait;
			} else {
				// The wake-up check passes on any status byte with clear-to-send.
				s.kind = StepKind::StatusPoll;
				s.failed = !x.cts();
			}
		} else if (is_lock_poll(x)) {
			// "Failed" here: the wait did not end on a DVB-T2 lock, the one end that is followed
			// by a command (in the T2-in-T case).
			if (!out.empty() && out.back().kind == StepKind::LockWait) {
				out.back().end = i + 1;
				out.back().failed = !poll_shows_t2_lock(x);
				continue;
			}
			s.kind = StepKind::LockWait;
			s.failed = !poll_shows_t2_lock(x);
		} else {
			s.frame = x.frame;
			s.failed = x.result != 0;
		}
		out.push_back(s);
	}
	return out;
}

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

template <typename Pred>
std::size_t find_step(const std::vector<Step> &steps, Pred pred, std::size_t from = 0)
{
	for (std::size_t i = from; i < steps.size(); i++)
		if (pred(steps[i]))
			return i;
	return kNone;
}

std::size_t find_command(const std::vector<Step> &steps, std::uint16_t chip, std::initializer_list<Byte> prefix,
			 std::size_t from = 0)
{
	return find_step(
		steps, [&](const Step &s) { return s.is(chip, prefix); }, from);
}

std::size_t find_command(const std::vector<Step> &steps, const protocol::Command &c, std::size_t from = 0)
{
	return find_step(
		steps, [&](const Step &s) { return s.is(c); }, from);
}

std::size_t find_kind(const std::vector<Step> &steps, StepKind kind)
{
	return find_step(steps, [&](const Step &s) { return s.kind == kind; });
}

// Where a failure may change what is sent: skip[i] is the step the operation goes on with when
// step i of the fault-free run fails (kNone: it goes on with the next step).
std::vector<std::size_t> failure_rules(const Scenario &s, const std::vector<Step> &st, std::string *error)
{
	std::vector<std::size_t> skip(st.size(), kNone);
	auto need = [&](std::size_t i, std::string_view what) {
		if (i == kNone && error->empty())
			*error = fmt::format("the fault-free run has no {}", what);
		return i != kNone;
	};
	switch (s.op) {
	case Op::InitFirst: {
		// Each chip's first initialisation ends at its first failing step before the properties
		// (tuner) or the configuration (demodulator); the operation goes on with its own next step.
		const std::size_t wake = find_kind(st, StepKind::StatusPoll);
		const std::size_t tuner_start = find_command(st, protocol::tuner::start_firmware);
		const std::size_t xout = find_command(st, kTunerAddr, {0xC0, 0x00, 0x0C});
		const std::size_t wake1 = find_command(st, protocol::demod::wake_1);
		const std::size_t demod_start = find_command(st, protocol::demod::start_firmware, wake1 == kNone ? 0 : wake1);
		if (need(wake, "tuner wake-up check") && need(tuner_start, "tuner firmware start") &&
		    need(xout, "xout command") && need(wake1, "demodulator wake-up") &&
		    need(demod_start, "demodulator firmware start")) {
			for (std::size_t i = wake; i <= tuner_start; i++)
				skip[i] = xout;
			for (std::size_t i = wake1; i <= demod_start; i++)
				skip[i] = st.size() - 1; // the gate close
		}
		break;
	}
	case Op::InitLater: {
		const std::size_t wake1 = find_command(st, protocol::demod::wake_1);
		if (need(wake1, "demodulator wake-up frame 1"))
			skip[wake1] = wake1 + 2; // no frame 2
		break;
	}
	case Op::Tune:
	case Op::TuneStepped: {
		const std::size_t bw = find_command(st, kTunerAddr, {0x14, 0x00, 0x03, 0x07});
		const std::size_t tune = find_command(st, protocol::tuner::tune);
		const std::size_t close = find_command(st, kDemodAddr, {0xC0, 0x0D, 0x00}, bw == kNone ? 0 : bw);
		const std::size_t lock = find_kind(st, StepKind::LockWait);
		if (need(bw, "tuner bandwidth write") && need(tune, "tune command") && need(close, "gate close") &&
		    need(lock, "lock wait")) {
			skip[bw] = close;       // no tune command, no wait, no FEF-on write
			skip[tune] = tune + 2;  // no wait
			skip[lock] = st.size(); // no second PLP choice without a DVB-T2 lock
		}
		break;
	}
	case Op::ReadSnr:
	case Op::GetFrontend: {
		const std::size_t dd = find_command(st, kDemodAddr, {0x87, 0x00});
		if (need(dd, "DD status"))
			skip[dd] = st.size(); // an unanswered snapshot names no standard
		break;
	}
	case Op::ReadRaw: {
		// An unanswered snapshot names no standard: no per-standard status command, and the
		// other groups follow as before.
		const std::size_t dd = find_command(st, kDemodAddr, {0x87, 0x00});
		const std::size_t ber = find_command(st, kDemodAddr, {0x82, 0x00});
		if (need(dd, "DD status") && need(ber, "BER command"))
			skip[dd] = ber;
		break;
	}
	default:
		break;
	}
	return skip;
}

// ---------------------------------------------------------------------------------------------
// The oracle.

struct Reference {
	std::size_t base = 0; // transfers made before the operation
	std::vector<TraceEvent> trace;
	std::vector<Exchange> ex;
	std::vector<Step> steps;
	std::vector<std::size_t> skip;
	Outputs out;
	bool opens_gate = false;
};

const Exchange *exchange_at(const std::vector<Exchange> &ex, std::size_t transfer)
{
	for (const Exchange &x : ex)
		if (x.first <= transfer && transfer <= x.last)
			return &x;
	return nullptr;
}

// The result code an exchange gives when the fault hits one of its transfers: no retry after a
// failed transfer, the poll limit for a reply that never comes, 0xFE for the error bit.
u8 faulted_result(FaultKind kind, const Exchange &ref, std::size_t transfer)
{
	const bool on_write = !ref.frame.empty() && transfer == ref.first;
	const bool has_reply = ref.reads > 0;
	switch (kind) {
	case FaultKind::WriteNack:
		return 0xFE;
	case FaultKind::ReadNack:
		return 2;
	case FaultKind::NoCts:
		// On a command: its reply never comes. On one read: the poll reads again.
		return on_write ? (has_reply ? 1 : 0) : ref.result;
	case FaultKind::ErrorBit:
		return on_write && !has_reply ? 0 : 0xFE;
	}
	return 0;
}

std::string check_tuner_wait(std::span<const Exchange> polls)
{
	int phase = 1;
	unsigned attempts = 0;
	for (std::size_t i = 0; i < polls.size(); i++) {
		const Exchange &p = polls[i];
		const Byte status = p.cts() ? p.reply[0] : 0;
		bool ends = false;
		std::vector<unsigned> sleeps;
		attempts++;
		if (p.result != 0) {
			ends = true; // a failing poll ends the wait at once
		} else if (phase == 1) {
			if (status & 0x01) {
				phase = 2;
				attempts = 0;
			} else {
				sleeps = {kTunintSleepMs};
				ends = attempts == kTunintAttempts;
			}
		} else if (status & 0x04) {
			ends = true;
		} else {
			sleeps = {kDtvintSleepMs};
			ends = attempts == kDtvintAttempts;
		}
		if (p.sleeps_after != sleeps)
			return fmt::format("tuner wait poll {} (status 0x{:02X}, result {}) is followed by {} sleeps", i + 1,
					   status, p.result, p.sleeps_after.size());
		if (ends != (i + 1 == polls.size()))
			return fmt::format("tuner wait {} at poll {} of {} (status 0x{:02X}, result {})",
					   ends ? "should end" : "should go on", i + 1, polls.size(), status, p.result);
	}
	return {};
}

std::string check_lock_wait(const TuneRequest &ch, const std::vector<Exchange> &ex, const Step &wait)
{
	const bool terrestrial = ch.system == SYS_DVBT || ch.system == SYS_DVBT2;
	const unsigned max_polls = terrestrial ? protocol::lock_polls_terrestrial : protocol::lock_polls_cable;
	const unsigned settle_ms = terrestrial ? protocol::restart_settle_ms : protocol::restart_settle_cable_ms;
	if (wait.begin == 0 || !ex[wait.begin - 1].sent(protocol::demod::restart))
		return "the lock wait does not follow the restart";
	if (ex[wait.begin - 1].sleeps_after != std::vector<unsigned>{settle_ms})
		return fmt::format("the restart before the lock wait is not followed by {} ms of sleep", settle_ms);
	for (std::size_t i = wait.begin; i < wait.end; i++) {
		const Exchange &p = ex[i];
		const std::size_t n = i - wait.begin + 1;
		// An answered poll is decoded; a failed one shows neither lock nor early end.
		const bool answered = p.result == 0;
		const bool lock = poll_shows_lock(p);
		const bool early = terrestrial && answered && (p.reply[1] & 0x20) != 0;
		const bool gone = p.result == 1;
		const bool ends = gone || lock || early || n == max_polls;
		const bool last = i + 1 == wait.end;
		if (ends != last)
			return fmt::format("lock wait {} at poll {} (result {}, reply {})",
					   ends ? "should end" : "should go on", n, p.result, hex(p.reply));
		const bool sleeps = !ends || (!gone && !lock && !early);
		if (p.sleeps_after != (sleeps ? std::vector<unsigned>{kLockPollSleepMs} : std::vector<unsigned>{}))
			return fmt::format("lock poll {} is followed by the wrong sleeps", n);
	}
	const Exchange &final_poll = ex[wait.end - 1];
	const bool t2_in_t = ch.system == SYS_DVBT && poll_shows_t2_lock(final_poll);
	if (t2_in_t) {
		if (wait.end + 1 != ex.size() || !ex[wait.end].sent(protocol::demod::plp_select) ||
		    ex[wait.end].sleeps_after != std::vector<unsigned>{kT2InTSleepMs})
			return "a DVB-T lock on a DVB-T2 signal must end with the PLP choice and 340 ms of sleep";
	} else if (wait.end != ex.size()) {
		return "something is sent after the lock wait";
	}
	return {};
}

// The result code of the run's first failed exchange, as last_result must hold it; 0: none failed.
// The wake-up check of the bring-up (the only status poll there) fails only without clear-to-send.
u8 first_failure(const Scenario &s, const std::vector<Exchange> &ex)
{
	const bool bring_up = s.op == Op::InitFirst || s.op == Op::InitLater;
	for (const Exchange &x : ex) {
		if (bring_up && x.frame.empty() && x.cts())
			continue; // awake, error bit or not
		if (x.result != 0)
			return x.result;
	}
	return 0;
}

// The raw readings a run must leave: each group as the fault-free run read it when every exchange
// of the group succeeded in this run (SNR: the DD status too), as it was before otherwise.
Outputs::Raw expected_raw(const std::vector<Exchange> &ex, const Outputs::Raw &clean)
{
	auto answered = [&](std::initializer_list<const protocol::Command *> commands) {
		for (const Exchange &x : ex)
			for (const protocol::Command *c : commands)
				if (x.sent(*c))
					return x.result == 0;
		return false; // not sent
	};
	Outputs::Raw want;
	zarn_raw_readings &r = want.r;
	r.valid = 0;
	if (answered({&protocol::demod::dd_status})) {
		r.valid |= ZARN_RAW_STATUS;
		r.standard = clean.r.standard;
		r.ts_bit_rate = clean.r.ts_bit_rate;
		if (answered({&protocol::demod::dvbt_status, &protocol::demod::dvbt2_status, &protocol::demod::dvbc_status})) {
			r.valid |= ZARN_RAW_SNR;
			r.snr = clean.r.snr;
		}
	}
	if (answered({&protocol::demod::ber})) {
		r.valid |= ZARN_RAW_BER;
		r.ber_exponent = clean.r.ber_exponent;
		r.ber_mantissa = clean.r.ber_mantissa;
	}
	if (answered({&protocol::demod::uncor})) {
		r.valid |= ZARN_RAW_UNCOR;
		r.uncor_low = clean.r.uncor_low;
		r.uncor_high = clean.r.uncor_high;
	}
	if (answered({&protocol::tuner::status})) {
		r.valid |= ZARN_RAW_LEVEL;
		r.level = clean.r.level;
	}
	return want;
}

bool same_event(const TraceEvent &a, const TraceEvent &b)
{
	return a.dir == b.dir && a.addr == b.addr && a.bytes == b.bytes && a.result == b.result && a.sleep_ms == b.sleep_ms;
}

// Everything that must hold for one faulted run; returns the first violation.
std::string check_run(const Scenario &s, const Reference &ref, World &w, int ret, std::size_t transfer, FaultKind kind,
		      std::uint64_t elapsed_us, u8 *want_last_result)
{
	if (ret != 0)
		return fmt::format("returned {}", ret);
	if (elapsed_us > std::uint64_t{s.bound_ms} * 1000)
		return fmt::format("slept {} ms, bound {} ms", elapsed_us / 1000, s.bound_ms);
	if (!w.fe.protocol_errors().empty())
		return "protocol error: " + w.fe.protocol_errors().front();

	const std::vector<TraceEvent> &trace = w.fe.trace();
	auto position_of = [](const std::vector<TraceEvent> &t, std::size_t index) {
		return std::find_if(t.begin(), t.end(),
				    [&](const TraceEvent &e) { return e.dir != Direction::Sleep && e.index == index; });
	};
	const auto fpos = position_of(trace, transfer);
	const auto rpos = position_of(ref.trace, transfer);
	if (fpos == trace.end())
		return "the faulted transfer was never made";
	if (fpos - trace.begin() != rpos - ref.trace.begin() || !std::equal(trace.begin(), fpos, ref.trace.begin(), same_event))
		return "the run differs from the fault-free one before the faulted transfer";

	std::string error;
	const std::vector<Exchange> ex = decode(trace, &error);
	if (!error.empty())
		return error;

	const Exchange *hit = exchange_at(ex, transfer);
	const Exchange *hit_ref = exchange_at(ref.ex, transfer);
	if (hit == nullptr || hit_ref == nullptr)
		return "the faulted transfer belongs to no exchange";
	const u8 want = faulted_result(kind, *hit_ref, transfer);
	if (hit->result != want)
		return fmt::format("the faulted exchange gave result {}, the fault calls for {}", hit->result, want);

	*want_last_result = first_failure(s, ex);
	if (w.result_of(s.op) != *want_last_result)
		return fmt::format("last_result is {}, the first failed exchange calls for {}", w.result_of(s.op),
				   *want_last_result);

	// The gate.
	const Exchange *last_gate = nullptr;
	for (const Exchange &x : ex)
		if (x.is_gate())
			last_gate = &x;
	if (ref.opens_gate) {
		if (last_gate == nullptr || last_gate->frame[2] != 0)
			return "the last gate frame is not a close";
		if (w.fe.demod.live().gate_open && !last_gate->write_failed)
			return "the gate is left open";
	} else if (last_gate != nullptr) {
		return "an operation that does not open the gate sent a gate frame";
	}

	// What is sent after the failing step.
	const std::vector<Step> st = steps_of(ex);
	std::size_t ri = 0, fi = 0;
	while (ri < ref.steps.size()) {
		if (fi == st.size())
			return fmt::format("ends before step {} ({})", ri, describe(ref.steps[ri]));
		if (!st[fi].same(ref.steps[ri]))
			return fmt::format("step {} is {}, expected {}", fi, describe(st[fi]), describe(ref.steps[ri]));
		ri = st[fi].failed && ref.skip[ri] != kNone ? ref.skip[ri] : ri + 1;
		fi++;
	}
	if (fi != st.size())
		return fmt::format("sends {} after the last expected step", describe(st[fi]));

	// Sleeps happen only in reply polls, except in the waits of a tune.
	if (is_tune(s.op)) {
		const std::size_t tw = find_kind(st, StepKind::TunerWait);
		if (tw != kNone) {
			std::string why = check_tuner_wait(std::span(ex).subspan(st[tw].begin, st[tw].end - st[tw].begin));
			if (!why.empty())
				return why;
		}
		const std::size_t lw = find_kind(st, StepKind::LockWait);
		if (lw == kNone)
			return "no lock wait";
		std::string why = check_lock_wait(s.channel, ex, st[lw]);
		if (!why.empty())
			return why;
		for (std::size_t i = 0; i < ex.size(); i++) {
			const bool waits = (tw != kNone && i >= st[tw].begin && i < st[tw].end) || i + 1 == st[lw].begin ||
					   i >= st[lw].begin;
			if (!waits && !ex[i].sleeps_after.empty())
				return fmt::format("a sleep after exchange {} ({})", i, hex(ex[i].frame));
		}
	} else {
		for (const Exchange &x : ex)
			if (!x.sleeps_after.empty())
				return fmt::format("a sleep after {}", hex(x.frame));
	}

	// What the operation leaves behind.
	const bool all_answered =
		std::all_of(ex.begin(), ex.end(), [](const Exchange &x) { return x.is_gate() || x.result == 0; });
	switch (s.op) {
	case Op::InitFirst:
	case Op::InitLater:
		if (!w.state.isInited)
			return "isInited is not set";
		break;
	case Op::Sleep:
		if (w.state.current_system != SYS_UNDEFINED)
			return "current_system is not SYS_UNDEFINED after sleep";
		break;
	case Op::Tune:
	case Op::TuneStepped:
		if (w.state.current_system != s.channel.system)
			return "the system asked for is not recorded";
		if (s.channel.system == SYS_DVBC_ANNEX_A && w.state.dvbc_symrate != s.channel.symbol_rate)
			return "the symbol rate is not stored";
		break;
	case Op::ReadRaw: {
		Outputs want;
		want.raw = expected_raw(ex, ref.out.raw);
		if (!(w.out == want))
			return fmt::format("raw readings valid 0x{:02X}, expected 0x{:02X}, or a field of a group written "
					   "although an exchange of the group failed (or not written although they succeeded)",
					   w.out.raw.r.valid, want.raw.r.valid);
		break;
	}
	case Op::ReadStatus: {
		const fe_status_t want_status = all_answered ? ref.out.status : FE_NONE;
		if (w.out.status != want_status)
			return fmt::format("lock report 0x{:02X}, expected 0x{:02X}", static_cast<int>(w.out.status),
					   static_cast<int>(want_status));
		break;
	}
	default:
		if (is_reading(s.op) && !(w.out == (all_answered ? ref.out : Outputs{})))
			return all_answered ? "the outputs differ from the fault-free reading"
					    : "an output was written although an exchange it depends on failed";
		break;
	}
	return {};
}

std::vector<FaultKind> kinds_for(Direction dir)
{
	if (dir == Direction::Write)
		return {FaultKind::WriteNack, FaultKind::NoCts, FaultKind::ErrorBit};
	return {FaultKind::ReadNack, FaultKind::NoCts, FaultKind::ErrorBit};
}

std::unique_ptr<World> start(const Scenario &s)
{
	auto w = std::make_unique<World>(s.tuner_revision, s.demod_revision);
	w->fe.tracing = false;
	for (const auto &step : s.before)
		step(*w);
	w->fe.tracing = true;
	w->fe.clear_trace();
	w->out = Outputs{};
	w->state.last_result = kStaleResult;
	return w;
}

void PrintTo(const Scenario &s, std::ostream *os)
{
	*os << s.name;
}

class FaultSweep : public ::testing::TestWithParam<Scenario> {};

TEST_P(FaultSweep, EveryFaultAtEveryTransfer)
{
	const Scenario &s = GetParam();
	Reference ref;
	{
		const auto w = start(s);
		ref.base = w->fe.transfer_count();
		const std::uint64_t slept0 = w->fe.stats().sleep_ms;
		ASSERT_EQ(run_op(*w, s), 0);
		ASSERT_LE(w->fe.stats().sleep_ms - slept0, s.bound_ms);
		if (is_tune(s.op)) {
			ASSERT_TRUE(w->air.locked()) << "the fault-free tune must lock\n" << sim::format_trace(w->fe.trace());
		}
		ASSERT_TRUE(w->fe.protocol_errors().empty()) << w->fe.protocol_errors().front();
		ASSERT_EQ(w->result_of(s.op), 0) << "a clean run records no failure";
		if (s.op == Op::ReadRaw) {
			ASSERT_EQ(w->out.raw.r.valid,
				  ZARN_RAW_STATUS | ZARN_RAW_SNR | ZARN_RAW_BER | ZARN_RAW_UNCOR | ZARN_RAW_LEVEL);
		}
		ref.trace = w->fe.trace();
		ref.out = w->out;
	}
	if (std::getenv("ZARN_SWEEP_TRACE") != nullptr)
		std::cout << s.name << ", fault-free:\n" << sim::format_trace(ref.trace);
	std::string error;
	ref.ex = decode(ref.trace, &error);
	ASSERT_EQ(error, "");
	for (const Exchange &x : ref.ex)
		ASSERT_EQ(x.result, 0) << "fault-free exchange " << hex(x.frame) << " failed";
	ref.opens_gate = std::any_of(ref.ex.begin(), ref.ex.end(), [](const Exchange &x) { return x.is_gate(); });
	ref.steps = steps_of(ref.ex);
	ref.skip = failure_rules(s, ref.steps, &error);
	ASSERT_EQ(error, "");

	std::size_t runs = 0, failures = 0, failed_exchange_runs = 0;
	std::uint64_t longest_us = 0;
	for (const TraceEvent &e : ref.trace) {
		if (e.dir == Direction::Sleep || (e.index - ref.base) % s.shards != s.shard)
			continue;
		for (FaultKind kind : kinds_for(e.dir)) {
			const auto w = start(s);
			ASSERT_EQ(w->fe.transfer_count(), ref.base);
			// The bounds are of the time slept; the bus time of the transfers comes on top.
			const std::uint64_t slept0 = w->fe.stats().sleep_ms;
			w->fe.inject(sim::fault_at(kind, e.index));
			const int ret = run_op(*w, s);
			const std::uint64_t elapsed = (w->fe.stats().sleep_ms - slept0) * 1000;
			longest_us = std::max(longest_us, elapsed);
			runs++;
			u8 want_last_result = 0;
			const std::string why = check_run(s, ref, *w, ret, e.index, kind, elapsed, &want_last_result);
			failed_exchange_runs += want_last_result != 0 ? 1 : 0;
			if (!why.empty() && ++failures <= 3)
				ADD_FAILURE() << s.name << ": " << sim::fault_name(kind) << " at transfer "
					      << e.index - ref.base << ": " << why << "\n"
					      << sim::format_trace(w->fe.trace());
		}
	}
	EXPECT_EQ(failures, 0u) << "faulted runs that broke a rule";
	RecordProperty("runs", static_cast<int>(runs));
	RecordProperty("runs_with_failed_exchange", static_cast<int>(failed_exchange_runs));
	std::cout << fmt::format(
		"[ sweep    ] {}: {} transfers, {} faulted runs ({} with a failed exchange), longest sleep {} ms "
		"(bound {} ms)\n",
		s.name, ref.ex.empty() ? 0 : ref.ex.back().last - ref.base + 1, runs, failed_exchange_runs, longest_us / 1000,
		s.bound_ms);
}

INSTANTIATE_TEST_SUITE_P(Operations, FaultSweep, ::testing::ValuesIn(scenarios()),
			 [](const ::testing::TestParamInfo<Scenario> &info) { return info.param.name; });

} // namespace
} // namespace zarn::test

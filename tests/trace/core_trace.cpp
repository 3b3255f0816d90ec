// SPDX-License-Identifier: GPL-2.0
// The core's bus traffic, written down: every exported operation of zarn_op.h is run on the
// simulator from every starting state that changes what it sends, once without faults and then
// once more for every transfer of that run and every fault kind that applies to the transfer
// (the fault sweep's runs), and each run is printed as one record: what ran, from where, with
// which fault, then every transfer (address, direction, length, bytes, result) and sleep, the
// operation's return values, every field of the device context but the bus handle, and the
// operation's output records.
//
// The program knows the core only through zarn_op.h, so that it builds against the core of any
// revision; the simulator and the host layer are the ones it is built with. Two builds of it, on
// two cores, print the same text exactly when the cores make the same traffic and leave the same
// results (scripts/core-compare.sh, and the test CoreTrace.SameAsBeforeTheRewrite).
//
//   zarn_core_trace [--full | --groups | --check FILE] [--only RUN] [--jobs N] [--list]
//     (default)    one line per run: the digest of its record (FNV-1a 64 by words, digest_of()),
//                  then its name
//     --full       the records themselves (some 7 GB for all runs)
//     --groups     one line per operation, start state and fault kind: those three, the number
//                  of runs, and the digest of the runs' digest lines one after another
//     --check FILE the lines of --groups against FILE's (tests/trace/expected.digest), printing
//                  the groups that differ; exit status 1 when any does
//     --only RUN   the runs whose name is RUN or starts with RUN followed by '/' (names:
//                  OPERATION/STATE/clean, OPERATION/STATE/FAULT@TRANSFER); with --check, the
//                  groups of FILE that those runs make
//     --list       the operations and the start states
//     --jobs N     worker threads (default: the processors this process may run on)
// The output depends on nothing but the core and the simulator: no times of the host, no
// addresses, the same for any number of jobs.
#include "air.h"
#include "frontend.h"
#include "scenario.h"
#include "zarn_host.h"
#include "zarn_op.h"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <charconv>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern "C" void msleep(unsigned int msecs); // the host layer's (zarn_host.cpp)

namespace {

using zarn::sim::Direction;
using zarn::sim::FaultKind;
using zarn::sim::TraceEvent;

// ---------------------------------------------------------------------------------------------
// Text.

struct Text {
	std::string s;

	Text &put(std::string_view v)
	{
		s.append(v);
		return *this;
	}
	Text &ch(char c)
	{
		s.push_back(c);
		return *this;
	}
	Text &hex2(unsigned v)
	{
		static const char digits[] = "0123456789ABCDEF";
		s.push_back(digits[(v >> 4) & 15]);
		s.push_back(digits[v & 15]);
		return *this;
	}
	Text &num(long long v)
	{
		char buf[24];
		const auto r = std::to_chars(buf, buf + sizeof buf, v);
		s.append(buf, r.ptr);
		return *this;
	}
	Text &hexnum(unsigned long long v)
	{
		char buf[24];
		auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
		for (char *c = buf; c != r.ptr; c++)
			if (*c >= 'a')
				*c = static_cast<char>(*c - 'a' + 'A');
		s.append("0x").append(buf, r.ptr);
		return *this;
	}
	Text &bytes(const std::uint8_t *p, std::size_t n)
	{
		if (n == 0)
			return *this;
		static const char digits[] = "0123456789ABCDEF";
		const std::size_t at = s.size();
		s.resize(at + 3 * n - 1);
		char *o = s.data() + at;
		for (std::size_t i = 0; i < n; i++) {
			if (i != 0)
				*o++ = ' ';
			*o++ = digits[p[i] >> 4];
			*o++ = digits[p[i] & 15];
		}
		return *this;
	}
};

// An object's bytes as an unsigned number (the host's byte order): enumerations and bools are
// printed as what the core stored, even a value outside their range.
template <class T>
unsigned long long raw(const T &v)
{
	static_assert(sizeof(T) <= sizeof(unsigned long long));
	unsigned long long out = 0;
	std::memcpy(&out, &v, sizeof(T));
	return out;
}

// FNV-1a 64 taken a 64-bit word at a time (the word's bytes little-endian, the last word padded
// with zero bytes, then the length): the same mixing as FNV-1a over bytes, eight times fewer steps
// for the gigabytes of text that the digests of a whole run are made of.
constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

std::uint64_t digest_of(std::string_view s, std::uint64_t h = kFnvBasis)
{
	const auto *p = reinterpret_cast<const unsigned char *>(s.data());
	std::size_t n = s.size();
	auto word = [](const unsigned char *b, std::size_t len) {
		std::uint64_t w = 0;
		for (std::size_t i = 0; i < len; i++)
			w |= std::uint64_t{b[i]} << (8 * i);
		return w;
	};
	for (; n >= 8; p += 8, n -= 8)
		h = (h ^ word(p, 8)) * kFnvPrime;
	if (n != 0)
		h = (h ^ word(p, n)) * kFnvPrime;
	return (h ^ s.size()) * kFnvPrime;
}

std::string digest_text(std::uint64_t d)
{
	char buf[20];
	std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(d));
	return buf;
}

// ---------------------------------------------------------------------------------------------
// The air: the built-in channels, each with a bit-error reading and uncorrected blocks to report,
// and a tuner that raises each of its flags only at a later poll, so that both phases of the
// tuner wait poll more than once (as in the fault sweep).

const zarn::sim::Scenario &trace_air()
{
	static const zarn::sim::Scenario sc = [] {
		zarn::sim::Scenario s = zarn::sim::default_scenario();
		for (zarn::sim::Channel &c : s.channels) {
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

struct TuneRequest {
	fe_delivery_system_t system;
	u32 frequency_hz;
	u32 bandwidth_hz;
	u32 symbol_rate;
	fe_modulation_t modulation;
	u32 stream_id;
};

// Channels of the air, and frequencies where there is none.
const TuneRequest kDvbT{SYS_DVBT, 506000000, 8000000, 0, QAM_AUTO, ZARN_NO_STREAM_ID};
const TuneRequest kDvbTEmpty{SYS_DVBT, 610000000, 8000000, 0, QAM_AUTO, ZARN_NO_STREAM_ID};
const TuneRequest kT2InT{SYS_DVBT, 538000000, 8000000, 0, QAM_AUTO, ZARN_NO_STREAM_ID}; // a DVB-T2 signal
const TuneRequest kDvbT7{SYS_DVBT, 177500000, 7000000, 0, QAM_AUTO, ZARN_NO_STREAM_ID};
const TuneRequest kDvbT2{SYS_DVBT2, 474000000, 8000000, 0, QAM_AUTO, 1};
const TuneRequest kDvbT2Auto{SYS_DVBT2, 474000000, 8000000, 0, QAM_AUTO, ZARN_NO_STREAM_ID};
const TuneRequest kDvbT2OutOfRange{SYS_DVBT2, 474000000, 8000000, 0, QAM_AUTO, 300};
const TuneRequest kDvbT2Empty{SYS_DVBT2, 610000000, 1700000, 0, QAM_AUTO, 0};
const TuneRequest kDvbC{SYS_DVBC_ANNEX_A, 346000000, 8000000, 6900000, QAM_256, ZARN_NO_STREAM_ID};
const TuneRequest kDvbCEmpty{SYS_DVBC_ANNEX_A, 402000000, 8000000, 6875000, QAM_64, ZARN_NO_STREAM_ID};
// A system the core has no lock wait for: one poll.
const TuneRequest kOther{SYS_DVBC_ANNEX_B, 346000000, 6000000, 5360537, QAM_256, ZARN_NO_STREAM_ID};

// ---------------------------------------------------------------------------------------------
// One simulated front end with its device context and the outputs of the operations.

// Outputs start as values the core never stores.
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
	zarn_raw_readings raw{0xE0, 0xE1, 0xE2E3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, -23};
	zarn_part_info part{};
	Outputs() { std::memset(&part, 0x5A, sizeof part); }
};

struct World {
	zarn::sim::Frontend fe;
	zarn::host::ClockBinding clock{fe};
	zarn_state state{};
	zarn::sim::Air air{trace_air()};
	Outputs out;

	World(u8 tuner_revision, u8 demod_revision, u8 ts_bus_mode, u8 ts_clock_mode)
	{
		fe.tuner.back_door().settings().revision = tuner_revision;
		fe.demod.back_door().settings().revision = demod_revision;
		air.attach(fe);
		zarn_op_attach(&state, fe.adapter(), ts_bus_mode, ts_clock_mode);
	}

	void tune(const TuneRequest &r)
	{
		zarn_drv_set_frontend(&state, r.system, r.frequency_hz, r.bandwidth_hz, r.symbol_rate, r.modulation,
				      r.stream_id);
	}
};

// ---------------------------------------------------------------------------------------------
// Start states: how a fresh front end is brought to it before the operation.

struct StartState {
	const char *name;
	std::function<void(World &)> reach;
	u8 tuner_revision = '2';
	u8 demod_revision = '2';
	u8 ts_bus_mode = 0;
	u8 ts_clock_mode = 0;
	// Only the first initialisation and the part information: a start that differs from another
	// in the chips' revisions or the transport-stream mode alone, which nothing else reads.
	bool bring_up_only = false;

	bool runs(const std::string &operation) const
	{
		return !bring_up_only || operation == "init" || operation.starts_with("read_part_info");
	}
};

// The chips brought up before (by an earlier driver, as Frontend::start_initialised() leaves
// them), the context marked initialised as an adapter that knows it does, then zarn_drv_init():
// the wake-up path. The states after an initialisation are reached this way, all but init_cold:
// a cold initialisation downloads both firmware images, some two thousand transfers that every
// run from such a state would make again before its operation.
void bring_up(World &w)
{
	w.fe.start_initialised();
	w.state.isInited = true;
	zarn_drv_init(&w.state);
}

std::function<void(World &)> bring_up_and_tune(const TuneRequest &r)
{
	return [r](World &w) {
		bring_up(w);
		w.tune(r);
	};
}

std::vector<StartState> start_states()
{
	std::vector<StartState> s;
	// Power-on, the context never initialised: revisions with the tuner image and the
	// record-framed patch, the line-framed patch only, no image at all; and a transport-stream
	// mode other than 0.
	s.push_back({"poweron", [](World &) {}});
	s.push_back({"poweron_rev14", [](World &) {}, '1', '4', 0, 0, true});
	s.push_back({"poweron_rev15", [](World &) {}, '1', '5', 0, 0, true});
	s.push_back({"poweron_ts2_81", [](World &) {}, '2', '2', 2, 0x81, true});
	// Chips brought up before, by an earlier driver: the context new, or marked initialised.
	s.push_back({"chips_up", [](World &w) { w.fe.start_initialised(); }});
	s.push_back({"chips_up_marked", [](World &w) {
			     w.fe.start_initialised();
			     w.state.isInited = true;
		     }});
	// Initialised, awake, no system yet: by a cold initialisation, and by the wake-up path.
	s.push_back({"init_cold", [](World &w) { zarn_drv_init(&w.state); }});
	s.push_back({"init", bring_up});
	s.push_back({"asleep_fresh", [](World &w) {
			     bring_up(w);
			     zarn_drv_sleep(&w.state);
		     }});
	s.push_back({"asleep", [](World &w) {
			     bring_up(w);
			     w.tune(kDvbT2);
			     zarn_drv_sleep(&w.state);
		     }});
	s.push_back({"T_locked", bring_up_and_tune(kDvbT)});
	s.push_back({"T_nolock", bring_up_and_tune(kDvbTEmpty)});
	s.push_back({"T_on_T2", bring_up_and_tune(kT2InT)});
	s.push_back({"T2_locked", bring_up_and_tune(kDvbT2)});
	s.push_back({"T2_auto_locked", bring_up_and_tune(kDvbT2Auto)});
	s.push_back({"T2_nolock", bring_up_and_tune(kDvbT2Empty)});
	s.push_back({"C_locked", bring_up_and_tune(kDvbC)});
	s.push_back({"C_nolock", bring_up_and_tune(kDvbCEmpty)});
	s.push_back({"other", bring_up_and_tune(kOther)});
	return s;
}

// ---------------------------------------------------------------------------------------------
// Operations. Each runs on a world and writes its return values and outputs into the record.

constexpr u8 kStaleResult = 0xA5; // last_result before every call: each call clears it

void put_wait(Text &t, const zarn_lock_wait &w)
{
	t.put(" wait system=").num(static_cast<long long>(raw(w.delivery_system)));
	t.put(" req_plp_id=").num(w.req_plp_id);
	t.put(" polls_left=").num(w.polls_left);
	t.put(" sleep_ms=").num(w.sleep_ms);
	t.put(" status=").hexnum(raw(w.status));
	t.put(" outcome=").num(w.outcome);
}

// The tune in steps, as an adapter runs it (zarn_op.h): each call starts from a stale last_result
// and is recorded with its return, last_result and the wait record after it.
void tune_stepped(World &w, const TuneRequest &r, Text &t)
{
	zarn_lock_wait wait;
	std::memset(&wait, 0x5A, sizeof wait);
	int ret = zarn_drv_tune_program(&w.state, r.system, r.frequency_hz, r.bandwidth_hz, r.symbol_rate, r.modulation,
					r.stream_id, &wait);
	t.put("call tune_program ret=").num(ret).put(" last_result=").num(w.state.last_result);
	put_wait(t, wait);
	t.ch('\n');
	// A bound far beyond any wait the chips allow, so that a core that never ends it still ends.
	for (unsigned calls = 0;; calls++) {
		if (wait.sleep_ms != 0)
			msleep(wait.sleep_ms);
		if (wait.outcome != ZARN_LOCK_WAITING)
			break;
		if (calls == 100000) {
			t.put("stepped tune still waiting after 100000 polls\n");
			break;
		}
		w.state.last_result = kStaleResult;
		ret = zarn_drv_lock_poll(&w.state, &wait);
		t.put("call lock_poll ret=").num(ret).put(" last_result=").num(w.state.last_result);
		put_wait(t, wait);
		t.ch('\n');
	}
}

struct Operation {
	std::string name;
	std::function<int(World &, Text &)> run; // returns the operation's return value
};

std::vector<Operation> operations()
{
	std::vector<Operation> ops;
	ops.push_back({"init", [](World &w, Text &) { return zarn_drv_init(&w.state); }});
	ops.push_back({"sleep", [](World &w, Text &) { return zarn_drv_sleep(&w.state); }});
	const std::pair<const char *, const TuneRequest *> tunes[] = {
		{"T", &kDvbT},
		{"T_7MHz", &kDvbT7},
		{"T_empty", &kDvbTEmpty},
		{"T_on_T2", &kT2InT},
		{"T2_plp1", &kDvbT2},
		{"T2_auto", &kDvbT2Auto},
		{"T2_plp_out_of_range", &kDvbT2OutOfRange},
		{"T2_empty", &kDvbT2Empty},
		{"C", &kDvbC},
		{"C_empty", &kDvbCEmpty},
		{"other", &kOther},
	};
	for (const auto &[name, req] : tunes) {
		const TuneRequest r = *req;
		ops.push_back({std::string("set_frontend_") + name, [r](World &w, Text &) {
				       return zarn_drv_set_frontend(&w.state, r.system, r.frequency_hz, r.bandwidth_hz,
								    r.symbol_rate, r.modulation, r.stream_id);
			       }});
		ops.push_back({std::string("stepped_") + name, [r](World &w, Text &t) {
				       tune_stepped(w, r, t);
				       return 0;
			       }});
	}
	ops.push_back({"read_status", [](World &w, Text &) { return zarn_drv_read_status(&w.state, &w.out.status); }});
	ops.push_back({"read_snr", [](World &w, Text &) { return zarn_drv_read_snr(&w.state, &w.out.snr); }});
	ops.push_back({"read_ber", [](World &w, Text &) { return zarn_drv_read_ber(&w.state, &w.out.ber); }});
	ops.push_back({"read_ucblocks", [](World &w, Text &) { return zarn_drv_read_ucblocks(&w.state, &w.out.ucblocks); }});
	ops.push_back({"read_signal_strength",
		       [](World &w, Text &) { return zarn_drv_read_signal_strength(&w.state, &w.out.strength); }});
	ops.push_back({"get_frontend", [](World &w, Text &) {
			       Outputs &o = w.out;
			       return zarn_drv_get_frontend(&w.state, &o.symbol_rate, &o.modulation, &o.transmission_mode,
							    &o.guard_interval, &o.hierarchy, &o.code_rate_HP, &o.code_rate_LP,
							    &o.inversion, &o.fec_inner);
		       }});
	ops.push_back({"read_raw", [](World &w, Text &) { return zarn_drv_read_raw(&w.state, &w.out.raw); }});
	ops.push_back({"read_standard", [](World &w, Text &) { return zarn_drv_read_standard(&w.state, &w.out.standard); }});
	ops.push_back({"read_part_info_demod",
		       [](World &w, Text &) { return zarn_drv_read_part_info(&w.state, false, &w.out.part); }});
	ops.push_back({"read_part_info_tuner",
		       [](World &w, Text &) { return zarn_drv_read_part_info(&w.state, true, &w.out.part); }});
	return ops;
}

// ---------------------------------------------------------------------------------------------
// The record of one run.

void put_event(Text &t, const TraceEvent &e)
{
	switch (e.dir) {
	case Direction::Sleep:
		t.put("S ").num(e.sleep_ms).ch('\n');
		return;
	case Direction::Write:
		t.put("W ").hex2(e.addr & 0xFF);
		if (e.addr > 0xFF)
			t.put("+").hexnum(e.addr >> 8);
		t.ch(' ').bytes(e.bytes.data(), e.bytes.size());
		break;
	case Direction::Read:
		t.put("R ").hex2(e.addr & 0xFF);
		if (e.addr > 0xFF)
			t.put("+").hexnum(e.addr >> 8);
		t.put(" [").num(e.len).put("] ").bytes(e.bytes.data(), e.bytes.size());
		break;
	}
	t.put(" => ").num(e.result).ch('\n');
}

void put_state(Text &t, const zarn_state &s)
{
	t.put("state isInited=").num(static_cast<long long>(raw(s.isInited)));
	t.put(" demod_addr=").hexnum(s.demod_addr).put(" tuner_addr=").hexnum(s.tuner_addr);
	t.put(" current_system=").num(static_cast<long long>(raw(s.current_system)));
	t.put(" plp_id=").num(s.plp_id).put(" stream=").num(s.stream).put(" dvbc_symrate=").num(s.dvbc_symrate);
	t.put(" dvbt2_profile=").num(s.dvbt2_profile).put(" ts_bus_mode=").num(s.ts_bus_mode);
	t.put(" ts_clock_mode=").num(s.ts_clock_mode).put(" last_result=").num(s.last_result).ch('\n');
	const zarn_tuner_reply &tr = s.tuner_reply;
	t.put("state tuner_reply tunint=").num(tr.tunint).put(" atvint=").num(tr.atvint).put(" dtvint=").num(tr.dtvint);
	t.put(" err=").num(tr.err).put(" cts=").num(tr.cts);
	const zarn_demod_reply &dr = s.demod_reply;
	t.put(" demod_reply ddint=").num(dr.ddint).put(" scanint=").num(dr.scanint).put(" err=").num(dr.err);
	t.put(" cts=").num(dr.cts).ch('\n');
	t.put("state sndBuffer ").bytes(s.sndBuffer, sizeof s.sndBuffer).ch('\n');
	t.put("state revBuffer ").bytes(s.revBuffer, sizeof s.revBuffer).ch('\n');
}

void put_outputs(Text &t, const Outputs &o)
{
	t.put("out status=").hexnum(raw(o.status)).put(" snr=").num(o.snr).put(" ber=").num(o.ber);
	t.put(" ucblocks=").num(o.ucblocks).put(" strength=").num(o.strength).put(" standard=").num(o.standard);
	t.ch('\n');
	t.put("out frontend symbol_rate=").num(o.symbol_rate);
	t.put(" modulation=").num(static_cast<long long>(raw(o.modulation)));
	t.put(" transmission_mode=").num(static_cast<long long>(raw(o.transmission_mode)));
	t.put(" guard_interval=").num(static_cast<long long>(raw(o.guard_interval)));
	t.put(" hierarchy=").num(static_cast<long long>(raw(o.hierarchy)));
	t.put(" code_rate_HP=").num(static_cast<long long>(raw(o.code_rate_HP)));
	t.put(" code_rate_LP=").num(static_cast<long long>(raw(o.code_rate_LP)));
	t.put(" inversion=").num(static_cast<long long>(raw(o.inversion)));
	t.put(" fec_inner=").num(static_cast<long long>(raw(o.fec_inner))).ch('\n');
	const zarn_raw_readings &r = o.raw;
	t.put("out raw valid=").hexnum(r.valid).put(" standard=").num(r.standard).put(" ts_bit_rate=").num(r.ts_bit_rate);
	t.put(" snr=").num(r.snr).put(" ber_exponent=").num(r.ber_exponent).put(" ber_mantissa=").num(r.ber_mantissa);
	t.put(" uncor_low=").num(r.uncor_low).put(" uncor_high=").num(r.uncor_high).put(" level=").num(r.level);
	t.ch('\n');
	t.put("out part reply=").bytes(o.part.reply, sizeof o.part.reply).put(" revision=").num(o.part.revision);
	t.put(" acknowledged=").num(static_cast<long long>(raw(o.part.acknowledged))).ch('\n');
}

// ---------------------------------------------------------------------------------------------
// The runs of one operation from one start state.

constexpr std::size_t kKinds = 5; // clean, then the four fault kinds
const char *const kKindNames[kKinds] = {"clean", "write_nack", "read_nack", "no_cts", "error_bit"};

std::size_t kind_slot(FaultKind k)
{
	switch (k) {
	case FaultKind::WriteNack:
		return 1;
	case FaultKind::ReadNack:
		return 2;
	case FaultKind::NoCts:
		return 3;
	case FaultKind::ErrorBit:
		return 4;
	}
	return 0;
}

struct Run {
	std::string name;
	std::size_t kind; // kKindNames
	std::uint64_t digest;
	std::string text; // the record, kept with --full only
};

struct Mode {
	bool full = false;
	std::string only; // empty: all
};

bool selected(const Mode &m, const std::string &name)
{
	if (m.only.empty())
		return true;
	return name == m.only ||
	       (name.size() > m.only.size() && name.compare(0, m.only.size(), m.only) == 0 && name[m.only.size()] == '/');
}

std::unique_ptr<World> start(const StartState &st)
{
	auto w = std::make_unique<World>(st.tuner_revision, st.demod_revision, st.ts_bus_mode, st.ts_clock_mode);
	w->fe.tracing = false;
	st.reach(*w);
	w->fe.tracing = true;
	w->fe.clear_trace();
	w->out = Outputs{};
	w->state.last_result = kStaleResult;
	return w;
}

// One run: the record's text, in a buffer of the thread's that the next run reuses.
const std::string &run_once(const Operation &op, const StartState &st, const std::string &name,
			    const std::optional<std::pair<FaultKind, std::size_t>> &fault, std::vector<TraceEvent> *clean_trace,
			    std::size_t *base)
{
	const auto w = start(st);
	if (base != nullptr)
		*base = w->fe.transfer_count();
	if (fault)
		w->fe.inject(zarn::sim::fault_at(fault->first, w->fe.transfer_count() + fault->second));
	Text calls;
	const int ret = op.run(*w, calls);
	thread_local Text t;
	t.s.clear();
	t.put("run ").put(name).ch('\n');
	for (const TraceEvent &e : w->fe.trace())
		put_event(t, e);
	t.put(calls.s);
	t.put("ret ").num(ret).ch('\n');
	put_state(t, w->state);
	put_outputs(t, w->out);
	for (const std::string &p : w->fe.protocol_errors())
		t.put("protocol error ").put(p).ch('\n');
	t.put("end\n");
	if (clean_trace != nullptr)
		*clean_trace = w->fe.trace();
	return t.s;
}

std::vector<Run> runs_of(const Operation &op, const StartState &st, const Mode &mode)
{
	std::vector<Run> out;
	const std::string prefix = op.name + "/" + st.name + "/";
	auto keep = [&](std::string name, std::size_t kind, const std::string &text) {
		if (!selected(mode, name))
			return;
		Run r{std::move(name), kind, digest_of(text), {}};
		if (mode.full)
			r.text = text;
		out.push_back(std::move(r));
	};
	std::vector<TraceEvent> clean;
	std::size_t base = 0;
	keep(prefix + "clean", 0, run_once(op, st, prefix + "clean", std::nullopt, &clean, &base));
	// The transfers of the fault-free run, as the fault sweep numbers them from the operation's
	// first.
	for (const TraceEvent &e : clean) {
		if (e.dir == Direction::Sleep)
			continue;
		const std::size_t pos = e.index - base;
		const FaultKind write_kinds[] = {FaultKind::WriteNack, FaultKind::NoCts, FaultKind::ErrorBit};
		const FaultKind read_kinds[] = {FaultKind::ReadNack, FaultKind::NoCts, FaultKind::ErrorBit};
		for (FaultKind k : e.dir == Direction::Write ? write_kinds : read_kinds) {
			const std::string name = prefix + kKindNames[kind_slot(k)] + "@" + std::to_string(pos);
			if (!selected(mode, name))
				continue;
			keep(name, kind_slot(k), run_once(op, st, name, std::make_pair(k, pos), nullptr, nullptr));
		}
	}
	return out;
}

unsigned default_jobs()
{
	cpu_set_t set;
	if (sched_getaffinity(0, sizeof set, &set) == 0)
		return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
	return std::max(1u, std::thread::hardware_concurrency());
}

// The lines of --groups for the runs of one operation from one start state: per fault kind
// that has runs, "OPERATION STATE KIND RUNS DIGEST", the digest taken over the runs' digests as
// the default output prints them, in order.
std::vector<std::string> group_lines(const Operation &op, const StartState &st, const std::vector<Run> &runs)
{
	std::uint64_t d[kKinds];
	std::size_t n[kKinds] = {};
	std::fill(std::begin(d), std::end(d), kFnvBasis);
	for (const Run &r : runs) {
		d[r.kind] = digest_of(digest_text(r.digest) + "\n", d[r.kind]);
		n[r.kind]++;
	}
	std::vector<std::string> out;
	for (std::size_t k = 0; k < kKinds; k++)
		if (n[k] != 0)
			out.push_back(op.name + " " + st.name + " " + kKindNames[k] + " " + std::to_string(n[k]) + " " +
				      digest_text(d[k]));
	return out;
}

// The key of a group line: its first three words.
std::string key_of(const std::string &line)
{
	std::size_t at = 0;
	for (int words = 0; words < 3 && at != std::string::npos; words++)
		at = line.find(' ', at == 0 ? 0 : at + 1);
	return at == std::string::npos ? line : line.substr(0, at);
}

// --check: the group lines made against those of FILE that the selection covers, in order.
int check(const char *file, const std::vector<std::string> &got, const std::function<bool(const std::string &)> &covered)
{
	std::FILE *f = std::fopen(file, "r");
	if (f == nullptr) {
		std::fprintf(stderr, "zarn_core_trace: cannot read %s: %s\n", file, std::strerror(errno));
		return 2;
	}
	std::vector<std::string> want;
	char buf[512];
	while (std::fgets(buf, sizeof buf, f) != nullptr) {
		std::string line(buf);
		while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
			line.pop_back();
		if (line.empty() || line[0] == '#')
			continue;
		if (covered(line))
			want.push_back(line);
	}
	std::fclose(f);
	if (want == got) {
		std::printf("%zu groups, all as in %s\n", got.size(), file);
		return 0;
	}
	std::vector<std::string> w = want, g = got;
	std::sort(w.begin(), w.end());
	std::sort(g.begin(), g.end());
	std::size_t differ = 0;
	auto find_key = [](const std::vector<std::string> &v, const std::string &key) -> const std::string * {
		for (const std::string &l : v)
			if (key_of(l) == key)
				return &l;
		return nullptr;
	};
	std::printf("groups (operation, start state, fault kind; runs, digest) that differ from %s:\n", file);
	for (const std::string &l : want) {
		const std::string *other = find_key(got, key_of(l));
		if (other != nullptr && *other == l)
			continue;
		differ++;
		if (other == nullptr)
			std::printf("  %s: expected, not made\n", l.c_str());
		else
			std::printf("  %s: expected %s, made %s\n", key_of(l).c_str(), l.substr(key_of(l).size() + 1).c_str(),
				    other->substr(key_of(*other).size() + 1).c_str());
	}
	for (const std::string &l : got)
		if (find_key(want, key_of(l)) == nullptr) {
			differ++;
			std::printf("  %s: made, not expected\n", l.c_str());
		}
	if (differ == 0)
		std::printf("  none, but the groups come in another order\n");
	std::printf("%zu of %zu groups differ. The runs of a group: zarn_core_trace --full --only OPERATION/STATE; "
		    "the first run that differs, against the core before the rewrite: scripts/core-compare.sh\n",
		    differ, std::max(want.size(), got.size()));
	return 1;
}

int usage(const char *argv0)
{
	std::fprintf(stderr, "usage: %s [--full | --groups | --check FILE] [--only RUN] [--jobs N] [--list]\n", argv0);
	return 2;
}

} // namespace

int main(int argc, char **argv)
{
	Mode mode;
	bool groups = false;
	bool list = false;
	const char *check_file = nullptr;
	unsigned jobs = default_jobs();
	for (int i = 1; i < argc; i++) {
		const std::string_view a = argv[i];
		if (a == "--full") {
			mode.full = true;
		} else if (a == "--groups") {
			groups = true;
		} else if (a == "--check" && i + 1 < argc) {
			check_file = argv[++i];
		} else if (a == "--list") {
			list = true;
		} else if (a == "--only" && i + 1 < argc) {
			mode.only = argv[++i];
		} else if (a == "--jobs" && i + 1 < argc) {
			jobs = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
			if (jobs == 0)
				return usage(argv[0]);
		} else {
			return usage(argv[0]);
		}
	}
	if (int{mode.full} + int{groups} + int{check_file != nullptr} > 1)
		return usage(argv[0]);

	const std::vector<Operation> ops = operations();
	const std::vector<StartState> states = start_states();
	if (list) {
		for (const Operation &op : ops)
			std::printf("operation %s\n", op.name.c_str());
		for (const StartState &st : states)
			std::printf("state %s\n", st.name);
		return 0;
	}

	// With --only, only the groups that may hold a chosen run.
	auto covers_group = [&](const std::string &group) {
		const std::string g = group + "/", o = mode.only + "/";
		return mode.only.empty() || g.compare(0, o.size(), o) == 0 || o.compare(0, g.size(), g) == 0;
	};
	struct Task {
		const Operation *op;
		const StartState *st;
		std::vector<Run> runs;
		bool done = false;
	};
	std::deque<Task> tasks;
	for (const Operation &op : ops)
		for (const StartState &st : states)
			if (st.runs(op.name) && covers_group(op.name + "/" + st.name))
				tasks.push_back({&op, &st, {}, false});

	// Workers take the tasks in order, at most a window ahead of the printing (the records of
	// --full are large); the main thread prints them in order.
	std::mutex mu;
	std::condition_variable cv;
	std::size_t next = 0, printed = 0;
	const std::size_t window = std::size_t{jobs} * 4;
	auto worker = [&] {
		for (;;) {
			std::size_t i;
			{
				std::unique_lock lock(mu);
				cv.wait(lock, [&] { return next >= tasks.size() || next < printed + window; });
				if (next >= tasks.size())
					return;
				i = next++;
			}
			std::vector<Run> runs = runs_of(*tasks[i].op, *tasks[i].st, mode);
			{
				std::lock_guard lock(mu);
				tasks[i].runs = std::move(runs);
				tasks[i].done = true;
			}
			cv.notify_all();
		}
	};
	std::vector<std::thread> threads;
	for (unsigned j = 0; j < jobs; j++)
		threads.emplace_back(worker);

	std::vector<std::string> made; // --check: the group lines
	for (std::size_t i = 0; i < tasks.size(); i++) {
		std::vector<Run> runs;
		{
			std::unique_lock lock(mu);
			cv.wait(lock, [&] { return tasks[i].done; });
			runs = std::move(tasks[i].runs);
		}
		if (groups || check_file != nullptr) {
			for (std::string &line : group_lines(*tasks[i].op, *tasks[i].st, runs)) {
				if (groups)
					std::printf("%s\n", line.c_str());
				else
					made.push_back(std::move(line));
			}
		} else {
			for (const Run &r : runs) {
				if (mode.full)
					std::fwrite(r.text.data(), 1, r.text.size(), stdout);
				else
					std::printf("%s %s\n", digest_text(r.digest).c_str(), r.name.c_str());
			}
		}
		{
			std::lock_guard lock(mu);
			printed = i + 1;
		}
		cv.notify_all();
	}
	for (std::thread &t : threads)
		t.join();
	int status = 0;
	if (check_file != nullptr) {
		status = check(check_file, made, [&](const std::string &line) {
			// A group line of the file is covered when its operation and state are.
			const std::size_t a = line.find(' '), b = a == std::string::npos ? a : line.find(' ', a + 1);
			return b != std::string::npos && covers_group(line.substr(0, a) + "/" + line.substr(a + 1, b - a - 1));
		});
	}
	if (std::fflush(stdout) != 0 || std::ferror(stdout))
		return 2;
	return status;
}

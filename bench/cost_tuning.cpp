// SPDX-License-Identifier: GPL-2.0
// Cost of tuning: a tune of each delivery system with and without the delivery-system switch, the
// DVB-T request that locks on a DVB-T2 signal, an unsupported system, the lock wait ending early or
// running out, and a tuner that is slow to raise its flags. Each row also checks what the chips were
// left set to (frequency, bandwidth properties, PLP, gate).
#include "cost_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace zarn::bench {
namespace {

using sim::ChipId;

// Properties a tune leaves set, and their values.
constexpr std::uint16_t tuner_fef_prop = 0x0711; // 1 FEF off, 3 FEF on
constexpr std::uint16_t fef_off = 1;
constexpr std::uint16_t fef_on = 3;
constexpr std::uint16_t tuner_bandwidth_prop = 0x0703;
constexpr std::uint16_t fef_setup_props[] = {0x070E, 0x0708}; // set to 0 after the FEF set-up
constexpr std::uint16_t demod_bandwidth_prop = 0x100A;
constexpr std::uint16_t dvbc_symbol_rate_prop = 0x1102; // in kilosymbols per second
constexpr std::uint16_t dvbc_constellation_prop = 0x1101;

// DD status flags of the simulated demodulator.
constexpr sim::Byte dd_locked = 0x04;    // byte 2: dl
constexpr sim::Byte dd_early_end = 0x20; // byte 1: rsqint bit 5

struct Tune {
	fe_delivery_system_t system;
	std::uint32_t hz;
	std::uint32_t bandwidth_hz;
	std::uint32_t symbol_rate;
	fe_modulation_t modulation;
	std::uint32_t stream_id;

	void operator()(zarn_state &state) const
	{
		zarn_drv_set_frontend(&state, system, hz, bandwidth_hz, symbol_rate, modulation, stream_id);
	}
};

constexpr std::uint32_t no_stream = ZARN_NO_STREAM_ID;
constexpr Tune t2_474{SYS_DVBT2, 474000000, 8000000, 0, QAM_AUTO, 1};
constexpr Tune t_506{SYS_DVBT, 506000000, 8000000, 0, QAM_AUTO, no_stream};
constexpr Tune t_538{SYS_DVBT, 538000000, 8000000, 0, QAM_AUTO, no_stream};
constexpr Tune c_346{SYS_DVBC_ANNEX_A, 346000000, 8000000, 6900000, QAM_256, no_stream};
constexpr Tune annex_c{SYS_DVBC_ANNEX_C, 346000000, 8000000, 6900000, QAM_256, no_stream};

// What the chips must hold after the tune.
struct Expect {
	std::uint32_t hz;
	std::uint16_t tuner_bandwidth;
	std::optional<std::uint16_t> demod_bandwidth;
	std::optional<std::uint8_t> plp;
};

std::string check_tune(const sim::Frontend &fe, const Expect &want)
{
	std::string wrong;
	auto add = [&](const std::string &s) { wrong += (wrong.empty() ? "" : "; ") + s; };
	if (fe.tuner.live().frequency_hz != want.hz)
		add(fmt::format("tuner at {} Hz, not {}", fe.tuner.live().frequency_hz, want.hz));
	const auto tb = fe.tuner.state().properties.find(tuner_bandwidth_prop);
	if (tb == fe.tuner.state().properties.end() || tb->second != want.tuner_bandwidth)
		add(fmt::format("tuner bandwidth property is not 0x{:04X}", want.tuner_bandwidth));
	if (want.demod_bandwidth) {
		const auto db = fe.demod.state().properties.find(demod_bandwidth_prop);
		if (db == fe.demod.state().properties.end() || db->second != *want.demod_bandwidth)
			add(fmt::format("demodulator bandwidth property is not 0x{:04X}", *want.demod_bandwidth));
	}
	if (want.plp && fe.demod.live().selected_plp != want.plp)
		add(fmt::format("PLP {} not selected", *want.plp));
	if (fe.demod.live().gate_open)
		add("gate left open");
	return wrong;
}

// How the tuner answers its status polls after a tune command.
enum class TunerWait { AtOnce, NoTunint, NoDtvint };

// Prepares a front end whose chips answer at once: an earlier tune on `before` (if any), then the
// demodulator reporting `dd_status` flags (byte 2), `dd_int` (byte 1) and a standard code.
std::function<void(sim::Frontend &, zarn_state &)> prepared(std::optional<Tune> before, sim::Byte dd_status, sim::Byte dd_int,
							    sim::Byte standard, TunerWait wait = TunerWait::AtOnce)
{
	return [=](sim::Frontend &fe, zarn_state &state) {
		fe.start_initialised(); // tunes follow an initialisation: the chips run their firmware
		fe.fixed_air().conditions.dd_status = dd_locked;
		if (before)
			(*before)(state);
		fe.fixed_air().conditions.dd_status = dd_status;
		fe.fixed_air().conditions.dd_int = dd_int;
		fe.fixed_air().conditions.standard = standard;
		if (wait == TunerWait::NoTunint)
			fe.tuner.back_door().flag_timing().tunint_after_polls = std::nullopt;
		if (wait == TunerWait::NoDtvint)
			fe.tuner.back_door().flag_timing().dtvint_after_polls = std::nullopt;
	};
}

// What learning the outcome of a tune takes: DD status answers until the one that shows lock or
// the early end, and tuner status reads until tuning done and then digital TV show. A flag that
// never shows is waited for as long as the driver's wait allows: how long to wait is a timing
// choice, not a protocol rule, so the report takes those budgets as given.
struct Outcome {
	std::size_t dd_answers = 1;
	std::size_t tuner_reads = 2;
};
constexpr std::size_t terrestrial_wait_answers = 500;
constexpr std::size_t cable_wait_answers = 200;
constexpr std::size_t tunint_wait_reads = 4;
constexpr std::size_t dtvint_wait_reads = 3;

std::uint16_t bandwidth_mhz(const Tune &t)
{
	return static_cast<std::uint16_t>(t.bandwidth_hz / 1000000);
}

// The needs of a tune. A new delivery system needs the tuner's FEF set-up with its two
// properties after it. The tuner tunes with FEF off and its bandwidth set, and ends with FEF on
// for DVB-T2 only; learning that it tuned takes its status reads. A terrestrial tune chooses the
// PLP and sets the demodulator's bandwidth; a cable tune sets bandwidth, symbol rate and
// constellation. The demodulator is restarted once the tuner is on frequency, and its DD status
// answers tell the outcome.
Needs tune_needs(const Tune &t, bool new_system, Outcome o = {}, std::size_t plp_choices = 1)
{
	const bool t2 = t.system == SYS_DVBT2;
	const bool terrestrial = t2 || t.system == SYS_DVBT;
	const bool cable = t.system == SYS_DVBC_ANNEX_A;
	Needs n;
	if (new_system) {
		n.send(protocol::tuner::fef_setup);
		for (std::uint16_t id : fef_setup_props)
			n.hold(ChipId::Tuner, id, 0);
	}
	n.hold_first(ChipId::Tuner, tuner_fef_prop, fef_off).hold(ChipId::Tuner, tuner_fef_prop, t2 ? fef_on : fef_off);
	const std::uint16_t tuner_bw =
		terrestrial ? static_cast<std::uint16_t>(0x20 | std::clamp<std::uint16_t>(bandwidth_mhz(t), 6, 8))
		: cable     ? 0x38
			    : 0x26;
	n.hold(ChipId::Tuner, tuner_bandwidth_prop, tuner_bw).send(protocol::tuner::tune).learn(ChipId::Tuner, o.tuner_reads);
	if (terrestrial)
		n.send(protocol::demod::plp_select, plp_choices)
			.hold(ChipId::Demod, demod_bandwidth_prop, static_cast<std::uint16_t>(0x2F0 | bandwidth_mhz(t)));
	if (cable)
		n.hold(ChipId::Demod, demod_bandwidth_prop, 0x38)
			.hold(ChipId::Demod, dvbc_symbol_rate_prop, static_cast<std::uint16_t>(t.symbol_rate / 1000))
			.hold(ChipId::Demod, dvbc_constellation_prop, 11); // QAM 256
	n.send(protocol::demod::restart).send(protocol::demod::dd_status, o.dd_answers);
	return n;
}

} // namespace

Group tuning_operations()
{
	const Expect t2_expect{474000000, 0x28, 0x02F8, 1};
	const Expect c_expect{346000000, 0x38, 0x0038, std::nullopt};
	Group g{"Tuning", {}};
	auto add = [&](std::string name, std::function<void(sim::Frontend &, zarn_state &)> prepare, const Tune &tune,
		       Needs needs, Expect want) {
		g.operations.push_back({std::move(name), std::move(prepare), tune, std::move(needs),
					[want](const sim::Frontend &fe) { return check_tune(fe, want); }});
	};

	add("tune DVB-T2, switch from DVB-T", prepared(t_506, dd_locked, 0, protocol::demod::standard_dvbt2), t2_474,
	    tune_needs(t2_474, true), t2_expect);
	add("tune DVB-T2, same system", prepared(t2_474, dd_locked, 0, protocol::demod::standard_dvbt2), t2_474,
	    tune_needs(t2_474, false), t2_expect);
	add("tune DVB-T, switch from DVB-T2", prepared(t2_474, dd_locked, 0, protocol::demod::standard_dvbt), t_506,
	    tune_needs(t_506, true), {506000000, 0x28, 0x02F8, 1});
	add("tune DVB-T, same system", prepared(t_506, dd_locked, 0, protocol::demod::standard_dvbt), t_538,
	    tune_needs(t_538, false), {538000000, 0x28, 0x02F8, 0});
	// A DVB-T request that finds a DVB-T2 signal gives the demodulator its PLP choice once more.
	add("tune DVB-T, locks on DVB-T2", prepared(t_506, dd_locked, 0, protocol::demod::standard_dvbt2), t_538,
	    tune_needs(t_538, false, {}, 2), {538000000, 0x28, 0x02F8, 0});
	add("tune DVB-C, switch from DVB-T", prepared(t_506, dd_locked, 0, protocol::demod::standard_dvbc), c_346,
	    tune_needs(c_346, true), c_expect);
	add("tune DVB-C, same system", prepared(c_346, dd_locked, 0, protocol::demod::standard_dvbc), c_346,
	    tune_needs(c_346, false), c_expect);
	add("tune DVB-C annex C (unsupported), switch", prepared(t2_474, 0, 0, 0), annex_c, tune_needs(annex_c, true),
	    {346000000, 0x26, 0x02F8, std::nullopt});

	add("tune DVB-T2, early end at the first poll", prepared(t2_474, 0, dd_early_end, protocol::demod::standard_dvbt2),
	    t2_474, tune_needs(t2_474, false), t2_expect);
	add("tune DVB-T2, no lock (wait runs out)", prepared(t2_474, 0, 0, protocol::demod::standard_dvbt2), t2_474,
	    tune_needs(t2_474, false, {terrestrial_wait_answers, 2}), t2_expect);
	add("tune DVB-C, no lock (wait runs out)", prepared(c_346, 0, dd_early_end, protocol::demod::standard_dvbc), c_346,
	    tune_needs(c_346, false, {cable_wait_answers, 2}), c_expect);
	add("tune DVB-T2, tuner shows no tunint",
	    prepared(t2_474, dd_locked, 0, protocol::demod::standard_dvbt2, TunerWait::NoTunint), t2_474,
	    tune_needs(t2_474, false, {1, tunint_wait_reads}), t2_expect);
	add("tune DVB-T2, tuner shows no dtvint",
	    prepared(t2_474, dd_locked, 0, protocol::demod::standard_dvbt2, TunerWait::NoDtvint), t2_474,
	    tune_needs(t2_474, false, {1, 1 + dtvint_wait_reads}), t2_expect);
	return g;
}

} // namespace zarn::bench

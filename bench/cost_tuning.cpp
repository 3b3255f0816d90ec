// Cost of tuning: a tune of each delivery system with and without the delivery-system switch, the
// DVB-T request that locks on a DVB-T2 signal, an unsupported system, the lock wait ending early or
// running out, and a tuner that is slow to raise its flags. Each row also checks what the chips were
// left set to (frequency, bandwidth properties, PLP, gate).
#include "cost_report.h"

#include <fmt/format.h>

#include <optional>

namespace zarn::bench {
namespace {

constexpr std::size_t fef_setup_properties = 3; // 0x070E, 0x0708, 0x0711
constexpr std::size_t dvbc_properties = 3;      // 0x100A, 0x1102, 0x1101
constexpr unsigned int terrestrial_settle_ms = 100;
constexpr unsigned int cable_settle_ms = 80;
constexpr unsigned int lock_poll_ms = 10;
constexpr std::size_t terrestrial_polls = 500;
constexpr std::size_t cable_polls = 200;
constexpr unsigned int plp_again_ms = 340;
constexpr std::size_t tunint_polls = 4;
constexpr unsigned int tunint_sleep_ms = 50;
constexpr std::size_t dtvint_polls = 3;
constexpr unsigned int dtvint_sleep_ms = 10;

// DD status flags of the simulated demodulator.
constexpr sim::Byte dd_locked = 0x04;     // byte 2: dl
constexpr sim::Byte dd_early_end = 0x20;  // byte 1: rsqint bit 5

// The delivery-system switch: FEF set-up through the gate, then a restart.
void system_switch(Minimum &m)
{
	m.command(cmd::gate)
		.command(cmd::tuner_fef_setup)
		.command(cmd::property, fef_setup_properties)
		.command(cmd::gate)
		.command(cmd::demod_restart);
}

// How the tuner answers the polls after a tune command.
enum class TunerWait { AtOnce, NoTunint, NoDtvint };

// Tuner programming through the gate: FEF off, bandwidth, tune, the flag polls, FEF on for DVB-T2.
void tuner_programming(Minimum &m, bool dvbt2, TunerWait wait = TunerWait::AtOnce)
{
	m.command(cmd::gate).command(cmd::property, 2).command(cmd::tuner_tune);
	switch (wait) {
	case TunerWait::AtOnce:
		m.read(1).read(1);
		break;
	case TunerWait::NoTunint:
		for (std::size_t i = 0; i < tunint_polls; i++)
			m.read(1).sleep(tunint_sleep_ms);
		break;
	case TunerWait::NoDtvint:
		m.read(1);
		for (std::size_t i = 0; i < dtvint_polls; i++)
			m.read(1).sleep(dtvint_sleep_ms);
		break;
	}
	if (dvbt2)
		m.command(cmd::property);
	m.command(cmd::gate);
}

// Restart, settle, then `polls` DD status polls; every poll but one that ends the wait is followed
// by its sleep.
void lock_wait(Minimum &m, unsigned int settle_ms, std::size_t polls, bool ends_on_last)
{
	m.command(cmd::demod_restart).sleep(settle_ms);
	for (std::size_t i = 0; i < polls; i++) {
		m.command(cmd::demod_dd_status);
		if (!(ends_on_last && i + 1 == polls))
			m.sleep(lock_poll_ms);
	}
}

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

constexpr std::uint32_t no_stream = 0xFFFFFFFF;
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
	if (fe.tuner.frequency_hz != want.hz)
		add(fmt::format("tuner at {} Hz, not {}", fe.tuner.frequency_hz, want.hz));
	const auto tb = fe.tuner.properties.find(0x0703);
	if (tb == fe.tuner.properties.end() || tb->second != want.tuner_bandwidth)
		add(fmt::format("tuner bandwidth property is not 0x{:04X}", want.tuner_bandwidth));
	if (want.demod_bandwidth) {
		const auto db = fe.demod.properties.find(0x100A);
		if (db == fe.demod.properties.end() || db->second != *want.demod_bandwidth)
			add(fmt::format("demodulator bandwidth property is not 0x{:04X}", *want.demod_bandwidth));
	}
	if (want.plp && fe.demod.selected_plp != want.plp)
		add(fmt::format("PLP {} not selected", *want.plp));
	if (fe.demod.gate_open)
		add("gate left open");
	return wrong;
}

// Prepares a front end whose chips answer at once: an earlier tune on `before` (if any), then the
// demodulator reporting `dd_status` flags (byte 2), `dd_int` (byte 1) and a standard code.
std::function<void(sim::Frontend &, zarn_state &)> prepared(std::optional<Tune> before, sim::Byte dd_status,
							     sim::Byte dd_int, sim::Byte standard,
							     TunerWait wait = TunerWait::AtOnce)
{
	return [=](sim::Frontend &fe, zarn_state &state) {
		fe.start_initialised(); // tunes follow an initialisation: the chips run their firmware
		fe.demod.conditions.dd_status = dd_locked;
		if (before)
			(*before)(state);
		fe.demod.conditions.dd_status = dd_status;
		fe.demod.conditions.dd_int = dd_int;
		fe.demod.conditions.standard = standard;
		if (wait == TunerWait::NoTunint)
			fe.tuner.tunint_after_polls = std::nullopt;
		if (wait == TunerWait::NoDtvint)
			fe.tuner.dtvint_after_polls = std::nullopt;
	};
}

Minimum terrestrial(bool with_switch, bool dvbt2, std::size_t polls, bool ends_on_last,
		    TunerWait wait = TunerWait::AtOnce)
{
	Minimum m;
	if (with_switch)
		system_switch(m);
	m.command(cmd::demod_plp_select).command(cmd::property);
	tuner_programming(m, dvbt2, wait);
	lock_wait(m, terrestrial_settle_ms, polls, ends_on_last);
	return m;
}

Minimum cable(bool with_switch, std::size_t polls, bool ends_on_last)
{
	Minimum m;
	if (with_switch)
		system_switch(m);
	m.command(cmd::property, dvbc_properties);
	tuner_programming(m, false);
	lock_wait(m, cable_settle_ms, polls, ends_on_last);
	return m;
}

} // namespace

std::vector<Operation> tuning_operations()
{
	const Expect t2_expect{474000000, 0x28, 0x02F8, 1};
	const Expect c_expect{346000000, 0x38, 0x0038, std::nullopt};
	std::vector<Operation> ops;
	auto add = [&](std::string name, std::function<void(sim::Frontend &, zarn_state &)> prepare, const Tune &tune,
		       Minimum minimum, Expect want) {
		ops.push_back({std::move(name), std::move(prepare), tune, std::move(minimum),
			       [want](const sim::Frontend &fe) { return check_tune(fe, want); }});
	};

	add("tune DVB-T2, switch from DVB-T", prepared(t_506, dd_locked, 0, ZARN_STD_DVBT2), t2_474,
	    terrestrial(true, true, 1, true), t2_expect);
	add("tune DVB-T2, same system", prepared(t2_474, dd_locked, 0, ZARN_STD_DVBT2), t2_474,
	    terrestrial(false, true, 1, true), t2_expect);
	add("tune DVB-T, switch from DVB-T2", prepared(t2_474, dd_locked, 0, ZARN_STD_DVBT), t_506,
	    terrestrial(true, false, 1, true), {506000000, 0x28, 0x02F8, 1});

	Minimum t2_in_t = terrestrial(false, false, 1, true);
	t2_in_t.command(cmd::demod_plp_select).sleep(plp_again_ms);
	add("tune DVB-T, locks on DVB-T2", prepared(t_506, dd_locked, 0, ZARN_STD_DVBT2), t_538, t2_in_t,
	    {538000000, 0x28, 0x02F8, 0});

	add("tune DVB-C, switch from DVB-T", prepared(t_506, dd_locked, 0, ZARN_STD_DVBC), c_346, cable(true, 1, true),
	    c_expect);
	add("tune DVB-C, same system", prepared(c_346, dd_locked, 0, ZARN_STD_DVBC), c_346, cable(false, 1, true),
	    c_expect);

	Minimum unsupported;
	system_switch(unsupported);
	tuner_programming(unsupported, false);
	lock_wait(unsupported, terrestrial_settle_ms, 1, true);
	add("tune DVB-C annex C (unsupported), switch", prepared(t2_474, 0, 0, 0), annex_c, unsupported,
	    {346000000, 0x26, 0x02F8, std::nullopt});

	add("tune DVB-T2, early end at the first poll", prepared(t2_474, 0, dd_early_end, ZARN_STD_DVBT2), t2_474,
	    terrestrial(false, true, 1, true), t2_expect);
	add("tune DVB-T2, no lock (500 polls)", prepared(t2_474, 0, 0, ZARN_STD_DVBT2), t2_474,
	    terrestrial(false, true, terrestrial_polls, false), t2_expect);
	add("tune DVB-C, no lock (200 polls)", prepared(c_346, 0, dd_early_end, ZARN_STD_DVBC), c_346,
	    cable(false, cable_polls, false), c_expect);
	add("tune DVB-T2, tuner shows no tunint", prepared(t2_474, dd_locked, 0, ZARN_STD_DVBT2, TunerWait::NoTunint),
	    t2_474, terrestrial(false, true, 1, true, TunerWait::NoTunint), t2_expect);
	add("tune DVB-T2, tuner shows no dtvint", prepared(t2_474, dd_locked, 0, ZARN_STD_DVBT2, TunerWait::NoDtvint),
	    t2_474, terrestrial(false, true, 1, true, TunerWait::NoDtvint), t2_expect);
	return ops;
}

} // namespace zarn::bench

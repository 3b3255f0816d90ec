// SPDX-License-Identifier: GPL-2.0
// Cost of the status and the readings: the lock report, SNR and the parameter report for each
// standard the demodulator names (and for one it does not), bit-error rate, uncorrected blocks and
// signal strength. Each row also checks that the reading reported what the simulated chips were set
// to, and that the gate is closed.
#include "cost_report.h"

#include <fmt/format.h>

#include <memory>

namespace zarn::bench {
namespace {

struct Standard {
	const char *name;
	sim::Byte code;
	const protocol::Command *status; // per-standard status command, or none
};

constexpr Standard standards[] = {
	{"DVB-T", protocol::demod::standard_dvbt, &protocol::demod::dvbt_status},
	{"DVB-T2", protocol::demod::standard_dvbt2, &protocol::demod::dvbt2_status},
	{"DVB-C", protocol::demod::standard_dvbc, &protocol::demod::dvbc_status},
	{"no standard", 0, nullptr},
};

using sim::ChipId;

// The standard the demodulator works in is learnt from its DD status; the SNR byte and the
// detected parameters are in the reply of that standard's own status command, if it has one.
Needs standard_status(const Standard &s)
{
	Needs n;
	n.send(protocol::demod::dd_status);
	if (s.status != nullptr)
		n.send(*s.status);
	return n;
}

std::string expect_equal(const char *what, unsigned long long got, unsigned long long want, const sim::Frontend &fe)
{
	std::string wrong;
	if (got != want)
		wrong = fmt::format("{} reported {}, the chips were set for {}", what, got, want);
	if (fe.demod.live().gate_open)
		wrong += (wrong.empty() ? "" : "; ") + std::string("gate left open");
	return wrong;
}

constexpr sim::Byte snr_byte = 200;            // reads 5
constexpr sim::Byte constellation_byte = 0x49; // QAM 64, spectral inversion on

// Each row keeps what its reading stored in a shared output, so that its check can see it.
Operation snr_op(const Standard &s)
{
	// Preset to a value no SNR reading gives, so that a reading that stores nothing shows.
	constexpr u16 untouched = 0xBEEF;
	auto snr = std::make_shared<u16>(untouched);
	const u16 want = s.status != nullptr ? snr_byte / 40 : 0;
	return {fmt::format("read SNR, {}", s.name),
		[code = s.code, snr](sim::Frontend &fe, zarn_state &) {
			*snr = untouched;
			fe.fixed_air().conditions.standard = code;
			fe.fixed_air().conditions.snr = snr_byte;
		},
		[snr](zarn_state &state) { zarn_drv_read_snr(&state, snr.get()); }, standard_status(s),
		[snr, want](const sim::Frontend &fe) { return expect_equal("SNR", *snr, want, fe); }};
}

Operation get_frontend_op(const Standard &s)
{
	auto modulation = std::make_shared<fe_modulation_t>(VSB_16);
	const fe_modulation_t want = s.status != nullptr ? QAM_64 : VSB_16;
	return {fmt::format("get_frontend, {}", s.name),
		[code = s.code](sim::Frontend &fe, zarn_state &) {
			auto &c = fe.fixed_air().conditions;
			c.standard = code;
			c.dvbt[7] = c.dvbt2[7] = c.dvbc[7] = constellation_byte; // reply byte 8
		},
		[modulation](zarn_state &state) {
			u32 symbol_rate = 0;
			fe_transmit_mode_t transmission_mode{};
			fe_guard_interval_t guard_interval{};
			fe_hierarchy_t hierarchy{};
			fe_code_rate_t code_rate_HP{}, code_rate_LP{}, fec_inner{};
			fe_spectral_inversion_t inversion{};
			zarn_drv_get_frontend(&state, &symbol_rate, modulation.get(), &transmission_mode, &guard_interval,
					      &hierarchy, &code_rate_HP, &code_rate_LP, &inversion, &fec_inner);
		},
		standard_status(s),
		[modulation, want](const sim::Frontend &fe) { return expect_equal("modulation", *modulation, want, fe); }};
}

} // namespace

Group readings_operations()
{
	Group g{"Status and readings", {}};
	std::vector<Operation> &ops = g.operations;
	auto status = std::make_shared<fe_status_t>(FE_NONE);
	ops.push_back({"read status", [](sim::Frontend &fe, zarn_state &) { fe.fixed_air().conditions.dd_status = 0x04; }, // dl
		       [status](zarn_state &state) { zarn_drv_read_status(&state, status.get()); },
		       Needs().send(protocol::demod::dd_status),
		       [status](const sim::Frontend &fe) { return expect_equal("status", *status, 0x1F, fe); }});
	for (const Standard &s : standards)
		ops.push_back(snr_op(s));

	auto ber = std::make_shared<u32>(0);
	ops.push_back({"read BER",
		       [](sim::Frontend &fe, zarn_state &) {
			       fe.fixed_air().conditions.ber_exponent = 1;
			       fe.fixed_air().conditions.ber_mantissa = 200;
		       },
		       [ber](zarn_state &state) { zarn_drv_read_ber(&state, ber.get()); }, Needs().send(protocol::demod::ber),
		       [ber](const sim::Frontend &fe) { return expect_equal("BER", *ber, 2, fe); }});

	auto ucblocks = std::make_shared<u32>(0);
	ops.push_back(
		{"read uncorrected blocks", [](sim::Frontend &fe, zarn_state &) { fe.fixed_air().conditions.uncor = 0x1234; },
		 [ucblocks](zarn_state &state) { zarn_drv_read_ucblocks(&state, ucblocks.get()); },
		 Needs().send(protocol::demod::uncor),
		 [ucblocks](const sim::Frontend &fe) { return expect_equal("uncorrected blocks", *ucblocks, 0x120034, fe); }});

	auto strength = std::make_shared<u16>(0);
	ops.push_back({"read signal strength", [](sim::Frontend &fe, zarn_state &) { fe.fixed_air().level = -60; },
		       [strength](zarn_state &state) { zarn_drv_read_signal_strength(&state, strength.get()); },
		       Needs().send(protocol::tuner::status),
		       [strength](const sim::Frontend &fe) { return expect_equal("signal strength", *strength, 17476, fe); }});

	for (const Standard &s : standards)
		ops.push_back(get_frontend_op(s));
	// Readings are taken from chips that an earlier initialisation left running: without running
	// firmware the demodulator reports nothing.
	for (Operation &op : ops)
		op.prepare = [set = std::move(op.prepare)](sim::Frontend &fe, zarn_state &state) {
			fe.start_initialised();
			set(fe, state);
		};
	return g;
}

} // namespace zarn::bench

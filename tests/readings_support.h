// SPDX-License-Identifier: GPL-2.0
// Helpers shared by the reading and parameter-report tests: the nine outputs of the report filled
// with values the core never writes, and an observer that edits the demodulator's replies beyond
// what its conditions can express.
#pragma once

#include "sim_fixture.h"

#include <functional>
#include <ostream>
#include <string_view>

namespace zarn::test {

// The report's outputs, each preset to a value that no standard and no code ever produces.
struct Report {
	u32 symbol_rate = 0xDEADBEEF;
	fe_modulation_t modulation = VSB_16;
	fe_transmit_mode_t transmission_mode = TRANSMISSION_MODE_C3780;
	fe_guard_interval_t guard_interval = GUARD_INTERVAL_PN945;
	fe_hierarchy_t hierarchy = static_cast<fe_hierarchy_t>(7); // within the enumeration, named by none
	fe_code_rate_t code_rate_HP = FEC_6_7;
	fe_code_rate_t code_rate_LP = FEC_8_9;
	fe_spectral_inversion_t inversion = INVERSION_AUTO;
	fe_code_rate_t fec_inner = FEC_9_10;

	bool operator==(const Report &) const = default;
};

inline void PrintTo(const Report &r, std::ostream *os)
{
	*os << "{symbol_rate " << r.symbol_rate << ", modulation " << r.modulation << ", transmission_mode "
	    << r.transmission_mode << ", guard_interval " << r.guard_interval << ", hierarchy " << r.hierarchy
	    << ", code_rate_HP " << r.code_rate_HP << ", code_rate_LP " << r.code_rate_LP << ", inversion " << r.inversion
	    << ", fec_inner " << r.fec_inner << "}";
}

inline int get_frontend(zarn_state &state, Report &r)
{
	return zarn_drv_get_frontend(&state, &r.symbol_rate, &r.modulation, &r.transmission_mode, &r.guard_interval,
				     &r.hierarchy, &r.code_rate_HP, &r.code_rate_LP, &r.inversion, &r.fec_inner);
}

// Edits the reply data (bytes after the status byte) of each demodulator command as it is made.
struct ReplyEditor final : sim::Frontend::Observer {
	std::function<void(std::string_view command, Bytes &data, const sim::DemodConditions &conditions)> edit;

	void on_command(sim::Frontend &fe, sim::Chip &chip, const sim::CommandRow &cmd, std::span<const Byte>) override
	{
		if (edit && chip.id() == ChipId::Demod)
			edit(cmd.name(), chip.back_door().reply(), fe.demod.conditions());
	}
};

} // namespace zarn::test

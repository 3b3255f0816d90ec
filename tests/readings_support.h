// Helpers shared by the reading and parameter-report tests: the nine outputs of the report filled
// with values the core never writes, the expected conversion of every chip code, and an observer
// that edits the demodulator's replies beyond what its conditions can express.
#pragma once

#include "sim_fixture.h"

#include <functional>
#include <map>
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
	    << ", code_rate_HP " << r.code_rate_HP << ", code_rate_LP " << r.code_rate_LP << ", inversion "
	    << r.inversion << ", fec_inner " << r.fec_inner << "}";
}

inline int get_frontend(zarn_state &state, Report &r)
{
	return zarn_drv_get_frontend(&state, &r.symbol_rate, &r.modulation, &r.transmission_mode, &r.guard_interval,
				     &r.hierarchy, &r.code_rate_HP, &r.code_rate_LP, &r.inversion, &r.fec_inner);
}

// What each chip code stands for; every code not listed gives the fallback.
template <typename T>
T expected_code(const std::map<int, T> &listed, int code, T fallback)
{
	const auto it = listed.find(code);
	return it == listed.end() ? fallback : it->second;
}

inline fe_modulation_t expected_modulation(int code)
{
	static const std::map<int, fe_modulation_t> listed = {{3, QPSK},    {7, QAM_16},   {8, QAM_32},
							       {9, QAM_64}, {10, QAM_128}, {11, QAM_256}};
	return expected_code(listed, code, QAM_AUTO);
}

inline fe_transmit_mode_t expected_fft(int code)
{
	static const std::map<int, fe_transmit_mode_t> listed = {
		{10, TRANSMISSION_MODE_1K}, {11, TRANSMISSION_MODE_2K},	 {12, TRANSMISSION_MODE_4K},
		{13, TRANSMISSION_MODE_8K}, {14, TRANSMISSION_MODE_16K}, {15, TRANSMISSION_MODE_32K}};
	return expected_code(listed, code, TRANSMISSION_MODE_AUTO);
}

inline fe_guard_interval_t expected_gi(int code)
{
	static const std::map<int, fe_guard_interval_t> listed = {
		{1, GUARD_INTERVAL_1_32},  {2, GUARD_INTERVAL_1_16},   {3, GUARD_INTERVAL_1_8},
		{4, GUARD_INTERVAL_1_4},   {5, GUARD_INTERVAL_1_128}, {6, GUARD_INTERVAL_19_128},
		{7, GUARD_INTERVAL_19_256}};
	return expected_code(listed, code, GUARD_INTERVAL_AUTO);
}

inline fe_hierarchy_t expected_hierarchy(int code)
{
	static const std::map<int, fe_hierarchy_t> listed = {
		{1, HIERARCHY_NONE}, {2, HIERARCHY_1}, {3, HIERARCHY_2}, {4, HIERARCHY_AUTO}, {5, HIERARCHY_4}};
	return expected_code(listed, code, HIERARCHY_AUTO);
}

inline fe_code_rate_t expected_coderate(int code)
{
	static const std::map<int, fe_code_rate_t> listed = {{1, FEC_1_2}, {2, FEC_2_3}, {3, FEC_3_4}, {4, FEC_4_5},
							      {5, FEC_5_6}, {7, FEC_7_8}, {13, FEC_3_5}};
	return expected_code(listed, code, FEC_AUTO);
}

// Edits the reply data (bytes after the status byte) of each demodulator command as it is made.
struct ReplyEditor final : sim::Frontend::Observer {
	std::function<void(std::string_view command, Bytes &data, const sim::DemodConditions &conditions)> edit;

	void on_command(sim::Frontend &fe, sim::ChipModel &chip, const sim::CommandSpec &cmd,
			std::span<const Byte>) override
	{
		if (edit && chip.id() == ChipId::Demod)
			edit(cmd.name, chip.pending.data, fe.demod.conditions);
	}
	void before_read(sim::Frontend &, sim::ChipModel &) override {}
};

} // namespace zarn::test

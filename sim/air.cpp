// SPDX-License-Identifier: GPL-2.0
// The air model: the scenario's signals, as a tuner tuned to a frequency receives them.
#include "air.h"

namespace zarn::sim {

namespace {

std::uint32_t distance(std::uint32_t a, std::uint32_t b)
{
	// Subtracts the smaller from the larger, since an unsigned difference below zero would wrap to
	// a huge value.
	return a > b ? a - b : b - a;
}

} // namespace

Air::Air(Scenario scenario) : scenario_(std::move(scenario)) {}

Air::~Air()
{
	detach();
}

void Air::attach(Frontend &fe)
{
	detach();
	fe_ = &fe;
	fe.set_outside(this);
	auto tuner = fe.tuner.back_door();
	tuner.flag_timing() = {.tunint_after_polls = scenario_.tuner.tunint_after_polls,
			       .dtvint_after_polls = scenario_.tuner.dtvint_after_polls};
	tuner.settings().busy_reads = scenario_.tuner.busy_reads;
	fe.demod.back_door().configure(scenario_);
}

void Air::detach()
{
	// Clears the outside only while it is still this air: another one set on the same front end
	// since then stays in place.
	if (fe_ != nullptr && &fe_->outside() == this)
		fe_->set_outside(nullptr);
	fe_ = nullptr;
}

std::vector<const Channel *> Air::signals_at(std::uint32_t frequency_hz) const
{
	std::vector<const Channel *> out;
	for (const Channel &c : scenario_.channels)
		if (distance(c.frequency_hz, frequency_hz) <= scenario_.air.frequency_tolerance_hz)
			out.push_back(&c);
	return out;
}

// The tuner measures the first signal within its reach.
std::int8_t Air::signal_level(std::uint32_t frequency_hz, bool tuned) const
{
	if (!tuned)
		return scenario_.air.noise_level;
	const std::vector<const Channel *> here = signals_at(frequency_hz);
	return here.empty() ? scenario_.air.noise_level : here.front()->signal_level;
}

} // namespace zarn::sim

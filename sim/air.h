// SPDX-License-Identifier: GPL-2.0
// The air around the simulated front end: which signals are on it, and what a tuner receives of
// them.
//
//     zarn::sim::Frontend fe;
//     zarn::sim::Air air(zarn::sim::default_scenario()); // or load_scenario(path), scenario.h
//     air.attach(fe);                                     // what fe's chips receive from now on
//
// While attached, the air is the chips' outside (chip.h). It answers two questions, the same at
// every time: which of the scenario's channels are within reach of a tuner tuned to a frequency
// (those whose centre is within the frequency tolerance, in the scenario's order), and what signal
// level the tuner measures there (that of the first such channel, else the noise level). What the
// chips make of the signals (the demodulator's acquisition, its flags and replies) is theirs:
// demodulator.h. Attaching hands the chips their settings from the scenario through their back
// doors: the tuner's flag timing (`tunint_after_polls`, `dtvint_after_polls`) and busy reads, and
// the demodulator's part (Demodulator::BackDoor::configure()).
//
// Lifetime: an attached Air detaches itself when destroyed, so it must not outlive its Frontend.
// Attaching or detaching makes the demodulator forget what it was acquiring.
#pragma once

#include "frontend.h"
#include "scenario.h"

#include <cstdint>
#include <vector>

namespace zarn::sim {

class Air final : public Outside {
public:
	explicit Air(Scenario scenario = default_scenario());
	~Air() override;
	Air(const Air &) = delete;
	Air &operator=(const Air &) = delete;

	void attach(Frontend &fe);
	void detach();

	const Scenario &scenario() const { return scenario_; }

	// The chips' outside.
	std::vector<const Channel *> signals_at(std::uint32_t frequency_hz) const override;
	std::int8_t signal_level(std::uint32_t frequency_hz, bool tuned) const override;

	// What the attached front end's demodulator acquires, for callers that hold only the air (the
	// bus server's stream follows the locked channel): Demodulator::acquisition(), whose channel
	// is one of this air's. Not attached: nothing.
	bool locked() const { return fe_ != nullptr && fe_->demod.acquisition().locked(); }
	bool gave_up() const { return fe_ != nullptr && fe_->demod.acquisition().gave_up(); }
	const Channel *channel() const { return fe_ != nullptr ? fe_->demod.acquisition().channel() : nullptr; }

private:
	Scenario scenario_;
	Frontend *fe_ = nullptr;
};

} // namespace zarn::sim

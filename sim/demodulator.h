// SPDX-License-Identifier: GPL-2.0
// The simulated demodulator (I2C 0x64): its command table and handlers, its power states and the
// pass-through gate to the tuner.
//
// Power: at power-on the chip answers, without firmware. Power-down (13) leaves it acknowledging
// writes and working its gate (C0 0D); wake-up frame 1 (C0 12) and then frame 2 (C0 06) wake it;
// it ignores every other command, and no read shows clear-to-send, until then. A restart (85)
// tells the outside to acquire from what the chips were set to; DD status and the per-standard,
// BER and uncorrected-block commands ask it what is received now. A chip that runs no firmware
// acquires nothing (the outside checks state().firmware_running).
#pragma once

#include "chip.h"

#include <optional>

namespace zarn::sim {

class Demodulator final : public Chip {
public:
	// What the commands built of the chip's own; a reset restores these power-on values.
	struct Live {
		bool gate_open = false;
		bool powered_down = false;
		bool wake_armed = false; // wake-up frame 1 came while powered down: frame 2 wakes
		bool awake = false;
		unsigned int restarts = 0;
		std::optional<Byte> selected_plp; // from the PLP-select command; nullopt = automatic
	};

	class BackDoor : public Chip::BackDoor {
	public:
		explicit BackDoor(Demodulator &d) : Chip::BackDoor(d), d_(d) {}
		// The gate and the power state, set as a test or an earlier run left them.
		Live &live() { return d_.live_; }

	private:
		Demodulator &d_;
	};

	Demodulator();

	BackDoor back_door() { return BackDoor(*this); }
	const Live &live() const { return live_; }
	// What DD status would report now (asks the outside).
	DemodConditions conditions() { return outside().demod_conditions(); }

	std::vector<std::pair<std::string, std::string>> state_report() const override;

private:
	friend struct DemodHandlers;

	void reset_live() override { live_ = {}; }
	const char *asleep() const override { return live_.powered_down ? "powered down" : nullptr; }
	bool takes_asleep(const CommandRow &row) const override;
	void refused_asleep() override { live_.wake_armed = false; }

	Live live_;
};

} // namespace zarn::sim

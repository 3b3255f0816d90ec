// SPDX-License-Identifier: GPL-2.0
// The simulated tuner (I2C 0x60, behind the demodulator's gate): its command table and handlers,
// its power states and the status flags after a tune.
//
// Power: standby (16 00) is answered; from then until a C0 00 frame (power-up or xout) the chip
// ignores every command and shows no clear-to-send for it, while a status read that follows no
// ignored command still shows it. Without running firmware it does not tune. The tuner status
// command asks the outside for the signal level at the tuned frequency; the demodulator takes what
// the tuner hands on (output()).
#pragma once

#include "chip.h"

#include <optional>

namespace zarn::sim {

class Tuner final : public Chip {
public:
	// Status polls after a tune command (its own reply not counted) that show no tunint, and
	// further polls that show no dtvint (nullopt: the flag never rises). Kept by a reset.
	struct FlagTiming {
		std::optional<unsigned int> tunint_after_polls = 0;
		std::optional<unsigned int> dtvint_after_polls = 0;
	};

	// What the commands built of the chip's own; a reset restores these power-on values.
	struct Live {
		bool powered_up = false;
		bool standby = false;
		bool xout = false;
		std::uint32_t frequency_hz = 0;
		bool fef_setup = false;
		unsigned int reads_since_tune = 0; // the tune command's reply included, its busy reads not
		bool tuned = false;
	};

	class BackDoor : public Chip::BackDoor {
	public:
		explicit BackDoor(Tuner &t) : Chip::BackDoor(t), t_(t) {}
		FlagTiming &flag_timing() { return t_.timing_; }
		// The power state and the tuned frequency, set as a test or an earlier run left them.
		Live &live() { return t_.live_; }

	private:
		Tuner &t_;
	};

	Tuner();

	BackDoor back_door() { return BackDoor(*this); }
	const Live &live() const { return live_; }
	const FlagTiming &flag_timing() const { return timing_; }
	// The signal level the tuner status reply would report now (asks the outside).
	std::int8_t signal_level() { return outside().signal_level(live_.frequency_hz, live_.tuned); }

	// What the tuner hands on to the demodulator: the frequency it is tuned to and its filter
	// settings, as the last commands left them.
	struct Output {
		std::uint32_t frequency_hz = 0;         // 0: not tuned since power-on or the last power-up
		std::optional<std::uint16_t> bandwidth; // property 0x0703; nullopt: never written
		std::optional<std::uint16_t> fef;       // property 0x0711 (3: FEF handling on)
	};
	Output output() const;

	std::vector<std::pair<std::string, std::string>> state_report() const override;

private:
	friend struct TunerHandlers;

	void reset_live() override { live_ = {}; }
	const char *asleep() const override { return live_.standby ? "in standby" : nullptr; }
	Byte status_bits() const override;
	void note_read() override;

	FlagTiming timing_;
	Live live_;
};

} // namespace zarn::sim

// SPDX-License-Identifier: GPL-2.0
// The air around the simulated front end: which signal the chips receive, and what they report.
//
//     zarn::sim::Frontend fe;
//     zarn::sim::Air air(zarn::sim::default_scenario()); // or load_scenario(path), scenario.h
//     air.attach(fe);                                     // what fe's chips receive from now on
//
// While attached, the air is the chips' outside (chip.h): the demodulator's DD status and its
// per-standard, BER and uncorrected-block replies ask it for the conditions at the current virtual
// time, the tuner status reply asks it for the signal level, and the demodulator tells it of a
// restart, a power-down, a cold start and an acknowledgement of the flags. Attaching sets the
// tuner's flag timing (`tunint_after_polls`, `dtvint_after_polls`) and both chips' `busy_reads`
// from the scenario's tuner and demodulator settings, through the chips' back doors.
//
// Acquisition. At each demodulator restart (command 85) the air takes what the chips were set to:
//   - the standard, from demodulator property 0x100A: 0x0038 is DVB-C; 0x02F0 | bandwidth code is
//     terrestrial, DVB-T2 when the tuner's FEF property 0x0711 is 3 (FEF handling on), else DVB-T;
//     anything else, or nothing written, is no standard;
//   - the tuner's frequency (last tune command) and bandwidth property 0x0703;
//   - for terrestrial, the PLP of the last PLP-select command (automatic: the channel's first);
//   - for DVB-C, the symbol rate (0x1102, ksym/s) and constellation (0x1101, 0 = any).
// Both chips must run firmware (Chip::State::firmware_running): a demodulator without it acquires
// nothing and raises no flag (a cold start ends the acquisition), a tuner without it was never
// tuned.
// A channel matches when its centre is within the frequency tolerance of the tuner's frequency,
// 0x100A and 0x0703 carry the values a tune of that channel writes (terrestrial: 0x02F0 | code and
// 0x0020 | code limited to 6..8, the code being the bandwidth in MHz, 2 for 1.7 MHz; DVB-C: 0x0038
// both), the standard is the channel's (a DVB-T request also takes a DVB-T2 channel that has
// `dvbt_locks`), the PLP is one it carries, and for DVB-C the symbol rate is within its tolerance
// and the constellation agrees.
//
// From the restart on, counted on the virtual clock: a matching channel shows carrier (pcl) at
// `carrier_ms` and lock (dl) at `lock_ms`; with no match, the early-end flag (rsqint_bit5, and its
// status bit) rises at the scenario's `early_end_ms`, or never. Rising flags are latched in DD status
// byte 1 until a DD status command acknowledges them (intack bit 0 set), after its reply. The
// standard code is the locked channel's (7 for a DVB-T2 channel taken by a DVB-T request), else the
// requested standard's. While locked, the DD status rates, the SNR byte, the per-standard reply bytes
// (constellation and inversion in byte 8, then the FFT, guard, hierarchy and code-rate codes), BER
// and uncorrected blocks follow the channel; otherwise they read 0. A power-down ends acquisition.
// The tuner's signal level is that of the channel at its tuned frequency, else the noise level.
//
// Lifetime: an attached Air detaches itself when destroyed, so it must not outlive its Frontend.
// Frontend::reset() resets the attached air with the chips.
#pragma once

#include "frontend.h"
#include "scenario.h"

#include <cstdint>
#include <optional>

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

	// What the chips were set to at the last restart.
	struct Request {
		std::optional<System> system;
		std::uint32_t frequency_hz = 0;               // 0: the tuner was never tuned
		std::optional<std::uint16_t> demod_bandwidth; // 0x100A
		std::optional<std::uint16_t> tuner_bandwidth; // 0x0703
		std::optional<std::uint8_t> plp;              // nullopt: automatic
		std::uint16_t symbol_rate_ksym = 0;           // 0x1102
		std::uint16_t qam = 0;                        // 0x1101
	};
	// Null before the first restart and after a power-down.
	const Request *request() const { return acquiring_ ? &request_ : nullptr; }
	// The channel being acquired, or null when nothing matched.
	const Channel *channel() const;
	// The PLP received of a DVB-T2 channel being acquired: the one selected, or the channel's
	// first when the demodulator chooses; nullopt for other channels and when nothing matched.
	std::optional<std::uint8_t> plp() const;
	// Flags as of the last time the demodulator asked or told the air.
	bool carrier() const { return pcl_; }
	bool locked() const { return dl_; }
	bool gave_up() const { return early_end_; }

	// Forgets the acquisition (the chips were reset).
	void reset() override;

	// The chips' outside.
	DemodConditions demod_conditions() override;
	std::int8_t signal_level(std::uint32_t frequency_hz, bool tuned) override;
	void demod_restarted() override;
	void demod_powered_down() override;
	void demod_cold_start() override;
	void demod_flags_acknowledged() override;

private:
	void start_acquisition(Frontend &fe);
	bool matches(const Channel &c) const;
	// Brings the flags up to the current virtual time, latching those that rose.
	void update(Frontend &fe);
	DemodConditions conditions() const;
	std::int8_t level_at(std::uint32_t frequency_hz, bool tuned) const;

	Scenario scenario_;
	Frontend *fe_ = nullptr;

	bool acquiring_ = false;
	std::uint64_t restart_us_ = 0;
	Request request_;
	std::optional<std::size_t> match_;
	bool pcl_ = false;
	bool dl_ = false;
	bool early_end_ = false;
	Byte latched_ = 0; // DD status byte 1 flags not yet acknowledged
};

} // namespace zarn::sim

// SPDX-License-Identifier: GPL-2.0
// The simulated demodulator (I2C 0x64): its command table and handlers, its power states, the
// pass-through gate to the tuner, and its acquisition of a signal.
//
// Power: at power-on the chip answers, without firmware. Power-down (13) leaves it acknowledging
// writes and working its gate (C0 0D); wake-up frame 1 (C0 12) and then frame 2 (C0 06) wake it;
// it ignores every other command, and no read shows clear-to-send, until then.
//
// Acquisition. At each restart (85) the chip takes what it and the tuner were set to (Request):
//   - the standard, from its property 0x100A: 0x0038 is DVB-C; 0x02F0 | bandwidth code is
//     terrestrial, DVB-T2 when the tuner's FEF property 0x0711 is 3 (FEF handling on), else DVB-T;
//     anything else, or nothing written, is no standard;
//   - the tuner's frequency (last tune command) and bandwidth property 0x0703;
//   - for terrestrial, the PLP of the last PLP-select command (automatic: the channel's first);
//   - for DVB-C, the symbol rate (0x1102, ksym/s) and constellation (0x1101, 0 = any).
// It asks the outside (the air) which signals reach the tuner at its frequency and acquires the
// first it can demodulate as set: 0x100A and 0x0703 carry the values a tune of that channel writes
// (terrestrial: 0x02F0 | code and 0x0020 | code limited to 6..8, the code being the bandwidth in
// MHz, 2 for 1.7 MHz; DVB-C: 0x0038 both), the standard is the channel's (a DVB-T request also
// takes a DVB-T2 channel that has `dvbt_locks`), the PLP is one it carries, and for DVB-C the
// symbol rate is within the chip's tolerance and the constellation agrees.
//
// From the restart on, counted on the virtual clock: the channel acquired shows carrier (pcl) at
// its `carrier_ms` and lock (dl) at its `lock_ms`; with none, the early-end flag (rsqint_bit5, and
// its status bit) rises at the chip's `early_end_ms`, or never. Rising flags are latched in DD
// status byte 1 until a DD status command acknowledges them (intack bit 0 set), after its reply.
// The standard code is the locked channel's (7 for a DVB-T2 channel taken by a DVB-T request),
// else the requested standard's. While locked, the DD status rates, the SNR byte, the per-standard
// reply bytes (constellation and inversion in byte 8, then the FFT, guard, hierarchy and code-rate
// codes), BER and uncorrected blocks follow the channel; otherwise they read 0. A power-down ends
// the acquisition and forgets the latched flags; a cold start (wake-up with reset code 1) ends it
// and keeps the flags latched before it. A chip that runs no firmware acquires nothing and its
// status commands report all zeros; a tuner that runs none was never tuned.
//
// With fixed conditions (the front end with no air model attached, Frontend::fixed_air()) the chip
// acquires nothing and its status commands report those conditions, as far as firmware runs.
#pragma once

#include "chip.h"
#include "tuner.h"
#include "zarn_host.h"

#include <optional>

namespace zarn::sim {

// What the DD status command and the per-standard, BER and uncorrected-block commands report.
struct DemodConditions {
	Byte dd_int = 0;    // DD status reply byte 1: interrupt flags
	Byte dd_status = 0; // byte 2: status flags (bit 1 pcl, bit 2 dl)
	Byte standard = 0;  // byte 3, sent as set: the low nibble is the standard code
			    // (2 DVB-T, 7 DVB-T2, 3 DVB-C), the high nibble is not part of it
	std::uint16_t ts_bit_rate = 0;
	std::uint16_t ts_clk_freq = 0;
	Byte snr = 0;                 // per-standard reply byte 3
	std::array<Byte, 13> dvbt{};  // DVB-T status reply bytes 1..12 (index 0 = byte 1)
	std::array<Byte, 13> dvbt2{}; // DVB-T2 status reply bytes 1..13
	std::array<Byte, 8> dvbc{};   // DVB-C status reply bytes 1..8
	Byte ber_exponent = 0;
	Byte ber_mantissa = 0;
	std::uint16_t uncor = 0; // uncorrected blocks: reply bytes 1 (low) and 2 (high)
};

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

	// How the chip acquires, apart from each channel's own times; a reset keeps it. Attaching an
	// air sets it from the scenario (configure()).
	struct AcquisitionSettings {
		std::uint32_t symbol_rate_tolerance = AirSettings{}.symbol_rate_tolerance; // DVB-C symbols per second
		// With nothing to lock on, the early-end flag rises this long after the restart; nullopt:
		// never.
		DelayMs early_end_ms = AirSettings{}.early_end_ms;
	};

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

	// The acquisition as the last command that reported or changed it left it: reading it moves
	// nothing on the clock.
	class Acquisition {
	public:
		// Null before the first restart, after a power-down and after a cold start.
		const Request *request() const { return active_ ? &request_ : nullptr; }
		// The channel being acquired (one of the air's), or null when nothing matched.
		const Channel *channel() const { return active_ ? channel_ : nullptr; }
		// The PLP received of a DVB-T2 channel being acquired: the one selected, or the channel's
		// first when the demodulator chooses; nullopt for other channels and when nothing matched.
		std::optional<std::uint8_t> plp() const;
		bool carrier() const { return pcl_; }
		bool locked() const { return dl_; }
		bool gave_up() const { return early_end_; }

	private:
		friend class Demodulator;

		bool active_ = false;
		std::uint64_t restart_us_ = 0;
		Request request_;
		const Channel *channel_ = nullptr;
		bool pcl_ = false;
		bool dl_ = false;
		bool early_end_ = false;
		Byte latched_ = 0; // DD status byte 1 flags not yet acknowledged
	};

	class BackDoor : public Chip::BackDoor {
	public:
		explicit BackDoor(Demodulator &d) : Chip::BackDoor(d), d_(d) {}
		// The gate and the power state, set as a test or an earlier run left them.
		Live &live() { return d_.live_; }
		AcquisitionSettings &acquisition_settings() { return d_.acquisition_settings_; }
		// The chip's part of a scenario: its busy reads ([demodulator]) and how it acquires
		// (symbol_rate_tolerance and early_end_ms of [air]).
		void configure(const Scenario &scenario);
		// Conditions to report in place of an acquisition (null: acquire again, from the next
		// restart on). The chip keeps the pointer; a reset keeps it.
		void fix_conditions(const DemodConditions *conditions);

	private:
		Demodulator &d_;
	};

	Demodulator();

	// The tuner whose output the chip demodulates and the clock its acquisition counts on; a
	// demodulator on no front end (a trace decoder's shadow) has neither and acquires nothing.
	void connect(const Tuner &tuner, const host::Clock &clock);

	BackDoor back_door() { return BackDoor(*this); }
	const Live &live() const { return live_; }
	const AcquisitionSettings &acquisition_settings() const { return acquisition_settings_; }
	const Acquisition &acquisition() const { return acquisition_; }
	// What the status commands would report now, firmware aside (brings the acquisition up to the
	// current virtual time).
	DemodConditions conditions();

	std::vector<std::pair<std::string, std::string>> state_report() const override;

private:
	friend struct DemodHandlers;

	void reset_live() override
	{
		live_ = {};
		acquisition_ = {};
	}
	void outside_changed() override { acquisition_ = {}; }
	const char *asleep() const override { return live_.powered_down ? "powered down" : nullptr; }
	bool takes_asleep(const CommandRow &row) const override;
	void refused_asleep() override { live_.wake_armed = false; }

	// The acquisition's events: a restart, a power-down, a cold start, an acknowledgement.
	bool acquires() const { return fixed_ == nullptr && tuner_ != nullptr && clock_ != nullptr; }
	void restart_acquisition();
	void end_acquisition_powered_down();
	void end_acquisition_cold();
	void acknowledge_flags();
	bool can_demodulate(const Channel &c) const;
	// Brings the flags up to the current virtual time, latching those that rose.
	void update_acquisition();
	DemodConditions report() const;

	Live live_;
	AcquisitionSettings acquisition_settings_;
	Acquisition acquisition_;
	const DemodConditions *fixed_ = nullptr;
	const Tuner *tuner_ = nullptr;
	const host::Clock *clock_ = nullptr;
};

} // namespace zarn::sim

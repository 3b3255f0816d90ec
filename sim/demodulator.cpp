// SPDX-License-Identifier: GPL-2.0
// The demodulator's command table and handlers.
#include "demodulator.h"

namespace zarn::sim {

struct DemodHandlers {
	static Demodulator &of(Chip &chip) { return static_cast<Demodulator &>(chip); }

	static void gate(Chip &chip, std::span<const Byte> f, Bytes &) { of(chip).live_.gate_open = f[2] != 0; }

	static void wake1(Chip &chip, std::span<const Byte>, Bytes &) { of(chip).live_.wake_armed = true; }

	// Reset code 1 starts the chip cold (the firmware has to be loaded again); any other code (8)
	// resumes with the firmware it ran. A resume with no firmware running answers with the error
	// bit: the chip lost its firmware (it lost power) and needs the whole bring-up again.
	static void wake2(Chip &chip, std::span<const Byte> f, Bytes &)
	{
		Demodulator &d = of(chip);
		if (f[2] == 1) {
			d.outside().demod_cold_start();
			d.cold_start();
		} else if (!d.state().firmware_running) {
			d.fail();
			d.note({.kind = FrameNote::Kind::Fixed, .text = "no firmware to resume: error"});
		}
		d.live_.powered_down = false;
		d.live_.wake_armed = false;
		d.live_.awake = true;
	}

	// Set-up commands whose reply carries nothing the driver reads: all zeros.
	static void reply_zeros(Chip &, std::span<const Byte>, Bytes &) {}

	// What the status commands report: the conditions on the air, as far as running firmware
	// demodulates them. A chip whose firmware was never started (or that lost it in a cold start)
	// reports all zeros, whatever the air carries: no flags, no standard, no lock.
	static DemodConditions received(Demodulator &d)
	{
		const DemodConditions c = d.outside().demod_conditions();
		return d.state().firmware_running ? c : DemodConditions{};
	}

	static void power_down(Chip &chip, std::span<const Byte>, Bytes &)
	{
		Demodulator &d = of(chip);
		d.live_.powered_down = true;
		d.live_.wake_armed = false;
		d.live_.awake = false;
		d.outside().demod_powered_down();
	}

	static void restart(Chip &chip, std::span<const Byte>, Bytes &)
	{
		Demodulator &d = of(chip);
		d.live_.restarts++;
		d.outside().demod_restarted();
	}

	static void select_plp(Chip &chip, std::span<const Byte> f, Bytes &)
	{
		of(chip).live_.selected_plp = f[2] != 0 ? std::optional<Byte>(f[1]) : std::nullopt;
	}

	// The reply carries the flags latched until now; the acknowledgement (intack bit 0) clears
	// them after it.
	static void dd_status(Chip &chip, std::span<const Byte> f, Bytes &reply)
	{
		Demodulator &d = of(chip);
		const DemodConditions c = received(d);
		set_reply(reply, {c.dd_int, c.dd_status, c.standard, static_cast<Byte>(c.ts_bit_rate),
				  static_cast<Byte>(c.ts_bit_rate >> 8), static_cast<Byte>(c.ts_clk_freq),
				  static_cast<Byte>(c.ts_clk_freq >> 8)});
		if (f.size() > 1 && (f[1] & 0x01))
			d.outside().demod_flags_acknowledged();
	}

	template <std::size_t N>
	static void standard_reply(Chip &chip, std::array<Byte, N> DemodConditions::*bytes, Bytes &reply)
	{
		const DemodConditions c = received(of(chip));
		const std::array<Byte, N> &b = c.*bytes;
		std::copy_n(b.begin(), std::min(N, reply.size()), reply.begin());
		reply[2] = c.snr;
	}

	static void dvbt_status(Chip &chip, std::span<const Byte>, Bytes &reply)
	{
		standard_reply(chip, &DemodConditions::dvbt, reply);
	}

	static void dvbt2_status(Chip &chip, std::span<const Byte>, Bytes &reply)
	{
		standard_reply(chip, &DemodConditions::dvbt2, reply);
	}

	static void dvbc_status(Chip &chip, std::span<const Byte>, Bytes &reply)
	{
		standard_reply(chip, &DemodConditions::dvbc, reply);
	}

	static void ber(Chip &chip, std::span<const Byte>, Bytes &reply)
	{
		const DemodConditions c = received(of(chip));
		set_reply(reply, {c.ber_exponent, c.ber_mantissa});
	}

	static void uncor(Chip &chip, std::span<const Byte>, Bytes &reply)
	{
		const DemodConditions c = received(of(chip));
		set_reply(reply, {static_cast<Byte>(c.uncor), static_cast<Byte>(c.uncor >> 8)});
	}
};

namespace {

namespace d = protocol::demod;
using H = DemodHandlers;

// One row per command of the protocol. Powered down, the chip works its gate (the sleep sequence
// reaches the tuner through it) and takes the two wake-up frames.
constexpr CommandRow demod_commands[] = {
	{&d::property, property_write},
	{&d::gate, H::gate, true},
	{&d::part_info, part_info},
	{&d::start_firmware, start_firmware},
	{&d::wake_1, H::wake1, true},
	{&d::wake_2, H::wake2, true},
	{&d::mp, H::reply_zeros},
	{&d::ext_agc, H::reply_zeros},
	{&d::dvbt2_fef, H::reply_zeros},
	{&d::gpio, H::reply_zeros},
	{&d::power_down, H::power_down},
	{&d::restart, H::restart},
	{&d::plp_select, H::select_plp},
	{&d::dd_status, H::dd_status},
	{&d::dvbt_status, H::dvbt_status},
	{&d::dvbt2_status, H::dvbt2_status},
	{&d::dvbc_status, H::dvbc_status},
	{&d::ber, H::ber},
	{&d::uncor, H::uncor},
};

} // namespace

Demodulator::Demodulator() : Chip(ChipId::Demod, protocol::demod_address, demod_commands) {}

// Wake-up frame 2 wakes the chip only right after frame 1; anything else between disarms it.
bool Demodulator::takes_asleep(const CommandRow &row) const
{
	return row.handle != H::wake2 || live_.wake_armed;
}

std::vector<std::pair<std::string, std::string>> Demodulator::state_report() const
{
	auto out = Chip::state_report();
	out.insert(out.begin(), {{"power", live_.powered_down ? "down"
					   : live_.awake      ? "awake"
							      : "not woken"},
				 {"gate", live_.gate_open ? "open" : "closed"}});
	return out;
}

} // namespace zarn::sim

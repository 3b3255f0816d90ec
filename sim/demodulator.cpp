// The demodulator's command table and handlers.
#include "demodulator.h"

#include <fmt/format.h>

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
			d.flag_error();
			d.note({.kind = FrameNote::Kind::Fixed, .text = "no firmware to resume: error"});
		}
		d.live_.powered_down = false;
		d.live_.wake_armed = false;
		d.live_.awake = true;
	}

	static void reply_zeros(Chip &, std::span<const Byte>, Bytes &reply) { reply.assign(11, 0); }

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
		const DemodConditions c = d.outside().demod_conditions();
		reply = {c.dd_int,
			 c.dd_status,
			 c.standard,
			 static_cast<Byte>(c.ts_bit_rate),
			 static_cast<Byte>(c.ts_bit_rate >> 8),
			 static_cast<Byte>(c.ts_clk_freq),
			 static_cast<Byte>(c.ts_clk_freq >> 8)};
		if (f.size() > 1 && (f[1] & 0x01))
			d.outside().demod_flags_acknowledged();
	}

	template <std::size_t N>
	static void standard_reply(Chip &chip, std::array<Byte, N> DemodConditions::*bytes, std::size_t len, Bytes &reply)
	{
		const DemodConditions c = of(chip).outside().demod_conditions();
		const std::array<Byte, N> &b = c.*bytes;
		reply.assign(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(len));
		reply[2] = c.snr;
	}

	static void dvbt_status(Chip &chip, std::span<const Byte>, Bytes &reply)
	{
		standard_reply(chip, &DemodConditions::dvbt, 12, reply);
	}

	static void dvbt2_status(Chip &chip, std::span<const Byte>, Bytes &reply)
	{
		standard_reply(chip, &DemodConditions::dvbt2, 13, reply);
	}

	static void dvbc_status(Chip &chip, std::span<const Byte>, Bytes &reply)
	{
		standard_reply(chip, &DemodConditions::dvbc, 8, reply);
	}

	static void ber(Chip &chip, std::span<const Byte>, Bytes &reply)
	{
		const DemodConditions c = of(chip).outside().demod_conditions();
		reply = {c.ber_exponent, c.ber_mantissa};
	}

	static void uncor(Chip &chip, std::span<const Byte>, Bytes &reply)
	{
		const DemodConditions c = of(chip).outside().demod_conditions();
		reply = {static_cast<Byte>(c.uncor), static_cast<Byte>(c.uncor >> 8)};
	}
};

namespace {

std::string describe_gate(std::span<const Byte> f)
{
	return f[2] != 0 ? "open" : "close";
}

std::string describe_wake2(std::span<const Byte> f)
{
	return fmt::format("reset 0x{:02X} func {}", f[2], f[6] & 0x0F);
}

std::string describe_plp(std::span<const Byte> f)
{
	return f[2] != 0 ? fmt::format("PLP {}", f[1]) : std::string("automatic");
}

std::string describe_intack(std::span<const Byte> f)
{
	return fmt::format("intack {}", f[1]);
}

std::string describe_mp(std::span<const Byte> f)
{
	return fmt::format("{} {} {} {}", f[1], f[2], f[3], f[4]);
}

std::string describe_agc(std::span<const Byte> f)
{
	return fmt::format("agc1 mode {} kloop {}, agc2 mode {} kloop {}", f[1] & 0x0F, f[2], f[1] >> 4, f[3]);
}

std::string describe_byte1(std::span<const Byte> f)
{
	return fmt::format("{}", f[1]);
}

std::string describe_gpio(std::span<const Byte> f)
{
	return fmt::format("gp0 mode {} gp1 mode {}", f[1], f[2]);
}

using H = DemodHandlers;

// One row per command, as the chip's protocol has them. Powered down, the chip works its gate
// (the sleep sequence reaches the tuner through it) and takes the two wake-up frames.
constexpr CommandRow demod_commands[] = {
	{"property", {0x14, 0x00}, 2, 6, 4, property_write, describe_property},
	{"gate", {0xC0, 0x0D}, 2, 3, 0, H::gate, describe_gate, true},
	{"part info", {0x02, 0x00}, 1, 1, 13, part_info, nullptr},
	{"start firmware", {0x01, 0x01}, 2, 2, 1, start_firmware, nullptr},
	{"wake-up 1", {0xC0, 0x12}, 2, 13, 0, H::wake1, nullptr, true},
	{"wake-up 2", {0xC0, 0x06}, 2, 8, 1, H::wake2, describe_wake2, true},
	{"MP", {0x88, 0x00}, 1, 5, 5, H::reply_zeros, describe_mp},
	{"external AGC", {0x89, 0x00}, 1, 6, 3, H::reply_zeros, describe_agc},
	{"DVB-T2 FEF", {0x51, 0x00}, 1, 2, 12, H::reply_zeros, describe_byte1},
	{"GPIO", {0x12, 0x00}, 1, 3, 3, H::reply_zeros, describe_gpio},
	{"power-down", {0x13, 0x00}, 1, 1, 0, H::power_down, nullptr},
	{"restart", {0x85, 0x00}, 1, 1, 1, H::restart, nullptr},
	{"PLP select", {0x52, 0x00}, 1, 3, 1, H::select_plp, describe_plp},
	{"DD status", {0x87, 0x00}, 1, 2, 8, H::dd_status, describe_intack},
	{"DVB-T status", {0xA0, 0x00}, 1, 2, 13, H::dvbt_status, describe_intack},
	{"DVB-T2 status", {0x50, 0x00}, 1, 2, 14, H::dvbt2_status, describe_intack},
	{"DVB-C status", {0x90, 0x00}, 1, 2, 9, H::dvbc_status, describe_intack},
	{"BER", {0x82, 0x00}, 1, 2, 3, H::ber, describe_byte1},
	{"uncorrected blocks", {0x84, 0x00}, 1, 2, 3, H::uncor, describe_byte1},
};

} // namespace

Demodulator::Demodulator() : Chip(ChipId::Demod, 0x64, demod_commands) {}

// Wake-up frame 2 wakes the chip only right after frame 1; anything else between disarms it.
bool Demodulator::takes_asleep(const CommandRow &row) const
{
	return row.handle != H::wake2 || live_.wake_armed;
}

std::vector<std::pair<std::string, std::string>> Demodulator::state_report() const
{
	auto out = Chip::state_report();
	out.insert(out.begin(), {{"power", live_.powered_down ? "down" : live_.awake ? "awake" : "not woken"},
				 {"gate", live_.gate_open ? "open" : "closed"}});
	return out;
}

} // namespace zarn::sim

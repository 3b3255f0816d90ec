// The tuner's command table and handlers.
#include "tuner.h"

#include <fmt/format.h>

namespace zarn::sim {

struct TunerHandlers {
	static Tuner &of(Chip &chip) { return static_cast<Tuner &>(chip); }

	static void power_up(Chip &chip, std::span<const Byte>, Bytes &)
	{
		Tuner &t = of(chip);
		t.cold_start();
		t.live_.powered_up = true;
		t.live_.standby = false;
		t.live_.tuned = false; // a cold tuner has no frequency until it is tuned again
		t.live_.frequency_hz = 0;
		t.live_.reads_since_tune = 0;
	}

	static void xout(Chip &chip, std::span<const Byte> f, Bytes &)
	{
		Tuner &t = of(chip);
		t.live_.xout = f[2] != 0;
		t.live_.standby = false;
	}

	static void standby(Chip &chip, std::span<const Byte>, Bytes &) { of(chip).live_.standby = true; }

	static void fef_setup(Chip &chip, std::span<const Byte>, Bytes &reply)
	{
		of(chip).live_.fef_setup = true;
		reply.assign(5, 0);
	}

	static void tune(Chip &chip, std::span<const Byte> f, Bytes &)
	{
		Tuner &t = of(chip);
		// The boot loader knows no tune command: without running firmware it is refused.
		if (!t.state().firmware_running) {
			t.flag_error();
			t.note({.kind = FrameNote::Kind::Fixed, .text = "no firmware running: error, not tuned"});
			return;
		}
		t.live_.frequency_hz = le32(f, 4);
		t.live_.tuned = true;
		t.live_.reads_since_tune = 0;
		t.live_.standby = false;
	}

	static void status(Chip &chip, std::span<const Byte>, Bytes &reply)
	{
		reply.assign(11, 0);
		reply[2] = static_cast<Byte>(of(chip).signal_level());
	}
};

namespace {

std::string describe_xout(std::span<const Byte> f)
{
	return f[2] != 0 ? "on" : "off";
}

std::string describe_tune(std::span<const Byte> f)
{
	return fmt::format("{:.3f} MHz", le32(f, 4) / 1e6);
}

std::string describe_intack(std::span<const Byte> f)
{
	return fmt::format("intack {}", f[1]);
}

using H = TunerHandlers;

// One row per command, as the chip's protocol has them. In standby the chip wakes for a C0 00
// frame (power-up or xout) and ignores the rest.
constexpr CommandRow tuner_commands[] = {
	{"property", {0x14, 0x00}, 2, 6, 4, property_write, describe_property},
	{"part info", {0x02, 0x00}, 1, 1, 13, part_info, nullptr},
	{"start firmware", {0x01, 0x01}, 2, 2, 1, start_firmware, nullptr},
	{"power-up", {0xC0, 0x00}, 2, 15, 1, H::power_up, nullptr, true},
	{"xout", {0xC0, 0x00}, 2, 3, 1, H::xout, describe_xout, true},
	{"standby", {0x16, 0x00}, 2, 2, 1, H::standby, nullptr},
	{"FEF set-up", {0x12, 0x01}, 2, 6, 6, H::fef_setup, nullptr},
	{"tune", {0x41, 0x00}, 2, 8, 1, H::tune, describe_tune},
	{"tuner status", {0x42, 0x00}, 1, 2, 12, H::status, describe_intack},
};

} // namespace

Tuner::Tuner() : Chip(ChipId::Tuner, 0x60, tuner_commands) {}

void Tuner::note_read()
{
	// A read the chip answers busy (busy reads still to go) is no status poll yet.
	if (live_.tuned && pending().busy_reads == 0)
		live_.reads_since_tune++;
}

Byte Tuner::status_bits() const
{
	if (!live_.tuned)
		return 0;
	Byte bits = 0;
	// The tune command's own reply is the first read after it; the flag polls follow.
	const unsigned int polls = live_.reads_since_tune > 0 ? live_.reads_since_tune - 1 : 0;
	const auto &tunint = timing_.tunint_after_polls;
	const auto &dtvint = timing_.dtvint_after_polls;
	if (tunint && polls > *tunint)
		bits |= 0x01;
	if (tunint && dtvint && polls > *tunint + *dtvint)
		bits |= 0x04;
	return bits;
}

std::vector<std::pair<std::string, std::string>> Tuner::state_report() const
{
	auto out = Chip::state_report();
	out.insert(out.begin(), {{"power", !live_.powered_up ? "not powered up" : live_.standby ? "standby" : "on"},
				 {"xout", live_.xout ? "on" : "off"}});
	return out;
}

} // namespace zarn::sim

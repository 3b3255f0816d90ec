// SPDX-License-Identifier: GPL-2.0
// The tuner's command table and handlers.
#include "tuner.h"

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

	static void fef_setup(Chip &chip, std::span<const Byte>, Bytes &) { of(chip).live_.fef_setup = true; }

	static void tune(Chip &chip, std::span<const Byte> f, Bytes &)
	{
		Tuner &t = of(chip);
		// The boot loader knows no tune command: without running firmware it is refused.
		if (!t.state().firmware_running) {
			t.fail();
			t.note({.kind = FrameNote::Kind::Fixed, .text = "no firmware running: error, not tuned"});
			return;
		}
		t.live_.frequency_hz = le32(f, 4);
		t.live_.tuned = true;
		t.live_.reads_since_tune = 0;
	}

	static void status(Chip &chip, std::span<const Byte>, Bytes &reply)
	{
		reply[2] = static_cast<Byte>(of(chip).signal_level());
	}
};

namespace {

namespace t = protocol::tuner;
using H = TunerHandlers;

// Properties of the tuner's filter that the demodulator sees the effect of.
constexpr std::uint16_t prop_bandwidth = 0x0703;
constexpr std::uint16_t prop_fef = 0x0711;

// One row per command of the protocol. In standby the chip wakes for a C0 00 frame (power-up or
// xout) and ignores the rest.
constexpr CommandRow tuner_commands[] = {
	{&t::property, property_write},    {&t::part_info, part_info}, {&t::start_firmware, start_firmware},
	{&t::power_up, H::power_up, true}, {&t::xout, H::xout, true},  {&t::standby, H::standby},
	{&t::fef_setup, H::fef_setup},     {&t::tune, H::tune},        {&t::status, H::status},
};

} // namespace

Tuner::Tuner() : Chip(ChipId::Tuner, protocol::tuner_address, tuner_commands) {}

void Tuner::note_read()
{
	// A read the chip answers busy (busy reads still to go) is no status poll yet.
	if (live_.tuned && pending().busy_reads == 0)
		live_.reads_since_tune++;
}

Tuner::Output Tuner::output() const
{
	return {.frequency_hz = live_.tuned ? live_.frequency_hz : 0,
		.bandwidth = property(prop_bandwidth),
		.fef = property(prop_fef)};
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
		bits |= protocol::tuner_tunint;
	if (tunint && dtvint && polls > *tunint + *dtvint)
		bits |= protocol::tuner_dtvint;
	return bits;
}

std::vector<std::pair<std::string, std::string>> Tuner::state_report() const
{
	auto out = Chip::state_report();
	out.insert(out.begin(), {{"power", !live_.powered_up ? "not powered up"
					   : live_.standby   ? "standby"
							     : "on"},
				 {"xout", live_.xout ? "on" : "off"}});
	return out;
}

} // namespace zarn::sim

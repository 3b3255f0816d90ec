// SPDX-License-Identifier: GPL-2.0
// The demodulator's command table and handlers, and its acquisition of a signal on the virtual
// clock.
#include "demodulator.h"

#include <algorithm>

namespace zarn::sim {

namespace {

// Properties the acquisition takes at a restart (the tuner's come with its output).
constexpr std::uint16_t prop_bandwidth = 0x100A;
constexpr std::uint16_t prop_dvbc_qam = 0x1101;
constexpr std::uint16_t prop_dvbc_symbol_rate = 0x1102;

constexpr std::uint16_t bandwidth_cable = 0x0038;
constexpr std::uint16_t bandwidth_terrestrial = 0x02F0;
constexpr std::uint16_t tuner_fef_on = 3;

// DD status flag bits, the same in byte 1 (latched) and byte 2 (current).
constexpr Byte flag_pcl = protocol::dd_pcl;
constexpr Byte flag_dl = protocol::dd_dl;
constexpr Byte flag_rsq = protocol::dd_rsq;

Byte standard_code(System s)
{
	switch (s) {
	case System::DvbT:
		return protocol::demod::standard_dvbt;
	case System::DvbT2:
		return protocol::demod::standard_dvbt2;
	case System::DvbC:
		return protocol::demod::standard_dvbc;
	}
	return 0;
}

// Bandwidth code of a terrestrial channel: whole MHz, 2 for 1.7 MHz.
std::uint16_t bandwidth_code(std::uint32_t bandwidth_hz)
{
	return bandwidth_hz == 1700000 ? 2 : static_cast<std::uint16_t>(bandwidth_hz / 1000000);
}

std::uint32_t distance(std::uint32_t a, std::uint32_t b)
{
	return a > b ? a - b : b - a;
}

bool reached(DelayMs delay, std::uint64_t elapsed_us)
{
	return delay && elapsed_us >= std::uint64_t{*delay} * 1000;
}

Byte byte8(const Channel &c)
{
	return static_cast<Byte>(static_cast<Byte>(c.constellation) | (c.inversion ? 0x40 : 0));
}

Byte nibbles(Byte low, Byte high)
{
	return static_cast<Byte>((low & 0x0F) | ((high & 0x0F) << 4));
}

} // namespace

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
			d.end_acquisition_cold();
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

	// What the status commands report: the acquisition's conditions, as far as running firmware
	// demodulates them. A chip whose firmware was never started (or that lost it in a cold start)
	// reports all zeros, whatever the air carries: no flags, no standard, no lock.
	static DemodConditions received(Demodulator &d)
	{
		const DemodConditions c = d.conditions();
		return d.state().firmware_running ? c : DemodConditions{};
	}

	static void power_down(Chip &chip, std::span<const Byte>, Bytes &)
	{
		Demodulator &d = of(chip);
		d.live_.powered_down = true;
		d.live_.wake_armed = false;
		d.live_.awake = false;
		d.end_acquisition_powered_down();
	}

	static void restart(Chip &chip, std::span<const Byte>, Bytes &)
	{
		Demodulator &d = of(chip);
		d.live_.restarts++;
		d.restart_acquisition();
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
			d.acknowledge_flags();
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

void Demodulator::connect(const Tuner &tuner, const host::Clock &clock)
{
	tuner_ = &tuner;
	clock_ = &clock;
}

void Demodulator::BackDoor::configure(const Scenario &scenario)
{
	settings().busy_reads = scenario.demodulator.busy_reads;
	d_.acquisition_settings_ = {.symbol_rate_tolerance = scenario.air.symbol_rate_tolerance,
				    .early_end_ms = scenario.air.early_end_ms};
}

void Demodulator::BackDoor::fix_conditions(const DemodConditions *conditions)
{
	d_.fixed_ = conditions;
}

// ---- acquisition

std::optional<std::uint8_t> Demodulator::Acquisition::plp() const
{
	const Channel *c = channel();
	if (c == nullptr || c->system != System::DvbT2)
		return std::nullopt;
	return request_.plp ? *request_.plp : c->plps.front();
}

// Whether the chip, as the request set it and the tuner, demodulates this signal (one the air
// places within reach of the tuner's frequency).
bool Demodulator::can_demodulate(const Channel &c) const
{
	const Request &r = acquisition_.request_;
	if (c.system == System::DvbC) {
		if (*r.system != System::DvbC || r.demod_bandwidth != bandwidth_cable || r.tuner_bandwidth != bandwidth_cable)
			return false;
		if (distance(std::uint32_t{r.symbol_rate_ksym} * 1000, c.symbol_rate) >
		    acquisition_settings_.symbol_rate_tolerance)
			return false;
		return r.qam == 0 || r.qam == static_cast<std::uint16_t>(c.constellation);
	}

	const bool system_ok =
		*r.system == c.system || (c.system == System::DvbT2 && c.dvbt_locks && *r.system == System::DvbT);
	if (!system_ok)
		return false;
	const std::uint16_t code = bandwidth_code(c.bandwidth_hz);
	const std::uint16_t tuner_code = std::clamp<std::uint16_t>(code, 6, 8);
	if (r.demod_bandwidth != (bandwidth_terrestrial | code) || r.tuner_bandwidth != (0x0020 | tuner_code))
		return false;
	// A DVB-T2 signal carries only its PLPs: a PLP it does not carry is never found. With the
	// demodulator choosing, it takes the channel's first (Acquisition::plp()).
	if (c.system == System::DvbT2 && r.plp)
		return std::find(c.plps.begin(), c.plps.end(), *r.plp) != c.plps.end();
	return true;
}

void Demodulator::restart_acquisition()
{
	if (!acquires())
		return;
	const Tuner::Output tuned = tuner_->output();
	Request r;
	r.demod_bandwidth = property(prop_bandwidth);
	r.tuner_bandwidth = tuned.bandwidth;
	if (r.demod_bandwidth == bandwidth_cable)
		r.system = System::DvbC;
	else if (r.demod_bandwidth && (*r.demod_bandwidth & 0xFFF0) == bandwidth_terrestrial)
		r.system = tuned.fef == tuner_fef_on ? System::DvbT2 : System::DvbT;
	r.frequency_hz = tuned.frequency_hz;
	r.plp = live_.selected_plp;
	r.symbol_rate_ksym = property(prop_dvbc_symbol_rate).value_or(0);
	r.qam = property(prop_dvbc_qam).value_or(0);

	Acquisition &a = acquisition_;
	a = {};
	a.request_ = r;
	a.active_ = true;
	a.restart_us_ = clock_->now_us();
	if (r.frequency_hz != 0 && r.system) {
		for (const Channel *c : outside().signals_at(r.frequency_hz)) {
			if (can_demodulate(*c)) {
				a.channel_ = c;
				break;
			}
		}
	}
	update_acquisition();
}

void Demodulator::update_acquisition()
{
	Acquisition &a = acquisition_;
	bool pcl = false;
	bool dl = false;
	bool early_end = false;
	if (a.active_ && !state().firmware_running) {
		// A demodulator that runs no firmware acquires nothing, and a cold start ends what it was
		// acquiring. (A tuner that runs none refuses to tune: it has no frequency to match.)
		a.active_ = false;
		a.channel_ = nullptr;
	}
	if (a.active_) {
		const std::uint64_t elapsed_us = clock_->now_us() - a.restart_us_;
		if (const Channel *c = a.channel()) {
			dl = reached(c->lock_ms, elapsed_us);
			pcl = dl || reached(c->carrier_ms, elapsed_us);
		} else {
			early_end = reached(acquisition_settings_.early_end_ms, elapsed_us);
		}
	}
	if (pcl && !a.pcl_)
		a.latched_ |= flag_pcl;
	if (dl && !a.dl_)
		a.latched_ |= flag_dl;
	if (early_end && !a.early_end_)
		a.latched_ |= flag_rsq;
	a.pcl_ = pcl;
	a.dl_ = dl;
	a.early_end_ = early_end;
}

void Demodulator::end_acquisition_powered_down()
{
	if (!acquires())
		return;
	Acquisition &a = acquisition_;
	a.active_ = false;
	a.channel_ = nullptr;
	a.latched_ = 0;
	update_acquisition();
}

// The flags that rose before the cold start stay latched; the acquisition ends with the firmware.
void Demodulator::end_acquisition_cold()
{
	if (!acquires())
		return;
	update_acquisition();
	Acquisition &a = acquisition_;
	a.active_ = false;
	a.channel_ = nullptr;
	a.pcl_ = a.dl_ = a.early_end_ = false;
}

void Demodulator::acknowledge_flags()
{
	acquisition_.latched_ = 0;
}

DemodConditions Demodulator::conditions()
{
	if (fixed_ != nullptr)
		return *fixed_;
	if (!acquires())
		return {};
	update_acquisition();
	return report();
}

DemodConditions Demodulator::report() const
{
	const Acquisition &a = acquisition_;
	DemodConditions d;
	d.dd_int = a.latched_;
	d.dd_status = static_cast<Byte>((a.pcl_ ? flag_pcl : 0) | (a.dl_ ? flag_dl : 0) | (a.early_end_ ? flag_rsq : 0));
	if (a.active_ && a.request_.system)
		d.standard = standard_code(*a.request_.system);
	const Channel *c = a.dl_ ? a.channel() : nullptr;
	if (c != nullptr) {
		d.standard = standard_code(c->system);
		d.ts_bit_rate = c->ts_bit_rate;
		d.ts_clk_freq = c->ts_clk_freq;
		d.snr = c->snr;
		d.ber_exponent = c->ber_exponent;
		d.ber_mantissa = c->ber_mantissa;
		d.uncor = c->uncorrected;
		// Reply arrays start at byte 1: byte n is index n - 1.
		switch (c->system) {
		case System::DvbT:
			d.dvbt[7] = byte8(*c);
			d.dvbt[8] = nibbles(static_cast<Byte>(c->code_rate_hp), static_cast<Byte>(c->code_rate_lp));
			d.dvbt[9] = nibbles(static_cast<Byte>(c->fft), static_cast<Byte>(c->guard));
			d.dvbt[10] = static_cast<Byte>(c->hierarchy);
			break;
		case System::DvbT2:
			d.dvbt2[7] = byte8(*c);
			d.dvbt2[8] = nibbles(static_cast<Byte>(c->fft), static_cast<Byte>(c->guard));
			d.dvbt2[11] = static_cast<Byte>(c->code_rate);
			break;
		case System::DvbC:
			d.dvbc[7] = byte8(*c);
			break;
		}
	}
	return d;
}

// ---- the rest of the chip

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

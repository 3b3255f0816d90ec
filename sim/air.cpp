// SPDX-License-Identifier: GPL-2.0
// The air model: acquisition of a channel from what the chips were set to, on the virtual clock.
#include "air.h"

#include <algorithm>

namespace zarn::sim {

namespace {

// Properties the air reads.
constexpr std::uint16_t prop_demod_bandwidth = 0x100A;
constexpr std::uint16_t prop_dvbc_qam = 0x1101;
constexpr std::uint16_t prop_dvbc_symbol_rate = 0x1102;
constexpr std::uint16_t prop_tuner_bandwidth = 0x0703;
constexpr std::uint16_t prop_tuner_fef = 0x0711;

constexpr std::uint16_t demod_cable = 0x0038;
constexpr std::uint16_t demod_terrestrial = 0x02F0;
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

std::optional<std::uint16_t> property(const Chip &chip, std::uint16_t id)
{
	const auto &properties = chip.state().properties;
	const auto it = properties.find(id);
	if (it == properties.end())
		return std::nullopt;
	return it->second;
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

Air::Air(Scenario scenario) : scenario_(std::move(scenario)) {}

Air::~Air()
{
	detach();
}

void Air::attach(Frontend &fe)
{
	detach();
	fe_ = &fe;
	fe.set_outside(this);
	auto tuner = fe.tuner.back_door();
	tuner.flag_timing() = {.tunint_after_polls = scenario_.tuner.tunint_after_polls,
			       .dtvint_after_polls = scenario_.tuner.dtvint_after_polls};
	tuner.settings().busy_reads = scenario_.tuner.busy_reads;
	fe.demod.back_door().settings().busy_reads = scenario_.demodulator.busy_reads;
	reset();
}

void Air::detach()
{
	if (fe_ != nullptr && &fe_->outside() == this)
		fe_->set_outside(nullptr);
	fe_ = nullptr;
}

void Air::reset()
{
	acquiring_ = false;
	request_ = {};
	match_.reset();
	pcl_ = dl_ = early_end_ = false;
	latched_ = 0;
}

const Channel *Air::channel() const
{
	return acquiring_ && match_ ? &scenario_.channels[*match_] : nullptr;
}

std::optional<std::uint8_t> Air::plp() const
{
	const Channel *c = channel();
	if (c == nullptr || c->system != System::DvbT2)
		return std::nullopt;
	return request_.plp ? *request_.plp : c->plps.front();
}

std::int8_t Air::level_at(std::uint32_t frequency_hz, bool tuned) const
{
	if (tuned)
		for (const Channel &c : scenario_.channels)
			if (distance(c.frequency_hz, frequency_hz) <= scenario_.air.frequency_tolerance_hz)
				return c.signal_level;
	return scenario_.air.noise_level;
}

bool Air::matches(const Channel &c) const
{
	const Request &r = request_;
	if (r.frequency_hz == 0 || !r.system)
		return false;
	if (distance(c.frequency_hz, r.frequency_hz) > scenario_.air.frequency_tolerance_hz)
		return false;

	if (c.system == System::DvbC) {
		if (*r.system != System::DvbC || r.demod_bandwidth != demod_cable || r.tuner_bandwidth != demod_cable)
			return false;
		if (distance(std::uint32_t{r.symbol_rate_ksym} * 1000, c.symbol_rate) > scenario_.air.symbol_rate_tolerance)
			return false;
		return r.qam == 0 || r.qam == static_cast<std::uint16_t>(c.constellation);
	}

	const bool system_ok =
		*r.system == c.system || (c.system == System::DvbT2 && c.dvbt_locks && *r.system == System::DvbT);
	if (!system_ok)
		return false;
	const std::uint16_t code = bandwidth_code(c.bandwidth_hz);
	const std::uint16_t tuner_code = std::clamp<std::uint16_t>(code, 6, 8);
	if (r.demod_bandwidth != (demod_terrestrial | code) || r.tuner_bandwidth != (0x0020 | tuner_code))
		return false;
	// A DVB-T2 signal carries only its PLPs: a PLP it does not carry is never found. With the
	// demodulator choosing, it takes the channel's first (plp()).
	if (c.system == System::DvbT2 && r.plp)
		return std::find(c.plps.begin(), c.plps.end(), *r.plp) != c.plps.end();
	return true;
}

void Air::start_acquisition(Frontend &fe)
{
	Request r;
	r.demod_bandwidth = property(fe.demod, prop_demod_bandwidth);
	r.tuner_bandwidth = property(fe.tuner, prop_tuner_bandwidth);
	if (r.demod_bandwidth == demod_cable)
		r.system = System::DvbC;
	else if (r.demod_bandwidth && (*r.demod_bandwidth & 0xFFF0) == demod_terrestrial)
		r.system = property(fe.tuner, prop_tuner_fef) == tuner_fef_on ? System::DvbT2 : System::DvbT;
	r.frequency_hz = fe.tuner.live().tuned ? fe.tuner.live().frequency_hz : 0;
	r.plp = fe.demod.live().selected_plp;
	r.symbol_rate_ksym = property(fe.demod, prop_dvbc_symbol_rate).value_or(0);
	r.qam = property(fe.demod, prop_dvbc_qam).value_or(0);

	request_ = r;
	acquiring_ = true;
	restart_us_ = fe.now_us();
	pcl_ = dl_ = early_end_ = false;
	latched_ = 0;
	match_.reset();
	for (std::size_t i = 0; i < scenario_.channels.size(); i++) {
		if (matches(scenario_.channels[i])) {
			match_ = i;
			break;
		}
	}
}

void Air::update(Frontend &fe)
{
	bool pcl = false;
	bool dl = false;
	bool early_end = false;
	if (acquiring_ && !fe.demod.state().firmware_running) {
		// A demodulator that runs no firmware acquires nothing, and a cold start ends what it was
		// acquiring. (A tuner that runs none refuses to tune: it has no frequency to match.)
		acquiring_ = false;
		match_.reset();
	}
	if (acquiring_) {
		const std::uint64_t elapsed_us = fe.now_us() - restart_us_;
		if (const Channel *c = channel()) {
			dl = reached(c->lock_ms, elapsed_us);
			pcl = dl || reached(c->carrier_ms, elapsed_us);
		} else {
			early_end = reached(scenario_.air.early_end_ms, elapsed_us);
		}
	}
	if (pcl && !pcl_)
		latched_ |= flag_pcl;
	if (dl && !dl_)
		latched_ |= flag_dl;
	if (early_end && !early_end_)
		latched_ |= flag_rsq;
	pcl_ = pcl;
	dl_ = dl;
	early_end_ = early_end;
}

DemodConditions Air::conditions() const
{
	DemodConditions d;
	d.dd_int = latched_;
	d.dd_status = static_cast<Byte>((pcl_ ? flag_pcl : 0) | (dl_ ? flag_dl : 0) | (early_end_ ? flag_rsq : 0));
	if (acquiring_ && request_.system)
		d.standard = standard_code(*request_.system);
	const Channel *c = dl_ ? channel() : nullptr;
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

DemodConditions Air::demod_conditions()
{
	if (fe_ == nullptr)
		return {};
	update(*fe_);
	return conditions();
}

std::int8_t Air::signal_level(std::uint32_t frequency_hz, bool tuned)
{
	return level_at(frequency_hz, tuned);
}

void Air::demod_restarted()
{
	if (fe_ == nullptr)
		return;
	start_acquisition(*fe_);
	update(*fe_);
}

void Air::demod_powered_down()
{
	acquiring_ = false;
	match_.reset();
	latched_ = 0;
	if (fe_ != nullptr)
		update(*fe_);
}

// The flags that rose before the cold start stay latched; the acquisition ends with the firmware.
void Air::demod_cold_start()
{
	if (fe_ != nullptr)
		update(*fe_);
	acquiring_ = false;
	match_.reset();
	pcl_ = dl_ = early_end_ = false;
}

void Air::demod_flags_acknowledged()
{
	latched_ = 0;
}

} // namespace zarn::sim

#include "session.h"

#include "air.h"
#include "bus_trace.h"
#include "scenario.h"
#include "units.h"
#include "words.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace zarn::ctl {

namespace {

// ---- devices

class SimDevice final : public Device {
public:
	SimDevice(sim::Scenario scenario, std::string source, bool realtime)
		: air_(std::move(scenario)), source_(std::move(source))
	{
		fe_.realtime = realtime;
		fe_.tracing = false; // the session keeps what it needs from the events
		air_.attach(fe_);
	}

	i2c_adapter *adapter() override { return fe_.adapter(); }
	host::Clock &clock() override { return fe_; }
	void set_listener(std::function<void(const sim::TraceEvent &)> listener) override
	{
		fe_.on_event = std::move(listener);
	}
	bool simulated() const override { return true; }
	bool real_time() const override { return fe_.realtime; }
	void assume_initialised() override { fe_.start_initialised(); }
	Json describe() const override
	{
		Json j;
		j["kind"] = "simulator";
		j["scenario"] = source_;
		j["scenario_name"] = air_.scenario().name;
		j["channels"] = air_.scenario().channels.size();
		j["clock"] = fe_.realtime ? "real" : "virtual";
		return j;
	}

private:
	sim::Frontend fe_; // before the air: the air detaches itself first
	sim::Air air_;
	std::string source_;
};

class BusDevice final : public Device {
public:
	BusDevice(std::string path, std::unique_ptr<Syscalls> sys, std::unique_ptr<host::Clock> clock)
		: clock_(std::move(clock)), bus_(std::move(path), std::move(sys)), tracing_(bus_, *clock_)
	{
		bus_.set_interrupt_flag(&interrupt_flag());
		tracing_.skip_sleeps = [this] { return bus_.halted().has_value() || interrupt_flag().load(); };
	}

	i2c_adapter *adapter() override { return tracing_.adapter(); }
	host::Clock &clock() override { return tracing_; }
	void set_listener(std::function<void(const sim::TraceEvent &)> listener) override
	{
		tracing_.on_event = std::move(listener);
	}
	bool simulated() const override { return false; }
	bool real_time() const override { return true; }
	std::optional<std::string> halted() const override { return bus_.halted(); }
	Json describe() const override
	{
		Json j;
		j["kind"] = "i2c-dev";
		j["device"] = bus_.path();
		return j;
	}

private:
	std::unique_ptr<host::Clock> clock_;
	I2cDevBus bus_;
	TracingBus tracing_;
};

// ---- values for reports

std::string hex_status(unsigned int status)
{
	return fmt::format("0x{:02X}", status);
}

std::string revision_text(sim::Byte r)
{
	return r >= 0x21 && r < 0x7F ? std::string(1, static_cast<char>(r)) : fmt::format("0x{:02X}", r);
}

double strength_percent(std::uint16_t strength)
{
	return static_cast<double>(strength) * 100.0 / 65535.0;
}

std::string percent_text(double p)
{
	return fmt::format("{:.1f}", p);
}

constexpr std::uint32_t no_stream_id = 0xFFFFFFFF;

std::size_t chip_index(sim::ChipId chip)
{
	return chip == sim::ChipId::Tuner ? 1 : 0;
}

const char *chip_title(std::size_t index)
{
	return index == 1 ? "tuner" : "demodulator";
}

} // namespace

std::atomic<bool> &interrupt_flag()
{
	static std::atomic<bool> flag{false};
	return flag;
}

std::unique_ptr<Device> open_simulator(const std::optional<std::string> &scenario_path, bool realtime)
{
	if (!scenario_path)
		return std::make_unique<SimDevice>(sim::default_scenario(), "built-in default", realtime);
	try {
		return std::make_unique<SimDevice>(sim::load_scenario(*scenario_path), *scenario_path, realtime);
	} catch (const sim::ScenarioError &e) {
		throw ScenarioError(e.what());
	}
}

std::unique_ptr<Device> open_bus(const std::string &bus_name, std::unique_ptr<Syscalls> sys, std::unique_ptr<host::Clock> clock)
{
	return std::make_unique<BusDevice>(bus_device_path(bus_name), std::move(sys), std::move(clock));
}

// ---- the tally of one command's bus traffic

struct Session::Tally {
	std::size_t transfers = 0;
	std::size_t failed = 0;
	std::string first_failure;
	std::size_t error_bits = 0;
	std::string first_error_bit;
	std::uint64_t start_us = 0;

	struct Chip {
		std::string awaiting; // the last command written, until its reply showed clear-to-send
		std::size_t reads = 0;
		bool answered = false;
		std::size_t no_cts = 0;
		std::string first_no_cts;
		std::size_t pieces = 0; // firmware
		std::size_t bytes = 0;
		std::size_t expected = 0;
		std::optional<sim::Byte> revision;
	};
	std::array<Chip, 2> chips;

	void close(Chip &c)
	{
		if (!c.awaiting.empty() && c.reads > 0 && !c.answered) {
			if (c.no_cts++ == 0)
				c.first_no_cts = c.awaiting;
		}
		c.awaiting.clear();
		c.reads = 0;
		c.answered = false;
	}
};

Session::Session(Device &device, Reporter &reporter, const SessionOptions &options)
	: device_(device), reporter_(reporter), binding_(device.clock()),
	  placeholder_firmware_(options.placeholder_firmware), tally_(std::make_unique<Tally>())
{
	zarn_op_attach(&state_, device_.adapter(), options.ts_bus_mode, options.ts_clock_mode);
	if (options.warm) {
		state_.isInited = true;
		device_.assume_initialised();
	}
	device_.set_listener([this](const sim::TraceEvent &e) { on_event(e); });
}

Session::~Session()
{
	device_.set_listener(nullptr);
}

void Session::on_event(const sim::TraceEvent &e)
{
	reporter_.trace(e);
	if (e.dir == sim::Direction::Sleep)
		return;
	Tally &t = *tally_;
	t.transfers++;
	if (e.result < 0) {
		if (t.failed++ == 0)
			t.first_failure = sim::format_event(e);
		return;
	}
	if (!e.chip)
		return;
	const std::size_t ci = chip_index(*e.chip);
	Tally::Chip &c = t.chips[ci];
	if (e.dir == sim::Direction::Write) {
		t.close(c);
		c.awaiting = e.name();
		if (c.awaiting == "firmware") {
			const std::string detail = e.detail();
			c.pieces++;
			c.bytes += e.bytes.size();
			const auto slash = detail.find('/');
			if (slash != std::string::npos)
				c.expected = std::strtoul(detail.c_str() + slash + 1, nullptr, 10);
			if (c.expected != 0 && (c.pieces % 16 == 0 || c.pieces == c.expected))
				reporter_.progress(fmt::format("init: {} firmware {}/{} pieces", chip_title(ci), c.pieces, c.expected));
		}
		return;
	}
	c.reads++;
	const bool cts = !e.bytes.empty() && (e.bytes[0] & 0x80) != 0;
	if (!cts)
		return;
	c.answered = true;
	if (e.bytes[0] & 0x40) {
		if (t.error_bits++ == 0)
			t.first_error_bit = fmt::format("{} {}", chip_title(ci), e.name());
	}
	if (e.name() == "reply to part info" && e.bytes.size() > 3)
		c.revision = e.bytes[3];
}

void Session::begin_tally()
{
	*tally_ = Tally{};
	tally_->start_us = device_.clock().now_us();
}

void Session::end_tally()
{
	Tally &t = *tally_;
	for (std::size_t i = 0; i < t.chips.size(); i++) {
		Tally::Chip &c = t.chips[i];
		t.close(c);
		if (c.no_cts != 0)
			reporter_.problem(fmt::format("the {} never showed clear-to-send for {} command{} (first: {}): is it "
						      "powered, out of reset and running its firmware?",
						      chip_title(i), c.no_cts, c.no_cts == 1 ? "" : "s", c.first_no_cts));
		if (c.expected != 0 && c.pieces < c.expected)
			reporter_.problem(fmt::format("only {} of {} firmware pieces reached the {}", c.pieces, c.expected,
						      chip_title(i)));
	}
	if (t.failed != 0)
		reporter_.problem(fmt::format("{} of {} transfers failed (first: {})", t.failed, t.transfers,
					      std::string_view(t.first_failure).substr(t.first_failure.find_first_not_of(' '))));
	if (t.error_bits != 0)
		reporter_.problem(fmt::format("{} replies had the error bit set (first: {})", t.error_bits, t.first_error_bit));
	const bool problems = t.failed != 0 || t.error_bits != 0 ||
			      std::any_of(t.chips.begin(), t.chips.end(), [](const Tally::Chip &c) {
				      return c.no_cts != 0 || (c.expected != 0 && c.pieces < c.expected);
			      });
	had_problems_ = had_problems_ || problems;
	reporter_.progress_done();
}

// After every core operation: a halted bus or an interrupt ends the run.
void Session::after_core()
{
	if (auto why = device_.halted())
		throw BusError(*why);
	if (interrupt_flag().load())
		throw Failure(Exit::Interrupted, "interrupted");
}

std::optional<bool> Session::execute(const Command &command)
{
	if (interrupt_flag().load())
		throw Failure(Exit::Interrupted, "interrupted");
	reporter_.begin(command.text, command_name(command.action));
	begin_tally();
	struct Visit {
		Session &s;
		std::optional<bool> operator()(const InitCmd &) { return s.do_init(); }
		std::optional<bool> operator()(const SleepCmd &) { return s.do_sleep(); }
		std::optional<bool> operator()(const TuneCmd &t) { return s.do_tune(t); }
		std::optional<bool> operator()(const StatusCmd &) { return s.do_status(); }
		std::optional<bool> operator()(const SignalCmd &) { return s.do_signal(); }
		std::optional<bool> operator()(const ParamsCmd &) { return s.do_params(); }
		std::optional<bool> operator()(const MonitorCmd &m) { return s.do_monitor(m); }
		std::optional<bool> operator()(const ScanCmd &sc) { return s.do_scan(sc); }
	};
	const std::optional<bool> locked = std::visit(Visit{*this}, command.action);
	const bool timed = changes_chips(command.action) || std::holds_alternative<MonitorCmd>(command.action);
	const std::uint64_t elapsed_us = device_.clock().now_us() - tally_->start_us;
	if (timed)
		reporter_.field("elapsed_ms", elapsed_us / 1000);
	end_tally();
	reporter_.end();
	return locked;
}

// ---- initialisation

// Whether the core was built with the placeholder images (no vendor firmware tables).
#ifdef ZARN_FW_PLACEHOLDER
constexpr bool placeholder_images = true;
#else
constexpr bool placeholder_images = false;
#endif

void Session::init_step(bool explicit_command)
{
	const bool cold = !state_.isInited;
	// A first initialisation downloads the core's images into whatever answers on the bus: real
	// chips must not get placeholders. Refused before anything is sent.
	if (cold && placeholder_images && !device_.simulated() && !placeholder_firmware_)
		throw UsageError("init on a real bus: this zarnctl carries placeholder firmware images, which real chips "
				 "do not run (build it with ZARN_FIRMWARE_DIR, docs/firmware.md); give --warm for chips "
				 "that are initialised already, or --placeholder-firmware to download the placeholders "
				 "anyway (a test bus)");
	zarn_drv_init(&state_);
	after_core();
	awake_ = true;
	reporter_.field("init", cold ? "cold" : "wake-up");
	if (!cold)
		return;
	for (std::size_t i : {std::size_t{1}, std::size_t{0}}) { // in the order the core brings them up: tuner, demodulator
		const Tally::Chip &c = tally_->chips[i];
		const std::string who = i == 1 ? "tuner" : "demod";
		if (c.revision)
			reporter_.field(who + "_revision", revision_text(*c.revision));
		if (!explicit_command)
			continue;
		Json fw;
		fw["pieces"] = c.pieces;
		fw["bytes"] = c.bytes;
		reporter_.field(who + "_firmware", fw,
				c.pieces == 0 ? std::string("none") : fmt::format("{} pieces, {} bytes", c.pieces, c.bytes));
	}
}

std::optional<bool> Session::do_init()
{
	init_step(true);
	return std::nullopt;
}

std::optional<bool> Session::do_sleep()
{
	if (!awake_)
		init_step(false);
	zarn_drv_sleep(&state_);
	after_core();
	awake_ = false;
	reporter_.field("power", "standby", "standby (demodulator powered down, tuner in standby)");
	return std::nullopt;
}

// ---- tuning and readings

void Session::report_status(unsigned int status)
{
	const bool locked = (status & FE_HAS_LOCK) != 0;
	reporter_.field("status", status, hex_status(status));
	Json flags = Json::array();
	for (const auto &f : status_flags(status))
		flags.push_back(f);
	reporter_.field("flags", flags);
	reporter_.field("state", status_state(status));
	reporter_.field("lock", locked, {}, locked ? Tone::Good : Tone::Bad);
}

// Tunes; returns the lock state. With report, the request and the lock are reported as fields.
bool Session::run_tune(const TuneCmd &t, bool report)
{
	std::uint32_t stream_id = no_stream_id;
	if (t.plp) {
		if (t.plp->automatic)
			state_.plp_id = -1; // the core's automatic choice, kept for later tunes like any PLP
		else
			stream_id = t.plp->id;
	}
	zarn_drv_set_frontend(&state_, delivery_system(t.system), t.frequency_hz, t.bandwidth_hz, t.symbol_rate,
			      t.modulation, stream_id);
	after_core();
	tuned_ = true;
	if (t.system == System::DVBC)
		dvbc_tuned_ = true;
	fe_status_t status{};
	zarn_drv_read_status(&state_, &status);
	after_core();
	if (report) {
		reporter_.field("system", system_title(t.system));
		reporter_.field("frequency", t.frequency_hz);
		if (t.system == System::DVBC) {
			reporter_.field("symbol_rate", t.symbol_rate);
			reporter_.field("constellation", modulation_word(t.modulation));
		} else {
			reporter_.field("bandwidth", t.bandwidth_hz);
			if (state_.plp_id < 0)
				reporter_.field("plp", "auto");
			else
				reporter_.field("plp", state_.plp_id);
		}
		report_status(status);
	}
	return (status & FE_HAS_LOCK) != 0;
}

std::optional<bool> Session::do_tune(const TuneCmd &t)
{
	if (!awake_)
		init_step(false);
	const bool locked = run_tune(t, true);
	if (!locked)
		reporter_.note(fmt::format("no lock on {} {}", system_title(t.system), format_hz(t.frequency_hz)));
	return locked;
}

void Session::note_simulator_fresh()
{
	if (!device_.simulated() || tuned_ || noted_fresh_)
		return;
	noted_fresh_ = true;
	reporter_.note("the simulator starts from power-on at every run of zarnctl; tune in the same run to read a "
		       "channel: zarnctl run 'tune dvbt2 474MHz' status");
}

std::optional<bool> Session::do_status()
{
	note_simulator_fresh();
	fe_status_t status{};
	zarn_drv_read_status(&state_, &status);
	after_core();
	report_status(status);
	return (status & FE_HAS_LOCK) != 0;
}

namespace {

struct Readings {
	unsigned int status = 0;
	std::uint16_t snr = 0;
	std::optional<std::uint32_t> ber; // none: the chip had no measurement (exponent 0)
	std::uint32_t ucblocks = 0;
	std::uint16_t strength = 0;
};

constexpr std::uint32_t ber_untouched = 0xFFFFFFFF;

Readings read_signal(zarn_state &state)
{
	Readings r;
	zarn_drv_read_snr(&state, &r.snr);
	std::uint32_t ber = ber_untouched;
	zarn_drv_read_ber(&state, &ber);
	if (ber != ber_untouched)
		r.ber = ber;
	zarn_drv_read_ucblocks(&state, &r.ucblocks);
	zarn_drv_read_signal_strength(&state, &r.strength);
	return r;
}

Json ber_json(const std::optional<std::uint32_t> &ber)
{
	return ber ? Json(*ber) : Json(nullptr);
}

// The transmission parameters that get_frontend wrote: outputs start at values the core never
// reports, so what it left untouched can be told apart.
Json read_params(zarn_state &state, bool dvbc_known)
{
	std::uint32_t symbol_rate = 0xFFFFFFFF;
	fe_modulation_t modulation = DQPSK;
	fe_transmit_mode_t mode = TRANSMISSION_MODE_C1;
	fe_guard_interval_t guard = GUARD_INTERVAL_PN420;
	fe_hierarchy_t hierarchy = static_cast<fe_hierarchy_t>(7);
	fe_code_rate_t hp = FEC_NONE, lp = FEC_NONE, fec = FEC_NONE;
	fe_spectral_inversion_t inversion = INVERSION_AUTO;
	zarn_drv_get_frontend(&state, &symbol_rate, &modulation, &mode, &guard, &hierarchy, &hp, &lp, &inversion, &fec);

	Json p;
	const bool dvbc = symbol_rate != 0xFFFFFFFF;
	const bool dvbt = hierarchy != static_cast<fe_hierarchy_t>(7);
	const bool dvbt2 = fec != FEC_NONE;
	p["system"] = dvbc ? "DVB-C" : dvbt2 ? "DVB-T2" : dvbt ? "DVB-T" : "none";
	if (modulation != DQPSK)
		p["modulation"] = modulation_word(modulation);
	if (dvbc)
		p["symbol_rate"] = dvbc_known ? Json(symbol_rate) : Json(nullptr);
	if (mode != TRANSMISSION_MODE_C1)
		p["transmission_mode"] = transmit_mode_word(mode);
	if (guard != GUARD_INTERVAL_PN420)
		p["guard_interval"] = guard_interval_word(guard);
	if (dvbt)
		p["hierarchy"] = hierarchy_word(hierarchy);
	if (hp != FEC_NONE)
		p["code_rate_hp"] = code_rate_word(hp);
	if (lp != FEC_NONE)
		p["code_rate_lp"] = code_rate_word(lp);
	if (dvbt2)
		p["fec_inner"] = code_rate_word(fec);
	if (inversion != INVERSION_AUTO)
		p["inversion"] = inversion_word(inversion);
	return p;
}

} // namespace

std::optional<bool> Session::do_signal()
{
	note_simulator_fresh();
	const Readings r = read_signal(state_);
	after_core();
	reporter_.field("snr", r.snr);
	reporter_.field("ber", ber_json(r.ber), r.ber ? "" : "none (no measurement)");
	reporter_.field("uncorrected_blocks", r.ucblocks);
	reporter_.field("strength", r.strength);
	reporter_.field("strength_percent", std::round(strength_percent(r.strength) * 10.0) / 10.0,
			percent_text(strength_percent(r.strength)));
	return std::nullopt;
}

std::optional<bool> Session::do_params()
{
	note_simulator_fresh();
	const Json p = read_params(state_, dvbc_tuned_);
	after_core();
	for (const auto &[key, value] : p.items()) {
		if (key == "symbol_rate" && value.is_null())
			reporter_.field(key, value, "unknown (the symbol rate reported is the one the last DVB-C tune asked "
						    "for; none was made in this run)");
		else
			reporter_.field(key, value);
	}
	if (p["system"] == "none")
		reporter_.note("the demodulator reports no standard: it is not tuned, or has no signal");
	return std::nullopt;
}

std::optional<bool> Session::do_monitor(const MonitorCmd &m)
{
	note_simulator_fresh();
	host::Clock &clock = device_.clock();
	const std::uint64_t start = clock.now_us();
	bool locked = false;
	// An interrupt ends the readings; it is the expected end of a monitor without a count.
	auto interrupted = [&] {
		if (!interrupt_flag().load())
			return false;
		if (m.count == 0)
			interrupt_flag().store(false);
		return true;
	};
	for (unsigned int i = 0; m.count == 0 || i < m.count; i++) {
		if (i > 0)
			clock.sleep_ms(m.interval_ms);
		if (interrupted())
			break;
		const double t = static_cast<double>(clock.now_us() - start) / 1e6;
		fe_status_t status{};
		zarn_drv_read_status(&state_, &status);
		const Readings r = read_signal(state_);
		if (interrupted())
			break;
		after_core();
		locked = (status & FE_HAS_LOCK) != 0;
		Json sample;
		sample["time_s"] = std::round(t * 1000.0) / 1000.0;
		sample["status"] = static_cast<unsigned int>(status);
		sample["lock"] = locked;
		sample["snr"] = r.snr;
		sample["ber"] = ber_json(r.ber);
		sample["uncorrected_blocks"] = r.ucblocks;
		sample["strength"] = r.strength;
		const std::string line =
			fmt::format("{:9.3f} s | status {} {} | snr {} | ber {} | ucb {} | strength {:5.1f}% | {}", t,
				    hex_status(status), status_letters(status), r.snr, r.ber ? fmt::format("{}", *r.ber) : "-",
				    r.ucblocks, strength_percent(r.strength), locked ? "LOCK" : "no lock");
		reporter_.item("samples", sample, line, locked ? Tone::Good : Tone::Bad);
	}
	if (interrupt_flag().load())
		throw Failure(Exit::Interrupted, "interrupted");
	return locked;
}

std::optional<bool> Session::do_scan(const ScanCmd &s)
{
	if (!awake_)
		init_step(false);
	const std::vector<std::uint32_t> freqs = s.frequencies();
	std::size_t found = 0;
	// Without a PLP given, the scan lets the demodulator choose, so that a channel is found
	// whichever PLPs it carries; the PLP of the last tune is kept for the tunes after the scan.
	const int plp_before = state_.plp_id;
	TuneCmd request = s.tune;
	if (!request.plp && request.system != System::DVBC)
		request.plp = Plp{true, 0};
	for (std::size_t i = 0; i < freqs.size(); i++) {
		reporter_.progress(fmt::format("scan {}: {} ({}/{}), {} found", system_word(s.tune.system), format_hz(freqs[i]),
					       i + 1, freqs.size(), found));
		TuneCmd t = request;
		t.frequency_hz = freqs[i];
		if (!run_tune(t, false))
			continue;
		found++;
		Json ch;
		ch["frequency"] = t.frequency_hz;
		const Json p = read_params(state_, true);
		ch["system"] = p["system"];
		if (t.system == System::DVBC) {
			ch["symbol_rate"] = t.symbol_rate;
		} else {
			ch["bandwidth"] = t.bandwidth_hz;
			ch["plp"] = state_.plp_id < 0 ? Json("auto") : Json(state_.plp_id);
		}
		for (const auto &[key, value] : p.items())
			if (key != "system" && key != "symbol_rate")
				ch[key] = value;
		std::uint16_t snr = 0, strength = 0;
		zarn_drv_read_snr(&state_, &snr);
		zarn_drv_read_signal_strength(&state_, &strength);
		after_core();
		ch["snr"] = snr;
		ch["strength"] = strength;
		std::string line = fmt::format("CHANNEL = {}", t.frequency_hz);
		for (const auto &[key, value] : ch.items())
			if (key != "frequency")
				line += " " + key + "=" + Reporter::render(value);
		reporter_.item("channels", ch, line);
	}
	if (!s.tune.plp)
		state_.plp_id = plp_before;
	reporter_.progress_done();
	reporter_.field("scanned", freqs.size());
	reporter_.field("found", found, {}, found != 0 ? Tone::Good : Tone::Bad);
	if (found == 0)
		reporter_.note(fmt::format("no {} channel locked from {} to {}", system_title(s.tune.system), format_hz(s.from_hz),
					   format_hz(s.to_hz)));
	return found != 0;
}

} // namespace zarn::ctl

// SPDX-License-Identifier: GPL-2.0
#include "session.h"

#include "air.h"
#include "bus_trace.h"
#include "output_file.h"
#include "readings.h"
#include "scenario.h"
#include "units.h"
#include "words.h"
#include "zarn_protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace zarn::ctl {

namespace {

// ---- devices

class SimDevice final : public Device {
public:
	SimDevice(sim::Scenario scenario, std::string source, bool realtime, unsigned int bus_hz)
	    : air_(std::move(scenario)), source_(std::move(source)), realtime_(*this, realtime)
	{
		fe_.bus_hz = bus_hz;
		fe_.tracing = false; // the session keeps what it needs from the events
		air_.attach(fe_);
	}

	i2c_adapter *adapter() override { return fe_.adapter(); }
	host::Clock &clock() override
	{
		if (realtime_.on)
			return realtime_;
		return fe_;
	}
	void set_listener(std::function<void(const sim::TraceEvent &)> listener) override
	{
		fe_.on_event = std::move(listener);
	}
	bool simulated() const override { return true; }
	bool real_time() const override { return realtime_.on; }
	void assume_initialised() override { fe_.start_initialised(); }
	Json describe() const override
	{
		Json j;
		j["kind"] = "simulator";
		j["scenario"] = source_;
		j["scenario_name"] = air_.scenario().name;
		j["channels"] = air_.scenario().channels.size();
		j["clock"] = realtime_.on ? "real" : "virtual";
		j["bus_khz"] = fe_.bus_hz / 1000;
		return j;
	}

private:
	// --realtime: the virtual clock, and each sleep slept for real as well, in steps that an
	// interrupt ends at once.
	struct RealtimeClock final : host::Clock {
		RealtimeClock(SimDevice &d, bool realtime) : device(d), on(realtime) {}
		std::uint64_t now_us() const override { return device.fe_.now_us(); }
		void sleep_ms(unsigned int ms) override
		{
			interruptible_sleep_ms(ms);
			device.fe_.sleep_ms(ms);
		}
		SimDevice &device;
		bool on;
	};

	sim::Frontend fe_; // before the air: the air detaches itself first
	sim::Air air_;
	std::string source_;
	RealtimeClock realtime_;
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

// The flags of a lock report, as JSON words.
Json status_flags_json(unsigned int status)
{
	Json flags = Json::array();
	for (const auto &f : status_flags(status))
		flags.push_back(f);
	return flags;
}

std::string revision_text(sim::Byte r)
{
	return r >= 0x21 && r < 0x7F ? std::string(1, static_cast<char>(r)) : fmt::format("0x{:02X}", r);
}

// A revision in JSON: the number the chip reports as an ASCII digit ('2' is 2); a chip that reports
// another character has it as a string.
Json revision_json(sim::Byte r)
{
	if (r >= '0' && r <= '9')
		return r - '0';
	return revision_text(r);
}

constexpr std::uint32_t no_stream_id = ZARN_NO_STREAM_ID;

std::size_t chip_index(sim::ChipId chip)
{
	return chip == sim::ChipId::Tuner ? 1 : 0;
}

const char *chip_title(std::size_t index)
{
	return index == 1 ? "tuner" : "demodulator";
}

protocol::Chip protocol_chip(sim::ChipId chip)
{
	return chip == sim::ChipId::Tuner ? protocol::Chip::tuner : protocol::Chip::demod;
}

// The protocol's command a write is; null for a firmware piece or a frame that is no command.
const protocol::Command *written_command(const sim::TraceEvent &e)
{
	if (!e.chip || e.note.kind == sim::FrameNote::Kind::Piece)
		return nullptr;
	return protocol::find(protocol_chip(*e.chip), e.bytes);
}

bool is_part_info(const protocol::Command *command)
{
	return command == &protocol::demod::part_info || command == &protocol::tuner::part_info;
}

bool shows_cts(const sim::Bytes &reply)
{
	return !reply.empty() && (reply[0] & protocol::status_cts) != 0;
}

std::string hex_bytes(std::span<const sim::Byte> bytes)
{
	std::string out;
	for (sim::Byte b : bytes)
		out += fmt::format("{}{:02X}", out.empty() ? "" : " ", b);
	return out;
}

// The core carries an image for this revision of the chip.
bool has_image(std::size_t chip, sim::Byte revision)
{
	return protocol::image_for(chip == 1 ? protocol::Chip::tuner : protocol::Chip::demod, revision) != nullptr;
}

} // namespace

namespace {

// The scenario file's text: at most max_scenario_bytes, so that a device or a huge file given by
// mistake (/dev/zero) is refused rather than read until memory runs out.
std::string read_scenario_file(const std::string &path)
{
	std::error_code ec;
	if (std::filesystem::is_directory(path, ec))
		throw ScenarioError(fmt::format("{}: is a directory; give a scenario file (TOML)", path));
	const InputFile in = read_input_file(path, max_scenario_bytes);
	if (in.error != 0 && in.text.empty())
		throw ScenarioError(fmt::format("{}: cannot open the scenario file: {}", path, std::strerror(in.error)));
	if (in.error != 0)
		throw ScenarioError(fmt::format("{}: cannot read the scenario file: {}", path, std::strerror(in.error)));
	const std::string &text = in.text;
	if (text.size() > max_scenario_bytes)
		throw ScenarioError(fmt::format("{}: the scenario file is larger than {} KiB, the most a scenario may "
						"hold; give a scenario file (TOML, docs/scenario.md)",
						path, max_scenario_bytes / 1024));
	return text;
}

} // namespace

namespace {

class InterruptibleClock final : public host::Clock {
public:
	std::uint64_t now_us() const override { return real_.now_us(); }
	void sleep_ms(unsigned int ms) override { interruptible_sleep_ms(ms); }

private:
	host::RealClock real_;
};

} // namespace

std::size_t channels_file_room(std::size_t steps)
{
	return steps * 512 + 256; // an entry with every parameter is some 300 bytes
}

std::unique_ptr<host::Clock> interruptible_real_clock()
{
	return std::make_unique<InterruptibleClock>();
}

std::unique_ptr<Device> open_simulator(const std::optional<std::string> &scenario_path, bool realtime, unsigned int bus_hz)
{
	if (!scenario_path)
		return std::make_unique<SimDevice>(sim::default_scenario(), "built-in default", realtime, bus_hz);
	try {
		return std::make_unique<SimDevice>(sim::parse_scenario(read_scenario_file(*scenario_path), *scenario_path),
						   *scenario_path, realtime, bus_hz);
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
		std::string awaiting;            // the last command written, until its reply showed clear-to-send
		bool awaiting_part_info = false; // that command is part information
		std::size_t reads = 0;
		bool answered = false;
		std::size_t no_cts = 0;
		std::string first_no_cts;
		std::size_t pieces = 0; // firmware
		std::size_t bytes = 0;
		std::size_t expected = 0;
		std::optional<sim::Byte> revision;
		sim::Bytes part_info; // the last part-information reply that showed clear-to-send
	};
	std::array<Chip, 2> chips;

	void close(Chip &c)
	{
		if (!c.awaiting.empty() && c.reads > 0 && !c.answered) {
			if (c.no_cts++ == 0)
				c.first_no_cts = c.awaiting;
		}
		c.awaiting.clear();
		c.awaiting_part_info = false;
		c.reads = 0;
		c.answered = false;
	}
};

// Between the core and the device. Once the session has seen that the run cannot go on (no chip
// answers part information), transfers fail at once without touching the bus and sleeps are not
// slept, so that the core's sequence runs out at once: nothing more is sent, no firmware.
class Session::Gate final : public host::Backend, public host::Clock {
public:
	explicit Gate(Device &device) : device_(device)
	{
		adapter_.backend = this;
		adapter_.clock = this;
	}

	int transfer(std::span<i2c_msg> msgs) override
	{
		if (closed_)
			return -EIO;
		if (interrupted())
			return -EINTR; // nothing more goes to the bus: the run ends
		i2c_adapter *a = device_.adapter();
		host::note_bus_clock(*a->clock);
		return a->backend->transfer(msgs);
	}
	std::uint64_t now_us() const override { return device_.clock().now_us(); }
	void sleep_ms(unsigned int ms) override
	{
		if (!closed_ && !interrupted())
			device_.clock().sleep_ms(ms);
	}

	// Every look at the interrupt goes through here, so that a record notes where the run saw it
	// and a replay raises it at the same place.
	bool interrupted()
	{
		if (!seen_interrupt_ && (interrupt_flag().load() || device_.interrupt_due())) {
			seen_interrupt_ = true;
			device_.note_interrupt(interrupt_signal().load());
		}
		return seen_interrupt_;
	}

	void close(std::string why)
	{
		if (!closed_)
			closed_ = std::move(why);
	}
	const std::optional<std::string> &closed() const { return closed_; }
	i2c_adapter *adapter() { return &adapter_; }

private:
	Device &device_;
	i2c_adapter adapter_;
	std::optional<std::string> closed_;
	bool seen_interrupt_ = false;
};

bool Session::interrupted()
{
	return gate_->interrupted();
}

Session::Session(Device &device, Reporter &reporter, const SessionOptions &options)
    : device_(device), reporter_(reporter), gate_(std::make_unique<Gate>(device)), binding_(*gate_),
      placeholder_firmware_(options.placeholder_firmware), warm_(options.warm), taken_(options.taken),
      tally_(std::make_unique<Tally>())
{
	zarn_op_attach(&state_, gate_->adapter(), options.ts_bus_mode, options.ts_clock_mode);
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

namespace {

// A failed transfer for a message: its trace line without the errno number the line ends with
// (the message names the errno instead).
std::string failed_transfer_text(const sim::TraceEvent &e)
{
	sim::TraceEvent shown = e;
	shown.set_name(e.name());
	shown.set_detail(e.detail());
	shown.result = 0;
	return fmt::format("{}: {}", sim::format_event(shown), errno_text(-e.result));
}

} // namespace

void Session::on_event(const sim::TraceEvent &e)
{
	reporter_.trace(e);
	if (e.dir == sim::Direction::Sleep)
		return;
	Tally &t = *tally_;
	t.transfers++;
	if (e.result < 0) {
		if (t.failed++ == 0)
			t.first_failure = failed_transfer_text(e);
		return;
	}
	if (!e.chip)
		return;
	const std::size_t ci = chip_index(*e.chip);
	if (e.dir == sim::Direction::Write)
		tally_write(ci, e);
	else
		tally_read(ci, e);
}

void Session::tally_write(std::size_t ci, const sim::TraceEvent &e)
{
	Tally &t = *tally_;
	Tally::Chip &c = t.chips[ci];
	t.close(c);
	c.awaiting = e.name();
	c.awaiting_part_info = is_part_info(written_command(e));
	if (e.note.kind != sim::FrameNote::Kind::Piece)
		return;
	c.pieces++;
	c.bytes += e.bytes.size();
	c.expected = e.note.pieces;
	if (c.expected != 0 && (c.pieces % 16 == 0 || c.pieces == c.expected))
		reporter_.progress(fmt::format("init: {} firmware {}/{} pieces", chip_title(ci), c.pieces, c.expected));
}

void Session::tally_read(std::size_t ci, const sim::TraceEvent &e)
{
	Tally &t = *tally_;
	Tally::Chip &c = t.chips[ci];
	c.reads++;
	if (!shows_cts(e.bytes))
		return;
	c.answered = true;
	if (c.awaiting_part_info) {
		c.part_info = e.bytes;
		// Clear-to-send and nothing else: whatever acknowledged is no chip of this kind. Nothing
		// more is sent, so that no firmware goes to it.
		if (!probing_ && std::all_of(e.bytes.begin() + 1, e.bytes.end(), [](sim::Byte b) { return b == 0; }))
			gate_->close(fmt::format("the {} at 0x{:02X} answered part information with zeros ({}): no {} of this "
						 "kind answers there. Check the address and the board (zarnctl probe shows "
						 "what answers)",
						 chip_title(ci), e.addr, hex_bytes(e.bytes), chip_title(ci)));
	}
	if ((e.bytes[0] & protocol::status_error) != 0) {
		if (t.error_bits++ == 0)
			t.first_error_bit = fmt::format("{} {}", chip_title(ci), e.name());
	}
	if (c.awaiting_part_info && e.bytes.size() > 3)
		c.revision = e.bytes[3];
}

void Session::begin_tally()
{
	*tally_ = Tally{};
	tally_->start_us = device_.mark_us();
}

void Session::end_tally()
{
	Tally &t = *tally_;
	if (gate_->interrupted()) {
		reporter_.progress_done();
		return; // the transfers the interrupt refused are no bus problem
	}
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
		reporter_.problem(
			fmt::format("{} of {} transfers failed (first: {})", t.failed, t.transfers,
				    std::string_view(t.first_failure).substr(t.first_failure.find_first_not_of(' '))));
	if (t.error_bits != 0)
		reporter_.problem(fmt::format("{} repl{} the error bit set (first: {})", t.error_bits,
					      t.error_bits == 1 ? "y had" : "ies had", t.first_error_bit));
	const bool problems =
		t.failed != 0 || t.error_bits != 0 || std::any_of(t.chips.begin(), t.chips.end(), [](const Tally::Chip &c) {
			return c.no_cts != 0 || (c.expected != 0 && c.pieces < c.expected);
		});
	had_problems_ = had_problems_ || problems;
	reporter_.progress_done();
}

// After every core operation: a halted bus or an interrupt ends the run.
void Session::after_core()
{
	if (interrupted()) // before the bus's state: a transfer the signal cut short is no bus error
		throw interrupted_failure();
	if (auto why = device_.halted())
		throw BusError(*why);
	if (const auto &why = gate_->closed())
		throw BusError(*why);
}

std::optional<bool> Session::execute(const Command &command)
{
	if (interrupted())
		throw interrupted_failure();
	reporter_.begin(command.text, command.entry->name);
	command_ = command.entry->name;
	const bool timed = command.entry->timed;
	begin_tally();
	std::optional<bool> locked;
	try {
		locked = command.entry->execute(*this, command.action);
	} catch (...) {
		if (timed)
			reporter_.expect({"elapsed_ms"}); // last, where it comes when the command ends
		throw;
	}
	const std::uint64_t elapsed_us = timed ? device_.mark_us() - tally_->start_us : 0;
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
		throw UsageError(fmt::format("{} on a real bus: {}this zarnctl carries placeholder firmware images, which "
					     "real chips do not run (build it with ZARN_FIRMWARE_DIR, docs/firmware.md); "
					     "give --warm for chips that are initialised already, or --placeholder-firmware "
					     "to download the placeholders anyway (a test bus)",
					     command_,
					     command_ == "init" ? "" : "it first initialises the chips, a cold start, and "));
	reporter_.expect({"init"});
	if (cold && explicit_command)
		reporter_.expect({"tuner_firmware", "demod_firmware"});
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
			reporter_.field(who + "_revision", revision_json(*c.revision), revision_text(*c.revision));
		if (!explicit_command)
			continue;
		Json fw;
		fw["pieces"] = c.pieces;
		fw["bytes"] = c.bytes;
		std::string text = fmt::format("{} pieces, {} bytes", c.pieces, c.bytes);
		if (c.pieces == 0 && c.revision && !has_image(i, *c.revision)) {
			// The core starts such a chip on the firmware it has in ROM: say so, it is no download.
			const std::string why = fmt::format("no image for revision {} (0x{:02X}; part information {})",
							    revision_text(*c.revision), *c.revision, hex_bytes(c.part_info));
			fw["none"] = why;
			text = "none: " + why;
			reporter_.note(fmt::format("the {} reports revision {}, for which this zarnctl carries no firmware "
						   "image: it was started without a download",
						   chip_title(i), revision_text(*c.revision)));
		} else if (c.pieces == 0) {
			text = "none";
		}
		reporter_.field(who + "_firmware", fw, text);
	}
}

std::optional<bool> Session::do_init()
{
	init_step(true);
	return std::nullopt;
}

std::optional<bool> Session::do_sleep()
{
	reporter_.expect({"power"});
	if (!awake_)
		init_step(false);
	zarn_drv_sleep(&state_);
	after_core();
	awake_ = false;
	reporter_.field("power", "standby", "standby (demodulator powered down, tuner in standby)");
	return std::nullopt;
}

// ---- tuning and readings

namespace {

// The keys of a lock report.
void expect_lock_report(Reporter &reporter)
{
	reporter.expect({"status", "flags", "state", "lock"});
}

} // namespace

void Session::report_status(unsigned int status)
{
	const bool locked = (status & FE_HAS_LOCK) != 0;
	reporter_.field("status", status, hex_status(status));
	reporter_.field("flags", status_flags_json(status));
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
	zarn_drv_set_frontend(&state_, delivery_system(t.system), t.frequency_hz, t.bandwidth_hz, t.symbol_rate, t.modulation,
			      stream_id);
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
	if (t.system == System::DVBC)
		reporter_.expect({"system", "frequency", "symbol_rate", "constellation"});
	else
		reporter_.expect({"system", "frequency", "bandwidth", "plp"});
	expect_lock_report(reporter_);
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
	reporter_.note(warm_ ? "the simulator starts every run of zarnctl untuned (with --warm its chips are initialised, "
			       "but no channel is tuned); tune in the same run to read a channel: zarnctl --warm run "
			       "'tune dvbt2 474MHz' status"
			     : "the simulator starts from power-on at every run of zarnctl; tune in the same run to read "
			       "a channel: zarnctl run 'tune dvbt2 474MHz' status");
}

std::optional<bool> Session::do_status()
{
	expect_lock_report(reporter_);
	note_simulator_fresh();
	fe_status_t status{};
	zarn_drv_read_status(&state_, &status);
	after_core();
	if (reading_failed("status")) {
		reporter_.field("status", nullptr, "error", Tone::Bad);
		reporter_.field("status_error", result_text(state_.last_result), {}, Tone::Bad);
		reporter_.json_default("flags", nullptr);
		reporter_.json_default("state", nullptr);
		reporter_.field("lock", nullptr, "unknown", Tone::Bad);
		return false;
	}
	report_status(status);
	return (status & FE_HAS_LOCK) != 0;
}

namespace {

// The PLP ids a DVB-T2 scan tries, from 0, to name the PLP of a channel found with the
// demodulator's choice.
constexpr unsigned int scan_named_plps = 8;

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

bool Session::reading_failed(const char *what)
{
	if (state_.last_result == ZARN_OK)
		return false;
	// The bus tally says what went wrong on the bus (exit code 3); the value is not shown.
	reporter_.note(fmt::format("{}: the reading failed ({}): no value is shown", what, result_text(state_.last_result)));
	had_problems_ = true;
	return true;
}

std::optional<bool> Session::do_signal()
{
	expect_readings(reporter_);
	note_simulator_fresh();
	const Readings r = read_readings(state_);
	after_core();
	report_readings(reporter_, r);
	if (r.failed())
		had_problems_ = true; // the bus tally has said what went wrong
	return std::nullopt;
}

std::optional<bool> Session::do_params()
{
	reporter_.expect({"system"});
	note_simulator_fresh();
	const Json p = read_params(state_, dvbc_tuned_);
	after_core();
	for (const auto &[key, value] : p.items()) {
		if (key == "symbol_rate" && value.is_null())
			reporter_.field(key, value,
					"unknown (the symbol rate reported is the one the last DVB-C tune asked "
					"for; none was made in this run)");
		else
			reporter_.field(key, value);
	}
	if (p["system"] == "none")
		reporter_.note("the demodulator reports no standard: it is not tuned, or has no signal");
	return std::nullopt;
}

namespace {

// One reading of a monitor.
struct MonitorReading {
	double time_s = 0;
	fe_status_t status{};
	bool status_ok = false;
	std::uint8_t status_result = ZARN_OK; // the core's last result code after the readings
	Readings readings;
	bool locked = false;
};

Json monitor_sample(const MonitorReading &m)
{
	Json sample;
	sample["time_s"] = std::round(m.time_s * 1000.0) / 1000.0;
	// The lock report under the keys `status` gives it, null where the status was not read.
	sample["status"] = m.status_ok ? Json(static_cast<unsigned int>(m.status)) : Json(nullptr);
	sample["flags"] = m.status_ok ? status_flags_json(m.status) : Json(nullptr);
	sample["state"] = m.status_ok ? Json(status_state(m.status)) : Json(nullptr);
	sample["lock"] = m.status_ok ? Json(m.locked) : Json(nullptr);
	// The readings under the names `signal` gives them, every key in every sample.
	sample.update(readings_json(m.readings));
	if (!m.status_ok)
		sample["status_error"] = result_text(m.status_result);
	sample.update(reading_errors(m.readings));
	return sample;
}

// Compact, as frontend monitors print it: the raw bytes the readings are made of.
std::string monitor_line(const MonitorReading &m)
{
	return fmt::format("{:9.3f} s | {} | {} | {}", m.time_s,
			   m.status_ok ? fmt::format("status {} {}", hex_status(m.status), status_letters(m.status))
				       : std::string("status error   "),
			   reading_columns(m.readings),
			   !m.status_ok ? "error"
			   : m.locked   ? "LOCK"
					: "no lock");
}

} // namespace

std::optional<bool> Session::do_monitor(const MonitorCmd &m)
{
	note_simulator_fresh();
	host::Clock &clock = *gate_; // an interrupt ends the interval at once
	const std::uint64_t start = device_.mark_us();
	reporter_.items("samples");
	bool locked = false;
	// SIGINT, SIGTERM or SIGHUP ends the readings and the run, also for a monitor without a count:
	// the document then holds the samples so far and says that it was interrupted.
	auto interrupted = [this] { return this->interrupted(); };
	for (unsigned int i = 0; m.count == 0 || i < m.count; i++) {
		if (i > 0)
			clock.sleep_ms(m.interval_ms);
		if (interrupted())
			break;
		MonitorReading reading;
		reading.time_s = static_cast<double>(device_.mark_us() - start) / 1e6;
		zarn_drv_read_status(&state_, &reading.status);
		reading.status_ok = state_.last_result == ZARN_OK;
		reading.readings = read_readings(state_);
		if (interrupted())
			break;
		after_core();
		reading.status_result = state_.last_result; // as the monitor has always reported it
		locked = reading.locked = reading.status_ok && (reading.status & FE_HAS_LOCK) != 0;
		if (!reading.status_ok || reading.readings.failed())
			had_problems_ = true;
		reporter_.item("samples", monitor_sample(reading), monitor_line(reading), locked ? Tone::Good : Tone::Bad);
		if (reporter_.style().json)
			reporter_.progress(fmt::format("monitor: {} reading{}, {}", i + 1, i == 0 ? "" : "s",
						       locked ? "LOCK" : "no lock"));
	}
	reporter_.progress_done();
	if (interrupted())
		throw interrupted_failure();
	return locked;
}

namespace {

// "QAM-256" to the channels file's "QAM/256".
std::string dvbv5_modulation(const Json &word)
{
	std::string w = word.is_string() ? word.get<std::string>() : std::string("auto");
	if (w == "auto")
		return "QAM/AUTO";
	std::replace(w.begin(), w.end(), '-', '/');
	return w;
}

// A detected parameter in the words of the dvbv5 channels format ("32K", "1/4", "NONE", "AUTO");
// empty for a value the format has no word for.
std::string dvbv5_word(const Json &value)
{
	if (!value.is_string())
		return {};
	std::string w = value.get<std::string>();
	if (w.starts_with("unknown"))
		return {};
	std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return std::toupper(c); });
	return w;
}

// The channel bandwidth as the dvbv5 format gives it: the 1.7 MHz channel of DVB-T2 is 1712000 Hz.
std::uint32_t dvbv5_bandwidth(std::uint32_t hz)
{
	return hz == 1700000 ? 1712000 : hz;
}

// One channel that locked, in the dvbv5 channels format that dvbv5-zap -c reads: its tuning and
// every parameter the demodulator detected.
std::string dvbv5_entry(const Json &ch)
{
	const std::string system = ch["system"].get<std::string>();
	const std::uint32_t f = ch["frequency"].get<std::uint32_t>();
	const std::string mhz = format_hz(f).substr(0, format_hz(f).find(' '));
	std::string out;
	if (system == "DVB-C") {
		out += fmt::format("[c-{}]\n\tDELIVERY_SYSTEM = DVBC/ANNEX_A\n\tFREQUENCY = {}\n\tSYMBOL_RATE = {}\n", mhz, f,
				   ch["symbol_rate"].get<std::uint32_t>());
	} else {
		const bool t2 = system == "DVB-T2";
		const std::string plp = t2 && ch["plp"].is_number() ? fmt::format("-plp{}", ch["plp"].get<int>()) : "";
		out += fmt::format("[{}-{}{}]\n\tDELIVERY_SYSTEM = {}\n\tFREQUENCY = {}\n\tBANDWIDTH_HZ = {}\n",
				   t2 ? "t2" : "t", mhz, plp, t2 ? "DVBT2" : "DVBT", f,
				   dvbv5_bandwidth(ch["bandwidth"].get<std::uint32_t>()));
		if (t2 && ch["plp"].is_number())
			out += fmt::format("\tSTREAM_ID = {}\n", ch["plp"].get<int>());
	}
	if (ch.contains("modulation"))
		out += fmt::format("\tMODULATION = {}\n", dvbv5_modulation(ch["modulation"]));
	// The detected parameters; DVB-T2's code rate is the one its receivers are tuned with, the
	// high-priority one.
	static constexpr std::array<std::pair<const char *, const char *>, 6> detected = {{
		{"transmission_mode", "TRANSMISSION_MODE"},
		{"guard_interval", "GUARD_INTERVAL"},
		{"hierarchy", "HIERARCHY"},
		{"code_rate_hp", "CODE_RATE_HP"},
		{"code_rate_lp", "CODE_RATE_LP"},
		{"fec_inner", "CODE_RATE_HP"},
	}};
	for (const auto &[key, name] : detected)
		if (ch.contains(key))
			if (const std::string word = dvbv5_word(ch[key]); !word.empty())
				out += fmt::format("\t{} = {}\n", name, word);
	if (ch.contains("inversion"))
		out += fmt::format("\tINVERSION = {}\n", ch["inversion"] == "on" ? "ON" : "OFF");
	return out + "\n";
}

// The channels file of a scan: checked writable before the first tune (with room for every step
// of the scan), written whole when the scan ends, so that it is never half-written; an interrupted
// scan leaves it as it was.
class ChannelsFile {
public:
	ChannelsFile(const std::string &path, std::size_t steps)
	    : file_(path, "scan", "the channels file", OutputFile::Mode::Whole)
	{
		file_.reserve(channels_file_room(steps));
	}

	void add(const Json &channel) { text_ += dvbv5_entry(channel); }
	void commit(const std::string &command)
	{
		file_.write(fmt::format("# Channels that locked in zarnctl {} (dvbv5 channels format, dvbv5-zap -c)\n\n{}",
					command, text_));
		file_.commit();
	}
	const std::string &path() const { return file_.path(); }

private:
	OutputFile file_;
	std::string text_;
};

} // namespace

// Tunes one step of a scan; true when it locked. DVB-C tries the symbol rates in turn; DVB-T2
// without a PLP given tunes to the demodulator's choice and then names the PLP.
bool Session::tune_scan_step(const ScanCmd &s, TuneCmd &t)
{
	if (t.system == System::DVBC) {
		for (const std::uint32_t rate : s.symbol_rates) {
			t.symbol_rate = rate;
			if (run_tune(t, false))
				return true;
		}
		return false;
	}
	if (s.tune.plp)
		return run_tune(t, false);
	const bool t2 = t.system == System::DVBT2;
	t.plp = Plp{t2, 0};
	const bool locked = run_tune(t, false);
	if (!locked || !t2)
		return locked;
	return name_scanned_plp(t);
}

// A DVB-T2 channel found on the demodulator's choice of PLP is tuned to PLP 0, 1, ... up to
// scan_named_plps - 1 until one locks, to name it; none: back to the demodulator's choice,
// reported as auto. True when the channel locked in the end.
bool Session::name_scanned_plp(TuneCmd &t)
{
	for (unsigned int id = 0; id < scan_named_plps; id++) {
		reporter_.progress(fmt::format("scan {}: {} locked; naming its PLP: {}", system_word(t.system),
					       format_hz(t.frequency_hz), id));
		t.plp = Plp{false, static_cast<std::uint8_t>(id)};
		if (run_tune(t, false))
			return true;
	}
	t.plp = Plp{true, 0};
	return run_tune(t, false);
}

// What a scan reports of a channel that locked: its tuning, parameters, SNR and strength.
Json Session::scanned_channel(const TuneCmd &t)
{
	Json ch;
	ch["frequency"] = t.frequency_hz;
	const Json p = read_params(state_, true);
	ch["system"] = p["system"];
	if (t.system == System::DVBC) {
		ch["symbol_rate"] = t.symbol_rate;
	} else {
		ch["bandwidth"] = t.bandwidth_hz;
		// The PLP the core tuned to (its parameter state): "auto" only when no PLP id locked.
		if (p["system"] == "DVB-T2")
			ch["plp"] = state_.plp_id < 0 ? Json("auto") : Json(state_.plp_id);
	}
	for (const auto &[key, value] : p.items())
		if (key != "system" && key != "symbol_rate")
			ch[key] = value;
	std::uint16_t snr = 0, strength = 0;
	zarn_drv_read_snr(&state_, &snr);
	const bool snr_ok = state_.last_result == ZARN_OK;
	zarn_drv_read_signal_strength(&state_, &strength);
	const bool strength_ok = state_.last_result == ZARN_OK;
	after_core();
	ch["snr"] = snr_ok ? Json(snr) : Json(nullptr);
	ch["strength"] = strength_ok ? Json(strength) : Json(nullptr);
	return ch;
}

namespace {

// "CHANNEL = 474000000 system=DVB-T2 bandwidth=8000000 ...".
std::string channel_line(const Json &ch)
{
	std::string line = fmt::format("CHANNEL = {}", ch["frequency"].get<std::uint32_t>());
	for (const auto &[key, value] : ch.items())
		if (key != "frequency")
			line += " " + key + "=" + (value.is_null() ? std::string("error") : Reporter::render(value));
	return line;
}

} // namespace

std::optional<bool> Session::do_scan(const ScanCmd &s)
{
	const std::vector<ScanCmd::Step> steps = s.steps();
	reporter_.items("channels");
	reporter_.expect({"scanned", "found"});
	std::optional<ChannelsFile> file;
	// A script read line by line names its channels files as it goes: checked here, before the tune.
	if (!s.channels_file.empty()) {
		reporter_.expect({"channels_file"});
		refuse_taken(s.channels_file, taken_, "scan", "the channels file");
		file.emplace(s.channels_file, steps.size());
	}
	if (!awake_)
		init_step(false);
	std::size_t found = 0;
	// Without a PLP given, a DVB-T2 scan tunes to the demodulator's choice, so that a channel is
	// found whichever PLPs it carries and an empty frequency costs one lock wait. The chips do not
	// report the PLP they chose, so a channel found that way is tuned to PLP 0, 1, ... up to
	// scan_named_plps - 1 until one locks, to name it: one more quick lock for the usual multiplex
	// that carries PLP 0, a whole lock wait (seconds on a real bus) for each absent PLP before the
	// one it carries. Bounded, so that a channel costs some 40 s at most on a real bus; one whose PLP
	// lies beyond is reported as plp=auto. The PLP of the last tune is kept for the tunes after the
	// scan.
	const int plp_before = state_.plp_id;
	for (std::size_t i = 0; i < steps.size(); i++) {
		reporter_.progress(fmt::format("scan {}: {} ({}/{}), {} found", system_word(s.tune.system),
					       format_hz(steps[i].frequency_hz), i + 1, steps.size(), found));
		TuneCmd t = s.tune;
		t.frequency_hz = steps[i].frequency_hz;
		t.bandwidth_hz = steps[i].bandwidth_hz;
		if (!tune_scan_step(s, t))
			continue;
		found++;
		const Json ch = scanned_channel(t);
		if (file)
			file->add(ch);
		reporter_.item("channels", ch, channel_line(ch));
	}
	if (!s.tune.plp)
		state_.plp_id = plp_before;
	reporter_.progress_done();
	reporter_.field("scanned", steps.size());
	reporter_.field("found", found, {}, found != 0 ? Tone::Good : Tone::Bad);
	if (file) {
		file->commit(fmt::format("scan {}", system_word(s.tune.system)));
		reporter_.field("channels_file", file->path());
	}
	if (found == 0)
		reporter_.note(fmt::format("no {} channel locked from {} to {}", system_title(s.tune.system),
					   format_hz(steps.front().frequency_hz), format_hz(steps.back().frequency_hz)));
	return found != 0;
}

namespace {

// What a chip answered part information with.
struct ProbeAnswer {
	const char *who;  // "demod", "tuner": the report's key
	std::size_t chip; // chip_index()
	unsigned int addr;
	std::uint8_t result;
	std::uint8_t revision;
	sim::Bytes reply;
};

// Reports one chip's answer; true when it answers as a chip of its kind.
bool report_probe_answer(Reporter &reporter, const ProbeAnswer &a)
{
	const bool zeros = std::all_of(a.reply.begin() + 1, a.reply.end(), [](sim::Byte b) { return b == 0; });
	const bool answers = a.result == ZARN_OK && !zeros;
	Json j;
	j["address"] = a.addr;
	j["answers"] = answers;
	std::string text;
	if (answers) {
		j["revision"] = revision_json(a.revision);
		j["revision_byte"] = a.revision;
		j["part_info"] = hex_bytes(a.reply);
		j["image"] = has_image(a.chip, a.revision);
		text = fmt::format("revision {} (0x{:02X}), part information {}{}", revision_text(a.revision), a.revision,
				   hex_bytes(a.reply), has_image(a.chip, a.revision) ? "" : "; no image for this revision");
	} else {
		const std::string why = a.result != ZARN_OK ? result_text(a.result) : "part information all zeros";
		j["error"] = why;
		text = fmt::format("no answer at 0x{:02X} ({})", a.addr, why);
	}
	reporter.field(a.who, j, text, answers ? Tone::Good : Tone::Bad);
	return answers;
}

} // namespace

std::optional<bool> Session::do_probe()
{
	// Part information only: the demodulator directly, the tuner through the gate. No power-up,
	// no firmware, no configuration; what the chips ran before goes on.
	reporter_.expect({"demod", "tuner"});
	probing_ = true;
	auto ask = [&](bool tuner) {
		zarn_part_info info{};
		zarn_drv_read_part_info(&state_, tuner, &info);
		const protocol::Command &asked = tuner ? protocol::tuner::part_info : protocol::demod::part_info;
		return ProbeAnswer{tuner ? "tuner" : "demod",
				   tuner ? std::size_t{1} : std::size_t{0},
				   protocol::address_of(asked.chip),
				   state_.last_result,
				   info.revision,
				   sim::Bytes(info.reply, info.reply + asked.reply_len)};
	};
	const ProbeAnswer demod = ask(false);
	const ProbeAnswer tuner = ask(true);
	probing_ = false;
	if (auto why = device_.halted())
		throw BusError(*why);
	if (interrupted())
		throw interrupted_failure();
	const bool demod_answers = report_probe_answer(reporter_, demod);
	const bool tuner_answers = report_probe_answer(reporter_, tuner);
	if (!demod_answers && !tuner_answers)
		throw BusError("probe: neither the demodulator (0x64) nor the tuner (0x60, behind the demodulator's gate) "
			       "answers part information. Check: power and reset of the board, the bus number, the wiring");
	if (demod.result != ZARN_OK || tuner.result != ZARN_OK)
		had_problems_ = true;
	return std::nullopt;
}

} // namespace zarn::ctl

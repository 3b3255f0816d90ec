// SPDX-License-Identifier: GPL-2.0
// One run of zarnctl: a device (the simulator or a real bus), one attached device context, and
// the commands carried out on it in order, each reporting through the Reporter.
//
// Commands that change the chips (init, sleep, tune, scan) first run the initialisation the
// chips need: zarn_drv_init() once, and again after a sleep. Reading commands (status, signal,
// params, monitor) send only their own readings. With `warm`, the context is marked initialised
// right after attach, so that initialisation sends only the wake-up forms, and the device is told
// that its chips were initialised before (Device::assume_initialised).
//
// The core reports no failures, so the session watches the bus instead: every transfer and
// reply passes through its tally, and a command whose transfers failed, whose commands never
// saw clear-to-send or whose firmware download stopped short reports that as a problem (exit
// code 3). A bus that halted (nothing acknowledged the first transfer) ends the run at once.
#pragma once

#include "commands.h"
#include "i2cdev.h"
#include "interrupt.h"
#include "output_file.h"
#include "report.h"
#include "zarn_op.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zarn::ctl {

class Device {
public:
	virtual ~Device() = default;
	virtual i2c_adapter *adapter() = 0;
	virtual host::Clock &clock() = 0;
	// Told of every transfer and sleep.
	virtual void set_listener(std::function<void(const sim::TraceEvent &)> listener) = 0;
	virtual bool simulated() const = 0;
	virtual bool real_time() const = 0;
	// Why the bus can no longer be used, once it cannot.
	virtual std::optional<std::string> halted() const { return std::nullopt; }
	// The chips were initialised before this run (--warm). A real bus has them as they are; the
	// simulator, which starts from power-on, gives its chips running firmware.
	virtual void assume_initialised() {}
	virtual Json describe() const = 0;
	// The clock where the run measures time (a command's start and end, a monitor's readings): a
	// record keeps the reading, a replay gives the recorded one back.
	virtual std::uint64_t mark_us() { return clock().now_us(); }
	// The run has seen its interrupt (a signal, or stop_record_limit) here: a record notes it.
	virtual void note_interrupt(int /*sig*/) {}
	// A replay: the recorded run was interrupted here; the interrupt is raised as it was then.
	virtual bool interrupt_due() { return false; }
	// Why writing the device's own output (a record) failed, once it did.
	virtual std::optional<std::string> write_failure() const { return std::nullopt; }
};

// The simulator on the built-in scenario or a scenario file (ScenarioError otherwise: also for a
// file larger than max_scenario_bytes, of which no more is read). bus_hz is the simulated bus
// clock, whose transfer times the virtual clock counts.
constexpr std::size_t max_scenario_bytes = std::size_t{1024} * 1024;
std::unique_ptr<Device> open_simulator(const std::optional<std::string> &scenario_path, bool realtime,
				       unsigned int bus_hz = 400000);
// The room a scan of `steps` frequencies reserves for its channels file before the first tune.
std::size_t channels_file_room(std::size_t steps);
// Wall time, whose sleeps end at once when the run is interrupted.
std::unique_ptr<host::Clock> interruptible_real_clock();
// A Linux I2C bus ("1", "/dev/i2c-1"); UsageError for a bad name, BusError when it cannot be used.
std::unique_ptr<Device> open_bus(const std::string &bus_name, std::unique_ptr<Syscalls> sys,
				 std::unique_ptr<host::Clock> clock);

struct SessionOptions {
	bool warm = false; // the chips were initialised before this run
	// A real bus may be given the placeholder firmware images this build carries (a test bus).
	bool placeholder_firmware = false;
	std::uint8_t ts_bus_mode = 0; // transport-stream settings, as the board's adapter gives them
	std::uint8_t ts_clock_mode = 0;
	// The run's files that no channels file may be: its inputs, standard output and error, the
	// record. A script read line by line names its channels files as it goes: each is held to
	// them when its scan starts.
	std::vector<RunFile> taken;
};

class Session {
public:
	Session(Device &device, Reporter &reporter, const SessionOptions &options);
	~Session();
	Session(const Session &) = delete;
	Session &operator=(const Session &) = delete;

	// Carries one command out and reports it. Returns its lock report, if it makes one. Throws
	// Failure when the run cannot go on (bus halted, interrupted).
	std::optional<bool> execute(const Command &command);

	// Some command reported a bus or chip problem.
	bool had_problems() const { return had_problems_; }
	// The run was interrupted: seen once through the gate, where a record notes it.
	bool interrupted();

	const zarn_state &state() const { return state_; }

	struct Tally;

	// The commands, as the command table carries them out (execute() reports around them).
	std::optional<bool> do_init();
	std::optional<bool> do_sleep();
	std::optional<bool> do_tune(const TuneCmd &t);
	std::optional<bool> do_status();
	std::optional<bool> do_signal();
	std::optional<bool> do_params();
	std::optional<bool> do_monitor(const MonitorCmd &m);
	std::optional<bool> do_scan(const ScanCmd &s);
	std::optional<bool> do_probe();

private:
	void init_step(bool explicit_command);
	void after_core();
	void begin_tally();
	void end_tally();
	void on_event(const sim::TraceEvent &e);
	void tally_write(std::size_t ci, const sim::TraceEvent &e);
	void tally_read(std::size_t ci, const sim::TraceEvent &e);

	bool run_tune(const TuneCmd &t, bool report);
	bool tune_scan_step(const ScanCmd &s, TuneCmd &t);
	bool name_scanned_plp(TuneCmd &t);
	Json scanned_channel(const TuneCmd &t);
	void report_status(unsigned int status);
	void note_simulator_fresh();

	// A reading whose exchange failed (the core's last_result): reported as an error, never a number.
	bool reading_failed(const char *what);

	class Gate;

	Device &device_;
	Reporter &reporter_;
	std::unique_ptr<Gate> gate_; // between the core and the device
	host::ClockBinding binding_;
	zarn_state state_{};
	bool awake_ = false;      // zarn_drv_init ran in this run and no sleep since
	bool tuned_ = false;      // a tune or scan ran in this run
	bool dvbc_tuned_ = false; // a DVB-C tune ran in this run: dvbc_symrate is known
	bool noted_fresh_ = false;
	bool had_problems_ = false;
	bool placeholder_firmware_ = false;
	bool warm_ = false;
	std::vector<RunFile> taken_;
	bool probing_ = false; // a probe: a chip that answers zeros is what it reports
	std::string command_;  // the command being carried out, for messages
	std::unique_ptr<Tally> tally_;
};

} // namespace zarn::ctl

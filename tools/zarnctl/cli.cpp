// SPDX-License-Identifier: GPL-2.0
#include "cli.h"

#include "bus_record.h"
#include "commands.h"
#include "errors.h"
#include "output_file.h"
#include "report.h"
#include "session.h"

#include <CLI/CLI.hpp>
#include <poll.h>
#include <fmt/format.h>

#include "interrupt.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <iostream>
#include <sstream>

#ifndef ZARNCTL_VERSION
// This must be a string literal: it is joined to "zarnctl " by literal concatenation, both for the
// version flag and in parse_arguments.
#define ZARNCTL_VERSION "0"
#endif

namespace zarn::ctl {

namespace {

constexpr const char *description =
	"zarnctl: bring up, tune and read a DVB-T/T2/C front end (demodulator at 0x64, tuner at 0x60 behind its\n"
	"I2C gate) on the built-in chip simulator or on a real I2C bus.\n";

// The command list comes from the table in commands.cpp, so a new command shows up by itself. The
// text below is fixed: backends, exit codes and examples have to be changed here by hand when the
// behaviour changes.
std::string footer()
{
	return commands_help() + R"(
Backends:
  --sim [SCENARIO.toml]  the chip simulator (the default): the built-in scenario, or a scenario file.
                         Virtual time: every command answers at once; --realtime sleeps for real.
                         Every run starts from power-on: use run for several commands.
                         --bus-khz N: the simulated bus clock (default 400), counted in ELAPSED_MS.
  --bus N|/dev/i2c-N     a real bus through i2c-dev (modprobe i2c-dev; read-write access to the
                         device). The chips keep their state between runs: reading commands do
                         not initialise; --warm says the chips were initialised before.
  --replay FILE          answers from a bus record (--record FILE writes one, on either backend):
                         the run must send what the record holds (docs/bus-record.md).

Output: KEY = VALUE lines on stdout (monitor: one line per interval), diagnostics on stderr,
--json: one JSON document instead; --trace: the decoded bus trace on stderr (in the document
with --json). Colour and progress lines only on a terminal.

Exit codes:
  0    done; the last lock report, if any (tune, status, monitor, scan), showed lock
  1    done, but the last lock report showed no lock (scan: no channel found)
  2    usage error: bad command line, value or script; nothing was sent on the bus
  3    bus or chip error: the bus could not be opened or nothing acknowledged; transfers failed,
       a chip never showed clear-to-send, or a firmware download stopped short
  4    scenario error: the scenario file could not be read or holds something wrong
  5    replay: the run differs from the record (the message gives the record's line)
  6    output error: stdout, a channels file or the record could not be written, stdout's
       reader went away, or the record reached its limit (64 MiB)
  129  hung up (SIGHUP)
  130  interrupted (SIGINT)
  143  terminated (SIGTERM); with --json the document still holds what was measured

Examples:
  zarnctl run init 'tune dvbt2 474MHz 8MHz plp=1' status signal params
  zarnctl --sim my.toml scan dvbt2
  zarnctl --json run 'tune dvbc 346MHz 6.9Msym/s qam256' signal
  zarnctl --bus 1 --trace init
  zarnctl --bus /dev/i2c-1 --warm tune dvbt 506MHz 8MHz
  zarnctl --bus 1 monitor -n 0 -i 500ms
)";
}

// The most a script read whole may hold, and the longest line of a script read line by line.
constexpr std::size_t max_script_bytes = std::size_t{1024} * 1024;
// Counted without the newline: a line of exactly 65536 bytes is accepted, and one more byte before
// the newline is refused.
constexpr std::size_t max_line_bytes = std::size_t{64} * 1024;

UsageError script_too_large(const std::string &name)
{
	return UsageError(fmt::format("run: the script {} is larger than {} KiB, the most a script file may hold; split "
				      "it, or pipe it to zarnctl run, which runs it line by line",
				      shown(name), max_script_bytes / 1024));
}

// At most max_script_bytes: a device or a huge file given by mistake is refused, not read until
// memory runs out.
std::string read_script(std::istream &in, const std::string &name)
{
	std::string text(max_script_bytes + 1, '\0');
	in.read(text.data(), static_cast<std::streamsize>(text.size()));
	text.resize(static_cast<std::size_t>(in.gcount()));
	if (text.size() > max_script_bytes)
		throw script_too_large(name);
	return text;
}

// A script on a pipe or a terminal, run line by line as it arrives: each line is checked before
// its commands are sent, so a program can drive zarnctl over a pipe.
class ScriptStream {
public:
	// fd: the descriptor behind `in` (standard input), waited on before a read would block, so that
	// a signal ends the wait at once; -1 for a stream of another kind.
	ScriptStream(std::istream &in, int fd) : in_(in), fd_(fd) {}

	// The commands of the next line that has any; none at the end of the input.
	std::optional<std::vector<Command>> next()
	{
		// Blank and comment lines give no commands and are passed over here, so a caller never
		// gets an empty batch.
		for (;;) {
			std::string line;
			if (!read_line(line))
				return std::nullopt;
			// read_line has already counted this line, so the first line of input is reported as
			// stdin:1.
			auto commands = parse_script_line(line, fmt::format("stdin:{}", line_no_));
			if (!commands.empty()) {
				// Counts commands, not lines. carry_out uses it after the end of the input to tell
				// a script that held nothing from one that ran.
				count_ += commands.size();
				return commands;
			}
		}
	}
	std::size_t count() const { return count_; }

private:
	bool read_line(std::string &line)
	{
		std::streambuf *buf = in_.rdbuf();
		bool any = false;
		for (;;) {
			if (fd_ >= 0 && buf->in_avail() <= 0 && !wait_fd(fd_, POLLIN))
				throw interrupted_failure();
			const int c = buf->sbumpc();
			if (c == std::char_traits<char>::eof()) {
				// A read cut short by SIGINT or SIGTERM ends the run, not the script.
				if (interrupt_flag().load())
					throw interrupted_failure();
				if (any)
					line_no_++;
				return any;
			}
			any = true;
			if (c == '\n') {
				line_no_++;
				return true;
			}
			if (line.size() == max_line_bytes)
				throw UsageError(
					fmt::format("stdin:{}: the line is longer than {} KiB, the most a script line may "
						    "hold (is standard input a script?)",
						    line_no_ + 1, max_line_bytes / 1024));
			line += static_cast<char>(c);
		}
	}

	std::istream &in_;
	int fd_;
	std::size_t line_no_ = 0;
	std::size_t count_ = 0;
};

std::vector<Command> run_commands(const CommandParser &parser, Env &env)
{
	const bool from_args = !parser.run_commands().empty();
	const std::string &file = parser.run_file();
	if (from_args && !file.empty())
		throw UsageError("run: give the commands as arguments or in a script file (--file), not both");
	std::vector<Command> commands;
	if (from_args) {
		commands = parse_run_arguments(parser.run_commands());
	} else if (!file.empty() && file != "-") {
		std::error_code ec;
		if (std::filesystem::is_directory(file, ec))
			throw UsageError(
				fmt::format("run: {} is a directory; give a script file (one command per line)", shown(file)));
		const InputFile in = read_input_file(file, max_script_bytes);
		if (in.error != 0)
			throw UsageError(
				fmt::format("run: cannot read the script {}: {}", shown(file), std::strerror(in.error)));
		if (in.text.size() > max_script_bytes)
			throw script_too_large(file);
		commands = parse_script(in.text, file);
		if (commands.empty())
			throw UsageError(fmt::format("run: no commands given: the script {} holds only comments or blank lines",
						     shown(file)));
	} else {
		commands = parse_script(read_script(env.in, "on standard input"), "stdin");
	}
	if (commands.empty())
		throw UsageError("run: no commands given (the script is empty)");
	return commands;
}

struct Global {
	std::string sim;
	std::string record;
	std::string replay;
	std::string bus;
	bool realtime = false;
	bool warm = false;
	bool placeholder_firmware = false;
	bool trace = false;
	bool json = false;
	bool json_lines = false;
	bool quiet = false;
	std::string color = "auto";
	unsigned int ts_bus_mode = 0;
	unsigned int ts_clock_mode = 0;
	unsigned int bus_khz = 400;
};

// A check with a message for people: "--ts-bus-mode: '300' is not a number 0 to 255" (CLI11 puts
// the option's name before it).
CLI::Validator byte_range()
{
	return {[](std::string &value) -> std::string {
			unsigned long v = 0;
			const bool digits = !value.empty() && value.size() <= 3 &&
					    value.find_first_not_of("0123456789") == std::string::npos;
			if (digits)
				v = std::stoul(value);
			if (!digits || v > 255)
				return fmt::format("'{}' is not a number 0 to 255", shown(value));
			return {};
		},
		""};
}

// The program's options and the CLI11 options among them that later checks look at.
struct GlobalOptions {
	Global g;
	CLI::Option *sim = nullptr;
	CLI::Option *bus = nullptr;
	CLI::Option *realtime = nullptr;
	CLI::Option *replay = nullptr;
	CLI::Option *record = nullptr;
	CLI::Option *bus_khz = nullptr;
};

// --color: auto, always or never.
CLI::Validator color_choice()
{
	return {[](std::string &v) -> std::string {
			return v == "auto" || v == "always" || v == "never"
				       ? std::string()
				       : fmt::format("'{}' is not a choice; accepted: auto, always, never", shown(v));
		},
		""};
}

// --bus-khz: 10 to 3400.
CLI::Validator bus_clock_range()
{
	return {[](std::string &v) -> std::string {
			const bool digits =
				!v.empty() && v.size() <= 4 && v.find_first_not_of("0123456789") == std::string::npos;
			if (digits && std::stoul(v) >= 10 && std::stoul(v) <= 3400)
				return {};
			return fmt::format("'{}' is not a bus clock; give kHz, 10 to 3400 (100, 400, 1000)", shown(v));
		},
		""};
}

void add_backend_options(CLI::App &app, GlobalOptions &o)
{
	Global &g = o.g;
	o.sim = app.add_option("--sim", g.sim, "use the simulator (the default), on a scenario file if given")
			->expected(0, 1)
			->type_name("[SCENARIO.toml]");
	o.bus = app.add_option("--bus", g.bus, "use a real I2C bus: its number or /dev/i2c-N")->type_name("BUS");
	o.realtime = app.add_flag("--realtime", g.realtime, "simulator: sleep for real instead of on the virtual clock");
	// Checked after the parse, with messages of its own: --bus goes with neither --sim nor --realtime.
	o.record = app.add_option("--record", g.record, "write every bus transfer and sleep of the run to FILE")
			   ->type_name("FILE");
	o.replay = app.add_option("--replay", g.replay, "answer from a record instead of a bus; stop where the run differs")
			   ->type_name("FILE");
	app.add_flag("--warm", g.warm, "the chips were initialised before: initialisation sends only the wake-up forms");
	app.add_flag("--placeholder-firmware", g.placeholder_firmware,
		     "real bus: download this build's placeholder firmware images all the same (a test bus)");
}

void add_output_options(CLI::App &app, Global &g)
{
	app.add_flag("-t,--trace", g.trace, "print the decoded bus trace (time, chip, direction, bytes, command)");
	app.add_flag("-j,--json", g.json, "print one JSON document instead of text");
	app.add_flag("--json-lines", g.json_lines,
		     "print JSON lines instead of text: each monitor sample and scan channel as it comes, each "
		     "command's result, the end of the run");
	app.add_flag("-q,--quiet", g.quiet, "no progress lines");
	app.add_option("--color", g.color, "colour on stdout and stderr: auto (on a terminal), always, never")
		->type_name("WHEN")
		->check(color_choice());
}

void add_core_options(CLI::App &app, GlobalOptions &o)
{
	Global &g = o.g;
	app.add_option("--ts-bus-mode", g.ts_bus_mode, "transport-stream bus mode given to the core (0-255)")
		->type_name("N")
		->check(byte_range());
	app.add_option("--ts-clock-mode", g.ts_clock_mode, "transport-stream clock mode given to the core (0-255)")
		->type_name("N")
		->check(byte_range());
	o.bus_khz = app.add_option("--bus-khz", g.bus_khz,
				   "simulator: the I2C clock in kHz (10-3400, default 400); the virtual clock counts each "
				   "transfer's time at it")
			    ->type_name("N")
			    ->check(bus_clock_range());
}

// Help or the version on standard output: exit code 0, or 6 with one message when it could not be
// written (> /dev/full).
int print_text(const Env &env, const std::string &text)
{
	errno = 0;
	env.out << text;
	env.out.flush();
	if (env.out.good())
		return code(Exit::Ok);
	if (const std::string why = stdout_failure(errno != 0 ? errno : EIO); !why.empty())
		env.err << "zarnctl: error: " << why << '\n' << std::flush;
	return code(Exit::Output);
}

// CLI11's parse of the arguments; an exit code when the run ends here (help, version, a usage
// error reported through `early`).
std::optional<int> parse_arguments(CLI::App &app, const std::vector<std::string> &args, Reporter &early, const Env &env)
{
	std::vector<std::string> reversed(args.rbegin(), args.rend());
	try {
		refuse_empty_values(app, args, "");
		app.parse(reversed);
		return std::nullopt;
	} catch (const UsageError &e) {
		early.error(e);
	} catch (const CLI::CallForHelp &) {
		return print_text(env, app.help());
	} catch (const CLI::CallForAllHelp &) {
		return print_text(env, app.help("", CLI::AppFormatMode::All));
	} catch (const CLI::CallForVersion &) {
		return print_text(env, "zarnctl " ZARNCTL_VERSION "\n");
	} catch (const CLI::RequiredError &e) {
		const std::string what = e.what();
		const std::string message =
			what.find("subcommand") != std::string::npos
				? fmt::format("give a command: {} (zarnctl --help)", command_list(true, " or "))
				: what;
		early.error(UsageError(message));
	} catch (const CLI::ExtrasError &e) {
		const char *const extras = e.what();
		early.error(UsageError(fmt::format("{}; commands: {} (zarnctl --help)", extras, command_list(true, ", "))));
	} catch (const CLI::ParseError &e) {
		// An option of a command is the command's to name ("run: --file given more than once").
		std::string command = "zarnctl";
		const std::string what = e.what();
		const std::string option = what.substr(0, what.find(':'));
		for (const CLI::App *sub : app.get_subcommands({}))
			if (sub->parsed() && option.starts_with('-') && sub->get_option_no_throw(option) != nullptr)
				command = sub->get_name();
		early.error(UsageError(cli_message(command, e)));
	}
	return early.finish(Exit::Usage);
}

// Backend options that do not go together, and an empty scenario path (a shell variable that was
// not set), which would otherwise pass for the built-in scenario; empty: none.
std::string refused_backend(const std::vector<std::string> &args, const GlobalOptions &o)
{
	std::string refused;
	// The raw arguments are searched because, after the parse, an empty file name looks the same
	// as --sim alone. A clash found further down replaces this message.
	for (std::size_t i = 0; i < args.size(); i++)
		if (args[i] == "--sim=" || (args[i] == "--sim" && i + 1 < args.size() && args[i + 1].empty()))
			refused = "--sim: the scenario file name is empty; give a scenario file (--sim my.toml), or --sim "
				  "alone for the built-in scenario";
	// The first clash that applies is the one reported. Combinations with --replay are not looked
	// at here; open_device passes those to check_replay_options.
	if (o.bus->count() != 0 && o.sim->count() != 0)
		refused = "--bus and --sim cannot be used together: --bus N runs on a real I2C bus, --sim [SCENARIO] on "
			  "the simulator";
	else if (o.bus->count() != 0 && o.realtime->count() != 0)
		refused = "--realtime is for the simulator; a real bus (--bus) always runs in real time";
	else if (o.bus->count() != 0 && o.bus_khz->count() != 0)
		refused = "--bus-khz is for the simulator; a real bus runs at the clock its adapter is set to";
	return refused;
}

// No command, an unknown one, or words the command does not take; empty: none.
std::string refused_command(const CLI::App &app, const std::vector<std::string> &args)
{
	if (app.get_subcommands().empty()) {
		const auto extras = app.remaining();
		return extras.empty() ? fmt::format("give a command: {} (zarnctl --help)", command_list(true, " or "))
				      : fmt::format("unknown command '{}'; commands: {} (zarnctl --help)",
						    shown(extras.front()), command_list(true, ", "));
	}
	if (app.remaining().empty())
		return {};
	const std::string extra = app.remaining().front();
	const std::string command = app.get_subcommands().front()->get_name();
	// An option before the command is none of the program's: the command is not to blame.
	const auto at_extra = std::find(args.begin(), args.end(), extra);
	const auto at_command = std::find(args.begin(), args.end(), command);
	if (extra.rfind('-', 0) == 0 && at_extra < at_command)
		return fmt::format("unknown option '{}' (zarnctl --help lists the options)", shown(extra));
	return extra.rfind('-', 0) == 0 ? fmt::format("{}: unknown option '{}' (zarnctl {} --help lists its options)", command,
						      shown(extra), command)
					: fmt::format("{}: unexpected '{}' (zarnctl {} --help says what it takes)", command,
						      shown(extra), command);
}

Style output_style(const Global &g, const Env &env, bool headers)
{
	Style style;
	style.json = g.json || g.json_lines;
	style.json_lines = g.json_lines;
	const bool color = g.color == "always" || (g.color == "auto" && !env.no_color);
	style.color_out = color && (g.color == "always" || env.out_tty) && !style.json;
	style.color_err = color && (g.color == "always" || env.err_tty);
	style.progress = env.err_tty && !g.quiet;
	style.trace = g.trace;
	style.headers = headers;
	return style;
}

// What a run carries out, and on what: the commands checked whole, or run's script read line by
// line as it arrives, and the device.
struct Plan {
	std::vector<Command> commands;
	std::optional<ScriptStream> stream; // run's script on a pipe or a terminal
	std::unique_ptr<Device> device;
	ReplayDevice *replayed = nullptr; // the device, when it is a replay
	bool virtual_clock = false;
	std::vector<RunFile> taken; // what a channels file named later (a script on a pipe) may not be

	// A monitor without a count needs real time.
	void check_runnable(const Command &c) const
	{
		// A count of 0 means no limit. On the virtual clock the intervals take no real time, so
		// such a monitor would run on without a pause.
		if (const auto *m = std::get_if<MonitorCmd>(&c.action); m && m->count == 0 && virtual_clock)
			throw UsageError(fmt::format("{}: a monitor without a count runs until interrupted, which needs real "
						     "time: give --realtime, or a count (count=10)",
						     shown(c.text)));
	}
};

// The commands of the command line or of run's arguments or script file, checked.
void gather_commands(const CommandParser &parser, Env &env, Plan &plan)
{
	if (parser.run_file_given() && parser.run_file().empty())
		throw UsageError(empty_name_message("run: --file", "the script"));
	const bool from_stdin =
		parser.run_parsed() && parser.run_commands().empty() && (parser.run_file().empty() || parser.run_file() == "-");
	if (from_stdin && !env.in_regular_file) {
		plan.stream.emplace(env.in, env.std_fds ? 0 : -1);
	} else if (parser.run_parsed()) {
		plan.commands = run_commands(parser, env);
	} else if (auto command = parser.take()) {
		plan.commands.push_back(std::move(*command));
	}
	for (const Command &c : plan.commands)
		plan.check_runnable(c);
}

void open_device(const GlobalOptions &o, const std::vector<std::string> &args, Env &env, Plan &plan)
{
	const Global &g = o.g;
	if (o.replay->count() != 0) {
		check_replay_options(!g.record.empty(), o.sim->count() != 0, o.bus->count() != 0, g.realtime);
		auto r = open_replay(g.replay);
		plan.replayed = r.get();
		plan.device = std::move(r);
	} else if (o.bus->count() != 0) {
		plan.device = open_bus(g.bus, env.syscalls(), env.bus_clock ? env.bus_clock() : interruptible_real_clock());
	} else {
		plan.device = open_simulator(g.sim.empty() ? std::nullopt : std::optional<std::string>(g.sim), g.realtime,
					     g.bus_khz * 1000);
	}
	if (o.record->count() != 0)
		plan.device = record_bus(std::move(plan.device), g.record, args);
}

// The run's output files, checked before anything is sent on the bus: no output (the record, a
// channels file) is any of the run's inputs (the scenario, the record replayed, the script,
// standard input) or other outputs (standard output and error, the record or a channels file),
// and every scan's channels file can be written, with room for it. What a channels file named
// later (a script read line by line) may not be, as Plan::taken.
void check_outputs(const GlobalOptions &o, const CommandParser &parser, const Env &env, Plan &plan)
{
	const Global &g = o.g;
	if (o.replay->count() != 0 && g.replay.empty())
		throw UsageError(empty_name_message("--replay", "the record"));
	if (o.record->count() != 0 && g.record.empty())
		throw UsageError(empty_name_message("--record", "the record"));
	std::vector<RunFile> &taken = plan.taken;
	if (!g.sim.empty())
		taken.push_back({g.sim, -1, "the run's scenario file"});
	if (!g.replay.empty())
		taken.push_back({g.replay, -1, "the record the run replays"});
	if (!parser.run_file().empty() && parser.run_file() != "-")
		taken.push_back({parser.run_file(), -1, "the run's script"});
	if (env.std_fds) {
		taken.push_back({{}, 0, "the run's standard input"});
		taken.push_back({{}, 1, "the run's standard output"});
		taken.push_back({{}, 2, "the run's standard error"});
	}
	std::vector<const ScanCmd *> scans;
	for (const Command &c : plan.commands)
		if (const auto *scan = std::get_if<ScanCmd>(&c.action); scan && !scan->channels_file.empty())
			scans.push_back(scan);
	if (o.record->count() != 0) {
		std::vector<RunFile> others = taken;
		for (const ScanCmd *scan : scans)
			others.push_back({scan->channels_file, -1, "a channels file of the run"});
		refuse_taken(g.record, others, "--record", "the record");
		taken.push_back({g.record, -1, "the run's record (--record)"});
	}
	for (const ScanCmd *scan : scans) {
		refuse_taken(scan->channels_file, taken, "scan", "the channels file");
		OutputFile check(scan->channels_file, "scan", "the channels file", OutputFile::Mode::Whole, true);
		check.reserve(channels_file_room(scan->steps().size()));
	}
}

SessionOptions session_options(const Global &g, const Plan &plan)
{
	SessionOptions options;
	options.warm = g.warm;
	options.placeholder_firmware = g.placeholder_firmware;
	options.ts_bus_mode = static_cast<std::uint8_t>(g.ts_bus_mode);
	options.ts_clock_mode = static_cast<std::uint8_t>(g.ts_clock_mode);
	options.taken = plan.taken;
	return options;
}

// Carries the plan out on one session; the exit code of the run.
Exit carry_out(Plan &plan, Session &session)
{
	// Holds the newest lock report. Commands that give none leave it alone, so in run 'tune ...'
	// signal the result of the tune still decides the exit code.
	std::optional<bool> last_lock;
	auto execute = [&](const Command &c) {
		if (auto lock = session.execute(c))
			last_lock = lock;
	};
	for (const Command &c : plan.commands)
		execute(c);
	// Commands of earlier lines have already been carried out when a later line turns out to be
	// wrong; the error then ends the run at that line.
	if (plan.stream) {
		// Each line is checked, then carried out, before the next one is read.
		while (auto batch = plan.stream->next())
			for (const Command &c : *batch) {
				plan.check_runnable(c);
				execute(c);
			}
		if (plan.stream->count() == 0)
			throw UsageError("run: no commands given (standard input held none)");
	}
	// Comes after the last command, because only then can the replay judge whether its record was
	// used up. A run that throws earlier does not get here.
	if (plan.replayed != nullptr)
		plan.replayed->check_end();
	// Problems outrank the lock state. Without a lock report, as after init alone, value_or(true)
	// makes the run a success.
	if (session.had_problems())
		return Exit::Bus;
	return last_lock.value_or(true) ? Exit::Ok : Exit::NoLock;
}

// What ended the run: a difference from the replayed record, an interrupt (a failure it caused,
// such as a read of standard input cut short, is the interrupt), or the failure itself.
Failure run_outcome(const Plan &plan, const Failure &failure)
{
	if (plan.replayed != nullptr && plan.replayed->outcome(failure).exit() == replay_differs)
		return plan.replayed->outcome(failure);
	if (interrupt_flag().load()) {
		plan.device->note_interrupt(interrupt_signal().load());
		return interrupted_failure();
	}
	return failure;
}

int run_plan(Plan &plan, const Global &g, Reporter &reporter)
{
	reporter.set_backend(plan.device->describe());
	Exit exit = Exit::Ok;
	try {
		Session session(*plan.device, reporter, session_options(g, plan));
		exit = carry_out(plan, session);
		if (interrupt_flag().load())
			throw interrupted_failure();
	} catch (const Failure &failure) {
		const Failure f = run_outcome(plan, failure);
		reporter.error(f);
		if (const auto why = plan.device->write_failure())
			reporter.warning(*why);
		return reporter.finish(f.exit());
	} catch (const std::bad_alloc &) {
		reporter.error(BusError("out of memory; the results so far are shown"));
		return reporter.finish(Exit::Bus);
	} catch (const std::exception &e) {
		reporter.error(BusError(fmt::format("cannot go on: {}", e.what())));
		return reporter.finish(Exit::Bus);
	}
	if (const auto why = plan.device->write_failure()) {
		reporter.error(OutputError(*why));
		return reporter.finish(Exit::Output);
	}
	return reporter.finish(exit);
}

} // namespace

int run_cli(const std::vector<std::string> &args, Env &env)
{
	CLI::App app(description, "zarnctl");
	GlobalOptions o;
	add_backend_options(app, o);
	add_output_options(app, o.g);
	add_core_options(app, o);
	app.set_version_flag("--version", "zarnctl " ZARNCTL_VERSION);
	CommandParser parser(app);
	app.require_subcommand(0, 1);
	app.allow_extras(); // an unknown command is reported by name, after the parse
	app.footer(footer());
	for (CLI::App *sub : app.get_subcommands({}))
		sub->group(""); // listed with their grammar in the footer instead

	// --json is known before the parse, so that even a usage error is reported as JSON.
	Style early_style;
	early_style.json_lines = std::find(args.begin(), args.end(), "--json-lines") != args.end();
	early_style.json = early_style.json_lines || std::find(args.begin(), args.end(), "--json") != args.end() ||
			   std::find(args.begin(), args.end(), "-j") != args.end();
	Reporter early(env.out, env.err, early_style);
	if (auto exit = parse_arguments(app, args, early, env))
		return *exit;
	for (const std::string &refused : {refused_backend(args, o), refused_command(app, args)})
		if (!refused.empty()) {
			early.error(UsageError(refused));
			return early.finish(Exit::Usage);
		}

	Reporter reporter(env.out, env.err, output_style(o.g, env, parser.run_parsed()));
	Plan plan;
	// A replay ends where its record does: a monitor without a count runs there too.
	plan.virtual_clock = o.bus->count() == 0 && !o.g.realtime && o.replay->count() == 0;
	try {
		gather_commands(parser, env, plan);
		check_outputs(o, parser, env, plan);
		open_device(o, args, env, plan);
	} catch (const Failure &failure) {
		// A signal that cut an open or a read short ends the run as an interrupt.
		const Failure f = interrupt_flag().load() ? interrupted_failure() : failure;
		reporter.error(f);
		return reporter.finish(f.exit());
	} catch (const std::exception &e) {
		reporter.error(BusError(fmt::format("cannot go on: {}", e.what())));
		return reporter.finish(Exit::Bus);
	}
	return run_plan(plan, o.g, reporter);
}

} // namespace zarn::ctl

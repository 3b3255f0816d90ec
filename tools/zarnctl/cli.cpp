#include "cli.h"

#include "commands.h"
#include "errors.h"
#include "report.h"
#include "session.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#ifndef ZARNCTL_VERSION
#define ZARNCTL_VERSION "0"
#endif

namespace zarn::ctl {

namespace {

constexpr const char *description =
	"zarnctl: bring up, tune and read a DVB-T/T2/C front end (demodulator at 0x64, tuner at 0x60 behind its\n"
	"I2C gate) on the built-in chip simulator or on a real I2C bus.\n";

std::string footer()
{
	return commands_help() + R"(
Backends:
  --sim [SCENARIO.toml]  the chip simulator (the default): the built-in scenario, or a scenario file.
                         Virtual time: every command answers at once; --realtime sleeps for real.
                         Every run starts from power-on: use run for several commands.
  --bus N|/dev/i2c-N     a real bus through i2c-dev (modprobe i2c-dev; read-write access to the
                         device). The chips keep their state between runs: reading commands do
                         not initialise; --warm says the chips were initialised before.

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
  130  interrupted (SIGINT)

Examples:
  zarnctl run init 'tune dvbt2 474MHz 8MHz plp=1' status signal params
  zarnctl --sim my.toml scan dvbt2
  zarnctl --json run 'tune dvbc 346MHz 6.9Msym/s qam256' signal
  zarnctl --bus 1 --trace init
  zarnctl --bus /dev/i2c-1 --warm tune dvbt 506MHz 8MHz
  zarnctl --bus 1 monitor -n 0 -i 500ms
)";
}

std::string read_all(std::istream &in)
{
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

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
		std::ifstream in(file);
		if (!in)
			throw UsageError(fmt::format("run: cannot read the script {}: {}", file, std::strerror(errno)));
		commands = parse_script(read_all(in), file);
	} else {
		commands = parse_script(read_all(env.in), "stdin");
	}
	if (commands.empty())
		throw UsageError("run: no commands given (the script is empty)");
	return commands;
}

struct Global {
	std::string sim;
	std::string bus;
	bool realtime = false;
	bool warm = false;
	bool placeholder_firmware = false;
	bool trace = false;
	bool json = false;
	bool quiet = false;
	std::string color = "auto";
	unsigned int ts_bus_mode = 0;
	unsigned int ts_clock_mode = 0;
};

} // namespace

int run_cli(const std::vector<std::string> &args, Env &env)
{
	CLI::App app(description, "zarnctl");
	Global g;
	CLI::Option *sim = app.add_option("--sim", g.sim, "use the simulator (the default), on a scenario file if given")
				   ->expected(0, 1)
				   ->type_name("[SCENARIO.toml]");
	CLI::Option *bus = app.add_option("--bus", g.bus, "use a real I2C bus: its number or /dev/i2c-N")->type_name("BUS");
	CLI::Option *realtime = app.add_flag("--realtime", g.realtime, "simulator: sleep for real instead of on the virtual clock");
	bus->excludes(sim)->excludes(realtime);
	app.add_flag("--warm", g.warm, "the chips were initialised before: initialisation sends only the wake-up forms");
	app.add_flag("--placeholder-firmware", g.placeholder_firmware,
		     "real bus: download this build's placeholder firmware images all the same (a test bus)");
	app.add_flag("-t,--trace", g.trace, "print the decoded bus trace (time, chip, direction, bytes, command)");
	app.add_flag("-j,--json", g.json, "print one JSON document instead of text");
	app.add_flag("-q,--quiet", g.quiet, "no progress lines");
	app.add_option("--color", g.color, "colour on stdout and stderr: auto (on a terminal), always, never")
		->check(CLI::IsMember({"auto", "always", "never"}));
	app.add_option("--ts-bus-mode", g.ts_bus_mode, "transport-stream bus mode given to the core (0-255)")
		->check(CLI::Range(0, 255));
	app.add_option("--ts-clock-mode", g.ts_clock_mode, "transport-stream clock mode given to the core (0-255)")
		->check(CLI::Range(0, 255));
	app.set_version_flag("--version", "zarnctl " ZARNCTL_VERSION);
	CommandParser parser(app);
	app.require_subcommand(0, 1);
	app.allow_extras(); // an unknown command is reported below, by name
	app.footer(footer());
	for (CLI::App *sub : app.get_subcommands({}))
		sub->group(""); // listed with their grammar in the footer instead

	// --json is known before the parse, so that even a usage error is reported in the document.
	Style style;
	style.json = std::find(args.begin(), args.end(), "--json") != args.end() ||
		     std::find(args.begin(), args.end(), "-j") != args.end();
	Reporter early(env.out, env.err, style);

	std::vector<std::string> reversed(args.rbegin(), args.rend());
	try {
		app.parse(reversed);
	} catch (const CLI::CallForHelp &) {
		env.out << app.help();
		return code(Exit::Ok);
	} catch (const CLI::CallForAllHelp &) {
		env.out << app.help("", CLI::AppFormatMode::All);
		return code(Exit::Ok);
	} catch (const CLI::CallForVersion &) {
		env.out << "zarnctl " ZARNCTL_VERSION << '\n';
		return code(Exit::Ok);
	} catch (const CLI::RequiredError &e) {
		const std::string what = e.what();
		const std::string message = what.find("subcommand") != std::string::npos
						    ? std::string("give a command: init, sleep, tune, status, signal, params, "
								  "monitor, scan or run (zarnctl --help)")
						    : what;
		early.error(UsageError(message));
		return early.finish(Exit::Usage);
	} catch (const CLI::ExtrasError &e) {
		const char *const extras = e.what();
		early.error(UsageError(fmt::format("{}; commands: init, sleep, tune, status, signal, params, monitor, scan, run "
						   "(zarnctl --help)",
						   extras)));
		return early.finish(Exit::Usage);
	} catch (const CLI::ParseError &e) {
		early.error(UsageError(e.what()));
		return early.finish(Exit::Usage);
	}

	if (app.get_subcommands().empty()) {
		const auto extras = app.remaining();
		early.error(UsageError(
			extras.empty() ? std::string("give a command: init, sleep, tune, status, signal, params, monitor, scan or "
						     "run (zarnctl --help)")
				       : fmt::format("unknown command '{}'; commands: init, sleep, tune, status, signal, params, "
						     "monitor, scan, run (zarnctl --help)",
						     extras.front())));
		return early.finish(Exit::Usage);
	}
	if (!app.remaining().empty()) {
		const std::string extra = app.remaining().front();
		const std::string command = app.get_subcommands().front()->get_name();
		early.error(UsageError(extra.rfind('-', 0) == 0
					       ? fmt::format("{}: unknown option '{}' (zarnctl {} --help lists its options)", command,
							     extra, command)
					       : fmt::format("{}: unexpected '{}'", command, extra)));
		return early.finish(Exit::Usage);
	}

	style.json = g.json;
	const bool color = g.color == "always" || (g.color == "auto" && !env.no_color);
	style.color_out = color && (g.color == "always" || env.out_tty) && !g.json;
	style.color_err = color && (g.color == "always" || env.err_tty);
	style.progress = env.err_tty && !g.quiet;
	style.trace = g.trace;
	style.headers = parser.run_parsed();
	Reporter reporter(env.out, env.err, style);

	std::vector<Command> commands;
	std::unique_ptr<Device> device;
	try {
		if (parser.run_parsed()) {
			commands = run_commands(parser, env);
		} else if (auto command = parser.take()) {
			commands.push_back(std::move(*command));
		}
		const bool virtual_clock = bus->count() == 0 && !g.realtime;
		for (const Command &c : commands)
			if (const auto *m = std::get_if<MonitorCmd>(&c.action); m && m->count == 0 && virtual_clock)
				throw UsageError(fmt::format("{}: a monitor without a count runs until interrupted, which needs real "
							     "time: give --realtime, or a count (count=10)",
							     c.text));
		if (bus->count() != 0)
			device = open_bus(g.bus, env.syscalls(), env.bus_clock());
		else
			device = open_simulator(g.sim.empty() ? std::nullopt : std::optional<std::string>(g.sim), g.realtime);
	} catch (const Failure &f) {
		reporter.error(f);
		return reporter.finish(f.exit());
	}
	reporter.set_backend(device->describe());

	SessionOptions options;
	options.warm = g.warm;
	options.placeholder_firmware = g.placeholder_firmware;
	options.ts_bus_mode = static_cast<std::uint8_t>(g.ts_bus_mode);
	options.ts_clock_mode = static_cast<std::uint8_t>(g.ts_clock_mode);
	std::optional<bool> last_lock;
	try {
		Session session(*device, reporter, options);
		for (const Command &c : commands)
			if (auto lock = session.execute(c))
				last_lock = lock;
		if (session.had_problems())
			return reporter.finish(Exit::Bus);
	} catch (const Failure &f) {
		reporter.error(f);
		return reporter.finish(f.exit());
	}
	return reporter.finish(last_lock.value_or(true) ? Exit::Ok : Exit::NoLock);
}

} // namespace zarn::ctl

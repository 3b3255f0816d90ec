// SPDX-License-Identifier: GPL-2.0
// The commands of zarnctl as values, and their grammar: the same CLI11 subcommands parse them
// from the program's own arguments and from each command of `run` (its arguments, a script file
// or standard input). Every value is checked here, before a device context exists, so that a
// rejected command sends nothing on the bus.
//
// Each command is one row of the command table (command_table()): its name, grammar, help,
// examples and executor. A new command is a new row, its value type in Action, and its executor
// in Session; the docs' command list and the bash completion follow (the tests check both).
#pragma once

#include "units.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace CLI {
class App;
class Option;
class ParseError;
} // namespace CLI

namespace zarn::ctl {

struct InitCmd {};
struct SleepCmd {};
struct StatusCmd {};
struct SignalCmd {};
struct ParamsCmd {};
struct ProbeCmd {}; // part information of both chips, nothing else

struct TuneCmd {
	System system = System::DVBT2;
	std::uint32_t frequency_hz = 0;
	std::uint32_t bandwidth_hz = default_bandwidth_hz; // DVB-T, DVB-T2
	std::uint32_t symbol_rate = default_symbol_rate;   // DVB-C
	fe_modulation_t modulation = QAM_AUTO;             // DVB-C
	std::optional<Plp> plp;                            // DVB-T, DVB-T2; none: the PLP of the last tune that gave one
};

struct MonitorCmd {
	unsigned int count = 10; // 0: until interrupted
	unsigned int interval_ms = 1000;
};

// A channel raster: centres first, first + step, ... up to last; terrestrial rasters carry the
// channel bandwidth of their band (0: the request's).
struct Raster {
	std::string name; // "eu-uhf", or "474M:8M:858M" as given
	std::uint32_t first_hz = 0;
	std::uint32_t step_hz = 0;
	std::uint32_t last_hz = 0;
	std::uint32_t bandwidth_hz = 0;
};

// The named rasters: eu-vhf (Band III, 177.5 to 226.5 MHz in 7 MHz channels), eu-uhf (474 to
// 858 MHz in 8 MHz channels), eu-cable (114 to 858 MHz every 8 MHz).
const std::vector<Raster> &named_rasters();
// "eu-vhf,eu-uhf" or "FIRST:STEP:LAST" entries, comma-separated; UsageError otherwise.
std::vector<Raster> parse_rasters(std::string_view text);

// DVB-C symbol rates a scan tries when none is given, in this order.
constexpr std::uint32_t scan_symbol_rates[] = {6900000, 6875000, 6950000};

struct ScanCmd {
	TuneCmd tune;                             // system and settings; the frequency is stepped
	std::uint32_t from_hz = min_frequency_hz; // the rasters' centres from here ...
	std::uint32_t to_hz = max_frequency_hz;   // ... to here are tried
	std::vector<Raster> rasters;
	bool bandwidth_given = false;            // the request's bandwidth overrides the rasters'
	std::vector<std::uint32_t> symbol_rates; // DVB-C: tried in order until one locks
	std::string channels_file;               // where to write what locked (dvbv5 channels), if given

	struct Step {
		std::uint32_t frequency_hz;
		std::uint32_t bandwidth_hz;
		bool operator==(const Step &) const = default;
	};
	std::vector<Step> steps() const;
	std::vector<std::uint32_t> frequencies() const;
};

using Action = std::variant<InitCmd, SleepCmd, TuneCmd, StatusCmd, SignalCmd, ParamsCmd, MonitorCmd, ScanCmd, ProbeCmd>;

class Session;
struct CommandEntry;
struct CommandWords;

struct Command {
	std::string text; // as written, for headers and messages: "tune dvbt2 474MHz plp=1"
	Action action;
	const CommandEntry *entry = nullptr; // its row in the command table
};

// One command of zarnctl: its grammar, its help and what carries it out. The parser, --help,
// the commands `run` and scripts accept, and (checked by the tests) the docs' command list and the
// completion's command words all come from this table.
struct CommandEntry {
	const char *name;
	const char *usage;       // its grammar in --help's command list: "tune SYSTEM FREQ [...]"
	const char *summary;     // what it does, in that list; '\n' starts a line of its own
	const char *description; // the first line of `zarnctl NAME --help`
	const char *examples;    // the footer of `zarnctl NAME --help`; null: none
	bool timed;              // reports the time it took (elapsed_ms)
	// Its CLI11 positionals and options; null: none.
	void (*grammar)(CLI::App &sub, CommandWords &words);
	// The command from what its grammar gathered, checked (UsageError otherwise). Null for run,
	// which is no command of its own but a way of giving several.
	Action (*take)(const CommandWords &words);
	// Carries the command out on a session; returns its lock report, if it makes one.
	std::optional<bool> (*execute)(Session &session, const Action &action);
};

// All commands, in the order --help lists them; run last.
std::span<const CommandEntry> command_table();
// The command of that name; null: none.
const CommandEntry *find_command(std::string_view name);
// The command names for messages, "init, sleep, ..." with `last_separator` before the last;
// with_run: run among them (the program's own commands), else only what run accepts.
std::string command_list(bool with_run, std::string_view last_separator);

// The CLI11 subcommands of all commands; after a parse, take() gives the command that was
// parsed, if any, checked (UsageError otherwise).
class CommandParser {
public:
	explicit CommandParser(CLI::App &app);
	~CommandParser();
	CommandParser(const CommandParser &) = delete;
	CommandParser &operator=(const CommandParser &) = delete;

	std::optional<Command> take() const;
	// The `run` subcommand's own parse: its command texts and script file.
	bool run_parsed() const;
	const std::vector<std::string> &run_commands() const;
	const std::string &run_file() const;
	// run's --file was given (perhaps as an empty name).
	bool run_file_given() const;

	struct Slots;

private:
	std::unique_ptr<Slots> slots_;
};

// Splits a command line into words as a shell would: spaces separate, '...' and "..." quote,
// backslash escapes. ';' outside quotes ends a command (a word of its own).
std::vector<std::string> split_words(std::string_view line, const std::string &where);

// Parses one command from its words (CLI11 grammar of the subcommands). `where` prefixes
// messages ("script.zarn:3").
Command parse_command(const std::vector<std::string> &words, const std::string &where);

// The commands of `run`: each argument holds one or more commands separated by ';'.
std::vector<Command> parse_run_arguments(const std::vector<std::string> &args);
// A script: one or more commands per line separated by ';', '#' starts a comment.
std::vector<Command> parse_script(std::string_view text, const std::string &origin);
// One line of a script; `where` is "origin:line".
std::vector<Command> parse_script_line(std::string_view line, const std::string &where);

// An option word with '=' and nothing after it ("--record=", "-f=") of an option that takes a
// value, among `words` (the program's arguments, or a command's words): CLI11 would take the next
// word for its value. UsageError naming the option ("scan: --channels: the file name of the
// channels file is empty ..."), `where` before it; an option of a command is the command's.
void refuse_empty_values(const CLI::App &app, const std::vector<std::string> &words, const std::string &where);

// A CLI11 parse error of `command` ("zarnctl" for the program's own options) said for people:
// what was wrong and what to do, never CLI11's own wording.
std::string cli_message(const std::string &command, const CLI::ParseError &e);

// Grammar summary and examples for --help.
std::string commands_help();

} // namespace zarn::ctl

// The commands of zarnctl as values, and their grammar: the same CLI11 subcommands parse them
// from the program's own arguments and from each command of `run` (its arguments, a script file
// or standard input). Every value is checked here, before a device context exists, so that a
// rejected command sends nothing on the bus.
#pragma once

#include "units.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace CLI {
class App;
}

namespace zarn::ctl {

struct InitCmd {};
struct SleepCmd {};
struct StatusCmd {};
struct SignalCmd {};
struct ParamsCmd {};

struct TuneCmd {
	System system = System::DVBT2;
	std::uint32_t frequency_hz = 0;
	std::uint32_t bandwidth_hz = default_bandwidth_hz; // DVB-T, DVB-T2
	std::uint32_t symbol_rate = default_symbol_rate;   // DVB-C
	fe_modulation_t modulation = QAM_AUTO;             // DVB-C
	std::optional<Plp> plp; // DVB-T, DVB-T2; none: the PLP of the last tune that gave one
};

struct MonitorCmd {
	unsigned int count = 10; // 0: until interrupted
	unsigned int interval_ms = 1000;
};

struct ScanCmd {
	TuneCmd tune; // system and settings; the frequency is stepped
	std::uint32_t from_hz = 0;
	std::uint32_t to_hz = 0;
	std::uint32_t step_hz = 0;
	std::vector<std::uint32_t> frequencies() const;
};

using Action = std::variant<InitCmd, SleepCmd, TuneCmd, StatusCmd, SignalCmd, ParamsCmd, MonitorCmd, ScanCmd>;

struct Command {
	std::string text; // as written, for headers and messages: "tune dvbt2 474MHz plp=1"
	Action action;
};

const char *command_name(const Action &action);
// A command that changes the chips, and so runs the initialisation it needs first.
bool changes_chips(const Action &action);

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

// Grammar summary and examples for --help.
std::string commands_help();

} // namespace zarn::ctl

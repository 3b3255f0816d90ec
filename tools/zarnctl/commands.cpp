// SPDX-License-Identifier: GPL-2.0
#include "commands.h"

#include "errors.h"

#include <CLI/CLI.hpp>

#include <fmt/format.h>

#include "report.h"
#include "session.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>

namespace zarn::ctl {

// Turns the text of commands into checked Command values and holds the table that ties a command's
// name to its grammar, its take function and the Session call that carries it out. CLI11 fills a
// CommandWords, settings_of() merges key=value words and options into one Settings, and the take
// function builds the action from it. The command line goes through one CommandParser; run's
// arguments and script lines are split into words first and pass through parse_command(), which
// sets up a parser of its own for one command. Bad input leaves as a UsageError whose text names
// the place and the command.
std::vector<ScanCmd::Step> ScanCmd::steps() const
{
	std::vector<Step> out;
	// The range only filters and never shifts the grid: from 480 MHz on eu-uhf the first step is
	// 482 MHz, not 480. f has 64 bits so that adding the step near the top of the 32-bit range
	// cannot wrap round and keep the loop going. A bandwidth given by the user wins over the
	// raster's, and a raster bandwidth of 0 means that it has none of its own.
	for (const Raster &r : rasters)
		for (std::uint64_t f = r.first_hz; f <= r.last_hz; f += r.step_hz)
			if (f >= from_hz && f <= to_hz)
				out.push_back(Step{static_cast<std::uint32_t>(f), bandwidth_given || r.bandwidth_hz == 0
											  ? tune.bandwidth_hz
											  : r.bandwidth_hz});
	// unique() drops only neighbours that are equal, so the sort has to come first. Overlapping
	// rasters then cost nothing extra: with 474M:8M:490M,eu-uhf the channels 474, 482 and 490 MHz
	// are made twice and kept once.
	std::sort(out.begin(), out.end(), [](const Step &a, const Step &b) { return a.frequency_hz < b.frequency_hz; });
	out.erase(std::unique(out.begin(), out.end(),
			      [](const Step &a, const Step &b) { return a.frequency_hz == b.frequency_hz; }),
		  out.end());
	return out;
}

std::vector<std::uint32_t> ScanCmd::frequencies() const
{
	// Taken from steps(), so the list is in rising order, without duplicates and limited to the
	// range, entry for entry the same as the steps.
	std::vector<std::uint32_t> out;
	for (const Step &s : steps())
		out.push_back(s.frequency_hz);
	return out;
}

const std::vector<Raster> &named_rasters()
{
	// The fields are name, first centre, step, last centre and bandwidth, in Hz. Both ends are
	// channels: eu-vhf has (226.5 - 177.5) / 7 + 1 = 8 of them, eu-uhf 49 and eu-cable 94. The
	// cable raster's bandwidth of 0 makes steps() fall back on the tune's.
	static const std::vector<Raster> rasters = {
		{"eu-vhf", 177500000, 7000000, 226500000, 7000000},
		{"eu-uhf", 474000000, 8000000, 858000000, 8000000},
		{"eu-cable", 114000000, 8000000, 858000000, 0},
	};
	return rasters;
}

std::vector<Raster> parse_rasters(std::string_view text)
{
	constexpr const char *accepted = "eu-vhf, eu-uhf, eu-cable, or FIRST:STEP:LAST (474M:8M:858M), comma-separated";
	std::vector<Raster> out;
	std::size_t at = 0;
	while (at <= text.size()) {
		const auto comma = text.find(',', at);
		const std::string_view entry =
			text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
		// After the last entry the position is set past the end, which stops the loop. After a
		// comma it may equal the size, which gives one more, empty entry: so "eu-vhf," is refused,
		// and so is an empty text.
		at = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
		if (entry.empty())
			throw UsageError(fmt::format("raster '{}': an empty entry; accepted: {}", shown(text), accepted));
		// Names are compared exactly, so EU-UHF is not a named raster; without colons it ends as
		// an unknown one.
		const auto named = std::find_if(named_rasters().begin(), named_rasters().end(),
						[&](const Raster &r) { return r.name == entry; });
		if (named != named_rasters().end()) {
			out.push_back(*named);
			continue;
		}
		const auto c1 = entry.find(':');
		// Without a first colon the search for the second is skipped: npos + 1 would wrap to 0 and
		// start again at the front. One test of c2 then covers both a missing first and a missing
		// second colon.
		const auto c2 = c1 == std::string_view::npos ? c1 : entry.find(':', c1 + 1);
		if (c2 == std::string_view::npos)
			throw UsageError(fmt::format("unknown raster '{}'; accepted: {}", shown(entry), accepted));
		Raster r;
		r.name = std::string(entry);
		r.first_hz = parse_frequency(entry.substr(0, c1));
		r.step_hz = parse_frequency_step(entry.substr(c1 + 1, c2 - c1 - 1));
		r.last_hz = parse_frequency(entry.substr(c2 + 1));
		// Equal ends are allowed and give a raster of one channel.
		if (r.first_hz > r.last_hz)
			throw UsageError(fmt::format("raster '{}' runs backwards: from {} to {}", shown(entry),
						     format_hz(r.first_hz), format_hz(r.last_hz)));
		out.push_back(r);
	}
	return out;
}

namespace {

// Counted after the range and the removal of duplicates. The three named rasters together make 8 +
// 49 + 94 = 151 steps, so only a fine step of the user's own gets near the limit.
constexpr std::size_t max_scan_steps = 2000;

// The settings of one command, from key=value words and from options, each given at most once.
class Settings {
public:
	Settings(std::string command, std::vector<std::string> keys) : command_(std::move(command)), keys_(std::move(keys)) {}

	// The key must already be in its canonical form, since both the check against the accepted
	// keys and the one for duplicates compare it as it is. That is how bw=8MHz and --bandwidth
	// 7MHz are seen as the same setting given twice. The third argument is what the user typed or
	// the option's name, kept for messages only.
	void set(const std::string &key, const std::string &value, const std::string &how)
	{
		if (std::find(keys_.begin(), keys_.end(), key) == keys_.end()) {
			std::string accepted;
			for (const auto &k : keys_)
				accepted += (accepted.empty() ? "" : ", ") + k + "=";
			throw UsageError(fmt::format("{}: unknown setting '{}'; {} takes {}", command_, shown(how), command_,
						     accepted.empty() ? std::string("no settings") : accepted));
		}
		if (values_.contains(key))
			throw UsageError(fmt::format("{}: {} given twice ({} and {})", command_, key,
						     shown(values_[key].second), shown(how)));
		values_[key] = {value, how};
	}

	// An absent setting gives no value, while one given as empty gives an empty string; the
	// callers rely on the difference to leave defaults alone and yet refuse an empty name.
	std::optional<std::string> get(const std::string &key) const
	{
		auto it = values_.find(key);
		if (it == values_.end())
			return std::nullopt;
		return it->second.first;
	}

	bool has(const std::string &key) const { return values_.contains(key); }
	// How a setting was given, for messages: "--channels", or the word's key ("channels=").
	std::string how(const std::string &key) const
	{
		// at() throws when the key was not given, so ask get() or has() first.
		const std::string &how = values_.at(key).second;
		// An option's name is returned whole, and a word is cut after its '=': "channels=a.conf"
		// becomes "channels=". A positional word has no '=' and gives an empty string, because
		// npos + 1 is 0.
		return how.starts_with('-') ? how : how.substr(0, how.find('=') + 1);
	}

private:
	std::string command_;
	std::vector<std::string> keys_;
	// Canonical key to the value and the way it was given.
	std::map<std::string, std::pair<std::string, std::string>> values_;
};

std::string canonical_key(std::string key)
{
	// Lower case and dashes come before the alias lookup, so the table needs one spelling of each:
	// Symbol_Rate becomes symbol-rate, and BW becomes bw and then bandwidth. The parameter is
	// unsigned char because tolower() is undefined for negative values.
	std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return c == '_' ? '-' : std::tolower(c); });
	static const std::map<std::string, std::string> aliases = {
		{"bw", "bandwidth"},        {"sr", "symbol-rate"},    {"symbolrate", "symbol-rate"},
		{"symrate", "symbol-rate"}, {"qam", "constellation"}, {"modulation", "constellation"},
		{"mod", "constellation"},   {"n", "count"},           {"i", "interval"},
		{"stream", "plp"},          {"stream-id", "plp"},
	};
	// A key that is no alias passes unchanged, known or not; Settings::set() decides whether the
	// command takes it. The aliases are shared by all commands, so i=1s on a tune is refused there
	// as an unknown setting.
	auto it = aliases.find(key);
	return it == aliases.end() ? key : it->second;
}

// Splits key=value words off the positional words.
std::vector<std::string> take_settings(const std::vector<std::string> &words, Settings &settings)
{
	std::vector<std::string> positional;
	for (const std::string &w : words) {
		// The first '=' splits the word, so a value may hold more of them: channels=a=b.conf names
		// the file a=b.conf. A word that starts with '=' has no key and stays positional. Only the
		// key is normalised; the value keeps its case.
		const auto eq = w.find('=');
		if (eq == std::string::npos || eq == 0) {
			positional.push_back(w);
			continue;
		}
		settings.set(canonical_key(w.substr(0, eq)), w.substr(eq + 1), w);
	}
	return positional;
}

TuneCmd make_tune(System system, const Settings &s, const std::string &command)
{
	// Settings that were not given keep the defaults of TuneCmd. The frequency is not set here:
	// take_tune() fills it in, and a scan takes its frequencies from its steps.
	TuneCmd t;
	t.system = system;
	const bool cable = system == System::DVBC;
	// The grammar offers the tuning options whatever the system is, because CLI11 does not know
	// the system while it parses. The ones that do not fit are refused here, by name, rather than
	// ignored.
	auto reject = [&](const char *key, const char *why) {
		if (s.has(key))
			throw UsageError(fmt::format("{}: {}", command, why));
	};
	if (cable) {
		reject("bandwidth", "a bandwidth applies to dvbt and dvbt2 only; DVB-C takes a symbol rate (sr=6.9M)");
		reject("plp", "a PLP applies to dvbt and dvbt2 only");
		if (auto v = s.get("symbol-rate"))
			t.symbol_rate = parse_symbol_rate(*v);
		if (auto v = s.get("constellation"))
			t.modulation = parse_constellation(*v);
	} else {
		reject("symbol-rate", "a symbol rate applies to dvbc only; DVB-T and DVB-T2 take a bandwidth (bw=8MHz)");
		reject("constellation", "a constellation applies to dvbc only; DVB-T and DVB-T2 find theirs on the signal");
		if (auto v = s.get("bandwidth"))
			t.bandwidth_hz = parse_bandwidth(*v, system);
		if (auto v = s.get("plp"))
			t.plp = parse_plp(*v);
	}
	return t;
}

std::string quoted_join(const std::vector<std::string> &words)
{
	std::string out;
	for (const auto &w : words) {
		if (!out.empty())
			out += ' ';
		// Quotes are put only round words that split_words() would otherwise take apart: the word
		// "channels=my list.conf" is shown as 'channels=my list.conf'.
		if (w.find_first_of(" \t;'\"") != std::string::npos)
			out += "'" + w + "'";
		else
			out += w;
	}
	return out;
}

// Wraps a value error with the command it belongs to.
template <typename F>
auto in_command(const std::string &command, F &&f)
{
	try {
		return f();
	} catch (const UsageError &e) {
		const std::string what = e.what();
		// Many errors of the take functions name their command already, such as "tune: unexpected
		// ...", while those of the value parsers may not. The test keeps the first kind from
		// becoming "tune: tune: ...".
		if (what.rfind(command + ":", 0) == 0)
			throw;
		throw UsageError(command + ": " + what);
	}
}

} // namespace

// What one subcommand's grammar gathers: its words (positionals and key=value settings) and the
// values of its options, each option under the setting key it stands for.
struct CommandWords {
	// The key is a bare pointer, so it has to outlive the entry; the grammars pass string
	// literals. The value alone cannot tell an option left out from one given as empty, so readers
	// ask the option's count().
	struct Opt {
		CLI::Option *option = nullptr;
		std::string value;
		const char *key;
	};
	std::string name;
	std::vector<std::string> words;
	std::deque<Opt> opts; // a deque: CLI11 keeps the address of each value

	CLI::Option *add(CLI::App &sub, const char *names, const char *key, const std::string &help, const char *type)
	{
		// The entry goes into the deque before the option is made, because CLI11 is handed a
		// reference to its value and writes there during the parse. Building it first and moving
		// it in afterwards would leave that reference pointing at the wrong string.
		opts.push_back(Opt{nullptr, {}, key});
		opts.back().option = sub.add_option(names, opts.back().value, help)->type_name(type);
		return opts.back().option;
	}
};

namespace {

// ---- grammars: each command's CLI11 positionals and options

void tuning_options(CLI::App &sub, CommandWords &w, bool scan)
{
	// The second name is the setting's key and must be the canonical one, as canonical_key()
	// returns it. With another spelling here, bw=8MHz and --bandwidth would no longer meet in one
	// setting.
	w.add(sub, "-b,--bandwidth", "bandwidth",
	      "channel bandwidth (dvbt: 5, 6, 7, 8 MHz; dvbt2 also 1.7 and 10 MHz); default 8MHz", "BW");
	w.add(sub, "-s,--symbol-rate", "symbol-rate",
	      fmt::format("DVB-C symbol rate, {} to {}; default 6.9Msym/s", format_symbol_rate(min_symbol_rate),
			  format_symbol_rate(max_symbol_rate)),
	      "RATE");
	w.add(sub, "-m,--constellation", "constellation",
	      "DVB-C constellation: qam16, qam32, qam64, qam128, qam256, auto; default auto", "QAM");
	w.add(sub, "-p,--plp", "plp",
	      scan ? "DVB-T2 PLP id 0 to 255, or auto; default auto (the demodulator chooses)"
		   : "DVB-T2 PLP id 0 to 255, or auto; default: the PLP of the last tune that gave one (0)",
	      "ID|auto");
}

void tune_grammar(CLI::App &sub, CommandWords &w)
{
	sub.add_option("args", w.words,
		       "SYSTEM FREQUENCY [BANDWIDTH | SYMBOL-RATE [CONSTELLATION]] [plp=ID] [bw=..] [sr=..] [qam=..]")
		->type_name("WORDS");
	tuning_options(sub, w, false);
}

void monitor_grammar(CLI::App &sub, CommandWords &w)
{
	sub.add_option("args", w.words, "[count=N] [interval=T]")->type_name("WORDS");
	w.add(sub, "-n,--count", "count", "number of readings; 0: until interrupted (real time only); default 10", "N");
	w.add(sub, "-i,--interval", "interval", "time between readings: 1s, 500ms, 1min, 10ms to 1h; default 1s", "T");
}

void scan_grammar(CLI::App &sub, CommandWords &w)
{
	sub.add_option("args", w.words,
		       "SYSTEM [FROM [TO]] [raster=..] [step=..] [bw=..] [sr=..] [qam=..] [plp=..] [channels=FILE]")
		->type_name("WORDS");
	tuning_options(sub, w, true);
	w.add(sub, "--from", "from", "lowest channel centre tried; default: the whole raster", "FREQ");
	w.add(sub, "--to", "to", "highest channel centre tried; default: the whole raster", "FREQ");
	w.add(sub, "--step", "step", "a raster of its own: this step from FROM (instead of --raster)", "FREQ");
	w.add(sub, "--raster", "raster",
	      "channel rasters: eu-vhf, eu-uhf, eu-cable or FIRST:STEP:LAST, comma-separated; default "
	      "eu-vhf,eu-uhf (dvbt, dvbt2), eu-cable (dvbc)",
	      "RASTER");
	// The type name FILE is more than help text: refuse_empty_values() looks for it to word its
	// message about an empty file name. file_noun() knows the option by its long name.
	w.add(sub, "--channels", "channels", "write the channels that locked to this file (dvbv5 channels format)", "FILE");
}

void run_grammar(CLI::App &sub, CommandWords &w)
{
	sub.add_option("commands", w.words, "commands, one per argument (or several separated by ';')")->type_name("COMMAND");
	// This has to stay the first option of run: run_file() and run_file_given() read opts.front().
	w.add(sub, "-f,--file", "file", "script file with one command per line ('-': standard input)", "FILE");
}

// ---- the commands from what their grammar gathered

// The settings of a command, from its key=value words and its options, and the words left.
std::pair<Settings, std::vector<std::string>> settings_of(const CommandWords &w)
{
	// The options of a grammar are also the list of key=value settings that its command accepts,
	// so adding an option there adds the setting, and a command without options takes no settings.
	std::vector<std::string> keys;
	for (const auto &o : w.opts)
		keys.emplace_back(o.key);
	Settings settings(w.name, std::move(keys));
	std::vector<std::string> positional = take_settings(w.words, settings);
	// The words were stored first, so when a setting is given both ways the message names the word
	// before the option: "plp given twice (plp=1 and --plp)".
	for (const auto &o : w.opts)
		if (o.option->count() != 0)
			settings.set(o.key, o.value, o.option->get_name());
	return {std::move(settings), std::move(positional)};
}

std::string lower_word(std::string word)
{
	std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
	return word;
}

bool is_constellation(const std::string &word)
{
	// Whether a word is a constellation is found by parsing it, so this always agrees with what
	// the constellation setting accepts. Only a UsageError counts as a no; other exceptions pass
	// through.
	try {
		parse_constellation(word);
		return true;
	} catch (const UsageError &) {
		return false;
	}
}

// The words after a tune's system and frequency: a bandwidth (terrestrial), or a symbol rate and
// a constellation (cable). A word is taken for what it is: a constellation is never read as a
// bandwidth or a symbol rate.
void tune_value_words(System system, const std::vector<std::string> &pos, Settings &settings)
{
	const bool cable = system == System::DVBC;
	// On top of the system and the frequency, cable takes up to two words and terrestrial one. So
	// pos[2 + most] is the first word too many: in "tune dvbt 506M 8MHz 7MHz" it is 7MHz.
	const std::size_t most = cable ? 2 : 1;
	if (pos.size() > 2 + most)
		throw UsageError(fmt::format("tune: unexpected '{}'; {} takes SYSTEM FREQUENCY {} and key=value settings",
					     shown(pos[2 + most]), system_word(system),
					     cable ? "[SYMBOL-RATE [CONSTELLATION]]" : "[BANDWIDTH]"));
	for (std::size_t i = 2; i < pos.size(); i++) {
		if (!cable && is_constellation(pos[i]))
			throw UsageError(fmt::format("tune: '{}' is a constellation, which applies to dvbc only; DVB-T "
						     "and DVB-T2 find theirs on the signal",
						     shown(pos[i])));
		// A word that reads as a constellation, or names one ("qam8"), or follows a symbol rate is
		// the constellation, so that a bad one is refused as a constellation.
		auto names_constellation = [&](const std::string &word) {
			return is_constellation(word) || lower_word(word).find("qam") != std::string::npos;
		};
		// The two cable words may come in either order. In "346M qam256 6.9M" the first names a
		// constellation, so the second is the symbol rate. In "346M 6.9M foo" neither does, so
		// foo, in fourth place, is taken for the constellation and refused as one.
		const bool constellation = names_constellation(pos[i]) || (i == 3 && !names_constellation(pos[2]));
		const char *key = !cable ? "bandwidth" : constellation ? "constellation" : "symbol-rate";
		// Positional values go through the same set() as the others, after the key=value words and
		// options, so "8MHz bw=7MHz" is refused as given twice instead of one silently winning.
		settings.set(key, pos[i], pos[i]);
	}
}

Action take_tune(const CommandWords &w)
{
	auto [settings, pos] = settings_of(w);
	if (pos.size() < 2)
		throw UsageError("tune: give the system and the frequency: tune SYSTEM FREQUENCY [BANDWIDTH | "
				 "SYMBOL-RATE [CONSTELLATION]] (e.g. tune dvbt2 474MHz 8MHz plp=1)");
	// The system is parsed before the remaining words because it decides what they mean: a
	// bandwidth on dvbt and dvbt2, a symbol rate or constellation on dvbc.
	const System system = parse_system(pos[0]);
	const std::uint32_t frequency = parse_frequency(pos[1]);
	tune_value_words(system, pos, settings);
	TuneCmd t = make_tune(system, settings, "tune");
	t.frequency_hz = frequency;
	return t;
}

Action take_monitor(const CommandWords &w)
{
	auto [settings, pos] = settings_of(w);
	if (!pos.empty())
		throw UsageError(fmt::format("monitor: unexpected '{}'; monitor takes count=N and interval=T", pos[0]));
	// A count of 0 is accepted here even though it means no end. Whether the run has the real time
	// this needs is known only to the caller, which checks it before the command is carried out.
	MonitorCmd m;
	if (auto v = settings.get("count"))
		m.count = parse_count(*v);
	if (auto v = settings.get("interval"))
		m.interval_ms = parse_interval_ms(*v);
	return m;
}

// The range a scan covers: FROM and TO (words or settings), checked.
void scan_range(const Settings &settings, ScanCmd &scan)
{
	if (auto v = settings.get("from"))
		scan.from_hz = parse_frequency(*v);
	if (auto v = settings.get("to"))
		scan.to_hz = parse_frequency(*v);
	// The check runs even when only one end was given, against the default of the other. Equal
	// ends pass and scan at most one frequency.
	if (scan.from_hz > scan.to_hz)
		throw UsageError(fmt::format("scan: the range runs backwards: from {} to {}", format_hz(scan.from_hz),
					     format_hz(scan.to_hz)));
}

// The rasters a scan steps through: a step of its own, the rasters named, or the band's.
void scan_rasters(const Settings &settings, ScanCmd &scan)
{
	const bool cable = scan.tune.system == System::DVBC;
	if (settings.has("step") && settings.has("raster"))
		throw UsageError("scan: give a raster (raster=eu-uhf) or a step from FROM (step=8MHz), not both");
	if (auto v = settings.get("step")) {
		// A grid of its own: this step from FROM (or the start of the band) to TO.
		const std::uint32_t step = parse_frequency_step(*v);
		// Without FROM the grid starts at the band's first channel.
		const std::uint32_t first = settings.has("from") ? scan.from_hz : cable ? 114000000 : 474000000;
		// Without TO the grid ends at 858 MHz, or at FROM when that is higher: from=900MHz
		// step=8MHz gives the single step 900 MHz. A TO below the start leaves the grid empty,
		// which check_scan_steps() reports.
		const std::uint32_t last = settings.has("to") ? scan.to_hz : std::max<std::uint32_t>(858000000, first);
		scan.rasters = {Raster{fmt::format("{}:{}:{}", first, step, last), first, step, last, 0}};
		// A grid of its own has no channel width, so steps() is told to use the tune's bandwidth,
		// given or default.
		scan.bandwidth_given = true;
	} else if (auto r = settings.get("raster")) {
		scan.rasters = parse_rasters(*r);
	} else {
		scan.rasters = parse_rasters(cable ? "eu-cable" : "eu-vhf,eu-uhf");
	}
}

// A scan steps through at least one frequency and at most max_scan_steps.
void check_scan_steps(const ScanCmd &scan)
{
	// Needs the range, the rasters and the bandwidth choice in place, so it comes last in
	// take_scan().
	const std::size_t steps = scan.steps().size();
	if (steps > max_scan_steps)
		throw UsageError(fmt::format("scan: {} to {} on these rasters is {} frequencies; at most {} are scanned "
					     "at once",
					     format_hz(scan.from_hz), format_hz(scan.to_hz), steps, max_scan_steps));
	if (steps == 0) {
		std::string names;
		for (const Raster &r : scan.rasters) {
			if (!names.empty())
				names += ", ";
			names += r.name;
		}
		throw UsageError(fmt::format("scan: no channel of the rasters ({}) lies from {} to {}", names,
					     format_hz(scan.from_hz), format_hz(scan.to_hz)));
	}
}

Action take_scan(const CommandWords &w)
{
	auto [settings, pos] = settings_of(w);
	// First: the words after an empty name are no mistake of their own.
	if (const auto v = settings.get("channels"); v && v->empty())
		throw UsageError(fmt::format("scan: {}: the file name of the channels file is empty (a shell variable that "
					     "was not set?); give a file (channels=channels.conf)",
					     settings.how("channels")));
	if (pos.empty())
		throw UsageError("scan: give the system: scan SYSTEM [FROM [TO]] (e.g. scan dvbt2 474MHz 858MHz)");
	if (pos.size() > 3)
		throw UsageError(fmt::format("scan: unexpected '{}'; scan takes SYSTEM [FROM [TO]] and key=value settings",
					     shown(pos[3])));
	const System system = parse_system(pos[0]);
	// FROM and TO are stored as settings, so a word and from= or --from for the same end are
	// refused as given twice, and scan_range() has one place to look.
	if (pos.size() > 1)
		settings.set("from", pos[1], pos[1]);
	if (pos.size() > 2)
		settings.set("to", pos[2], pos[2]);
	ScanCmd scan;
	scan.tune = make_tune(system, settings, "scan");
	// Set before scan_rasters(), which may turn it on for a step of its own but never turns it
	// off.
	scan.bandwidth_given = settings.has("bandwidth");
	// A cable scan without a symbol rate gets the whole list of usual rates; a given one replaces
	// the list.
	if (system == System::DVBC)
		scan.symbol_rates = settings.has("symbol-rate") ? std::vector<std::uint32_t>{scan.tune.symbol_rate}
								: std::vector<std::uint32_t>(std::begin(scan_symbol_rates),
											     std::end(scan_symbol_rates));
	// The range comes before the rasters because a step of its own starts at from_hz and ends at
	// to_hz.
	scan_range(settings, scan);
	scan_rasters(settings, scan);
	if (auto v = settings.get("channels"))
		scan.channels_file = *v;
	check_scan_steps(scan);
	return scan;
}

template <typename Cmd>
Action take_plain(const CommandWords &)
{
	return Cmd{};
}

} // namespace

// ---- the table

constexpr CommandEntry commands[] = {
	{"init", "init", "initialise both chips (firmware download the first time)",
	 "initialise both chips: firmware download the first time, wake-up after", nullptr, true, nullptr, take_plain<InitCmd>,
	 [](Session &s, const Action &) { return s.do_init(); }},
	{"sleep", "sleep", "demodulator power-down, tuner standby", "power the demodulator down and put the tuner in standby",
	 nullptr, true, nullptr, take_plain<SleepCmd>, [](Session &s, const Action &) { return s.do_sleep(); }},
	{"tune", "tune SYSTEM FREQ [...]",
	 "tune and report the lock state:\n"
	 "tune dvbt|dvbt2 FREQ [BANDWIDTH] [plp=ID|auto];\n"
	 "tune dvbc FREQ [SYMBOL-RATE [CONSTELLATION]]",
	 "tune a channel and report the lock state",
	 "Examples:\n"
	 "  zarnctl tune dvbt2 474MHz 8MHz plp=1\n"
	 "  zarnctl tune dvbt 506M bw=7MHz\n"
	 "  zarnctl tune dvbc 346MHz 6.9Msym/s qam256\n"
	 "  zarnctl --warm --bus 1 tune dvbt2 474000000 --plp auto",
	 true, tune_grammar, take_tune, [](Session &s, const Action &a) { return s.do_tune(std::get<TuneCmd>(a)); }},
	{"status", "status", "lock report (flags and words)", "lock report: flags and words", nullptr, false, nullptr,
	 take_plain<StatusCmd>, [](Session &s, const Action &) { return s.do_status(); }},
	{"signal", "signal", "SNR, bit-error rate, uncorrected blocks, signal strength",
	 "SNR, bit-error rate, uncorrected blocks and signal strength", nullptr, false, nullptr, take_plain<SignalCmd>,
	 [](Session &s, const Action &) { return s.do_signal(); }},
	{"params", "params", "detected transmission parameters (QAM-256, 32K, 19/256, 3/5)",
	 "the transmission parameters the demodulator detected", nullptr, false, nullptr, take_plain<ParamsCmd>,
	 [](Session &s, const Action &) { return s.do_params(); }},
	{"monitor", "monitor [count=N] [interval=T]", "one line of readings per interval",
	 "lock and signal readings, one line per interval", "Example:\n  zarnctl --bus 1 monitor -n 0 -i 500ms", true,
	 monitor_grammar, take_monitor, [](Session &s, const Action &a) { return s.do_monitor(std::get<MonitorCmd>(a)); }},
	{"scan", "scan SYSTEM [FROM [TO]] [raster=R] [channels=FILE]",
	 "list the channels that lock on the band rasters (eu-vhf and eu-uhf\n"
	 "for dvbt and dvbt2, eu-cable for dvbc), from FROM to TO",
	 "tune a range of frequencies and list the channels that lock",
	 "Examples:\n"
	 "  zarnctl scan dvbt2\n"
	 "  zarnctl scan dvbt 474MHz 690MHz --raster eu-uhf\n"
	 "  zarnctl scan dvbc 306M 458M sr=6.9M qam=256\n"
	 "  zarnctl scan dvbt2 --channels channels.conf",
	 true, scan_grammar, take_scan, [](Session &s, const Action &a) { return s.do_scan(std::get<ScanCmd>(a)); }},
	{"probe", "probe", "part information of both chips: which answer, with what revision",
	 "part information of both chips, no firmware and no configuration", nullptr, false, nullptr, take_plain<ProbeCmd>,
	 [](Session &s, const Action &) { return s.do_probe(); }},
	// run is no command of its own but a way of giving several: it has no value and no executor.
	{"run", "run CMD... | run -f FILE | run", "several commands on one device context",
	 "run several commands on one device context",
	 "Without commands or --file, run reads its script from standard input.\n"
	 "Examples:\n"
	 "  zarnctl run init 'tune dvbt2 474MHz 8MHz plp=1' status signal params\n"
	 "  zarnctl run -f bring-up.zarn\n"
	 "  echo 'tune dvbc 346M 6.9M qam256; signal' | zarnctl run",
	 false, run_grammar, nullptr, nullptr},
};

std::span<const CommandEntry> command_table()
{
	return commands;
}

const CommandEntry *find_command(std::string_view name)
{
	// An exact, case-sensitive match that also finds run; a caller that cannot use run has to look
	// at the entry's null take itself.
	for (const CommandEntry &c : commands)
		if (name == c.name)
			return &c;
	return nullptr;
}

std::string command_list(bool with_run, std::string_view last_separator)
{
	std::vector<const char *> names;
	for (const CommandEntry &c : commands)
		if (with_run || c.take != nullptr)
			names.push_back(c.name);
	std::string out;
	for (std::size_t i = 0; i < names.size(); i++) {
		// The last separator stands only before the final name, so " or " gives "init, sleep, ...,
		// probe or run". Without run the list ends at probe, since run is the entry with no take
		// function.
		if (i != 0)
			out += i + 1 == names.size() ? last_separator : std::string_view(", ");
		out += names[i];
	}
	return out;
}

// ---- the parser

struct CommandParser::Slots {
	struct Sub {
		const CommandEntry *entry;
		CLI::App *app;
		CommandWords words;
	};
	std::deque<Sub> subs; // a deque: the grammars keep the addresses of the words
	// Points into subs, which is fine while entries are only added at the back: a deque leaves
	// existing elements in place then.
	const Sub *run = nullptr;
};

CommandParser::CommandParser(CLI::App &app) : slots_(std::make_unique<Slots>())
{
	for (const CommandEntry &c : commands) {
		slots_->subs.push_back(Slots::Sub{&c, app.add_subcommand(c.name, c.description), {}});
		// The grammar is run on the entry inside the deque, not on a local copy, because CLI11
		// keeps references to its words and option values until the parse.
		Slots::Sub &sub = slots_->subs.back();
		sub.words.name = c.name;
		if (c.grammar != nullptr)
			c.grammar(*sub.app, sub.words);
		if (c.examples != nullptr)
			sub.app->footer(c.examples);
		// Lets the program's own options stand after the command as well: an option the command
		// does not know, such as --json in "zarnctl tune dvbt 506M --json", is looked up in the
		// parent.
		sub.app->fallthrough();
		// A null take function marks run. The table must keep such an entry, since run_parsed()
		// and the other run accessors use this pointer without a check.
		if (c.take == nullptr)
			slots_->run = &sub;
	}
}

// Defined here, where Slots is a complete type, as deleting it through the unique_ptr requires.
CommandParser::~CommandParser() = default;

bool CommandParser::run_parsed() const
{
	return slots_->run->app->parsed();
}

const std::vector<std::string> &CommandParser::run_commands() const
{
	// The arguments are raw: each may still hold several commands separated by ';', which
	// parse_run_arguments() splits.
	return slots_->run->words.words;
}

const std::string &CommandParser::run_file() const
{
	return slots_->run->words.opts.front().value;
}

bool CommandParser::run_file_given() const
{
	// Tells --file with an empty name from no --file at all; run_file() is empty in both cases,
	// and only the second means standard input.
	return slots_->run->words.opts.front().option->count() != 0;
}

namespace {

// The command as given on the command line, options included: "tune dvbt2 474M --plp 1".
std::string text_of(const CommandWords &w)
{
	// Options come after the words and under their long names, whatever was typed: "tune -p 1
	// dvbt2 474M" is shown as "tune dvbt2 474M --plp 1".
	std::vector<std::string> parts{w.name};
	parts.insert(parts.end(), w.words.begin(), w.words.end());
	for (const auto &o : w.opts)
		if (o.option->count() != 0) {
			parts.push_back(o.option->get_name());
			parts.push_back(o.value);
		}
	return quoted_join(parts);
}

} // namespace

std::optional<Command> CommandParser::take() const
{
	// Gives nothing when no command was parsed or when it was run, whose commands the caller
	// gathers separately. The callers allow at most one subcommand, so the first one parsed is the
	// only one.
	for (const Slots::Sub &sub : slots_->subs) {
		if (!sub.app->parsed() || sub.entry->take == nullptr)
			continue;
		return in_command(sub.entry->name, [&] {
			return Command{text_of(sub.words), sub.entry->take(sub.words), sub.entry};
		});
	}
	return std::nullopt;
}

std::vector<std::string> split_words(std::string_view line, const std::string &where)
{
	std::vector<std::string> words;
	std::string word;
	// Kept apart from the word's text so that a pair of empty quotes still makes a word, an empty
	// one.
	bool in_word = false;
	char quote = 0;
	for (std::size_t i = 0; i < line.size(); i++) {
		const char c = line[i];
		if (quote != 0) {
			// Inside single quotes a backslash is an ordinary character; inside double quotes it
			// makes the next character literal, so a quote can be written there. Spaces and ';'
			// lose their meaning in both.
			if (c == quote)
				quote = 0;
			else if (c == '\\' && quote == '"' && i + 1 < line.size())
				word += line[++i];
			else
				word += c;
			continue;
		}
		if (c == '\'' || c == '"') {
			quote = c;
			// Set at the opening quote without ending the word, so quoted and plain pieces join:
			// channels='my list'.conf is one word.
			in_word = true;
		} else if (c == '\\' && i + 1 < line.size()) {
			word += line[++i];
			in_word = true;
		} else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
			if (in_word)
				words.push_back(std::move(word));
			// A string that was moved from has unspecified contents, so it is cleared before the
			// next word is gathered.
			word.clear();
			in_word = false;
		} else if (c == ';') {
			if (in_word)
				words.push_back(std::move(word));
			word.clear();
			in_word = false;
			// The separator becomes a word of its own even without spaces round it: "init;status"
			// gives init, ; and status, which parse_words_into() then cuts into two commands.
			words.emplace_back(";");
		} else {
			word += c;
			in_word = true;
		}
	}
	if (quote != 0)
		throw UsageError(fmt::format("{}: unterminated {} quote", where, quote == '"' ? "double" : "single"));
	if (in_word)
		words.push_back(std::move(word));
	return words;
}

Command parse_command(const std::vector<std::string> &words, const std::string &where)
{
	if (words.empty())
		throw UsageError(where + ": empty command");
	const std::string &name = words.front();
	// Looked up before CLI11 sees the words, so that an unknown name is answered with the list of
	// commands a script may use, and run with a message of its own.
	const CommandEntry *entry = find_command(name);
	if (entry == nullptr)
		throw UsageError(
			fmt::format("{}: unknown command '{}'; commands: {}", where, shown(name), command_list(false, ", ")));
	if (entry->take == nullptr)
		throw UsageError(where + ": run cannot be nested; give its commands directly");
	// A new app and parser for each command: option counts and values live in them, so nothing
	// given to one command of a script reaches the next.
	CLI::App app("zarnctl command");
	CommandParser parser(app);
	app.require_subcommand(1, 1);
	refuse_empty_values(app, words, where);
	// CLI11's parse of a vector expects the arguments in reverse order, last one first.
	std::vector<std::string> reversed(words.rbegin(), words.rend());
	// In CLI11 the request for help is itself a kind of ParseError, so its handler must stay ahead
	// of the general one.
	try {
		app.parse(reversed);
	} catch (const CLI::CallForHelp &) {
		throw UsageError(fmt::format("{}: help is not a command; see zarnctl {} --help", where, name));
	} catch (const CLI::ParseError &e) {
		throw UsageError(fmt::format("{}: {}", where, cli_message(name, e)));
	}
	try {
		std::optional<Command> command = parser.take();
		if (!command)
			throw UsageError(fmt::format("{}: {}: not a command", where, name));
		// Replaces the text built from the parsed options with the words as the script gave them,
		// so messages and reports show what was written.
		command->text = quoted_join(words);
		return std::move(*command);
	} catch (const UsageError &e) {
		throw UsageError(fmt::format("{}: {}", where, e.what()));
	}
}

namespace {

// Splits words at ';' into commands and parses each.
void parse_words_into(const std::vector<std::string> &words, const std::string &where, std::vector<Command> &out)
{
	std::vector<std::string> current;
	auto flush = [&] {
		// Empty stretches are skipped rather than passed on, as parse_command() refuses an empty
		// list: "init;;status;" gives two commands.
		if (!current.empty())
			out.push_back(parse_command(current, where));
		current.clear();
	};
	for (const auto &w : words) {
		if (w == ";")
			flush();
		else
			current.push_back(w);
	}
	// The last command needs no ';' after it.
	flush();
}

} // namespace

std::vector<Command> parse_run_arguments(const std::vector<std::string> &args)
{
	std::vector<Command> out;
	for (std::size_t i = 0; i < args.size(); i++) {
		// Counted from 1 for messages. Each argument is split alone, so a command cannot run over
		// several of them: 'tune dvbt 506M' has to be one quoted argument.
		const std::string where = fmt::format("run: command argument {}", i + 1);
		parse_words_into(split_words(args[i], where), where, out);
	}
	return out;
}

std::vector<Command> parse_script_line(std::string_view line, const std::string &where)
{
	// A '#' at the start of a word begins a comment.
	for (std::size_t i = 0; i < line.size(); i++)
		if (line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t' || line[i - 1] == ';')) {
			// Only a '#' at the start of a word cuts the line, so channels=a#b.conf keeps its name
			// whole. A line that is all comment becomes empty and yields no commands.
			line = line.substr(0, i);
			break;
		}
	std::vector<Command> out;
	parse_words_into(split_words(line, where), where, out);
	return out;
}

std::vector<Command> parse_script(std::string_view text, const std::string &origin)
{
	std::vector<Command> out;
	std::size_t line_no = 0;
	while (!text.empty()) {
		const auto nl = text.find('\n');
		// Without a newline the count is npos and the rest of the text is taken, so the last line
		// needs none. The '\r' of a line ended by CR LF stays in and is dropped by split_words()
		// as a blank.
		std::string_view line = text.substr(0, nl);
		text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
		line_no++;
		for (Command &c : parse_script_line(line, fmt::format("{}:{}", origin, line_no)))
			out.push_back(std::move(c));
	}
	return out;
}

namespace {

// What the file of an option that takes one is, for messages ("the record").
std::string file_noun(const CLI::Option &option)
{
	static const std::map<std::string, std::string> nouns = {{"--record", "the record"},
								 {"--replay", "the record"},
								 {"--file", "the script"},
								 {"--channels", "the channels file"}};
	const auto it = nouns.find(option.get_name());
	return it == nouns.end() ? std::string("the file") : it->second;
}

} // namespace

void refuse_empty_values(const CLI::App &app, const std::vector<std::string> &words, const std::string &where)
{
	// Stays null until a command's name has been seen, so options before the command are looked up
	// among the program's only.
	const CLI::App *command = nullptr;
	for (const std::string &word : words) {
		if (word == "--")
			return; // the words after it are no options
		if (command == nullptr)
			for (const CLI::App *sub : app.get_subcommands({}))
				if (sub->get_name() == word)
					command = sub;
		// Picks out options that end in '=', such as --plp= or -f=. A bare setting like channels=
		// does not start with a dash and is left to its command.
		if (word.size() < 3 || word.front() != '-' || word.back() != '=')
			continue;
		const std::string name = word.substr(0, word.size() - 1);
		// The command's own options are searched before the program's, and which of them matched
		// decides both the prefix of the message and the --help it points to.
		const CLI::Option *option = command != nullptr ? command->get_option_no_throw(name) : nullptr;
		const bool own = option != nullptr;
		if (option == nullptr)
			option = app.get_option_no_throw(name);
		// Options whose value may be left out (--sim) say so themselves; flags take none.
		if (option == nullptr || option->get_type_size_max() == 0 || option->get_expected_min() == 0)
			continue;
		// Built from the outside in: place, command, option. An empty --plp= on the third line of
		// a piped script starts "stdin:3: tune: --plp: ".
		std::string prefix;
		if (!where.empty())
			prefix.append(where).append(": ");
		if (own)
			prefix.append(command->get_name()).append(": ");
		prefix.append(name);
		if (option->get_type_name() == "FILE")
			throw UsageError(fmt::format("{}: the file name of {} is empty (a shell variable that was not set?); "
						     "give a file",
						     prefix, file_noun(*option)));
		throw UsageError(fmt::format("{}: the value after '=' is empty; give one ({} --help says which)", prefix,
					     own ? "zarnctl " + command->get_name() : std::string("zarnctl")));
	}
}

std::string cli_message(const std::string &command, const CLI::ParseError &e)
{
	const std::string what = e.what();
	const std::string help = command == "zarnctl" ? std::string("zarnctl --help") : "zarnctl " + command + " --help";
	// Cuts off CLI11's own introduction and keeps what follows the first ": ", here the word it
	// did not expect; a message without one is used whole.
	const auto after_colon = [&] {
		const auto colon = what.find(": ");
		return colon == std::string::npos ? what : what.substr(colon + 2);
	};
	const std::string prefix = command == "zarnctl" ? std::string() : command + ": ";
	if (dynamic_cast<const CLI::ExtrasError *>(&e) != nullptr) {
		const std::string extra = after_colon();
		if (extra.rfind('-', 0) == 0)
			return fmt::format("{}unknown option '{}' ({} lists the options)", prefix, shown(extra), help);
		return fmt::format("{}unexpected '{}' ({} says what it takes)", prefix, shown(extra), help);
	}
	if (dynamic_cast<const CLI::ArgumentMismatch *>(&e) != nullptr) {
		const std::string option = what.substr(0, what.find(':'));
		// CLI11 reports too many and too few values with the same exception type, so its wording
		// has to tell them apart. These two words are the only test: if a CLI11 update changes the
		// messages, this is the place to look at.
		if (what.find("missing") == std::string::npos && what.find("expected") == std::string::npos)
			return fmt::format("{}{} given more than once; give it once ({} says what it takes)", prefix,
					   shown(option), help);
		return fmt::format("{}{} needs a value ({} says which)", prefix, shown(option), help);
	}
	if (dynamic_cast<const CLI::ValidationError *>(&e) != nullptr ||
	    dynamic_cast<const CLI::ConversionError *>(&e) != nullptr)
		return prefix + what; // the checks' own messages, or the option and the value refused
	return fmt::format("{}{} ({})", prefix, printable(what), help);
}

namespace {

// Where the command list's descriptions start, and the longest line the list inlines a long
// grammar with its description on.
constexpr std::size_t help_column = 27;
// Columns, counting the two spaces before the grammar and the three between it and the
// description.
constexpr std::size_t help_width = 100;

// One command in the list: its grammar, and its description from help_column; a grammar too long
// for the column goes before it (a one-line description) or on a line of its own.
std::string command_help(const CommandEntry &c)
{
	const std::string_view usage = c.usage;
	const std::string_view summary = c.summary;
	const std::string indent(help_column, ' ');
	std::string out = fmt::format("  {}", usage);
	const bool one_line = summary.find('\n') == std::string_view::npos;
	// The two leading spaces and at least two before the description make the 4. "init" is padded
	// with 27 - 2 - 4 = 21 spaces; the 22 characters of tune's grammar still fit; monitor's 30 do
	// not, and its short summary follows on the same line, 68 characters in all.
	if (usage.size() + 4 <= help_column)
		out.append(help_column - 2 - usage.size(), ' ');
	else if (one_line && 2 + usage.size() + 3 + summary.size() <= help_width)
		out += "   ";
	else
		out += "\n" + indent;
	// A line break in a summary is followed by the indent, so continuation lines start at
	// help_column like the first.
	for (const char ch : summary) {
		out += ch;
		if (ch == '\n')
			out += indent;
	}
	return out + "\n";
}

} // namespace

std::string commands_help()
{
	std::string out = "Commands:\n";
	// Written from the table in its order, so a new entry shows up in the help without a change
	// here.
	for (const CommandEntry &c : commands)
		out += command_help(c);
	return out + R"(
Values: frequencies and bandwidths in Hz or with a unit (474000000, 474000k, 474M, 474MHz,
1.7MHz); symbol rates in symbols/s or with a unit (6900000, 6900k, 6.9M, 6.9Msym/s);
constellations qam16, qam32, qam64, qam128, qam256, auto; PLP 0-255 or auto.
Settings may be given as key=value words (plp=1 bw=8MHz sr=6.9M qam=256 step=8MHz count=5
interval=500ms) or as the options of each command (zarnctl tune --help).
)";
}

} // namespace zarn::ctl

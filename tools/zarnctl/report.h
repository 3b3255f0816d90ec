// SPDX-License-Identifier: GPL-2.0
// What zarnctl prints. Text: `KEY = VALUE` lines on stdout (raw lines for monitor), diagnostics
// on stderr, colour only where the stream is a terminal. JSON: one document on stdout at the end,
// holding every command's result (and the trace with --trace); diagnostics still go to stderr.
//
// A field is given once, as a JSON value; its text is the value rendered (yes/no, numbers,
// words joined by spaces) unless the command gives a text of its own.
#pragma once

#include "errors.h"
#include "frontend.h"

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::ctl {

using Json = nlohmann::ordered_json;

enum class Tone : std::uint8_t { Plain, Good, Bad };

struct Style {
	bool json = false;
	// JSON lines (--json-lines): one object per line as it comes instead of one document at the
	// end: each monitor sample and scan channel, each command's result, and the end of the run.
	bool json_lines = false;
	bool color_out = false; // colour the values on stdout
	bool color_err = false; // colour the labels on stderr
	bool progress = false;  // progress lines on stderr
	bool headers = false;   // "# command" before each command's lines (run)
	bool trace = false;     // print (text) or keep (JSON) the bus trace
};

class Reporter {
public:
	Reporter(std::ostream &out, std::ostream &err, Style style);

	const Style &style() const { return style_; }
	void set_backend(Json backend) { backend_ = std::move(backend); }

	// One command's result.
	void begin(const std::string &command, const std::string &name);
	void field(const std::string &key, Json value, const std::string &text = {}, Tone tone = Tone::Plain);
	// An element of the array `key` (JSON); on text, `line` (if any) is printed as it is and
	// nothing is kept, so that a long monitor runs in flat memory. The document keeps the first
	// max_items elements of an array and counts the others in `KEY_dropped`.
	void item(const std::string &key, Json value, const std::optional<std::string> &line, Tone tone = Tone::Plain);
	// The array `key` of the current command's result, empty until item() adds to it: a result has
	// its key also when nothing was found.
	void items(const std::string &key);
	// A value of the JSON result only, where the result has no `key` yet, for a key whose text
	// line is left out (a raw reading that was not read): every result of a command has the same
	// keys.
	void json_default(const std::string &key, Json value);
	// Keys the current command's result has when it ends: an interrupt before a key was given
	// leaves it null (JSON).
	void expect(std::initializer_list<std::string_view> keys);
	static constexpr std::size_t max_items = 10000;
	// Elements that item() holds for the current command (what a long monitor costs in memory).
	std::size_t kept_items() const;
	// A bus or chip problem of the current command: a warning now, and kept in its result.
	void problem(const std::string &message);
	void end();

	void trace(const sim::TraceEvent &e);
	void progress(const std::string &text);
	void progress_done();
	void note(const std::string &text);
	void warning(const std::string &text);
	// A failure ends the run. An interrupt (SIGINT, SIGTERM) keeps what the current command had
	// measured, marked interrupted, and names the signal in the document.
	void error(const Failure &failure);

	// Prints the JSON document (JSON mode) and returns the exit code: Exit::Output, with one
	// message, when standard output could not be written.
	int finish(Exit exit);

	static std::string render(const Json &value);

private:
	// A line on standard output, flushed: OutputError when it could not be written (once).
	void out_line(const std::string &line);
	std::string paint(const std::string &text, Tone tone, bool color) const;
	void diagnostic(const char *label, Tone tone, const std::string &text);

	std::ostream &out_;
	std::ostream &err_;
	Style style_;
	Json backend_;
	Json results_ = Json::array();
	Json trace_ = Json::array();
	Json current_;
	bool in_command_ = false;
	bool progress_shown_ = false;
	bool out_failed_ = false;           // standard output could not be written: said once, nothing more goes there
	int unsaid_out_error_ = 0;          // a failed write not said yet (errno)
	std::vector<std::string> expected_; // keys of the current command's result (expect())
	std::optional<Json> error_;
	std::optional<std::string> interrupted_;
};

// A value given by the user, fit for a message: non-printable bytes as \xNN, cut to 60
// characters with "..." after.
std::string shown(std::string_view text);
// The same for a whole message: non-printable bytes escaped, the line ends kept.
std::string printable(std::string_view text);
// What a failed write of standard output says ("cannot write standard output: why"); nothing
// when its reader simply went away (EPIPE: `zarnctl ... | head -1`), which exit code 6 says.
std::string stdout_failure(int err);

} // namespace zarn::ctl

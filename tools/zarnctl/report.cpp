// SPDX-License-Identifier: GPL-2.0
#include "report.h"

#include "interrupt.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace zarn::ctl {

namespace {

// The lambda takes unsigned char because std::toupper() is undefined for a negative value, which a
// plain char above 0x7F can be.
std::string upper(std::string key)
{
	std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::toupper(c); });
	return key;
}

// The three signal exits share the kind "interrupted"; which signal it was stands in the
// document's own "interrupted" key, taken from the failure.
const char *exit_kind(Exit e)
{
	switch (e) {
	case Exit::Usage:
		return "usage";
	case Exit::Bus:
		return "bus";
	case Exit::Scenario:
		return "scenario";
	case Exit::Replay:
		return "replay";
	case Exit::Output:
		return "output";
	case Exit::Interrupted:
	case Exit::Terminated:
	case Exit::Hangup:
		return "interrupted";
	default:
		return "error";
	}
}

// A sleep has only its time and length. For a transfer, "detail" and "result" appear only when
// there is something to tell, so an entry without "result" is a transfer that did not fail.
Json event_json(const sim::TraceEvent &e)
{
	Json j;
	j["time_us"] = e.time_us;
	if (e.dir == sim::Direction::Sleep) {
		j["sleep_ms"] = e.sleep_ms;
		return j;
	}
	j["chip"] = e.chip ? sim::chip_name(*e.chip) : fmt::format("0x{:02X}", e.addr);
	j["dir"] = e.dir == sim::Direction::Write ? "W" : "R";
	std::string hex;
	for (sim::Byte b : e.bytes)
		hex += fmt::format("{}{:02X}", hex.empty() ? "" : " ", b);
	j["bytes"] = hex;
	j["name"] = e.name();
	if (const std::string detail = e.detail(); !detail.empty())
		j["detail"] = detail;
	if (e.result < 0)
		j["result"] = e.result;
	return j;
}

} // namespace

std::string printable(std::string_view text)
{
	std::string out;
	for (const char ch : text) {
		const auto c = static_cast<unsigned char>(ch);
		// Bytes from 0x80 up pass unchanged, so UTF-8 in a message stays readable, while an escape
		// byte comes out as the four characters \x1B and cannot drive the terminal.
		if (c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7F) || c >= 0x80)
			out += ch;
		else
			out += fmt::format("\\x{:02X}", c);
	}
	return out;
}

std::string shown(std::string_view text)
{
	constexpr std::size_t longest = 60;
	std::string out;
	std::size_t chars = 0;
	for (const char ch : text) {
		// Tested before a byte is added, so a text of exactly 60 bytes gets no "...". Input bytes
		// are counted, not output: 60 escaped bytes followed by more give 60 * 4 + 3 = 243
		// characters.
		if (chars == longest)
			return out + "...";
		const auto c = static_cast<unsigned char>(ch);
		if (c >= 0x20 && c < 0x7F)
			out += ch;
		else
			out += fmt::format("\\x{:02X}", c);
		chars++;
	}
	return out;
}

Reporter::Reporter(std::ostream &out, std::ostream &err, Style style) : out_(out), err_(err), style_(style) {}

namespace {

// Writes a line and flushes it; the errno of a failed write, or 0.
int put_line(std::ostream &out, const std::string &line)
{
	if (!out.good())
		return EIO;
	// A successful call does not reset errno, so without this an older value could be taken for
	// the reason of this write. A stream that fails without setting it gives EIO.
	errno = 0;
	out << line << '\n';
	out.flush();
	if (out.good())
		return 0;
	return errno != 0 ? errno : EIO;
}

// A write that failed because standard output's reader went away (EPIPE) stops the run as a wait
// that sees it does (SIGPIPE): nothing more is sent, and a record says where.
bool reader_gone(int err)
{
	if (err != EPIPE)
		return false;
	raise_interrupt(SIGPIPE);
	return true;
}

} // namespace

std::string stdout_failure(int err)
{
	return err == EPIPE ? std::string() : fmt::format("cannot write standard output: {}", std::strerror(err));
}

void Reporter::out_line(const std::string &line)
{
	if (out_failed_)
		return;
	if (const int err = put_line(out_, line)) {
		// Set before either throw: the failure is reported through error() and finish(), which
		// must not try standard output again.
		out_failed_ = true;
		if (reader_gone(err))
			throw interrupted_failure();
		throw OutputError(stdout_failure(err) + "; the run stops here");
	}
}

// Works recursively, so {"pieces": 3, "bytes": 48} becomes "pieces=3 bytes=48". Strings come
// without the quotes dump() would add; an empty array reads "none", an empty object gives an empty
// string.
std::string Reporter::render(const Json &value)
{
	if (value.is_boolean())
		return value.get<bool>() ? "yes" : "no";
	if (value.is_null())
		return "none";
	if (value.is_string())
		return value.get<std::string>();
	if (value.is_array()) {
		std::string s;
		for (const auto &v : value) {
			if (!s.empty())
				s += ' ';
			s += render(v);
		}
		return s.empty() ? "none" : s;
	}
	if (value.is_object()) {
		std::string s;
		for (const auto &[k, v] : value.items()) {
			if (!s.empty())
				s += ' ';
			s += k + "=" + render(v);
		}
		return s;
	}
	return value.dump();
}

std::string Reporter::paint(const std::string &text, Tone tone, bool color) const
{
	if (!color || tone == Tone::Plain)
		return text;
	return fmt::format("\033[{}m{}\033[0m", tone == Tone::Good ? "1;32" : "1;31", text);
}

void Reporter::begin(const std::string &command, const std::string &name)
{
	// Starting from a fresh object matters: field(), item() and problem() all write into current_,
	// and anything left there would show up in this command's result.
	current_ = Json::object();
	current_["command"] = name;
	current_["text"] = command;
	expected_.clear();
	in_command_ = true;
	if (!style_.json && style_.headers && !out_failed_) {
		progress_done();
		out_line("# " + command);
	}
}

void Reporter::field(const std::string &key, Json value, const std::string &text, Tone tone)
{
	if (!style_.json && !out_failed_) {
		progress_done();
		// The value is rendered here, before it is moved into current_ below. If the line cannot
		// be written, out_line() throws and the key is not stored.
		out_line(upper(key) + " = " + paint(text.empty() ? render(value) : text, tone, style_.color_out));
	}
	current_[key] = std::move(value);
}

void Reporter::item(const std::string &key, Json value, const std::optional<std::string> &line, Tone tone)
{
	if (!style_.json) {
		if (line && !out_failed_) {
			progress_done();
			out_line(paint(*line, tone, style_.color_out));
		}
		return;
	}
	if (style_.json_lines) {
		// As it comes: "monitor ... | head -1" shows the first sample at once.
		Json line;
		line["event"] = key == "samples" ? "sample" : key == "channels" ? "channel" : key;
		line["command"] = current_.value("command", "");
		line["value"] = std::move(value);
		out_line(line.dump(-1, ' ', false, Json::error_handler_t::replace));
		return;
	}
	if (!current_.contains(key))
		current_[key] = Json::array();
	Json &items = current_[key];
	// With max_items at 10000, the 10001st sample is not stored but sets "samples_dropped" to 1,
	// and the next one makes it 2.
	if (items.size() < max_items) {
		items.push_back(std::move(value));
		return;
	}
	// A missing key is created as null, which the next line turns into 1. ordered_json keeps its
	// members in a vector, so adding a key may move them: the reference items must not be used
	// after this.
	Json &dropped = current_[key + "_dropped"];
	dropped = dropped.is_null() ? 1 : dropped.get<std::uint64_t>() + 1;
}

void Reporter::items(const std::string &key)
{
	if (!style_.json_lines && !current_.contains(key))
		current_[key] = Json::array();
}

void Reporter::expect(std::initializer_list<std::string_view> keys)
{
	// The keys are copied and add up until the next begin(), so several steps of one command can
	// each announce their own.
	for (const std::string_view key : keys)
		expected_.emplace_back(key);
}

void Reporter::json_default(const std::string &key, Json value)
{
	if (!current_.contains(key))
		current_[key] = std::move(value);
}

// Sums the sizes of every array in the result, so entries under "problems" count as well as
// samples; the "_dropped" counters are numbers and do not.
std::size_t Reporter::kept_items() const
{
	std::size_t n = 0;
	if (current_.is_object())
		for (const auto &[key, value] : current_.items())
			if (value.is_array())
				n += value.size();
	return n;
}

void Reporter::problem(const std::string &message)
{
	warning(message);
	if (!current_.contains("problems"))
		current_["problems"] = Json::array();
	current_["problems"].push_back(message);
}

void Reporter::end()
{
	if (in_command_ && style_.json_lines) {
		Json line;
		line["event"] = "result";
		// Merged after "event" is set, so that "event" stays the first key of the line.
		line.update(current_);
		in_command_ = false;
		// Also from error(): a failure to write is said once, at the end.
		if (!out_failed_)
			if (const int err = put_line(out_, line.dump(-1, ' ', false, Json::error_handler_t::replace))) {
				out_failed_ = true;
				// The errno waits for finish() to report it. With the reader gone nothing is left
				// to say, as reader_gone() has already raised the interrupt.
				unsaid_out_error_ = reader_gone(err) ? 0 : err;
			}
	} else if (in_command_) {
		results_.push_back(std::move(current_));
	}
	current_ = Json();
	in_command_ = false;
}

void Reporter::trace(const sim::TraceEvent &e)
{
	if (!style_.trace)
		return;
	if (style_.json_lines) {
		if (!out_failed_) {
			Json line = event_json(e);
			line["event"] = "trace";
			reader_gone(put_line(out_, line.dump())); // another failure shows at the next line of the run
		}
		return;
	}
	if (style_.json) {
		trace_.push_back(event_json(e));
		return;
	}
	progress_done();
	err_ << sim::format_event(e) << '\n';
}

void Reporter::progress(const std::string &text)
{
	if (!style_.progress)
		return;
	// Returns to the first column and erases the line, without a line end, so the next progress
	// text replaces this one. Other output must call progress_done() first or it would be appended
	// to it.
	err_ << "\r\033[K" << text << std::flush;
	progress_shown_ = true;
}

void Reporter::progress_done()
{
	if (!progress_shown_)
		return;
	err_ << "\r\033[K" << std::flush;
	progress_shown_ = false;
}

void Reporter::diagnostic(const char *label, Tone tone, const std::string &text)
{
	if (text.empty())
		return; // a failure that says nothing: standard output's reader went away
	progress_done();
	// Standard output is flushed first so that, where both streams share a terminal, the message
	// comes after the lines printed before it.
	if (!out_failed_)
		out_.flush();
	// Only the text goes through printable(): the painted label holds escape sequences that it
	// would turn into visible \x1B.
	err_ << "zarnctl: " << paint(label, tone, style_.color_err) << printable(text) << '\n';
	err_.flush();
}

void Reporter::note(const std::string &text)
{
	diagnostic("note: ", Tone::Plain, text);
}

void Reporter::warning(const std::string &text)
{
	diagnostic("warning: ", Tone::Bad, text);
}

void Reporter::error(const Failure &failure)
{
	diagnostic("error: ", Tone::Bad, failure.what());
	if (failure.stop() != nullptr) {
		// What the interrupted command measured so far stays in the document.
		interrupted_ = failure.stop();
		if (in_command_) {
			// The keys it did not reach are null: a result has the same keys, interrupted or not.
			for (const std::string &key : expected_)
				if (!current_.contains(key))
					current_[key] = nullptr;
			// Set after the missing keys are filled in, and before end() moves the result away.
			current_["interrupted"] = true;
			end();
		}
	}
	// The command that failed has no result to show.
	in_command_ = false;
	current_ = Json();
	Json e;
	e["kind"] = exit_kind(failure.exit());
	e["message"] = failure.what();
	error_ = std::move(e);
}

int Reporter::finish(Exit exit)
{
	progress_done();
	if (in_command_)
		end();
	if (style_.json) {
		Json doc;
		if (style_.json_lines)
			doc["event"] = "end";
		if (!backend_.is_null())
			doc["backend"] = backend_;
		if (!style_.json_lines)
			doc["results"] = results_;
		if (style_.trace && !style_.json_lines)
			doc["trace"] = trace_;
		if (interrupted_)
			doc["interrupted"] = *interrupted_;
		if (error_)
			doc["error"] = *error_;
		// Settled before the document is written, so a failure of that very write shows only in
		// the returned code.
		doc["exit_code"] = code(exit);
		// Invalid UTF-8 in a value given by the user becomes U+FFFD rather than an exception.
		if (!out_failed_)
			if (const int err = put_line(
				    out_, doc.dump(style_.json_lines ? -1 : 2, ' ', false, Json::error_handler_t::replace))) {
				out_failed_ = true;
				diagnostic("error: ", Tone::Bad, stdout_failure(err));
			}
	}
	if (unsaid_out_error_ != 0) {
		diagnostic("error: ", Tone::Bad, stdout_failure(unsaid_out_error_));
		unsaid_out_error_ = 0;
	}
	if (!out_failed_) {
		errno = 0;
		out_.flush();
		if (!out_.good()) {
			out_failed_ = true;
			diagnostic("error: ", Tone::Bad, stdout_failure(errno != 0 ? errno : EIO));
		}
	}
	// A failed standard output overrides whatever code the run ended with, an interrupt's
	// included.
	return out_failed_ ? code(Exit::Output) : code(exit);
}

} // namespace zarn::ctl

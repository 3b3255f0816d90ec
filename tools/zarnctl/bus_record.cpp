// SPDX-License-Identifier: GPL-2.0
#include "bus_record.h"

#include "bus_trace.h"
#include "interrupt.h"
#include "output_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

namespace zarn::ctl {

namespace {

// ---- the words of a line

// The message flags a record names (I2C_M_RD is the W or R of the message).
struct FlagName {
	std::uint16_t flag;
	std::string_view name;
};
// One table serves both directions: format_message writes the names in this order, and
// LineReader::message looks them up by name. Each entry must be a single bit of its own, because
// the writer clears the bits one by one to find what is left.
constexpr std::array<FlagName, 7> flag_names = {{
	{I2C_M_TEN, "TEN"},
	{I2C_M_RECV_LEN, "RECV_LEN"},
	{I2C_M_NO_RD_ACK, "NO_RD_ACK"},
	{I2C_M_IGNORE_NAK, "IGNORE_NAK"},
	{I2C_M_REV_DIR_ADDR, "REV_DIR_ADDR"},
	{I2C_M_NOSTART, "NOSTART"},
	{I2C_M_STOP, "STOP"},
}};

// The errors an I2C adapter gives a transfer, by name; others are written as numbers (-71).
struct ErrnoName {
	int err;
	std::string_view name;
};
// Used both ways, by result_text to write and by LineReader::result to read, so a name added here
// is at once understood by both. The values are the positive errno numbers, while transfers carry
// them negated. A name keeps its meaning where the numbers differ between platforms.
constexpr std::array<ErrnoName, 17> errno_names = {{
	{EPERM, "EPERM"},
	{ENOENT, "ENOENT"},
	{EINTR, "EINTR"},
	{EIO, "EIO"},
	{ENXIO, "ENXIO"},
	{EAGAIN, "EAGAIN"},
	{ENOMEM, "ENOMEM"},
	{EBUSY, "EBUSY"},
	{ENODEV, "ENODEV"},
	{EINVAL, "EINVAL"},
	{ENOSYS, "ENOSYS"},
	{EPROTO, "EPROTO"},
	{EBADMSG, "EBADMSG"},
	{EOPNOTSUPP, "EOPNOTSUPP"},
	{ESHUTDOWN, "ESHUTDOWN"},
	{ETIMEDOUT, "ETIMEDOUT"},
	{EREMOTEIO, "EREMOTEIO"},
}};

// A result of zero or more is a count of messages done and is written as a plain number. A
// negative one is looked up by its positive errno, so -ENXIO becomes "-ENXIO"; an error outside
// the table keeps its number, which LineReader::result also accepts.
std::string result_text(int result)
{
	if (result >= 0)
		return std::to_string(result);
	for (const ErrnoName &e : errno_names)
		if (e.err == -result)
			return fmt::format("-{}", e.name);
	return std::to_string(result);
}

// Every byte brings its own leading space, so the text can be appended straight after an address,
// a flag or a colon, and no bytes add nothing at all.
std::string hex_bytes(std::span<const std::uint8_t> bytes)
{
	std::string s;
	for (std::uint8_t b : bytes)
		s += fmt::format(" {:02X}", b);
	return s;
}

// " @287us" after an event that took other than the usual time.
std::string took_text(std::uint64_t took_us, std::uint64_t usual_us)
{
	// The usual time is left out to keep lines short: a sleep of 10 ms that took 10000 us gets no
	// suffix, one that took 10057 us gets " @10057us". The recorder passes 0 as the usual time of
	// a transfer.
	return took_us == usual_us ? std::string() : fmt::format(" @{}us", took_us);
}

// Writes one message as LineReader::message reads it. A read shows only its length here, since its
// bytes belong after the result, where format_transfer puts them.
std::string format_message(const RecordedMessage &m)
{
	std::string s = fmt::format("{} {:02X}", m.read() ? 'R' : 'W', m.addr);
	// Holds the flags not yet written. With flags 0x0211 on a read of 4 bytes from 50, the R
	// stands for 0x0001, "+TEN" takes 0x0010, and the remaining 0x0200 is written as a number: "R
	// 50 +TEN +0x0200 4". No flag is lost, so a replay can compare the flags exactly.
	std::uint16_t rest = static_cast<std::uint16_t>(m.flags & ~I2C_M_RD);
	for (const FlagName &f : flag_names)
		if ((rest & f.flag) != 0) {
			s += fmt::format(" +{}", f.name);
			rest = static_cast<std::uint16_t>(rest & ~f.flag);
		}
	if (rest != 0)
		s += fmt::format(" +0x{:04X}", rest);
	if (m.read())
		s += fmt::format(" {}", m.len);
	else
		s += hex_bytes(m.bytes);
	return s;
}

// A line of text kept in the record's head: one line, whatever it holds.
std::string one_line(std::string text)
{
	// A line break inside the text would start a new line of the record, which parse_record would
	// then try to read as an event.
	std::replace_if(
		text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
	return text;
}

// The run's arguments as a shell would take them back.
std::string shell_words(const std::vector<std::string> &args)
{
	std::string s = "zarnctl";
	for (const std::string &a : args) {
		// An empty argument has to be quoted, or it would vanish from the line. Anything outside
		// this short list of characters is quoted too, so no character with a meaning to the shell
		// stays bare.
		const bool plain = !a.empty() && a.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
								     "0123456789_-+=.,/:@%") == std::string::npos;
		if (plain) {
			s += " " + a;
			continue;
		}
		s += " '";
		// Nothing can be escaped inside single quotes, so a quote in the argument closes the
		// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
		for (char c : a)
			s += c == '\'' ? std::string("'\\''") : std::string(1, c);
		s += "'";
	}
	return s;
}

// The words of an interrupt line ("I SIGINT").
struct StopWord {
	int stop;
	std::string_view word;
};
// Shared by stop_word, which writes the words, and mark_or_interrupt, which reads them. The last
// entry is no signal: it marks a recorded run that stopped because its record was full.
constexpr std::array<StopWord, 5> stop_words = {{
	{SIGINT, "SIGINT"},
	{SIGTERM, "SIGTERM"},
	{SIGHUP, "SIGHUP"},
	{SIGPIPE, "SIGPIPE"},
	{stop_record_limit, "LIMIT"},
}};

std::string_view stop_word(int stop)
{
	for (const StopWord &w : stop_words)
		if (w.stop == stop)
			return w.word;
	// A number outside the table is still written as a word the reader accepts, so the record
	// stays readable.
	return "SIGINT";
}

// The backends a record names in its head.
constexpr std::array<std::string_view, 2> recorded_backends = {"simulator", "i2c-dev"};

// ---- reading

constexpr std::string_view accepted_events =
	"a line is a transfer (W ADDR BYTE... -> RESULT, R ADDR LENGTH -> RESULT : BYTE..., several messages "
	"joined by ' ; '), a sleep (S MS), a halt (H REASON), a clock reading (T US), an interrupt (I SIGINT, "
	"SIGTERM, SIGHUP, SIGPIPE or LIMIT), a comment (# ...) or empty";

// Splits at blanks and tabs, however many there are. The words are views into the line and not
// copies, so the text being parsed must outlive them.
std::vector<std::string_view> split_words(std::string_view line)
{
	std::vector<std::string_view> words;
	std::size_t at = 0;
	while (at < line.size()) {
		const std::size_t start = line.find_first_not_of(" \t", at);
		if (start == std::string_view::npos)
			break;
		// Without a blank after the word the search gives npos, the largest value, and the minimum
		// turns that into the end of the line.
		const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
		words.push_back(line.substr(start, end - start));
		at = end;
	}
	return words;
}

// Reads a word as a number only if the whole word is one. Empty, signed, partly numeric and
// out-of-range words all give nothing: "12x" stops before the x, and "70000" does not fit 16 bits.
template <typename T>
std::optional<T> number(std::string_view word, int base)
{
	T value{};
	// from_chars would take a minus sign for a signed type. Refusing signs here leaves them to
	// LineReader::result, which strips one minus itself, so "--5" is not an error number.
	if (word.empty() || word[0] == '+' || word[0] == '-')
		return std::nullopt;
	const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value, base);
	if (ec != std::errc() || end != word.data() + word.size())
		return std::nullopt;
	return value;
}

// Walks over the words of one line with a cursor: peek looks, take consumes, and a mistake ends
// the parse with an exception that names the record and the line. It keeps a reference to the name
// and views of the text, so both must outlive it.
class LineReader {
public:
	LineReader(const std::string &name, std::size_t line, std::vector<std::string_view> words)
	    : name_(name), line_(line), words_(std::move(words))
	{
	}

	[[noreturn]] void fail(const std::string &what) const
	{
		throw UsageError(fmt::format("{}:{}: {}", name_, line_, what));
	}

	bool done() const { return at_ >= words_.size(); }
	// Gives an empty view at the end of the line. Since split_words never makes an empty word,
	// that cannot be confused with a real one.
	std::string_view peek() const { return done() ? std::string_view() : words_[at_]; }
	// `wanted` says what was expected in words, for the error when the line is already used up.
	std::string_view take(std::string_view wanted)
	{
		if (done())
			fail(fmt::format("the line ends where {} was expected; {}", wanted, accepted_events));
		return words_[at_++];
	}

	RecordedEvent transfer();
	RecordedEvent sleep();
	// `line` is the whole line ("H REASON"); a halt follows the transfer it stopped the bus after.
	RecordedEvent halt(std::string_view line, const std::vector<RecordedEvent> &before) const;

private:
	RecordedMessage message();
	int result(std::size_t count);

	const std::string &name_;
	std::size_t line_;
	std::vector<std::string_view> words_;
	std::size_t at_ = 0;
};

// Reads one message and stops in front of the ';' or '->' that follows it, which transfer()
// consumes. For a read it fills in the length only, as the bytes come after the result.
RecordedMessage LineReader::message()
{
	const std::string_view dir = take("W or R");
	// take() has already moved the cursor, so a position of 1 means this was the first word of the
	// line and the error should speak of an event.
	if (dir != "W" && dir != "R")
		fail(fmt::format("'{}' does not begin {}; {}", dir, at_ == 1 ? "an event" : "a message", accepted_events));
	RecordedMessage m;
	const std::string_view addr = take("the address");
	const auto a = number<std::uint16_t>(addr, 16);
	// Only the 10-bit limit can be checked here, because +TEN comes after the address. The 7-bit
	// limit waits until the flags are known.
	if (!a || addr.size() > 3 || *a > 0x3FF)
		fail(fmt::format("'{}' is not an address: give it in hexadecimal, 00 to 7F (3FF with +TEN)", addr));
	m.addr = *a;
	m.flags = dir == "R" ? I2C_M_RD : 0;
	while (!done() && peek().starts_with('+')) {
		const std::string_view word = take("a flag").substr(1);
		const auto *const f =
			std::find_if(flag_names.begin(), flag_names.end(), [&](const FlagName &n) { return n.name == word; });
		const auto other = word.starts_with("0x") ? number<std::uint16_t>(word.substr(2), 16) : std::nullopt;
		if (f == flag_names.end() && !other)
			fail(fmt::format("'+{}' is not a message flag: accepted: +TEN, +RECV_LEN, +NO_RD_ACK, +IGNORE_NAK, "
					 "+REV_DIR_ADDR, +NOSTART, +STOP, or +0xNNNN",
					 word));
		// Flags are collected with OR, so they may come in any order, and named and numeric ones
		// may be mixed.
		m.flags = static_cast<std::uint16_t>(m.flags | (f != flag_names.end() ? f->flag : *other));
	}
	// For example, "W 1A3 00" is refused here, while "W 1A3 +TEN 00" passes.
	if (m.addr > 0x7F && (m.flags & I2C_M_TEN) == 0)
		fail(fmt::format("'{}' is not a 7-bit address: give 00 to 7F, or +TEN for a 10-bit one (up to 3FF)", addr));
	if (m.read()) {
		const std::string_view len = take("the length of the read");
		const auto n = number<std::uint16_t>(len, 10);
		if (!n)
			fail(fmt::format("'{}' is not the length of a read: give the number of bytes in decimal, 0 to 65535",
					 len));
		m.len = *n;
		return m;
	}
	// A write may have no bytes at all; the loop then ends at once and the length is 0.
	while (!done() && peek() != ";" && peek() != "->") {
		const std::string_view word = take("a byte");
		// Two digits are demanded before the number is parsed, so "5" and "005" are refused
		// although both would fit a byte.
		const auto b = word.size() == 2 ? number<std::uint8_t>(word, 16) : std::nullopt;
		if (!b)
			fail(fmt::format("'{}' is not a byte of the write: give two hexadecimal digits, 00 to FF", word));
		m.bytes.push_back(*b);
	}
	// Checked before the narrowing below, which would otherwise wrap 65536 bytes to a length of 0.
	if (m.bytes.size() > 0xFFFF)
		fail("the write is longer than 65535 bytes, the most one message holds");
	m.len = static_cast<std::uint16_t>(m.bytes.size());
	return m;
}

// `count` is the number of messages in the transfer. Fewer may have been done: with two messages
// the results 0, 1 and 2 are accepted and 3 is refused.
int LineReader::result(std::size_t count)
{
	const std::string_view word = take("the result");
	if (word.starts_with('-')) {
		const std::string_view name = word.substr(1);
		for (const ErrnoName &e : errno_names)
			if (e.name == name)
				return -e.err;
		// An error given by number must be above zero, since "-0" would read as a success with no
		// messages done.
		if (const auto n = number<int>(name, 10); n && *n > 0)
			return -*n;
	} else if (const auto n = number<int>(word, 10); n && static_cast<std::size_t>(*n) <= count) {
		return *n;
	}
	fail(fmt::format("'{}' is not the result of a transfer of {} message{}: give the messages done (0 to {}) or an "
			 "error (-EREMOTEIO, -ENXIO, -EIO, -ETIMEDOUT, ... or -NUMBER)",
			 word, count, count == 1 ? "" : "s", count));
}

// Reads a line in three parts: the messages, the result, and the bytes of the reads that were
// done. "W 50 00 ; R 50 2 -> 2 : 12 34" gives two messages and the result 2; the second is a
// completed read, so it receives 12 34. The time at the end of the line must be gone by now, or it
// would be taken for a byte.
RecordedEvent LineReader::transfer()
{
	RecordedEvent e;
	e.kind = RecordedEvent::Kind::Transfer;
	e.line = line_;
	for (;;) {
		e.messages.push_back(message());
		if (done())
			fail("the transfer has no result: end it with '-> RESULT' (the messages done, or an error such as "
			     "-EREMOTEIO)");
		if (take("';' or '->'") == "->")
			break;
	}
	e.result = result(e.messages.size());
	// Points into e.messages, which no longer grows from here on, so the pointers stay valid. A
	// negative result selects no message, and a partial one selects only the reads before the
	// point where the transfer stopped.
	std::vector<RecordedMessage *> reads;
	for (std::size_t i = 0; i < e.messages.size() && static_cast<int>(i) < e.result; i++)
		if (e.messages[i].read())
			reads.push_back(&e.messages[i]);
	if (reads.empty()) {
		if (!done())
			fail(fmt::format("'{}' after the result: only reads that were done have bytes after it", peek()));
		return e;
	}
	if (take("':' and the bytes read") != ":")
		fail("the bytes read follow the result after ' : '");
	for (std::size_t r = 0; r < reads.size(); r++) {
		RecordedMessage &m = *reads[r];
		// Stops at the recorded length as well, so a surplus byte is left over for the checks
		// below to name. A read of length 0 takes none, yet still has its colon.
		while (!done() && peek() != ";" && m.bytes.size() < m.len) {
			const std::string_view word = take("a byte");
			const auto b = word.size() == 2 ? number<std::uint8_t>(word, 16) : std::nullopt;
			if (!b)
				fail(fmt::format("'{}' is not a byte read: give two hexadecimal digits, 00 to FF", word));
			m.bytes.push_back(*b);
		}
		if (m.bytes.size() != m.len)
			fail(fmt::format("the read '{}' got {} byte{} in the record: give exactly {}", format_message(m),
					 m.bytes.size(), m.bytes.size() == 1 ? "" : "s", m.len));
		if (r + 1 == reads.size() && !done())
			fail(fmt::format(
				"'{}' after the {} byte{} of the read '{}': every read that was done has its bytes, and "
				"nothing follows",
				shown(peek()), m.len, m.len == 1 ? "" : "s", format_message(m)));
		if (r + 1 < reads.size() && take("';' and the next read's bytes") != ";")
			fail("the bytes of several reads are separated by ' ; '");
	}
	if (!done())
		fail(fmt::format("'{}' after the bytes read: every read that was done has its bytes, and nothing follows",
				 shown(peek())));
	return e;
}

RecordedEvent LineReader::sleep()
{
	RecordedEvent e;
	e.kind = RecordedEvent::Kind::Sleep;
	e.line = line_;
	// Put together again from the words only to quote the line in an error. The time was already
	// taken off by take_time.
	std::string text;
	for (std::string_view w : words_) {
		if (!text.empty())
			text += ' ';
		text += w;
	}
	take("S");
	const auto ms = number<unsigned int>(take("the sleep's milliseconds"), 10);
	if (!ms)
		fail(fmt::format("'{}' is not a sleep: give 'S MS', the milliseconds in decimal", text));
	if (!done())
		fail(fmt::format("'{}' after the sleep: give 'S MS [@TIMEus]'", shown(peek())));
	e.sleep_ms = *ms;
	return e;
}

// Takes the raw line because the reason is free text, whose spacing the split into words would
// lose. It uses only the name and line number of the reader, which parse_record therefore builds
// without words.
RecordedEvent LineReader::halt(std::string_view line, const std::vector<RecordedEvent> &before) const
{
	RecordedEvent e;
	e.kind = RecordedEvent::Kind::Halt;
	e.line = line_;
	// The caller has checked that the first word is "H", so the first H found is that word.
	const std::size_t h = line.find('H');
	const std::size_t reason = line.find_first_not_of(" \t", h + 1);
	if (reason == std::string_view::npos)
		fail("the halt has no reason: give 'H REASON', what zarnctl said of the bus");
	// Not even a clock reading may stand between the two. Replay::transfer relies on this: it
	// looks for the halt only directly after the transfer it has just answered.
	if (before.empty() || before.back().kind != RecordedEvent::Kind::Transfer)
		fail("a halt follows the transfer after which the bus was taken as unusable");
	e.reason = std::string(line.substr(reason));
	return e;
}

// "T US" (the run read its clock) or "I STOP" (the run saw its interrupt).
RecordedEvent mark_or_interrupt(const std::vector<std::string_view> &words, const std::string &name, std::size_t line)
{
	RecordedEvent e;
	e.line = line;
	const auto fail = [&](const std::string &what) { throw UsageError(fmt::format("{}:{}: {}", name, line, what)); };
	if (words.size() > 2)
		fail(fmt::format("'{}' after the {}: the line ends there", shown(words[2]),
				 words[0] == "T" ? "clock reading" : "interrupt"));
	// A missing value becomes an empty word, which is neither a number nor a stop word, so both
	// branches below report it without a test of their own.
	const std::string_view value = words.size() > 1 ? words[1] : std::string_view();
	if (words[0] == "T") {
		e.kind = RecordedEvent::Kind::Mark;
		const auto us = number<std::uint64_t>(value, 10);
		if (!us)
			fail(fmt::format(
				"'{}' is not a clock reading: give 'T US', the microseconds since the event before, in "
				"decimal",
				shown(value)));
		e.mark_us = *us;
		return e;
	}
	e.kind = RecordedEvent::Kind::Interrupt;
	const auto *const w =
		std::find_if(stop_words.begin(), stop_words.end(), [&](const StopWord &s) { return s.word == value; });
	if (w == stop_words.end())
		fail(fmt::format("'{}' is not an interrupt: give 'I SIGINT', 'I SIGTERM', 'I SIGHUP', 'I SIGPIPE' or "
				 "'I LIMIT'",
				 shown(value)));
	e.stop = w->stop;
	return e;
}

// The backend a head's "# backend:" line names ("simulator (built-in default)" after it).
std::string backend_of(std::string_view rest, const std::string &name, std::size_t line)
{
	// Only the first word counts; what follows it, such as a scenario or device in parentheses, is
	// for the human reader.
	const std::vector<std::string_view> words = split_words(rest);
	if (words.empty())
		throw UsageError(fmt::format("{}:{}: the backend line names no backend: give '# backend: simulator' or "
					     "'# backend: i2c-dev'",
					     name, line));
	std::string kind(words.front());
	if (std::find(recorded_backends.begin(), recorded_backends.end(), kind) == recorded_backends.end())
		throw UsageError(fmt::format("{}:{}: '{}' is not a backend zarnctl records: simulator or i2c-dev", name, line,
					     shown(kind)));
	return kind;
}

// The first line: the format and its version.
void check_head(std::string_view line, const std::string &name)
{
	// Compared exactly and before anything else is parsed, so a record of another format version
	// gets its own message instead of an error about some later line.
	if (line == record_header)
		return;
	constexpr std::string_view stem = "# zarn bus record ";
	if (line.starts_with(stem))
		throw UsageError(fmt::format("{}:1: the record is of format version '{}': this zarnctl reads version 1 ('{}')",
					     name, line.substr(stem.size()), record_header));
	throw UsageError(fmt::format("{}:1: not a bus record: its first line must be '{}' (zarnctl --record FILE writes "
				     "one)",
				     name, record_header));
}

// The time that ends a transfer's or a sleep's line ("@287us"), taken off its words.
std::optional<std::uint64_t> take_time(std::vector<std::string_view> &words, const std::string &name, std::size_t line)
{
	// Looks at every word but the last, for a time that has something after it. `words` must not
	// be empty, as the last one is read right below.
	for (std::size_t i = 0; i + 1 < words.size(); i++)
		if (words[i].starts_with('@'))
			throw UsageError(fmt::format("{}:{}: '{}' after the time '{}': the time ends the line", name, line,
						     shown(words[i + 1]), shown(words[i])));
	const std::string_view t = words.back();
	if (!t.starts_with('@'))
		return std::nullopt;
	// The number lies between the '@' and the "us": for "@287us", 6 characters long, that is 3
	// characters from position 1. "@us" leaves an empty word, which number() refuses.
	const auto us = t.ends_with("us") ? number<std::uint64_t>(t.substr(1, t.size() - 3), 10) : std::nullopt;
	if (!us)
		throw UsageError(fmt::format("{}:{}: '{}' is not the time the event took: give '@' and the microseconds in "
					     "decimal, such as @287us",
					     name, line, t));
	// Removed so that LineReader sees only the words of the event itself.
	words.pop_back();
	return us;
}

// ---- the replay

// The replay's clock: virtual, moved by the times the record gives.
class ReplayTime final : public host::Clock {
public:
	std::uint64_t now_us() const override { return now_us_; }
	void sleep_ms(unsigned int ms) override
	{
		// The recorded duration replaces the nominal one: after a line "S 10 @10057us" the clock
		// moves 10057 us, and without a given duration 10000 us.
		now_us_ += next_sleep_us_.value_or(std::uint64_t{ms} * 1000);
		// The duration holds for one sleep only; kept, it would also be applied to the next.
		next_sleep_us_.reset();
	}
	void advance_us(std::uint64_t us) { now_us_ += us; }
	void next_sleep_takes(std::uint64_t us) { next_sleep_us_ = us; }

private:
	std::uint64_t now_us_ = 0;
	std::optional<std::uint64_t> next_sleep_us_;
};

// The record being answered from, and where the run is in it.
class Replay {
public:
	Replay(Record record, ReplayTime &time) : record_(std::move(record)), time_(time) {}

	int transfer(std::span<i2c_msg> msgs);
	void sleep(unsigned int ms);
	// The recorded clock reading (the time since the event before), where the record has one next.
	std::optional<std::uint64_t> mark();
	// The record's interrupt, when it is next: raised as the recorded run saw it.
	bool interrupt_due();

	const std::optional<std::string> &difference() const { return difference_; }
	// Why the run must stop: a difference, or the halt of the recorded bus.
	const std::optional<std::string> &halted() const { return difference_ ? difference_ : halted_; }
	void check_end();
	const Record &record() const { return record_; }

private:
	// `want` is the event that should have happened, or null when the record has none left; `sent`
	// is what the run did instead, as a phrase that follows "the core".
	void differ(const RecordedEvent *want, const std::string &sent, const std::string &detail = {});
	bool next_is(RecordedEvent::Kind kind) const
	{
		return next_ < record_.events.size() && record_.events[next_].kind == kind;
	}
	// Clock readings the run did not make (a record of another zarnctl) are passed over.
	void skip_marks()
	{
		while (next_is(RecordedEvent::Kind::Mark))
			next_++;
	}

	Record record_;
	ReplayTime &time_;
	// Index of the first event not yet used up. It moves past a transfer or a sleep only once that
	// has matched, so after a difference it still points at the event in question.
	std::size_t next_ = 0;
	// Once set it stays, and further transfers, sleeps, readings and interrupts are no longer held
	// against the record, so the first difference is the one reported.
	std::optional<std::string> difference_;
	// The reason the recorded bus was given up. Unlike a difference it does not stop the
	// comparison: later transfers and sleeps are still matched.
	std::optional<std::string> halted_;
};

// The place to point at when the run goes on past the record: its last event, or its last line
// when it has no events.
std::size_t last_line(const Record &r)
{
	return r.events.empty() ? r.lines : r.events.back().line;
}

void Replay::differ(const RecordedEvent *want, const std::string &sent, const std::string &detail)
{
	if (want == nullptr)
		difference_ = fmt::format("{}:{}: the replay differs: the record ends after this line, but the core went on: "
					  "it {}",
					  record_.name, last_line(record_), sent);
	else
		difference_ = fmt::format("{}:{}: the replay differs: recorded \"{}\", but the core {}{}", record_.name,
					  want->line, format_event(*want), sent, detail.empty() ? "" : " (" + detail + ")");
}

// How two messages differ, or empty when they match.
std::string mismatch(const RecordedMessage &want, const RecordedMessage &got)
{
	// The checks run from the coarse to the fine and the first one that fails is reported, so a
	// wrong address is not buried under the differing bytes it brings along.
	if (want.read() != got.read())
		return want.read() ? "a read recorded, a write sent" : "a write recorded, a read sent";
	if (want.addr != got.addr)
		return fmt::format("address {:02X} recorded, {:02X} sent", want.addr, got.addr);
	if (want.flags != got.flags)
		return fmt::format("flags 0x{:04X} recorded, 0x{:04X} sent", want.flags, got.flags);
	// The bytes of a read come from the device, so the run has none to compare; asking for the
	// same length is enough.
	if (want.read()) {
		if (want.len != got.len)
			return fmt::format("{} bytes to read recorded, {} asked for", want.len, got.len);
		return {};
	}
	// The common part is compared before the lengths. Recorded 14 00 against sent 14 01 05 gives
	// "byte 1: 00 recorded, 01 sent", which tells more than the two lengths would. Bytes count
	// from 0.
	const std::size_t n = std::min(want.bytes.size(), got.bytes.size());
	for (std::size_t i = 0; i < n; i++)
		if (want.bytes[i] != got.bytes[i])
			return fmt::format("byte {}: {:02X} recorded, {:02X} sent", i, want.bytes[i], got.bytes[i]);
	if (want.bytes.size() != got.bytes.size())
		return fmt::format("{} bytes recorded, {} sent", want.bytes.size(), got.bytes.size());
	return {};
}

std::optional<std::uint64_t> Replay::mark()
{
	// Where the record has no reading next, nothing is consumed and the caller falls back on the
	// virtual clock alone.
	if (difference_ || !next_is(RecordedEvent::Kind::Mark))
		return std::nullopt;
	return record_.events[next_++].mark_us;
}

bool Replay::interrupt_due()
{
	if (difference_ || !next_is(RecordedEvent::Kind::Interrupt))
		return false;
	const RecordedEvent &e = record_.events[next_++];
	// The two special stops set their own message before the interrupt is raised, so that the
	// explanation is in place by then. The limit is shifted from bytes to MiB.
	if (e.stop == stop_record_limit)
		stop_message() = fmt::format("the record {} stops here: the recorded run reached the most a record holds "
					     "({} MiB), and stopped",
					     record_.name, record_size_limit >> 20);
	if (e.stop == SIGPIPE)
		stop_message() = fmt::format("the record {} stops here: the recorded run's standard output was closed "
					     "(its reader went away), and it stopped",
					     record_.name);
	raise_interrupt(e.stop);
	return true;
}

// Answers a transfer from the record. It must match the next event in the number of messages and
// in each message; then the clock moves, the recorded bytes go into the caller's read buffers and
// the recorded result is returned, errors included. Any difference is noted and answered with
// -EIO.
int Replay::transfer(std::span<i2c_msg> msgs)
{
	if (difference_)
		return -EIO;
	skip_marks();
	// A result of 0 leaves the reads without bytes, as their buffers have not been filled yet.
	const std::vector<RecordedMessage> sent = recorded_messages(msgs, 0);
	const std::string sent_text = fmt::format("sent \"{}\"", format_messages(sent));
	if (next_ >= record_.events.size()) {
		differ(nullptr, sent_text);
		return -EIO;
	}
	const RecordedEvent &want = record_.events[next_];
	if (want.kind != RecordedEvent::Kind::Transfer) {
		differ(&want, sent_text);
		return -EIO;
	}
	std::string detail;
	if (want.messages.size() != sent.size())
		detail = fmt::format("{} messages recorded, {} sent", want.messages.size(), sent.size());
	// The test of detail also guards the index: when the numbers of messages differ, detail is
	// already set and want.messages is never read past its end.
	for (std::size_t i = 0; i < sent.size() && detail.empty(); i++) {
		detail = mismatch(want.messages[i], sent[i]);
		if (!detail.empty() && sent.size() > 1)
			detail = fmt::format("message {}: {}", i + 1, detail);
	}
	if (!detail.empty()) {
		differ(&want, sent_text, detail);
		return -EIO;
	}
	next_++;
	time_.advance_us(want.time_us());
	// The copy fits the buffer: the lengths were found equal above, and the parser accepts a
	// completed read only with exactly as many bytes as its length.
	for (std::size_t i = 0; i < msgs.size() && static_cast<int>(i) < want.result; i++)
		if (want.messages[i].read())
			std::copy(want.messages[i].bytes.begin(), want.messages[i].bytes.end(), msgs[i].buf);
	// The halt is used up together with its transfer, so the run can learn of it from halted()
	// right after this call, as the recorded run did.
	if (next_ < record_.events.size() && record_.events[next_].kind == RecordedEvent::Kind::Halt)
		halted_ = record_.events[next_++].reason;
	return want.result;
}

// Compares the sleep but does not move the clock: it hands the recorded duration to ReplayTime,
// which applies it when the sleep itself is carried out.
void Replay::sleep(unsigned int ms)
{
	if (difference_)
		return;
	skip_marks();
	const std::string sent = fmt::format("slept \"S {}\"", ms);
	if (next_ >= record_.events.size())
		return differ(nullptr, sent);
	const RecordedEvent &want = record_.events[next_];
	// Only the requested milliseconds have to match. How long the sleep really took is taken from
	// the record and not compared.
	if (want.kind != RecordedEvent::Kind::Sleep || want.sleep_ms != ms)
		return differ(&want, sent);
	next_++;
	time_.next_sleep_takes(want.time_us());
}

// Called when the run is over. An earlier difference comes first, as it explains whatever follows;
// then an interrupt that ended the recorded run; and last, events the run never reached.
void Replay::check_end()
{
	if (difference_)
		throw Failure(replay_differs, *difference_);
	skip_marks();
	if (interrupt_due()) // the recorded run was interrupted after its last command
		throw interrupted_failure();
	if (next_ >= record_.events.size())
		return;
	const RecordedEvent &want = record_.events[next_];
	// Counts the events after the one quoted: with 10 events and next_ at 7, the eighth is quoted
	// and 2 more follow.
	const std::size_t more = record_.events.size() - next_ - 1;
	throw Failure(
		replay_differs,
		fmt::format("{}:{}: the replay differs: the run ended before the record did: recorded \"{}\"{}, which "
			    "the core never made",
			    record_.name, want.line, format_event(want),
			    more == 0 ? std::string() : fmt::format(" and {} event{} after it", more, more == 1 ? "" : "s")));
}

class ReplayBackend final : public host::Backend {
public:
	explicit ReplayBackend(Replay &replay) : replay_(replay) {}
	int transfer(std::span<i2c_msg> msgs) override { return replay_.transfer(msgs); }

private:
	Replay &replay_;
};

// Sleeps are held against the record first, then traced and counted on the virtual clock.
class ReplayClock final : public host::Clock {
public:
	ReplayClock(Replay &replay, TracingBus &trace) : replay_(replay), trace_(trace) {}
	std::uint64_t now_us() const override { return trace_.now_us(); }
	void sleep_ms(unsigned int ms) override
	{
		// This has to come first, because it leaves the recorded duration for the clock that the
		// next call ends up using.
		replay_.sleep(ms);
		trace_.sleep_ms(ms);
	}

private:
	Replay &replay_;
	TracingBus &trace_;
};

// Puts a replay behind the same interface as a live device. A transfer goes from adapter_ through
// tracing_ and backend_ to replay_, so it is traced like one on a real bus. The members refer to
// one another, so the order of their declarations matters.
class ReplayBus final : public ReplayDevice {
public:
	explicit ReplayBus(Record record)
	    : replay_(std::move(record), time_), backend_(replay_), tracing_(backend_, time_), clock_(replay_, tracing_)
	{
		adapter_.backend = &tracing_;
		adapter_.clock = &clock_;
		// Once the replay has differed or the recorded bus has halted, the tracer is told to skip
		// sleeps.
		tracing_.skip_sleeps = [this] { return replay_.halted().has_value(); };
	}

	i2c_adapter *adapter() override { return &adapter_; }
	host::Clock &clock() override { return clock_; }
	void set_listener(std::function<void(const sim::TraceEvent &)> listener) override
	{
		tracing_.on_event = std::move(listener);
	}
	// The replay stands for the recorded backend where zarnctl tells the two apart.
	bool simulated() const override { return replay_.record().backend == "simulator"; }
	bool real_time() const override { return false; }
	std::optional<std::string> halted() const override { return replay_.halted(); }
	Json describe() const override
	{
		Json j;
		j["kind"] = "replay";
		j["record"] = replay_.record().name;
		j["recorded_backend"] = replay_.record().backend.empty() ? Json(nullptr) : Json(replay_.record().backend);
		j["clock"] = "virtual";
		return j;
	}

	void check_end() override { replay_.check_end(); }
	// Adds the recorded span without moving the virtual clock, because the next event's time
	// covers that span too. With the clock at 5000 and "T 120" next, this gives 5120; a transfer
	// recorded with @400us then ends at 5400, not 5520.
	std::uint64_t mark_us() override { return clock_.now_us() + replay_.mark().value_or(0); }
	bool interrupt_due() override { return replay_.interrupt_due(); }
	// The failure the run ended with may only be a consequence of the -EIO that a difference
	// produces, so the difference takes its place.
	Failure outcome(const Failure &failure) const override
	{
		if (const auto &d = replay_.difference())
			return {replay_differs, *d};
		return failure;
	}

private:
	ReplayTime time_; // before the replay, which moves it
	Replay replay_;
	ReplayBackend backend_;
	TracingBus tracing_;
	ReplayClock clock_;
	i2c_adapter adapter_;
};

// ---- the recorder

class Recorder final : public Device {
public:
	// `head`: the record's first lines, written when the file is opened (UsageError when it cannot
	// take them).
	Recorder(std::unique_ptr<Device> device, const std::string &path, const std::string &head)
	    : device_(std::move(device)), inner_(*device_->adapter()->backend),
	      out_(path, "--record", "the record", OutputFile::Mode::Stream, false, head), bus_(*this)
	{
		// The run gets this adapter instead of the device's own, so each transfer and sleep passes
		// through bus_, which is both backend and clock.
		adapter_.backend = &bus_;
		adapter_.clock = &bus_;
		// Times are measured from here on, so the first event does not include what the device's
		// clock had counted before the record was opened.
		last_end_us_ = device_->clock().now_us();
	}

	void line(const std::string &text)
	{
		if (!stopped_)
			out_.write(text + '\n');
	}

	i2c_adapter *adapter() override { return &adapter_; }
	host::Clock &clock() override { return bus_; }
	void set_listener(std::function<void(const sim::TraceEvent &)> listener) override
	{
		device_->set_listener(std::move(listener));
	}
	bool simulated() const override { return device_->simulated(); }
	bool real_time() const override { return device_->real_time(); }
	std::optional<std::string> halted() const override { return device_->halted(); }
	void assume_initialised() override { device_->assume_initialised(); }
	Json describe() const override
	{
		Json j = device_->describe();
		j["record"] = out_.path();
		return j;
	}
	// A clock reading is kept as the time since the end of the event before it, as each event's
	// time is (its own time and the time before it, where the run computed): a replay's clock then
	// reads what the recorded run's did. On the virtual clock that is 0 and goes unwritten.
	std::uint64_t mark_us() override
	{
		const std::uint64_t us = device_->mark_us();
		// last_end_us_ is not moved here, so the next event's time includes this span again, which
		// is what ReplayBus::mark_us counts on.
		const std::uint64_t since = us - last_end_us_;
		// The letter, the space, at most 20 digits and the line break fit in the 32 bytes asked
		// for. Without room the reading is still returned, just not recorded.
		if ((since != 0 || device_->real_time()) && room_for(32))
			line(fmt::format("T {}", since));
		return us;
	}
	void note_interrupt(int sig) override
	{
		// One interrupt line is enough: a second signal, or the limit reached after a signal, adds
		// nothing.
		if (noted_)
			return;
		noted_ = true;
		line(fmt::format("I {}", stop_word(sig)));
	}
	std::optional<std::string> write_failure() const override
	{
		if (!out_.failure())
			return std::nullopt;
		return fmt::format("--record: writing the record {} failed ({}): it holds less than the run did",
				   printable(out_.path()), *out_.failure());
	}

private:
	// The record stays within what a replay reads: `bytes` more, and room for the line that says
	// where it stopped. Without room, the run stops here; nothing more goes to the bus.
	bool room_for(std::size_t bytes)
	{
		// Enough for the longest interrupt line, "I SIGTERM" and its line break, which take 10
		// bytes.
		constexpr std::size_t stop_line = 16;
		if (stopped_ || out_.written() + bytes + stop_line <= record_size_limit)
			return !stopped_;
		// Must come before stopped_ is set, since line() drops everything after that and the
		// record would end without saying why.
		note_interrupt(stop_record_limit);
		stopped_ = true;
		stop_message() = fmt::format("--record: the record {} reached {} MiB, the most a replay reads: the run "
					     "stops here; the record holds it up to here, and replays",
					     printable(out_.path()), record_size_limit >> 20);
		raise_interrupt(stop_record_limit);
		return false;
	}

	// The time from the end of the event before to now, the end of this one.
	std::uint64_t since_last_event()
	{
		const std::uint64_t now = device_->clock().now_us();
		const std::uint64_t since = now - last_end_us_;
		// Moves the starting point for the next event, so this may be called only once for each
		// event recorded.
		last_end_us_ = now;
		return since;
	}

	class Bus final : public host::Backend, public host::Clock {
	public:
		explicit Bus(Recorder &r) : r_(r) {}
		int transfer(std::span<i2c_msg> msgs) override
		{
			// The room is reckoned before the transfer is sent, because one already made on the
			// bus could no longer be left out of the record. The 48 bytes allow for the result and
			// the time; each byte of a read adds 3 characters, so a read of 4 bytes adds 12.
			std::size_t longest = format_messages(recorded_messages(msgs, 0)).size() + 48;
			for (const i2c_msg &m : msgs)
				longest += (m.flags & I2C_M_RD) != 0 ? std::size_t{3} * m.len : 0;
			// Nothing has reached the device at this point, so the record and the bus still agree.
			if (!r_.room_for(longest))
				return -EINTR;
			const int result = r_.inner_.transfer(msgs);
			// Formatted after the transfer, when the read buffers are filled. The usual time is 0
			// here, so a device whose clock did not move gets no suffix.
			r_.line(format_transfer(recorded_messages(msgs, result), result) + took_text(r_.since_last_event(), 0));
			if (!r_.halt_noted_)
				if (const auto why = r_.device_->halted()) {
					// Written once, directly under the transfer it belongs to, where the parser
					// requires it. The reason is flattened to one line first.
					r_.halt_noted_ = true;
					r_.line("H " + one_line(*why));
				}
			return result;
		}
		std::uint64_t now_us() const override { return r_.device_->clock().now_us(); }
		void sleep_ms(unsigned int ms) override
		{
			if (!r_.room_for(48))
				return;
			r_.device_->clock().sleep_ms(ms);
			r_.line(fmt::format("S {}{}", ms, took_text(r_.since_last_event(), std::uint64_t{ms} * 1000)));
		}

	private:
		Recorder &r_;
	};

	// Declared before inner_, which refers to this device's backend: members are built in this
	// order and destroyed in reverse.
	std::unique_ptr<Device> device_;
	host::Backend &inner_;
	OutputFile out_;
	Bus bus_;
	i2c_adapter adapter_;
	std::uint64_t last_end_us_ = 0; // the device's clock at the end of the last event recorded
	bool halt_noted_ = false;
	bool noted_ = false;   // the interrupt is in the record
	bool stopped_ = false; // the record reached its limit
};

} // namespace

std::vector<RecordedMessage> recorded_messages(std::span<const i2c_msg> msgs, int result)
{
	std::vector<RecordedMessage> out;
	out.reserve(msgs.size());
	for (std::size_t i = 0; i < msgs.size(); i++) {
		const i2c_msg &msg = msgs[i];
		RecordedMessage m{msg.addr, msg.flags, msg.len, {}};
		// Write bytes are known from the start, read bytes only for messages that were done. The
		// cast keeps the comparison signed: unsigned, a result of -5 would be a huge number and
		// every read would count as done.
		if (!m.read() || static_cast<int>(i) < result)
			m.bytes.assign(msg.buf, msg.buf + msg.len);
		out.push_back(std::move(m));
	}
	return out;
}

std::string format_messages(std::span<const RecordedMessage> messages)
{
	std::string s;
	for (const RecordedMessage &m : messages)
		s += (s.empty() ? "" : " ; ") + format_message(m);
	return s;
}

// The inverse of LineReader::transfer. The bytes of the first completed read follow " :" and those
// of later ones " ;", as in "R 50 2 ; R 51 1 -> 2 : 12 34 ; 56".
std::string format_transfer(std::span<const RecordedMessage> messages, int result)
{
	std::string s = format_messages(messages) + " -> " + result_text(result);
	bool first = true;
	for (std::size_t i = 0; i < messages.size() && static_cast<int>(i) < result; i++) {
		if (!messages[i].read())
			continue;
		s += first ? " :" : " ;";
		first = false;
		s += hex_bytes(messages[i].bytes);
	}
	return s;
}

// Gives an event back in the record's own notation, so an error message quotes a line the reader
// can find in the record.
std::string format_event(const RecordedEvent &event)
{
	switch (event.kind) {
	case RecordedEvent::Kind::Sleep:
		return fmt::format("S {}{}", event.sleep_ms, took_text(event.time_us(), event.usual_us()));
	case RecordedEvent::Kind::Halt:
		return "H " + event.reason;
	case RecordedEvent::Kind::Mark:
		return fmt::format("T {}", event.mark_us);
	case RecordedEvent::Kind::Interrupt:
		return fmt::format("I {}", stop_word(event.stop));
	case RecordedEvent::Kind::Transfer:
		break;
	}
	return format_transfer(event.messages, event.result) + took_text(event.time_us(), event.usual_us());
}

// Goes through the text line by line: the first line must be the header, the backend must be named
// before any event, and each other line that is neither empty nor a comment becomes one event with
// its line number. The first error throws, so no partial record is returned.
Record parse_record(std::string_view text, const std::string &name)
{
	Record record;
	record.name = name;
	std::size_t line = 0;
	std::size_t at = 0;
	// The second condition lets an empty text through once, so it is refused by check_head as not
	// being a record.
	while (at < text.size() || line == 0) {
		const std::size_t nl = std::min(text.find('\n', at), text.size());
		std::string_view l = text.substr(at, nl - at);
		// Steps over the line break. A last line without one puts this past the end, which ends
		// the loop, and a final line break does not produce an extra empty line.
		at = nl + 1;
		line++;
		// Accepts records saved with CRLF line ends; otherwise the header would not match.
		if (l.ends_with('\r'))
			l.remove_suffix(1);
		if (line == 1) {
			check_head(l, name);
			continue;
		}
		std::vector<std::string_view> words = split_words(l);
		if (words.empty())
			continue;
		if (words.front().starts_with('#')) {
			// The head's backend line: the first one before the first event.
			constexpr std::string_view backend = "# backend:";
			if (l.starts_with(backend) && record.backend.empty() && record.events.empty())
				record.backend = backend_of(l.substr(backend.size()), name, line);
			continue;
		}
		if (record.backend.empty())
			throw UsageError(fmt::format("{}:{}: the record names no backend before its first event: its head "
						     "needs a line '# backend: simulator' or '# backend: i2c-dev' (zarnctl "
						     "--record writes one after the first line)",
						     name, line));
		// These lines and the halts are handled before take_time, because they carry no duration
		// and a halt's reason may well contain a word with '@'.
		if (words.front() == "T" || words.front() == "I") {
			record.events.push_back(mark_or_interrupt(words, name, line));
			continue;
		}
		if (words.front() == "H") {
			record.events.push_back(LineReader(name, line, {}).halt(l, record.events));
			continue;
		}
		const std::optional<std::uint64_t> took_us = take_time(words, name, line);
		LineReader r(name, line, std::move(words));
		record.events.push_back(r.peek() == "S" ? r.sleep() : r.transfer());
		// Stays empty when the line gives no time.
		record.events.back().took_us = took_us;
	}
	// Reached by a record without events, as the check in the loop catches the others. It points
	// at the line after the last, where the missing one could go.
	if (record.backend.empty())
		throw UsageError(fmt::format("{}:{}: the record ends without naming its backend: its head needs a line "
					     "'# backend: simulator' or '# backend: i2c-dev' (zarnctl --record writes one "
					     "after the first line)",
					     name, line + 1));
	record.lines = line;
	return record;
}

Record read_record(const std::string &path)
{
	const auto too_large = [&] {
		return UsageError(fmt::format("--replay: the record {} is larger than {} MiB, the most a replay reads: record "
					      "a shorter run (fewer commands, a monitor with a count)",
					      path, record_size_limit >> 20));
	};
	std::error_code ec;
	// A regular file is measured before it is read, so a huge one is refused without loading it. A
	// pipe has no size to ask for and is judged by the text read from it.
	if (std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) > record_size_limit)
		throw too_large();
	const InputFile in = read_input_file(path, record_size_limit);
	if (in.error != 0)
		throw UsageError(fmt::format("--replay: cannot read the record {}: {}", path, std::strerror(in.error)));
	if (in.text.size() > record_size_limit)
		throw too_large();
	const std::string &text = in.text;
	return parse_record(text, path);
}

std::unique_ptr<ReplayDevice> open_replay(const std::string &path)
{
	return std::make_unique<ReplayBus>(read_record(path));
}

// Refuses options that contradict a replay, the pairing with --record first. If both --sim and
// --bus were given, the message names --sim.
void check_replay_options(bool record, bool sim, bool bus, bool realtime)
{
	if (record)
		throw UsageError("--record and --replay do not go together: a replay answers from a record, it does not "
				 "make one; give one of them");
	if (sim || bus)
		throw UsageError(fmt::format("--replay is the backend of the run: it answers from the record instead of {}; "
					     "leave out {}",
					     sim ? "the simulator" : "a bus", sim ? "--sim" : "--bus"));
	if (realtime)
		throw UsageError("--realtime is for the simulator: a replay's time is virtual, the recorded sleeps take none");
}

std::unique_ptr<Device> record_bus(std::unique_ptr<Device> device, const std::string &path,
				   const std::vector<std::string> &command_line)
{
	// Asked before the device is moved into the recorder below, after which this pointer is empty.
	const Json d = device->describe();
	const std::string kind = d.value("kind", "");
	// The simulator is identified by its scenario, any other backend by its device. If the
	// description has neither, the parentheses are left out of the head.
	const std::string where = kind == "simulator" ? d.value("scenario", "") : d.value("device", "");
	// The head is written first, before anything is sent: a record that cannot be written is
	// found here, a usage error (exit code 2), not after the run.
	const std::string head =
		fmt::format("{}\n{}\n{}\n", record_header,
			    one_line(fmt::format("# backend: {}{}", kind, where.empty() ? "" : " (" + where + ")")),
			    one_line("# run: " + shell_words(command_line)));
	return std::make_unique<Recorder>(std::move(device), path, head);
}

} // namespace zarn::ctl

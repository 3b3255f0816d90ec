// SPDX-License-Identifier: GPL-2.0
// Bus records: a simulator run recorded and replayed; replays of damaged records, each stopping at
// the first exchange that differs and naming its line; the record's grammar; a real bus's record.
#include "bus_record.h"
#include "cli.h"
#include "cli_runner.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <sstream>

namespace zarn::ctl::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The first two tests record and replay this same command line, because a replay is matched
// exchange by exchange. The damage table also depends on it: it looks for this tune's write and
// its 100 ms sleep, and takes the record's last line to be the reply to the final status.
const std::vector<std::string> recorded_run = {"run", "init", "tune dvbt2 474MHz 8MHz plp=1", "status"};

// Undoes lines_of. The last line gets its newline too, so a record cut in the middle of a line
// still reaches the parser as a complete, short line.
std::string joined(const std::vector<std::string> &lines)
{
	std::string s;
	for (const auto &l : lines)
		s += l + "\n";
	return s;
}

// The index of the first line that starts with `prefix`.
std::size_t find_line(const std::vector<std::string> &lines, const std::string &prefix, std::size_t from = 0)
{
	// rfind with position 0 can match only at the start of the string, so this is a prefix test
	// that doesn't search the rest of the line.
	for (std::size_t i = from; i < lines.size(); i++)
		if (lines[i].rfind(prefix, 0) == 0)
			return i;
	// ADD_FAILURE marks the test failed but doesn't stop it. The caller goes on with index 0, so
	// its later edits and messages then concern the record's first line.
	ADD_FAILURE() << "no line starts with " << prefix;
	return 0;
}

TEST(BusRecord, ReplayOfARecordedRunPrintsWhatTheRunPrinted)
{
	Files files;
	const std::string rec = files.write("run.rec", "");
	const Ran recorded = run_zarnctl(with({"--record", rec}, recorded_run));
	ASSERT_EQ(recorded.exit, 0) << recorded.err;
	const auto lines = lines_of(read_file(rec));
	// An assertion rather than an expectation, since the lines below index the first three
	// elements.
	ASSERT_GT(lines.size(), 3u);
	EXPECT_EQ(lines[0], "# zarn bus record 1");
	EXPECT_EQ(lines[1], "# backend: simulator (built-in default)");
	// The argument with spaces comes back in single quotes, so that the line can be read as a
	// shell command. The record's path is expected bare.
	EXPECT_EQ(lines[2], "# run: zarnctl --record " + rec + " run init 'tune dvbt2 474MHz 8MHz plp=1' status");
	EXPECT_THAT(lines, ::testing::Contains(StartsWith("W 64 52 01 01 -> 1"))) << "the PLP select";
	EXPECT_THAT(lines, ::testing::Contains(StartsWith("S 100"))) << "the wait after the restart";
	EXPECT_THAT(lines, ::testing::Contains(StartsWith("R 64 8 -> 1 : 80 "))) << "a DD status reply";

	const Ran replayed = run_zarnctl(with({"--replay", rec}, recorded_run));
	EXPECT_EQ(replayed.exit, 0) << replayed.err;
	EXPECT_EQ(replayed.out, recorded.out);
	EXPECT_EQ(replayed.err, "");

	// A replay of the simulator says what the simulator says of a reading without a tune.
	const Ran alone = run_zarnctl({"--record", rec, "status"});
	// The record at the same path has been made anew by a lone status. Exit code and both streams
	// are compared with that run instead of with fixed values, so the replay must neither add nor
	// lose a message.
	const Ran again = run_zarnctl({"--replay", rec, "status"});
	EXPECT_EQ(again.exit, alone.exit);
	EXPECT_EQ(again.out, alone.out);
	EXPECT_THAT(again.err, HasSubstr("note: the simulator starts from power-on"));
	EXPECT_EQ(again.err, alone.err);
}

// A damaged record, what its replay says, and where.
struct Damage {
	std::string what;
	// Changes the record's lines; returns the index of the line the replay must name.
	std::function<std::size_t(std::vector<std::string> &)> damage;
	// 5 when the run and the record differ, 2 when the record can't be parsed, and otherwise the
	// code of the run's own answer (0 or 1 in the cases below).
	int exit;
	std::string message; // after "FILE:LINE: "; none: the replay answers, and stdout ends with `out`
	std::string out = {};
};

TEST(BusRecord, ReplayStopsAtTheFirstExchangeThatDiffers)
{
	Files files;
	const std::string rec = files.write("run.rec", "");
	const Ran recorded = run_zarnctl(with({"--record", rec}, recorded_run));
	ASSERT_EQ(recorded.exit, 0) << recorded.err;
	// Kept unchanged. Each case damages its own copy, so the cases don't build on one another.
	const std::vector<std::string> original = lines_of(read_file(rec));
	const std::string tune = "W 60 41 00 00 00 80 AA 40 1C -> 1";
	// The tune's time, which the simulator gives: its waits, and its transfers.
	const std::string elapsed = "ELAPSED_MS = ";
	// Two searches, because other commands could print a time as well: first the tune's heading,
	// then the first ELAPSED_MS after it. If the heading is missing, the outer search starts at
	// npos and gives npos, which the assertion catches.
	const std::size_t tune_text = recorded.out.find(elapsed, recorded.out.find("# tune"));
	ASSERT_NE(tune_text, std::string::npos);
	// stoul stops at the first character that is not a digit, so the rest of the output after the
	// number does no harm.
	const unsigned long tune_ms = std::stoul(recorded.out.substr(tune_text + elapsed.size()));

	const Damage cases[] = {
		{"a byte of a write",
		 [&](auto &l) {
			 // The message counts bytes from 0 after the address: 41 is byte 0, 80 is byte 4 and
			 // the changed AA is byte 5.
			 const std::size_t i = find_line(l, tune);
			 l[i] = "W 60 41 00 00 00 80 AB 40 1C -> 1";
			 return i;
		 },
		 5,
		 "the replay differs: recorded \"W 60 41 00 00 00 80 AB 40 1C -> 1\", but the core sent \"W 60 41 00 00 00 80 "
		 "AA 40 1C\" (byte 5: AB recorded, AA sent)"},
		{"a write's length",
		 [&](auto &l) {
			 const std::size_t i = find_line(l, "W 64 52 01 01");
			 // The record keeps 52 01 (2 bytes) while the run sends 52 01 01 (3 bytes), so the
			 // lengths differ although the recorded bytes agree.
			 l[i] = "W 64 52 01 -> 1";
			 return i;
		 },
		 5, "(2 bytes recorded, 3 sent)"},
		{"a write's address",
		 [&](auto &l) {
			 const std::size_t i = find_line(l, tune);
			 l[i] = "W 64 41 00 00 00 80 AA 40 1C -> 1";
			 return i;
		 },
		 5, "(address 64 recorded, 60 sent)"},
		{"a dropped transfer",
		 [&](auto &l) {
			 const std::size_t i = find_line(l, tune);
			 l.erase(l.begin() + static_cast<std::ptrdiff_t>(i));
			 // After the erase, index i holds the line that followed the tune: the read of address
			 // 60. The replay meets that read where the core sends its write, hence "a read
			 // recorded, a write sent".
			 return i;
		 },
		 5, "but the core sent \"W 60 41 00 00 00 80 AA 40 1C\" (a read recorded, a write sent)"},
		{"a dropped sleep",
		 [&](auto &l) {
			 const std::size_t i = find_line(l, "S 100");
			 l.erase(l.begin() + static_cast<std::ptrdiff_t>(i));
			 return i;
		 },
		 5, "but the core slept \"S 100\""},
		{"a sleep of another length",
		 [&](auto &l) {
			 const std::size_t i = find_line(l, "S 100");
			 l[i] = "S 90";
			 return i;
		 },
		 5, "the replay differs: recorded \"S 90\", but the core slept \"S 100\""},
		{"cut after a line",
		 [&](auto &l) {
			 const std::size_t i = find_line(l, tune);
			 // Keeps the tune's write as the last line. That line still matches, so the message
			 // names it as the place where the record ends, and quotes the read that the core
			 // tries next.
			 l.resize(i + 1);
			 return i;
		 },
		 5, "the replay differs: the record ends after this line, but the core went on: it sent \"R 60 1\""},
		{"cut inside a line",
		 [&](auto &l) {
			 const std::size_t i = find_line(l, tune);
			 l.resize(i + 1);
			 // Exit code 2 and not 5: the lone '0' is a parse error, so no exchange is compared.
			 // The line lacks its result as well, but the bad byte is what gets reported.
			 l[i] = "W 60 41 00 00 0";
			 return i;
		 },
		 2, "'0' is not a byte of the write: give two hexadecimal digits, 00 to FF"},
		{"an event the run never makes",
		 [&](auto &l) {
			 l.push_back("W 64 87 00 -> 1");
			 // The added line is the last one, so its index is the new size less one. The commands
			 // have matched their exchanges by then, and the difference is what remains in the
			 // record.
			 return l.size() - 1;
		 },
		 5,
		 "the replay differs: the run ended before the record did: recorded \"W 64 87 00 -> 1\", which the core "
		 "never made"},
		{"a reply changed: an answer, not a difference",
		 [&](auto &l) {
			 // What was read comes from the record and has nothing to be compared with, so a
			 // changed reply changes the answer. There are still 8 bytes, as the length demands;
			 // the second one, 00, is shown as STATUS = 0x00.
			 l.back() = "R 64 8 -> 1 : 80 00 00 00 00 00 00 00";
			 return std::size_t{0};
		 },
		 1, "", "# status\nSTATUS = 0x00\nFLAGS = none\nSTATE = no signal\nLOCK = no\n"},
		{"a time changed: an answer too",
		 [&](auto &l) {
			 const std::size_t i = find_line(l, "S 100");
			 // The sleep asked for is still 100 ms, so it matches, but it is now recorded as
			 // taking 1100000 us = 1100 ms. The tune therefore reports 1000 ms more than in the
			 // recorded run.
			 l[i] = "S 100 @1100000us";
			 return std::size_t{0};
		 },
		 0, "",
		 fmt::format("LOCK = yes\nELAPSED_MS = {}\n# status\nSTATUS = 0x1F\n", tune_ms + 1000) +
			 "FLAGS = SIGNAL CARRIER VITERBI SYNC LOCK\nSTATE = locked\nLOCK = yes\n"},
		{"another version",
		 [&](auto &l) {
			 l[0] = "# zarn bus record 2";
			 return std::size_t{0};
		 },
		 2, "the record is of format version '2': this zarnctl reads version 1 ('# zarn bus record 1')"},
		{"no head",
		 [&](auto &l) {
			 l.erase(l.begin());
			 return std::size_t{0};
		 },
		 2, "not a bus record: its first line must be '# zarn bus record 1'"},
	};
	for (const Damage &c : cases) {
		// A fresh copy for the case. The damaged file below is rewritten under one name, which
		// works because each replay has ended before the next case begins.
		std::vector<std::string> lines = original;
		const std::size_t at = c.damage(lines);
		const std::string damaged = files.write("damaged.rec", joined(lines));
		const Ran r = run_zarnctl(with({"--replay", damaged}, recorded_run));
		EXPECT_EQ(r.exit, c.exit) << c.what << ": " << r.err;
		// The damage was accepted, so there is no line to name and the returned index is ignored.
		// Only the end of stdout is compared, as the earlier commands print before it.
		if (c.message.empty()) {
			EXPECT_THAT(r.out, ::testing::EndsWith(c.out)) << c.what;
			continue;
		}
		// Vector indices start at 0 and the record's line numbers at 1: damage at index 3 is
		// reported as damaged.rec:4.
		EXPECT_THAT(r.err, HasSubstr(fmt::format("error: {}:{}: ", damaged, at + 1))) << c.what;
		EXPECT_THAT(r.err, HasSubstr(c.message)) << c.what;
	}
}

struct BadLine {
	std::string line;
	std::string message;
};

TEST(BusRecord, BadLinesAreRefusedWithWhatIsAccepted)
{
	// Each line is wrong in one place, and the message must quote that place or say what fits
	// there. For example, "W 64 87 00 -> 2" holds a single message, so its result can only be 0 or
	// 1.
	const BadLine cases[] = {
		{"X 64 00", "'X' does not begin an event; a line is a transfer (W ADDR BYTE... -> RESULT"},
		{"W 64 87 00 ; X 64 -> 1", "'X' does not begin a message"},
		{"W 64 1 -> 1", "'1' is not a byte of the write: give two hexadecimal digits"},
		{"W 64 87 00", "the transfer has no result: end it with '-> RESULT'"},
		{"W 64 87 00 -> 2", "'2' is not the result of a transfer of 1 message: give the messages done (0 to 1)"},
		{"W 64 87 00 -> -EWHAT", "'-EWHAT' is not the result"},
		{"W 64 87 00 -> 1 : 80", "':' after the result: only reads that were done have bytes after it"},
		{"R 64 8 -> 1 : 80 00", "the read 'R 64 8' got 2 bytes in the record: give exactly 8"},
		{"R 64 8 -> 1", "the line ends where ':' and the bytes read was expected"},
		{"R 64 1 -> 1 : 80 ; 00", "';' after the 1 byte of the read 'R 64 1'"},
		{"R 64 2 -> 1 : 80 00 junk", "'junk' after the 2 bytes of the read 'R 64 2'"},
		{"R 64 x -> 1 : 80", "'x' is not the length of a read: give the number of bytes in decimal, 0 to 65535"},
		{"W 400 00 -> 1", "'400' is not an address: give it in hexadecimal, 00 to 7F (3FF with +TEN)"},
		{"R 80 1 -> 1 : 80", "'80' is not a 7-bit address: give 00 to 7F, or +TEN"},
		{"W 64 +FAST 00 -> 1", "'+FAST' is not a message flag: accepted: +TEN"},
		{"S ten", "'S ten' is not a sleep: give 'S MS'"},
		{"S 10 20", "'20' after the sleep"},
		{"W 64 87 00 -> 1 @5us junk", "'junk' after the time '@5us': the time ends the line"},
		{"T x", "'x' is not a clock reading"},
		{"T 5 6", "'6' after the clock reading"},
		{"I SIGKILL",
		 "'SIGKILL' is not an interrupt: give 'I SIGINT', 'I SIGTERM', 'I SIGHUP', 'I SIGPIPE' or 'I LIMIT'"},
		{"H", "the halt has no reason"},
		{"W 64 87 00 -> 1 @9ms", "'@9ms' is not the time the event took: give '@' and the microseconds"},
	};
	const std::string head = fmt::format("{}\n# backend: simulator\n", record_header);
	for (const BadLine &c : cases) {
		try {
			// The text is passed directly and no file is opened; "bad.rec" serves only as the name
			// in the messages. Reaching the next statement means that the line was accepted.
			parse_record(fmt::format("{}{}\n", head, c.line), "bad.rec");
			ADD_FAILURE() << c.line << ": accepted";
		} catch (const UsageError &e) {
			EXPECT_THAT(e.what(), StartsWith("bad.rec:3: ")) << c.line;
			EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.line;
		}
	}
	try {
		parse_record(head + "S 20\nH lost\n", "bad.rec");
		ADD_FAILURE() << "a halt after a sleep accepted";
	} catch (const UsageError &e) {
		EXPECT_THAT(e.what(), StartsWith("bad.rec:4: a halt follows the transfer"));
	}
}

struct BadHead {
	std::string after_header; // the lines after the first one
	std::size_t line;         // the line the message names
	std::string message;
};

// The head names the recorded backend, which the replay stands for: a record without it is refused.
TEST(BusRecord, AHeadWithoutABackendIsRefused)
{
	const BadHead cases[] = {
		{"# backend: toaster\nS 20\n", 2, "'toaster' is not a backend zarnctl records: simulator or i2c-dev"},
		{"# backend:\nS 20\n", 2, "the backend line names no backend: give '# backend: simulator'"},
		{"# backend:  \t\nS 20\n", 2, "the backend line names no backend"},
		{"S 20\n", 2,
		 "the record names no backend before its first event: its head needs a line '# backend: "
		 "simulator' or '# backend: i2c-dev'"},
		{"# run: zarnctl status\n\nW 64 87 00 -> 1\n", 4, "the record names no backend before its first event"},
		{"", 2, "the record ends without naming its backend"},
		{"# a comment\n", 3, "the record ends without naming its backend"},
	};
	for (const BadHead &c : cases) {
		try {
			parse_record(fmt::format("{}\n{}", record_header, c.after_header), "bad.rec");
			ADD_FAILURE() << c.after_header << ": accepted";
		} catch (const UsageError &e) {
			EXPECT_THAT(e.what(), StartsWith(fmt::format("bad.rec:{}: ", c.line))) << c.after_header;
			EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.after_header;
		}
	}
	// A backend line after the first event is a comment: the head's is the one.
	const Record r = parse_record(
		fmt::format("{}\n# backend: i2c-dev (/dev/i2c-1)\nS 20\n# backend: simulator\n", record_header), "good.rec");
	// Only the backend's kind is kept; the device in parentheses is dropped.
	EXPECT_EQ(r.backend, "i2c-dev");
}

TEST(BusRecord, EveryLineReadsBackAsItWasWritten)
{
	// These must be spelled exactly as format_event writes them, since the comparison is of text:
	// upper-case hexadecimal bytes, and error names where the formatter uses names (-32 stays a
	// number).
	const std::string lines[] = {
		"W 64 87 00 -> 1",
		"R 64 8 -> 1 : 80 02 02 07 00 00 00 00",
		"W 60 C0 00 -> -EREMOTEIO",
		"R 64 1 -> -ENXIO",
		"R 64 1 -> -32",
		"W 64 87 00 ; R 64 2 -> 2 : 80 00",
		"W 64 87 00 ; R 64 2 -> 1",
		"R 64 0 ; R 64 1 -> 2 : ; 80",
		"W 1A0 +TEN +NOSTART 01 -> 1",
		"R 64 +0x0100 1 -> 0",
		"W 64 -> 1",
		"W 64 87 00 -> 1 @92us",
		"R 64 8 -> 1 : 80 02 02 07 00 00 00 00 @318us",
		"S 20",
		"S 20 @20150us",
		"S 0",
		"T 37",
		"I SIGTERM",
		"I SIGPIPE",
		"I LIMIT",
	};
	std::string text = std::string(record_header) + "\n# backend: simulator\n# a comment\n\n";
	for (const auto &l : lines)
		text += l + "\n";
	const Record record = parse_record(text, "lines.rec");
	// The comment and the blank line must give no events. This also guards the indexing of lines
	// in the loop.
	ASSERT_EQ(record.events.size(), std::size(lines));
	for (std::size_t i = 0; i < record.events.size(); i++) {
		EXPECT_EQ(format_event(record.events[i]), lines[i]);
		EXPECT_EQ(record.events[i].line, i + 5);
	}

	// As the recorder takes a transfer: a read not done has no bytes.
	std::uint8_t frame[] = {0x87, 0x00};
	std::uint8_t reply[] = {0x80, 0x02};
	// A write of two bytes followed by a read of two. The result passed below is the number of
	// messages done: 2 shows the read's bytes, while 1 or a negative error leaves them out.
	i2c_msg msgs[] = {{0x64, 0, 2, frame}, {0x64, I2C_M_RD, 2, reply}};
	EXPECT_EQ(format_transfer(recorded_messages(msgs, 2), 2), "W 64 87 00 ; R 64 2 -> 2 : 80 02");
	EXPECT_EQ(format_transfer(recorded_messages(msgs, 1), 1), "W 64 87 00 ; R 64 2 -> 1");
	EXPECT_EQ(format_transfer(recorded_messages(msgs, -EREMOTEIO), -EREMOTEIO), "W 64 87 00 ; R 64 2 -> -EREMOTEIO");
}

struct Refused {
	std::vector<std::string> args;
	std::string message;
};

TEST(BusRecord, OptionsThatDoNotGoTogetherAreUsageErrors)
{
	Files files;
	// A header without a backend, which a replay would refuse with exit code 2 as well. The
	// message is therefore what shows that the options were refused first.
	const std::string rec = files.write("run.rec", fmt::format("{}\n", record_header));
	const std::string big = files.write("big.rec", "");
	// One byte over the limit. resize_file only sets the length, so the test need not write 64 MiB
	// of data.
	std::filesystem::resize_file(big, record_size_limit + 1);
	const Refused cases[] = {
		{{"--record", files.write("new.rec", ""), "--replay", rec, "status"},
		 "--record and --replay do not go together"},
		{{"--replay", rec, "--sim", "status"}, "instead of the simulator; leave out --sim"},
		{{"--replay", rec, "--bus", "1", "status"}, "instead of a bus; leave out --bus"},
		{{"--replay", rec, "--realtime", "status"}, "--realtime is for the simulator"},
		{{"--replay", rec + ".missing", "status"},
		 "--replay: cannot read the record " + rec + ".missing: No such file"},
		{{"--replay", big, "status"}, "is larger than 64 MiB, the most a replay reads"},
		{{"--record", rec + ".d/x.rec", "status"}, "--record: cannot write the record " + rec + ".d/x.rec"},
	};
	for (const Refused &c : cases) {
		// With --trace, a write on the bus would show on stderr as " W ". Its absence below shows
		// that the run was refused before anything was sent.
		const Ran r = run_zarnctl(with({"--trace"}, c.args));
		EXPECT_EQ(r.exit, 2) << c.message << ": " << r.err;
		EXPECT_EQ(r.out, "") << c.message;
		EXPECT_THAT(r.err, HasSubstr(c.message));
		EXPECT_THAT(r.err, ::testing::Not(HasSubstr(" W "))) << c.message;
	}
}

// In the child, before the binary: files of at most 1 KiB, and a write past that fails (EFBIG)
// rather than raising SIGXFSZ: the record's head fits, the run's transfers do not.
void limit_files_to_1k()
{
	// Both the limit and the ignored signal survive execv, so they hold in the binary. The limit
	// applies to regular files and not to pipes, so the child's output still reaches the test in
	// full.
	const rlimit limit{1024, 1024};
	std::signal(SIGXFSZ, SIG_IGN);
	if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
		_exit(126);
}

// A record that cannot be written at all is found before the bus (exit code 2); one that fails
// later (a file system that fills) does not stop the run: its results are shown, and the exit
// code says that the record is not whole.
TEST(BusRecord, AFailedWriteOfTheRecordFailsTheRun)
{
	Files files;
	// Writes to /dev/full fail with ENOSPC. This half is left out on a system that lacks the
	// device.
	if (std::filesystem::exists("/dev/full")) {
		const Ran r = run_zarnctl({"--trace", "--record", "/dev/full", "init"});
		EXPECT_EQ(r.exit, 2) << r.err;
		EXPECT_EQ(r.out, "");
		EXPECT_THAT(r.err, HasSubstr("zarnctl: error: --record: cannot write the record /dev/full: No space left on "
					     "device\n"));
		EXPECT_THAT(r.err, ::testing::Not(HasSubstr(" W "))) << "nothing is sent";
	}
	// Only the path is made here, so the recorder creates the file itself, under the size limit.
	const std::string rec = files.path("run.rec");
	const Ran r = run_zarnctl({"--record", rec, "init"}, "", limit_files_to_1k);
	EXPECT_EQ(r.exit, 6) << r.err;
	EXPECT_THAT(r.out, HasSubstr("INIT = cold\n"));
	EXPECT_EQ(r.err, "zarnctl: error: --record: writing the record " + rec +
				 " failed (File too large): it holds less than the run did\n");
	EXPECT_THAT(read_file(rec), StartsWith(std::string(record_header) + "\n# backend: simulator"));
}

// A bus where nothing answers: every I2C_RDWR fails with ENXIO.
class DeadBus final : public Syscalls {
public:
	// Just a number that is not negative, so that opening succeeds. The close below does nothing,
	// so the test's real descriptor 5 is left alone.
	int open(const std::string &) override { return 5; }
	void close(int) override {}
	int functionality(int, unsigned long &funcs) override
	{
		// Reports plain I2C transfers as supported, so that the run gets as far as its first
		// transfer and fails there.
		funcs = I2C_FUNC_I2C;
		return 0;
	}
	// The error is returned as a negative number, not through errno.
	int rdwr(int, i2c_rdwr_ioctl_data &) override { return -ENXIO; }
};

TEST(BusRecord, ARealBusThatHaltedReplaysAsItHalted)
{
	Files files;
	const std::string rec = files.write("dead.rec", "");
	std::istringstream in;
	// Runs the command line inside the test process, since the system calls and the clock can be
	// replaced only through Env, not in a child. Each call has its own output streams, and the
	// result has the shape that run_zarnctl gives.
	auto run = [&](const std::vector<std::string> &args) {
		std::ostringstream out, err;
		Env env{in, out, err};
		env.syscalls = [] { return std::make_unique<DeadBus>(); };
		env.bus_clock = [] { return std::make_unique<host::VirtualClock>(); };
		Ran r;
		r.exit = run_cli(args, env);
		r.out = out.str();
		r.err = err.str();
		return r;
	};
	const Ran recorded = run({"--bus", "1", "--record", rec, "run", "status", "signal"});
	EXPECT_EQ(recorded.exit, 3);
	EXPECT_THAT(recorded.err, HasSubstr("nothing acknowledged address 0x64"));
	// The bus's events, without the clock readings that a real-time backend's record holds.
	std::vector<std::string> lines;
	// Clock readings could fall between the events; without them the transfer and the halt are at
	// fixed indices. Three head lines come first, so the failed write is lines[3] and the halt
	// lines[4].
	for (const std::string &l : lines_of(read_file(rec)))
		if (!l.starts_with("T "))
			lines.push_back(l);
	ASSERT_GE(lines.size(), 5u);
	EXPECT_EQ(lines[1], "# backend: i2c-dev (/dev/i2c-1)");
	EXPECT_EQ(lines[3], "W 64 87 00 -> -ENXIO");
	EXPECT_THAT(lines[4], StartsWith("H nothing acknowledged address 0x64 (the demodulator) on /dev/i2c-1"));

	// No --bus here: the record stands in for the bus. The recorded failure and halt must lead to
	// the same exit code and the same text on both streams.
	const Ran replayed = run({"--replay", rec, "run", "status", "signal"});
	EXPECT_EQ(replayed.exit, 3) << replayed.err;
	EXPECT_EQ(replayed.out, recorded.out);
	EXPECT_EQ(replayed.err, recorded.err);
}

} // namespace
} // namespace zarn::ctl::test

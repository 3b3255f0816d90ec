// SPDX-License-Identifier: GPL-2.0
// zarn-ts-check on streams the server's generator makes: a good one, and ones with a packet
// dropped, a sync byte damaged, a PCR set back, and on wrong command lines.
#include "ts_check.h"
#include "ts_feed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include <unistd.h>

namespace {

using ::testing::HasSubstr;
using zarn::ts::Packet;
using Bytes = std::vector<std::uint8_t>;

// Runs the whole command in-process on generated streams and compares exit code and text.
// good_stream() supplies the bytes, a case's change edits its own copy, nth_packet() finds the
// packet to edit, and the TsCheck fixture writes the file and captures both outputs. Packet i
// begins at byte i × 188 as long as no edit has shifted the bytes, so edits look up their packet
// before inserting or erasing.
std::uint16_t pid_of(const Bytes &b, std::size_t packet)
{
	return static_cast<std::uint16_t>(((b[packet * 188 + 1] & 0x1F) << 8) | b[packet * 188 + 2]);
}

// Two seconds of the built-in scenario's first channel at 10 Mbit/s: PAT, PMT 0x110, SDT, NIT,
// video and PCR on 0x111, audio on 0x112.
const Bytes &good_stream()
{
	// Built once, on first use, and shared; callers copy it before changing anything.
	static const Bytes bytes = [] {
		const zarn::sim::Channel channel = zarn::sim::default_scenario().channels[0];
		zarn::ts::ProgramStream stream(zarn::ts::channel_transport(channel, 0), 10000000);
		// 20,000,000 bits / 1504 bits per packet is 13297 whole packets, or 2,499,836 bytes, the
		// figures the first case expects.
		std::vector<Packet> packets(2 * 10000000 / 1504);
		stream.fill(packets);
		return Bytes(packets.data()->data(), packets.data()->data() + packets.size() * 188);
	}();
	return bytes;
}

// The index of the n-th packet (0-based) on a PID, with or without a PCR.
std::size_t nth_packet(const Bytes &b, std::uint16_t pid, std::size_t n, bool with_pcr = false)
{
	for (std::size_t i = 0; i < b.size() / 188; i++) {
		const bool pcr = (b[i * 188 + 3] & 0x20) && (b[i * 188 + 5] & 0x10);
		// n is decremented only when PID and PCR state both match, because && stops early. The
		// default picks packets without a PCR, so dropping or doubling one does not touch the PCR
		// sequence.
		if (pid_of(b, i) == pid && pcr == with_pcr && n-- == 0)
			return i;
	}
	ADD_FAILURE() << "no such packet";
	return 0;
}

class TsCheck : public ::testing::Test {
protected:
	std::string dir = [] {
		// mkdtemp() replaces the X characters in place, so d holds the real directory name
		// afterwards.
		std::string d = ::testing::TempDir() + "ts_check_XXXXXX";
		EXPECT_NE(::mkdtemp(d.data()), nullptr);
		return d;
	}();
	std::vector<std::string> files;

	~TsCheck() override
	{
		// rmdir() works only on an empty directory, so the files go first. A path written several
		// times is listed several times; the extra removals just fail.
		for (const std::string &f : files)
			std::remove(f.c_str());
		::rmdir(dir.c_str());
	}

	std::string write(const std::string &name, const Bytes &bytes)
	{
		std::string path = dir + "/" + name;
		// The stream is a temporary that closes at the end of this statement, so the bytes are in
		// the file before the tool opens it.
		std::ofstream(path, std::ios::binary)
			.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
		files.push_back(path);
		return path;
	}

	struct Ran {
		int exit;
		std::string out, err;
	};
	static Ran run(std::vector<std::string> args)
	{
		// The program name goes in before any pointer is taken, since inserting moves the strings
		// and would leave argv dangling.
		args.insert(args.begin(), "zarn-ts-check");
		std::vector<const char *> argv;
		for (const std::string &a : args)
			argv.push_back(a.c_str());
		std::ostringstream out, err;
		const int exit = zarn::ts::ts_check_main(static_cast<int>(argv.size()), argv.data(), out, err);
		return {exit, out.str(), err.str()};
	}
};

TEST_F(TsCheck, StreamsAsRecorded)
{
	struct Case {
		const char *what;
		std::function<void(Bytes &)> change;
		std::vector<std::string> options;
		int exit;
		// Each entry must occur somewhere in the standard output, so a case can name just the
		// parts that matter to it.
		std::vector<std::string> says;
	};
	// clang-format off
	const Case cases[] = {
		{"as generated", [](Bytes &) {}, {}, 0,
		 {"13297 packets (2499836 bytes); sync kept\n", "0x0111", "all good\n"}},
		{"as generated, the PIDs it must have", [](Bytes &) {},
		 {"--pid", "0x111", "--min-packets", "10000", "--pid", "274", "--min-packets", "100"}, 0, {"all good\n"}},
		{"one video packet dropped",
		 [](Bytes &b) {
			 // The counter jumps by two where the packet was. The checker carries on from the new
			 // value, hence exactly one error.
			 const std::size_t i = nth_packet(b, 0x111, 500);
			 b.erase(b.begin() + static_cast<std::ptrdiff_t>(i * 188), b.begin() + static_cast<std::ptrdiff_t>(i * 188 + 188));
		 },
		 {}, 1, {"FAILED: PID 0x0111: 1 continuity error\n"}},
		{"one audio packet sent twice in a row: allowed",
		 [](Bytes &b) {
			 const std::size_t i = nth_packet(b, 0x112, 7);
			 const Bytes copy(b.begin() + static_cast<std::ptrdiff_t>(i * 188), b.begin() + static_cast<std::ptrdiff_t>(i * 188 + 188));
			 // The copy goes directly after its original, giving the same counter value twice in a
			 // row, which is the one repeat allowed.
			 b.insert(b.begin() + static_cast<std::ptrdiff_t>(i * 188 + 188), copy.begin(), copy.end());
		 },
		 {}, 0, {"all good\n"}},
		{"one sync byte damaged",
		 [](Bytes &b) { b[nth_packet(b, 0x111, 300) * 188] = 0x46; }, {}, 1,
		 {"sync lost 1 time (first at byte ", "), 188 bytes skipped\n", "FAILED: PID 0x0111: 1 continuity error\n"}},
		{"one sync byte damaged, and its payload holds what looks like a packet start",
		 [](Bytes &b) {
			 const std::size_t i = nth_packet(b, 0x111, 300);
			 b[i * 188] = 0x46;
			 // These two 0x47 bytes are 188 apart and would pass for a packet start in a
			 // byte-by-byte search. Expecting 188 skipped bytes proves that the next regular
			 // position is tried first.
			 b[i * 188 + 100] = 0x47;
			 b[i * 188 + 188 + 100] = 0x47;
		 },
		 {}, 1, {"sync lost 1 time (first at byte ", "), 188 bytes skipped\n"}},
		{"three bytes of noise before the first packet",
		 [](Bytes &b) { b.insert(b.begin(), {0x00, 0x47, 0x12}); }, {}, 1,
		 {"FAILED: sync lost 1 time (first at byte 0), 3 bytes skipped\n"}},
		{"a PCR set back",
		 [](Bytes &b) {
			 const std::size_t early = nth_packet(b, 0x111, 3, true);
			 const std::size_t late = nth_packet(b, 0x111, 40, true);
			 // Copies just the six PCR bytes of the 4th PCR packet into the 41st, leaving its
			 // continuity counter alone. The following PCR is larger again, so one step backwards
			 // is counted.
			 std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(early * 188 + 6), 6, b.begin() + static_cast<std::ptrdiff_t>(late * 188 + 6));
		 },
		 {}, 1, {"FAILED: PID 0x0111: PCR not increasing 1 time\n"}},
		{"cut in the middle of the last packet", [](Bytes &b) { b.resize(b.size() - 100); }, {}, 0,
		 {"the last 88 bytes are not a whole packet", "all good\n"}},
		{"too few packets on a PID", [](Bytes &) {}, {"--pid", "0x112", "--min-packets", "5000"}, 1,
		 {"FAILED: PID 0x0112: ", "packets, fewer than the 5000 required\n"}},
		{"a PID that is not there", [](Bytes &) {}, {"--pid", "0x200"}, 1,
		 {"FAILED: PID 0x0200: 0 packets, fewer than the 1 required\n"}},
		{"empty", [](Bytes &b) { b.clear(); }, {}, 1, {"FAILED: no packets in 0 bytes\n"}},
		{"PCRs where they must be", [](Bytes &) {}, {"--pcr-pid", "0x111"}, 0, {"all good\n"}},
		{"no PCRs on a PID that must carry them", [](Bytes &) {}, {"--pcr-pid", "0x112"}, 1,
		 {"FAILED: PID 0x0112: 0 PCRs, at least 2 required\n"}},
		{"PCRs more than 100 ms apart",
		 [](Bytes &b) {
			 // Six PCRs in a row taken out (their adaptation-field flag cleared): about 140 ms without one.
			 for (int k = 0; k < 6; k++)
				 b[nth_packet(b, 0x111, 10, true) * 188 + 5] &= 0xEF;
		 },
		 {"--pcr-pid", "0x111"}, 1, {"FAILED: PID 0x0111: PCRs up to 139.9 ms apart, more than the 100 ms allowed\n"}},
	};
	// clang-format on
	for (const Case &c : cases) {
		// A fresh copy for each case keeps one edit out of the next. In the last case, clearing a
		// flag makes the following PCR packet the new number 10, so the same index removes six in
		// a row. Seven intervals of about 20 ms then merge into 139.9 ms.
		Bytes bytes = good_stream();
		c.change(bytes);
		std::vector<std::string> args = {write("rec.ts", bytes)};
		args.insert(args.end(), c.options.begin(), c.options.end());
		const Ran r = run(args);
		EXPECT_EQ(r.exit, c.exit) << c.what << "\n" << r.out << r.err;
		for (const std::string &s : c.says)
			EXPECT_THAT(r.out, HasSubstr(s)) << c.what;
		EXPECT_EQ(r.err, "") << c.what;
	}
}

TEST_F(TsCheck, WrongCommandLinesAndFiles)
{
	// A valid recording, so the cases that use it can fail only through their options.
	const std::string good = write("good.ts", good_stream());
	struct Case {
		std::vector<std::string> args;
		std::string says;
	};
	const Case cases[] = {
		{{}, "FILE is required"},
		{{dir + "/missing.ts"}, "cannot read " + dir + "/missing.ts: No such file or directory"},
		{{dir}, "cannot read " + dir + ": Is a directory"},
		{{good, "--pid", "9000"}, "--pid 9000: not a PID; accepted: 0 to 8191, decimal or 0x hexadecimal"},
		{{good, "--pid", "0x11g"}, "--pid 0x11g: not a PID"},
		{{good, "--min-packets", "0"}, "--min-packets"},
		{{good, "--pid", "1", "--pid", "2", "--min-packets", "1", "--min-packets", "2", "--min-packets", "3"},
		 "2 --pid but 3 --min-packets; give --min-packets once for all, or once after each --pid"},
		{{good, "--color"}, "--color"},
	};
	for (const Case &c : cases) {
		const Ran r = run(c.args);
		// Exit code 2 separates a wrong call or unreadable file from a stream that failed its
		// checks, which gives 1.
		EXPECT_EQ(r.exit, 2) << ::testing::PrintToString(c.args) << "\n" << r.out << r.err;
		EXPECT_THAT(r.err, HasSubstr(c.says)) << ::testing::PrintToString(c.args);
	}
	const Ran help = run({"--help"});
	EXPECT_EQ(help.exit, 0);
	EXPECT_THAT(help.out, HasSubstr("Exit codes:\n  0  all good\n  1  a check failed"));
	// A PID option before the file takes one value: the file is still the file.
	EXPECT_EQ(run({"--pid", "0x111", good}).exit, 0);
}

} // namespace

// SPDX-License-Identifier: GPL-2.0
// The i2c-dev backend through its seam: a stand-in for open(2) and ioctl(2) whose I2C_RDWR
// carries the messages to the simulated chips, as a board on a real adapter would answer.
#include "air.h"
#include "cli.h"
#include "errors.h"
#include "interrupt.h"
#include "i2cdev.h"
#include "session.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <sstream>

namespace zarn::ctl {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// The board behind /dev/i2c-1, and what the tool asked of the device.
struct Board {
	sim::Frontend fe;
	sim::Air air{sim::default_scenario()};
	Board() { air.attach(fe); }

	int open_errno = 0;  // open() fails with this
	int funcs_errno = 0; // I2C_FUNCS fails with this
	unsigned long funcs = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;
	int rdwr_errno = 0;              // every I2C_RDWR fails with this
	std::size_t interrupt_after = 0; // raise the interrupt flag after this many I2C_RDWR (0: never)
	int interrupt_with = SIGINT;     // the signal that raises it
	bool interrupt_cuts = false;     // that I2C_RDWR fails with EINTR, as one the signal cut short
	std::uint64_t gap_us = 0;        // every reading of the clock comes this much later: time computing
	bool zero_replies = false;       // everything acknowledges; every reply is clear-to-send and zeros
	// The I2C_RDWR that the adapter holds (0: none), as a device stretching the clock: it ends when
	// released, or after 5 s, with ETIMEDOUT.
	std::size_t hold_at = 0;
	struct Hold {
		std::mutex m;
		std::condition_variable changed;
		bool held = false, released = false, ended = false;
	} hold;

	std::size_t opens = 0;
	std::size_t closes = 0;
	std::size_t rdwr_calls = 0;
	std::size_t bad_calls = 0; // I2C_RDWR with other than one message, or on a wrong descriptor
};

constexpr int board_fd = 5;

class FakeDev final : public Syscalls {
public:
	explicit FakeDev(Board &b) : b_(b) {}
	int open(const std::string &path) override
	{
		b_.opens++;
		if (b_.open_errno != 0)
			return -b_.open_errno;
		return path == "/dev/i2c-1" ? board_fd : -ENOENT;
	}
	void close(int) override { b_.closes++; }
	int functionality(int, unsigned long &funcs) override
	{
		if (b_.funcs_errno != 0)
			return -b_.funcs_errno;
		funcs = b_.funcs;
		return 0;
	}
	int rdwr(int fd, i2c_rdwr_ioctl_data &data) override
	{
		b_.rdwr_calls++;
		if (fd != board_fd || data.nmsgs != 1)
			b_.bad_calls++;
		if (b_.interrupt_after != 0 && b_.rdwr_calls == b_.interrupt_after) {
			raise_interrupt(b_.interrupt_with);
			if (b_.interrupt_cuts)
				return -EINTR;
		}
		if (b_.hold_at != 0 && b_.rdwr_calls == b_.hold_at) {
			std::unique_lock lock(b_.hold.m);
			b_.hold.held = true;
			b_.hold.changed.notify_all();
			b_.hold.changed.wait_for(lock, std::chrono::seconds(5), [&] { return b_.hold.released; });
			b_.hold.ended = true;
			b_.hold.changed.notify_all();
			return -ETIMEDOUT;
		}
		if (b_.rdwr_errno != 0)
			return -b_.rdwr_errno;
		if (b_.zero_replies) {
			for (std::uint32_t i = 0; i < data.nmsgs; i++)
				if ((data.msgs[i].flags & I2C_M_RD) != 0 && data.msgs[i].len > 0) {
					std::fill(data.msgs[i].buf, data.msgs[i].buf + data.msgs[i].len, 0);
					data.msgs[i].buf[0] = 0x80;
				}
			return static_cast<int>(data.nmsgs);
		}
		return b_.fe.transfer(std::span<i2c_msg>(data.msgs, data.nmsgs));
	}

private:
	Board &b_;
};

// The tool's sleeps pass on the board's virtual clock, so the air acquires as on real time.
class BoardClock final : public host::Clock {
public:
	explicit BoardClock(sim::Frontend &fe, std::uint64_t gap_us = 0) : fe_(fe), gap_us_(gap_us) {}
	std::uint64_t now_us() const override
	{
		drift_us_ += gap_us_;
		return fe_.now_us() + drift_us_;
	}
	void sleep_ms(unsigned int ms) override { fe_.sleep_ms(ms); }

private:
	sim::Frontend &fe_;
	std::uint64_t gap_us_;
	mutable std::uint64_t drift_us_ = 0;
};

class I2cDev : public ::testing::Test {
protected:
	Board board;
	std::istringstream in;
	std::ostringstream out, err;

	void TearDown() override { clear_interrupt(); }
	static void clear_interrupt()
	{
		interrupt_flag().store(false);
		interrupt_signal().store(0);
	}

	// The board here is a simulator behind the i2c-dev seam, so it may be given this build's
	// placeholder firmware images (run_exact leaves the option out).
	int run(std::vector<std::string> args, bool err_tty = false)
	{
		args.insert(args.begin(), "--placeholder-firmware");
		return run_exact(args, err_tty);
	}

	int run_exact(const std::vector<std::string> &args, bool err_tty = false)
	{
		out.str("");
		err.str("");
		clear_interrupt(); // each run is a process of its own
		Env env{in, out, err};
		env.err_tty = err_tty;
		env.syscalls = [this] { return std::make_unique<FakeDev>(board); };
		env.bus_clock = [this] { return std::make_unique<BoardClock>(board.fe, board.gap_us); };
		return run_cli(args, env);
	}

	// The n-th firmware piece (from 1) that the tuner received, as the board's trace holds it.
	sim::Bytes tuner_piece(std::size_t n) const
	{
		for (const auto &e : board.fe.trace())
			if (e.dir == sim::Direction::Write && e.chip == sim::ChipId::Tuner &&
			    e.note.kind == sim::FrameNote::Kind::Piece && --n == 0)
				return e.bytes;
		return {};
	}

	// Frames the board received, as "demod 87 00".
	std::vector<std::string> writes() const
	{
		std::vector<std::string> w;
		for (const auto &e : board.fe.trace())
			if (e.dir == sim::Direction::Write) {
				std::string s = e.chip ? sim::chip_name(*e.chip) : "?";
				for (auto b : e.bytes)
					s += fmt::format(" {:02X}", b);
				w.push_back(s);
			}
		return w;
	}
};

// A real bus is never given placeholder images unasked: a first initialisation (explicit, or the
// one a tune needs) is refused before anything is sent.
TEST_F(I2cDev, PlaceholderFirmwareIsNotDownloadedUnasked)
{
	const std::vector<std::vector<std::string>> cases = {
		{"--bus", "1", "init"},
		{"--bus", "1", "run", "tune dvbt2 474MHz 8MHz", "status"},
	};
	for (const auto &args : cases) {
		EXPECT_EQ(run_exact(args), 2) << args.back() << ": " << err.str();
		EXPECT_NE(err.str().find("placeholder firmware"), std::string::npos) << err.str();
	}
	EXPECT_EQ(board.rdwr_calls, 0u);
}

// The refusal names the command that would have started the chips, and why it would.
TEST_F(I2cDev, PlaceholderRefusalNamesTheCommand)
{
	for (const char *command : {"sleep", "tune dvbt2 474M", "scan dvbt2 474M 474M"}) {
		EXPECT_EQ(run_exact({"--bus", "1", "run", command}), 2) << command;
		const std::string name = std::string(command).substr(0, std::string(command).find(' '));
		EXPECT_THAT(err.str(), HasSubstr("error: " + name +
						 " on a real bus: it first initialises the chips, a cold "
						 "start, and this zarnctl carries placeholder firmware images"));
	}
	EXPECT_EQ(run_exact({"--bus", "1", "init"}), 2);
	EXPECT_THAT(err.str(), HasSubstr("error: init on a real bus: this zarnctl carries placeholder firmware images"));
	EXPECT_EQ(board.rdwr_calls, 0u);
}

TEST_F(I2cDev, BringsUpTunesAndReadsWithOneIoctlPerTransfer)
{
	EXPECT_EQ(run({"--bus", "1", "run", "init", "tune dvbt2 474MHz 8MHz plp=1", "status", "params"}), 0) << err.str();
	EXPECT_THAT(out.str(),
		    AllOf(HasSubstr("INIT = cold\n"), HasSubstr("# status\nSTATUS = 0x1F\n"), HasSubstr("FEC_INNER = 3/5\n")));
	EXPECT_EQ(board.bad_calls, 0u);
	EXPECT_EQ(board.rdwr_calls, board.fe.transfer_count());
	EXPECT_TRUE(board.fe.tuner.state().firmware_complete());
	EXPECT_TRUE(board.fe.demod.state().firmware_complete());
	EXPECT_THAT(board.fe.protocol_errors(), ::testing::IsEmpty());
	EXPECT_EQ(board.opens, 1u);
	EXPECT_EQ(board.closes, 1u);

	// The chips keep their state between runs of the tool: a later run reads the lock.
	EXPECT_EQ(run({"--json", "--bus", "/dev/i2c-1", "status"}), 0);
	const auto doc = nlohmann::json::parse(out.str());
	EXPECT_EQ(doc["results"][0]["lock"], true);
	EXPECT_EQ(doc["backend"]["kind"], "i2c-dev");
	EXPECT_EQ(doc["backend"]["device"], "/dev/i2c-1");
}

TEST_F(I2cDev, ReadingCommandsSendOnlyTheirReadings)
{
	// The chips keep their state between runs: a reading does not initialise them.
	EXPECT_EQ(run({"--bus", "1", "status"}), 1);
	EXPECT_THAT(writes(), ::testing::ElementsAre("demod 87 00"));
	EXPECT_THAT(err.str(), Not(HasSubstr("power-on"))) << "the simulator's note is for the simulator";

	// --warm: the chips were brought up by an earlier run; a tune wakes them without firmware.
	board.fe.start_initialised();
	const auto tuner_bytes = board.fe.tuner.state().firmware.size();
	const auto demod_bytes = board.fe.demod.state().firmware.size();
	board.fe.clear_trace();
	EXPECT_EQ(run({"--bus", "1", "--warm", "tune", "dvbt2", "474MHz"}), 0) << err.str();
	EXPECT_THAT(out.str(), HasSubstr("INIT = wake-up\n"));
	EXPECT_EQ(board.fe.tuner.state().firmware.size(), tuner_bytes);
	EXPECT_EQ(board.fe.demod.state().firmware.size(), demod_bytes);
}

TEST_F(I2cDev, TraceNamesRealTransfersAsTheSimulatorDoes)
{
	board.fe.demod.back_door().settings().revision = '3'; // records of patch_A30: the shadow must follow the real revision
	EXPECT_EQ(run({"--trace", "--bus", "1", "init"}), 0) << err.str();
	const std::string t = err.str();
	// (The trace is long: compare line by line, print only what is missing.)
	const auto has = [&](const std::string &line) { return t.find(line) != std::string::npos; };
	for (const char *line :
	     {"demod W 02  part info\n",
	      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one line, split for width
	      "demod R 80 2A 00 33 41 00 00 00 00 00 00 00 00  reply to part info revision '3' -> patch_A30, "
	      "1337 pieces\n",
	      "  firmware 1337/1337\n", "demod W 01 01  start firmware patch_A30 1337/1337 pieces, started\n",
	      "tuner W C0 00 0C  xout on\n"})
		EXPECT_TRUE(has(line)) << line;
	EXPECT_FALSE(has("unknown frame"));
	EXPECT_THAT(out.str(), HasSubstr("DEMOD_REVISION = 3\nDEMOD_FIRMWARE = 1337 pieces, 10696 bytes\n"));
}

struct OpenCase {
	const char *what;
	int open_errno, funcs_errno;
	unsigned long funcs;
	const char *message;
};

TEST_F(I2cDev, OpenFailuresSayWhatToCheck)
{
	const OpenCase cases[] = {
		{"missing", ENOENT, 0, I2C_FUNC_I2C,
		 "/dev/i2c-1 does not exist. Check: is the i2c-dev module loaded (sudo modprobe i2c-dev)?"},
		{"permission", EACCES, 0, I2C_FUNC_I2C, "permission denied opening /dev/i2c-1. Check: the group that owns it"},
		{"not an adapter", 0, ENOTTY, I2C_FUNC_I2C, "/dev/i2c-1 is not an I2C adapter device"},
		{"SMBus only", 0, 0, I2C_FUNC_SMBUS_BYTE_DATA, "cannot make plain I2C transfers (I2C_RDWR)"},
	};
	for (const OpenCase &c : cases) {
		board.open_errno = c.open_errno;
		board.funcs_errno = c.funcs_errno;
		board.funcs = c.funcs;
		EXPECT_EQ(run({"--bus", "1", "init"}), 3) << c.what;
		EXPECT_THAT(err.str(), HasSubstr(c.message)) << c.what;
		EXPECT_EQ(out.str(), "") << c.what;
	}
	EXPECT_EQ(board.rdwr_calls, 0u);
	EXPECT_EQ(board.opens, board.closes + 2) << "descriptors opened are closed again";
}

TEST_F(I2cDev, SilentBusStopsAtTheFirstTransfer)
{
	for (int e : {ENXIO, EREMOTEIO}) {
		board.rdwr_errno = e;
		board.rdwr_calls = 0;
		const std::uint64_t before = board.fe.now_us();
		EXPECT_EQ(run({"--bus", "1", "run", "init", "tune dvbt2 474M", "status"}), 3);
		EXPECT_THAT(err.str(), AllOf(HasSubstr("nothing acknowledged address 0x64 (the demodulator) on /dev/i2c-1"),
					     HasSubstr("the board is powered and out of reset"), HasSubstr("pull-ups"),
					     HasSubstr("i2cdetect -y -r 1")));
		EXPECT_EQ(board.rdwr_calls, 1u) << "the rest of the sequence is not tried on a silent bus";
		EXPECT_EQ(board.fe.now_us(), before) << "nor are its sleeps slept";
	}
}

TEST_F(I2cDev, FailuresAfterAGoodStartAreReportedAsABusError)
{
	// The tuner stops acknowledging its tune command.
	board.fe.inject(
		sim::Fault{sim::FaultKind::WriteNack,
			   [](const sim::TransferInfo &t) { return t.addr == 0x60 && !t.bytes.empty() && t.bytes[0] == 0x41; },
			   false, false});
	EXPECT_EQ(run({"--bus", "1", "run", "init", "tune dvbt2 474MHz"}), 3);
	EXPECT_THAT(err.str(), HasSubstr("warning: 1 of "));
	EXPECT_THAT(err.str(), HasSubstr("transfers failed (first: "));
	EXPECT_THAT(err.str(), HasSubstr("tuner W 41 00 00 00 80 AA 40 1C  no acknowledge: E"));
	EXPECT_THAT(err.str(), Not(HasSubstr(" [-"))) << "the errno by name, not by number";
	EXPECT_THAT(out.str(), HasSubstr("LOCK = no")) << "the results are still shown";

	// A firmware download that stops short: the tenth piece of the image, as the cold start above
	// sent it, is not acknowledged.
	board.fe.clear_faults();
	const sim::Bytes piece = tuner_piece(10);
	ASSERT_FALSE(piece.empty());
	board.fe.inject(sim::Fault{sim::FaultKind::WriteNack,
				   [piece](const sim::TransferInfo &t) {
					   return t.addr == 0x60 && sim::Bytes(t.bytes.begin(), t.bytes.end()) == piece;
				   },
				   true, false});
	EXPECT_EQ(run({"--bus", "1", "init"}), 3);
	EXPECT_THAT(err.str(), HasSubstr("warning: only 9 of 295 firmware pieces reached the tuner"));

	// A chip that never shows clear-to-send.
	board.fe.clear_faults();
	board.fe.demod.back_door().settings().answers = false;
	EXPECT_EQ(run({"--bus", "1", "--warm", "status"}), 3);
	EXPECT_THAT(err.str(), HasSubstr("the demodulator never showed clear-to-send for 1 command (first: DD status)"));
}

TEST_F(I2cDev, ProgressOnlyOnATerminal)
{
	EXPECT_EQ(run({"--bus", "1", "init"}, true), 0);
	EXPECT_THAT(err.str(), AllOf(HasSubstr("\r\033[Kinit: tuner firmware 16/295 pieces"),
				     HasSubstr("init: demodulator firmware 803/803 pieces")));
	EXPECT_THAT(out.str(), Not(HasSubstr("\r")));
	EXPECT_EQ(run({"--bus", "1", "init"}, false), 0);
	EXPECT_EQ(err.str(), "");
	EXPECT_EQ(run({"--bus", "1", "--quiet", "init"}, true), 0);
	EXPECT_EQ(err.str(), "");
}

TEST_F(I2cDev, InterruptStopsTheRun)
{
	board.interrupt_after = 40; // during the firmware download
	EXPECT_EQ(run({"--bus", "1", "run", "init", "status"}), 130);
	EXPECT_THAT(err.str(), HasSubstr("error: interrupted"));
	EXPECT_EQ(board.rdwr_calls, 40u);
	EXPECT_THAT(out.str(), Not(HasSubstr("STATUS")));
}

// A signal during a transfer (the ioctl cut short) ends the run as that signal, also on the first
// transfer, whose failure would otherwise halt the bus as unusable (exit code 3).
TEST_F(I2cDev, ASignalDuringATransferEndsTheRunAsThatSignal)
{
	struct Cut {
		int signal;
		int exit;
		const char *name;
		std::size_t after; // transfers
	};
	for (const Cut &c : {Cut{SIGINT, 130, "SIGINT", 1}, Cut{SIGHUP, 129, "SIGHUP", 1}, Cut{SIGTERM, 143, "SIGTERM", 40}}) {
		board.interrupt_after = board.rdwr_calls + c.after;
		board.interrupt_with = c.signal;
		board.interrupt_cuts = true;
		EXPECT_EQ(run({"--bus", "1", "--json", "run", "init", "status"}), c.exit) << c.name << ": " << err.str();
		EXPECT_EQ(board.rdwr_calls, board.interrupt_after) << c.name << ": nothing is sent after the signal";
		const auto doc = nlohmann::json::parse(out.str());
		EXPECT_EQ(doc["interrupted"], c.name);
		EXPECT_EQ(doc["error"]["kind"], "interrupted") << c.name;
		EXPECT_THAT(err.str(), Not(HasSubstr("acknowledged"))) << c.name;
		EXPECT_THAT(err.str(), Not(HasSubstr("transfers failed"))) << c.name;
	}
}

// A transfer that the adapter holds does not hold the run: a signal ends it within a moment all
// the same, with its exit code and its document, and the transfer is left to the kernel.
TEST_F(I2cDev, ASignalEndsTheRunWhileATransferIsHeld)
{
	using clock = std::chrono::steady_clock;
	struct Held {
		int signal;
		int exit;
		const char *name;
	};
	for (const Held &h : {Held{SIGINT, 130, "SIGINT"}, Held{SIGTERM, 143, "SIGTERM"}, Held{SIGHUP, 129, "SIGHUP"}}) {
		board.hold_at = board.rdwr_calls + 40; // in the firmware download
		{
			const std::lock_guard lock(board.hold.m);
			board.hold.held = board.hold.released = board.hold.ended = false;
		}
		clock::time_point raised;
		std::thread user([&] {
			std::unique_lock lock(board.hold.m);
			board.hold.changed.wait_for(lock, std::chrono::seconds(30), [&] { return board.hold.held; });
			raised = clock::now();
			raise_interrupt(h.signal);
		});
		const int exit = run({"--bus", "1", "--json", "run", "init", "status"});
		const auto ended = clock::now();
		user.join();
		const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ended - raised).count();
		std::printf("%s: the run ended %lld ms after the signal, the transfer still held\n", h.name,
			    static_cast<long long>(ms));
		EXPECT_LT(ms, 2000) << h.name << ": the run waited for the held transfer";
		EXPECT_EQ(exit, h.exit) << h.name << ": " << err.str();
		EXPECT_EQ(board.rdwr_calls, board.hold_at) << h.name << ": nothing is sent after the signal";
		const auto doc = nlohmann::json::parse(out.str());
		EXPECT_EQ(doc["interrupted"], h.name);
		EXPECT_EQ(doc["exit_code"], h.exit);
		EXPECT_EQ(doc["results"][0]["interrupted"], true) << h.name;
		// The transfer ends in the kernel after the run: the thread left with it is done with the board
		// before the next run.
		std::unique_lock lock(board.hold.m);
		EXPECT_FALSE(board.hold.ended) << h.name << ": the run ended before the transfer";
		board.hold.released = true;
		board.hold.changed.notify_all();
		board.hold.changed.wait(lock, [&] { return board.hold.ended; });
	}
}

// A record of a bus run replays as the run went: its times to the microsecond, though the run
// computed between transfers, and an interrupt where it came, also in a monitor without a count.
TEST_F(I2cDev, ABusRunsRecordReplaysItsTimesAndItsInterrupt)
{
	const std::string rec = ::testing::TempDir() + "/zarnctl-i2cdev-" + std::to_string(getpid()) + ".rec";
	board.gap_us = 333;
	const std::vector<std::string> runs[] = {
		{"run", "init", "tune dvbt2 474M", "signal", "tune dvbt 506M"},
		{"run", "init", "tune dvbt2 474M", "monitor -n 0 interval=200ms"},
	};
	// The monitor is interrupted in its third reading: after the transfers of a tune, and some.
	const std::size_t before_tune = board.rdwr_calls;
	EXPECT_EQ(run({"--bus", "1", "run", "init", "tune dvbt2 474M"}), 0);
	const std::size_t tune_transfers = board.rdwr_calls - before_tune;
	for (const auto &args : runs) {
		board.interrupt_after = args.back().starts_with("monitor") ? board.rdwr_calls + tune_transfers + 40 : 0;
		std::vector<std::string> recorded = {"--bus", "1", "--record", rec};
		recorded.insert(recorded.end(), args.begin(), args.end());
		const int exit = run(recorded);
		const std::string text = out.str(), diagnostics = err.str();
		std::vector<std::string> replayed = {"--replay", rec};
		replayed.insert(replayed.end(), args.begin(), args.end());
		EXPECT_EQ(run(replayed), exit) << args.back() << ": " << err.str();
		EXPECT_EQ(out.str(), text) << args.back();
		EXPECT_EQ(err.str(), diagnostics) << args.back();
		EXPECT_THAT(text, HasSubstr("ELAPSED_MS = "));
	}
	EXPECT_THAT(out.str(), HasSubstr(" s | status 0x1F")) << "the monitor read before the interrupt";
	EXPECT_THAT(err.str(), HasSubstr("interrupted (SIGINT)"));
	std::remove(rec.c_str());
}

struct FailedReading {
	sim::Byte command; // the frame whose reply never shows clear-to-send
	std::uint16_t addr;
	const char *key; // the reading that has no value
};

// A reading whose exchange failed is an error, never a number: text `error`, JSON null.
TEST_F(I2cDev, FailedReadingsAreErrorsNotNumbers)
{
	const FailedReading cases[] = {
		{0x42, 0x60, "strength"},
		{0x82, 0x64, "ber"},
		{0x84, 0x64, "uncorrected_blocks"},
	};
	for (const FailedReading &c : cases) {
		board.fe.clear_faults();
		board.fe.start_initialised();
		board.fe.inject(sim::Fault{sim::FaultKind::NoCts,
					   [c](const sim::TransferInfo &t) {
						   return t.addr == c.addr && !t.bytes.empty() && t.bytes[0] == c.command;
					   },
					   false, false});
		EXPECT_EQ(run({"--bus", "1", "--warm", "signal"}), 3) << c.key;
		std::string key = c.key;
		std::transform(key.begin(), key.end(), key.begin(), [](unsigned char ch) { return std::toupper(ch); });
		EXPECT_THAT(out.str(), HasSubstr(key + " = error (no clear-to-send)\n")) << c.key;
		EXPECT_EQ(run({"--bus", "1", "--warm", "--json", "signal"}), 3) << c.key;
		const auto doc = nlohmann::json::parse(out.str());
		EXPECT_TRUE(doc["results"][0][c.key].is_null()) << c.key;
		EXPECT_EQ(doc["results"][0][std::string(c.key) + "_error"], "no clear-to-send") << c.key;
		EXPECT_EQ(doc["exit_code"], 3);
	}
	// A dead bus after a good start: the monitor line says error where it has no reading.
	board.fe.clear_faults();
	board.fe.inject(
		sim::Fault{sim::FaultKind::NoCts, [](const sim::TransferInfo &t) { return t.addr == 0x60; }, false, false});
	EXPECT_EQ(run({"--bus", "1", "--warm", "monitor", "count=1"}), 3);
	EXPECT_THAT(out.str(), HasSubstr("| signal error     |"));
}

// A status that could not be read is the same null lock report in status and in a monitor's sample,
// every key there.
TEST_F(I2cDev, AStatusNotReadIsTheSameNullsInStatusAndMonitor)
{
	board.fe.start_initialised();
	board.fe.inject(
		sim::Fault{sim::FaultKind::NoCts,
			   [](const sim::TransferInfo &t) { return t.addr == 0x64 && !t.bytes.empty() && t.bytes[0] == 0x87; },
			   false, false});
	EXPECT_EQ(run({"--bus", "1", "--warm", "--json", "run", "status", "monitor count=1"}), 3);
	const auto doc = nlohmann::json::parse(out.str());
	const auto &status = doc["results"][0];
	const auto &sample = doc["results"][1]["samples"][0];
	for (const char *key : {"status", "flags", "state", "lock"}) {
		ASSERT_TRUE(status.contains(key) && sample.contains(key)) << key;
		EXPECT_TRUE(status[key].is_null() && sample[key].is_null()) << key;
	}
	EXPECT_EQ(status["status_error"], "no clear-to-send");
	EXPECT_EQ(sample["status_error"], status["status_error"]);
}

// A chip that stops answering some commands: every reading those exchanges made has no value.
struct Silent {
	const char *what;
	const char *tune;                                    // tuned first, in the same run (null: not tuned)
	std::function<bool(const sim::TransferInfo &)> when; // the frames whose replies never show clear-to-send
	std::string text;                                    // `signal` and one monitor reading
	std::vector<std::string> json_lines;                 // the signal result and the sample
};

// What a failed reading shows, byte for byte in every format: `signal` says the error at the
// reading whose exchange failed and leaves out the readings made of it, the monitor line has
// `error` in its column, and every result and sample has every key in its place.
TEST_F(I2cDev, FailedReadingsReadTheSameInEveryFormat)
{
	const auto to = [](std::uint16_t addr, std::vector<sim::Byte> commands) {
		return [addr, commands](const sim::TransferInfo &t) {
			return t.addr == addr && !t.bytes.empty() &&
			       std::find(commands.begin(), commands.end(), t.bytes[0]) != commands.end();
		};
	};
	// clang-format off
	const Silent cases[] = {
		// Strength fails, and with it the level byte of the raw pass; no standard: no SNR byte.
		{"the tuner's status", nullptr, to(0x60, {0x42}),
		 "# signal\n"
		 "SNR = 0\n"
		 "SNR_BYTE = none (no standard detected)\n"
		 "BER = none (no measurement)\n"
		 "BER_RAW = none (exponent 0: no measurement)\n"
		 "UNCORRECTED_BLOCKS = 0\n"
		 "UNCORRECTED_RAW = 0 (reply bytes 00 00, low byte first)\n"
		 "STRENGTH = error (no clear-to-send)\n"
		 "STRENGTH_ERROR = no clear-to-send\n"
		 "# monitor count=1\n"
		 "    0.000 s | status 0x00 ----- | signal error     | snr -    | ber - | unc 0 | no lock\n",
		 {R"({"event":"result","command":"signal","text":"signal","snr":0,"snr_byte":null,"ber":null,"ber_raw":{"mantissa":0,"exponent":0,"rate":null},"uncorrected_blocks":0,"uncorrected_raw":0,"strength":null,"strength_error":"no clear-to-send","strength_percent":null,"level_byte":null})",
		  R"({"event":"sample","command":"monitor","value":{"time_s":0.0,"status":0,"flags":[],"state":"no signal","lock":false,"snr":0,"snr_byte":null,"ber":null,"ber_raw":{"mantissa":0,"exponent":0,"rate":null},"uncorrected_blocks":0,"uncorrected_raw":0,"strength":null,"strength_percent":null,"level_byte":null,"strength_error":"no clear-to-send"}})"}},
		// Two of the core's readings fail (the SNR with the DD status), the status too: a sample
		// lists the errors by name.
		{"the DD status and the BER", nullptr, to(0x64, {0x87, 0x82}),
		 "# signal\n"
		 "SNR = error (no clear-to-send)\n"
		 "SNR_ERROR = no clear-to-send\n"
		 "BER = error (no clear-to-send)\n"
		 "BER_ERROR = no clear-to-send\n"
		 "UNCORRECTED_BLOCKS = 0\n"
		 "UNCORRECTED_RAW = 0 (reply bytes 00 00, low byte first)\n"
		 "STRENGTH = 7196\n"
		 "STRENGTH_PERCENT = 11.0\n"
		 "LEVEL_BYTE = -100 (0x9C, the tuner's signed signal level, -128 to 127)\n"
		 "# monitor count=1\n"
		 "    0.000 s | status error    | signal 0x9C -100 | snr error | ber error | unc 0 | error\n",
		 {R"({"event":"result","command":"signal","text":"signal","snr":null,"snr_error":"no clear-to-send","ber":null,"ber_error":"no clear-to-send","uncorrected_blocks":0,"uncorrected_raw":0,"strength":7196,"strength_percent":11.0,"level_byte":-100,"snr_byte":null,"ber_raw":null})",
		  R"({"event":"sample","command":"monitor","value":{"time_s":0.0,"status":null,"flags":null,"state":null,"lock":null,"snr":null,"snr_byte":null,"ber":null,"ber_raw":null,"uncorrected_blocks":0,"uncorrected_raw":0,"strength":7196,"strength_percent":11.0,"level_byte":-100,"status_error":"no clear-to-send","ber_error":"no clear-to-send","snr_error":"no clear-to-send"}})"}},
		// On a locked channel, every other reading has its value.
		{"the uncorrected blocks on a channel", "tune dvbt 177.5M 7M", to(0x64, {0x84}),
		 "# signal\n"
		 "SNR = 3\n"
		 "SNR_BYTE = 0x78 (120 of 255)\n"
		 "BER = 1\n"
		 "BER_RAW = 1.2e0 (mantissa 120 / 10 x 10^-1)\n"
		 "UNCORRECTED_BLOCKS = error (no clear-to-send)\n"
		 "UNCORRECTED_BLOCKS_ERROR = no clear-to-send\n"
		 "STRENGTH = 17476\n"
		 "STRENGTH_PERCENT = 26.7\n"
		 "LEVEL_BYTE = -60 (0xC4, the tuner's signed signal level, -128 to 127)\n"
		 "# monitor count=1\n"
		 "    0.000 s | status 0x1F SCVYL | signal 0xC4  -60 | snr 0x78 | ber 1.2e0 | unc error | LOCK\n",
		 {R"({"event":"result","command":"signal","text":"signal","snr":3,"snr_byte":120,"ber":1,"ber_raw":{"mantissa":120,"exponent":1,"rate":1.2},"uncorrected_blocks":null,"uncorrected_blocks_error":"no clear-to-send","strength":17476,"strength_percent":26.7,"level_byte":-60,"uncorrected_raw":null})",
		  R"({"event":"sample","command":"monitor","value":{"time_s":0.0,"status":31,"flags":["SIGNAL","CARRIER","VITERBI","SYNC","LOCK"],"state":"locked","lock":true,"snr":3,"snr_byte":120,"ber":1,"ber_raw":{"mantissa":120,"exponent":1,"rate":1.2},"uncorrected_blocks":null,"uncorrected_raw":null,"strength":17476,"strength_percent":26.7,"level_byte":-60,"uncorrected_blocks_error":"no clear-to-send"}})"}},
	};
	// clang-format on
	for (const Silent &c : cases) {
		board.fe.clear_faults();
		board.fe.start_initialised();
		board.fe.inject(sim::Fault{sim::FaultKind::NoCts, c.when, false, false});
		std::vector<std::string> args = {"--bus", "1", "--warm", "run", "signal", "monitor count=1"};
		if (c.tune)
			args.insert(args.begin() + 4, c.tune);
		EXPECT_EQ(run(args), 3) << c.what;
		// The readings' lines: not the tune's, nor the monitor's time.
		std::string text;
		std::istringstream lines(out.str());
		for (std::string line; std::getline(lines, line);)
			if (!line.starts_with("ELAPSED_MS") && (text.empty() ? line == "# signal" : true))
				text += line + "\n";
		EXPECT_EQ(text, c.text) << c.what;
		args.insert(args.begin(), "--json-lines");
		EXPECT_EQ(run(args), 3) << c.what;
		// The signal result and the sample, without the bus problems that the tally reports.
		std::vector<std::string> json_lines;
		std::istringstream objects(out.str());
		for (std::string line; std::getline(objects, line);) {
			auto object = nlohmann::ordered_json::parse(line);
			if (object["command"] == "signal" || object["event"] == "sample") {
				object.erase("problems");
				json_lines.push_back(object.dump());
			}
		}
		EXPECT_EQ(json_lines, c.json_lines) << c.what;
	}
}

struct Unidentified {
	const char *what;
	std::vector<std::string> args;
	int exit;
	std::string message;
};

// Whatever answers part information with zeros is no chip of ours: nothing more is sent to it.
TEST_F(I2cDev, ZeroRepliesAreNoChip)
{
	board.zero_replies = true;
	const Unidentified cases[] = {
		{"init", {"--bus", "1", "init"}, 3, "the tuner at 0x60 answered part information with zeros"},
		{"tune", {"--bus", "1", "tune", "dvbt2", "474M"}, 3, "no tuner of this kind answers there"},
		{"probe", {"--bus", "1", "probe"}, 3, "neither the demodulator (0x64) nor the tuner (0x60"},
	};
	for (const Unidentified &c : cases) {
		board.rdwr_calls = 0;
		EXPECT_EQ(run(c.args), c.exit) << c.what;
		EXPECT_THAT(err.str(), HasSubstr(c.message)) << c.what;
		EXPECT_LT(board.rdwr_calls, 20u) << c.what << ": no firmware, no configuration went out";
		EXPECT_THAT(out.str(), Not(HasSubstr("FIRMWARE"))) << c.what;
	}
}

// A revision the core carries no image for is said as what it is; the chip runs its own.
TEST_F(I2cDev, RevisionWithoutAnImageIsNamed)
{
	board.fe.tuner.back_door().settings().revision = '5';
	EXPECT_EQ(run({"--bus", "1", "init"}), 0) << err.str();
	EXPECT_THAT(out.str(), HasSubstr("TUNER_REVISION = 5\nTUNER_FIRMWARE = none: no image for revision 5 (0x35; part "
					 "information 80 "));
	EXPECT_THAT(out.str(), HasSubstr("DEMOD_FIRMWARE = 803 pieces"));
	EXPECT_EQ(run({"--bus", "1", "probe"}), 0) << err.str();
	EXPECT_THAT(out.str(), HasSubstr("TUNER = revision 5 (0x35), part information 80 "));
	EXPECT_THAT(out.str(), HasSubstr("; no image for this revision\n"));
}

TEST(BusDevicePath, NumbersNamesAndPaths)
{
	EXPECT_EQ(bus_device_path("1"), "/dev/i2c-1");
	EXPECT_EQ(bus_device_path("i2c-12"), "/dev/i2c-12");
	EXPECT_EQ(bus_device_path("/dev/i2c-3"), "/dev/i2c-3");
	EXPECT_EQ(bus_device_path("./i2c-fake"), "./i2c-fake");
	EXPECT_THROW(bus_device_path("usb"), UsageError);
	EXPECT_THROW(bus_device_path(""), UsageError);
	EXPECT_THROW(bus_device_path("-1"), UsageError);
}

} // namespace
} // namespace zarn::ctl

// SPDX-License-Identifier: GPL-2.0
// The built zarnctl binary, run as a newcomer or a script would run it, on the simulator's
// built-in scenario and on small scenarios written here.
#include "cli_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <iterator>
#include <set>

namespace zarn::ctl::test {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

// After "run", one element is one whole command, so the tune string keeps its spaces. Order
// matters: status, signal and params report on the tune before them. The help test looks for this
// same command line in the --help text, so the two change together.
const std::vector<std::string> demo = {"run", "init", "tune dvbt2 474MHz 8MHz plp=1", "status", "signal", "params"};

// Compares the whole of stdout, so a new, renamed or reordered line fails here. The signal figures
// agree with each other: the level byte 0xDD is 221 - 256 = -35; moved up by 128 that is 93, 93 x
// 257 gives STRENGTH 23901, and 93 of 255 is 36.5 percent.
TEST(Cli, DemoCommandOnTheBuiltInScenario)
{
	const Ran r = run_zarnctl(demo);
	EXPECT_EQ(r.exit, 0) << r.err;
	EXPECT_EQ(r.out, "# init\n"
			 "INIT = cold\n"
			 "TUNER_REVISION = 2\n"
			 "TUNER_FIRMWARE = 295 pieces, 3345 bytes\n"
			 "DEMOD_REVISION = 2\n"
			 "DEMOD_FIRMWARE = 803 pieces, 6424 bytes\n"
			 "ELAPSED_MS = 315\n" // the transfers' time at 400 kHz: a cold start is no instant
			 "# tune dvbt2 474MHz 8MHz plp=1\n"
			 "SYSTEM = DVB-T2\n"
			 "FREQUENCY = 474000000\n"
			 "BANDWIDTH = 8000000\n"
			 "PLP = 1\n"
			 "STATUS = 0x1F\n"
			 "FLAGS = SIGNAL CARRIER VITERBI SYNC LOCK\n"
			 "STATE = locked\n"
			 "LOCK = yes\n"
			 "ELAPSED_MS = 412\n"
			 "# status\n"
			 "STATUS = 0x1F\n"
			 "FLAGS = SIGNAL CARRIER VITERBI SYNC LOCK\n"
			 "STATE = locked\n"
			 "LOCK = yes\n"
			 "# signal\n"
			 "SNR = 5\n"
			 "SNR_BYTE = 0xC8 (200 of 255)\n"
			 "BER = none (no measurement)\n"
			 "BER_RAW = none (exponent 0: no measurement)\n"
			 "UNCORRECTED_BLOCKS = 0\n"
			 "UNCORRECTED_RAW = 0 (reply bytes 00 00, low byte first)\n"
			 "STRENGTH = 23901\n"
			 "STRENGTH_PERCENT = 36.5\n"
			 "LEVEL_BYTE = -35 (0xDD, the tuner's signed signal level, -128 to 127)\n"
			 "# params\n"
			 "SYSTEM = DVB-T2\n"
			 "MODULATION = QAM-256\n"
			 "TRANSMISSION_MODE = 32K\n"
			 "GUARD_INTERVAL = 19/256\n"
			 "FEC_INNER = 3/5\n"
			 "INVERSION = off\n");
	EXPECT_EQ(r.err, "") << "a clean run has no diagnostics, and no colour or progress off a terminal";
}

// One result per command, in the order given, so the index below is the command's place after
// "run": init is 0, tune 1, sleep 7. A command put in the middle shifts the indexes after it.
TEST(Cli, JsonDocumentHoldsEveryCommandsResult)
{
	const Ran r = run_zarnctl({"--json", "run", "init", "tune dvbt2 474MHz 8MHz plp=1", "status", "signal", "params",
				   "monitor count=2 interval=250ms", "scan dvbt2 474M 538M", "sleep"});
	// ASSERT rather than EXPECT: after a failed run stdout may hold no document, and Json::parse
	// would then throw instead of showing stderr.
	ASSERT_EQ(r.exit, 0) << r.err;
	// The document is const, so operator[] requires its key to exist and adds nothing. Keys that
	// should be absent are tested with contains().
	const Json doc = Json::parse(r.out);
	EXPECT_EQ(doc["exit_code"], 0);
	EXPECT_EQ(doc["backend"]["kind"], "simulator");
	const Json &res = doc["results"];
	// Stops the test before results 0 to 7 are indexed if one is missing.
	ASSERT_EQ(res.size(), 8u);
	EXPECT_EQ(res[0]["init"], "cold");
	EXPECT_EQ(res[0]["tuner_firmware"]["pieces"], 295);
	EXPECT_EQ(res[1]["command"], "tune");
	EXPECT_EQ(res[1]["plp"], 1);
	EXPECT_EQ(res[1]["lock"], true);
	// Values are JSON numbers here, where the text output prints strings such as "0x1F". A reading
	// that has no value is null, the counterpart of "none" in the text.
	EXPECT_EQ(res[2]["status"], 0x1F);
	EXPECT_EQ(res[2]["flags"], Json({"SIGNAL", "CARRIER", "VITERBI", "SYNC", "LOCK"}));
	EXPECT_EQ(res[3]["snr"], 5);
	EXPECT_TRUE(res[3]["ber"].is_null());
	EXPECT_EQ(res[3]["strength"], 23901);
	EXPECT_EQ(res[4]["modulation"], "QAM-256");
	EXPECT_EQ(res[4]["guard_interval"], "19/256");
	EXPECT_FALSE(res[4].contains("hierarchy")) << "DVB-T2 leaves the DVB-T outputs alone";
	// count=2 gives samples at 0 s and, after the 250 ms interval and 3 ms of transfers, at 0.253
	// s. The exact comparison holds because the parsed number and the literal are the same double.
	ASSERT_EQ(res[5]["samples"].size(), 2u);
	EXPECT_EQ(res[5]["samples"][1]["time_s"], 0.253); // the interval and one reading's transfers at 400 kHz
	EXPECT_EQ(res[5]["samples"][1]["lock"], true);
	ASSERT_EQ(res[6]["channels"].size(), 2u);
	// 538 MHz is the upper end given to the scan, so the range includes its last frequency.
	EXPECT_EQ(res[6]["channels"][1]["frequency"], 538000000);
	EXPECT_EQ(res[6]["channels"][1]["modulation"], "QAM-64");
	EXPECT_EQ(res[7]["power"], "standby");
	EXPECT_FALSE(doc.contains("trace"));
}

// One command line with its expected exit code and some of its output. Exit 1 goes with a report
// of no lock or a scan that finds nothing; signal and params on an untuned simulator still expect
// 0.
struct Alone {
	// Must not be empty: the failure messages read args[0].
	std::vector<std::string> args;
	int exit;
	std::vector<std::string> out; // lines that must be there
};

// A row is a process of its own, so even a bare tune first reports a cold start. Untuned, the
// level byte 0x9C is -100, and (-100 + 128) x 257 gives STRENGTH 7196. BER_RAW 120 / 10 x 0.1 is
// 1.2, shown as the whole number 1. The 13 channels from 600 to 700 MHz fit an 8 MHz raster
// through 474 MHz: 602, 610 and on to 698.
TEST(Cli, EachCommandOnItsOwn)
{
	// clang-format off
	const Alone cases[] = {
		{{"init"}, 0, {"INIT = cold", "DEMOD_FIRMWARE = 803 pieces, 6424 bytes"}},
		{{"sleep"}, 0, {"INIT = cold", "POWER = standby (demodulator powered down, tuner in standby)"}},
		{{"tune", "dvbt2", "474MHz"}, 0, {"INIT = cold", "PLP = 0", "LOCK = yes"}},
		{{"tune", "dvbt", "538M"}, 0, {"SYSTEM = DVB-T", "LOCK = yes"}}, // a DVB-T2 signal for DVB-T
		{{"tune", "dvbc", "346MHz", "6.9Msym/s", "qam256"}, 0,
		 {"SYMBOL_RATE = 6900000", "CONSTELLATION = QAM-256", "LOCK = yes"}},
		{{"tune", "dvbt2", "490M"}, 1, {"STATUS = 0x00", "STATE = no signal", "LOCK = no"}},
		// Every run of the simulator starts from power-on: nothing is tuned.
		{{"status"}, 1, {"STATUS = 0x00", "LOCK = no"}},
		{{"signal"}, 0, {"SNR = 0", "STRENGTH = 7196"}},
		{{"params"}, 0, {"SYSTEM = none"}},
		{{"monitor", "count=2"}, 1, {"    0.000 s | status 0x00 ----- | signal 0x9C -100 | snr -    | ber - | unc 0 | no lock"}},
		{{"run", "tune dvbt 177.5M 7M", "monitor count=1"}, 0,
		 {"    0.000 s | status 0x1F SCVYL | signal 0xC4  -60 | snr 0x78 | ber 1.2e0 | unc 3 | LOCK"}},
		{{"run", "tune dvbt 177.5M 7M", "signal"}, 0,
		 {"SNR = 3", "SNR_BYTE = 0x78 (120 of 255)", "BER = 1", "BER_RAW = 1.2e0 (mantissa 120 / 10 x 10^-1)",
		  "UNCORRECTED_RAW = 3 (reply bytes 03 00, low byte first)",
		  "LEVEL_BYTE = -60 (0xC4, the tuner's signed signal level, -128 to 127)"}},
		// Every symbol rate of the cable raster is tried: 354 MHz carries 6.875 Msym/s.
		{{"scan", "dvbc"}, 0,
		 {"CHANNEL = 346000000 system=DVB-C symbol_rate=6900000 modulation=QAM-256 inversion=off snr=4 strength=25186",
		  "CHANNEL = 354000000 system=DVB-C symbol_rate=6875000 modulation=QAM-64 inversion=off snr=4 strength=24415",
		  "SCANNED = 94", "FOUND = 2"}},
		// The band rasters: 177.5 MHz in VHF III; DVB-T finds the DVB-T2 signal that serves it at 538 MHz.
		{{"scan", "dvbt"}, 0, {"SCANNED = 57", "FOUND = 3"}},
		{{"probe"}, 0, {"DEMOD = revision 2 (0x32), part information 80 2A 00 32 41 00 00 00 00 00 00 00 00",
				"TUNER = revision 2 (0x32), part information 80 1C 00 32 41 00 00 00 00 00 00 00 00"}},
		{{"scan", "dvbt2", "600M", "700M"}, 1, {"SCANNED = 13", "FOUND = 0"}},
	};
	// clang-format on
	for (const Alone &c : cases) {
		const Ran r = run_zarnctl(c.args);
		EXPECT_EQ(r.exit, c.exit) << c.args[0] << ": " << r.err;
		// Contains compares whole lines, so a wanted line must match from start to end, including
		// the monitor line's padding. Neither the order of the lines nor extra ones are checked.
		const auto lines = lines_of(r.out);
		for (const std::string &want : c.out)
			EXPECT_THAT(lines, ::testing::Contains(want))
				<< c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
	}
}

// One scenario is scanned twice, once for each system, to show that a scan reports the channels of
// its own system and leaves out the others.
TEST(Cli, ScanFindsExactlyTheScenariosChannels)
{
	Files files;
	// Keys left out take defaults: no channel sets a bandwidth, yet the report shows 8000000. The
	// 562 MHz channel needs 900 ms to lock, so a scan that gave up sooner would lose it. The DVB-T
	// channel at 522 MHz lies among the others to show that the DVB-T2 scan skips it.
	const std::string scenario = files.write("three.toml", R"(
name = "three and one"
[air]
early_end_ms = 50

[[channel]]
system = "DVB-T2"
frequency_mhz = 490
fft = "16K"
guard_interval = "1/16"
code_rate = "2/3"
constellation = "QAM64"
lock_ms = 120

[[channel]]
system = "DVB-T2"
frequency_mhz = 562
lock_ms = 900

[[channel]]
system = "DVB-T2"
frequency_mhz = 786
plps = [3]                      # found: the scan lets the demodulator choose the PLP

[[channel]]
system = "DVB-T"
frequency_mhz = 522
)");
	Ran r = run_zarnctl({"--sim", scenario, "scan", "dvbt2"});
	EXPECT_EQ(r.exit, 0) << r.err;
	std::vector<std::string> found;
	// rfind with position 0 is a prefix test. The prefix has 10 characters, and substr(10, 9)
	// takes the nine digits after it, as in 490000000; a frequency below 100 MHz would have fewer
	// digits and need another cut.
	for (const auto &line : lines_of(r.out))
		if (line.rfind("CHANNEL = ", 0) == 0)
			found.push_back(line.substr(10, 9));
	// ElementsAre fixes both the number and the order, so a report of 522 MHz would fail here too.
	EXPECT_THAT(found, ElementsAre("490000000", "562000000", "786000000"));
	// The PLP that locked: 0 where the multiplex carries it, else the one found by trying.
	EXPECT_THAT(r.out, HasSubstr("CHANNEL = 490000000 system=DVB-T2 bandwidth=8000000 plp=0 modulation=QAM-64 "
				     "transmission_mode=16K guard_interval=1/16 fec_inner=2/3"));
	// The space at the end closes the number: plp=30 would not match.
	EXPECT_THAT(r.out, HasSubstr("CHANNEL = 786000000 system=DVB-T2 bandwidth=8000000 plp=3 "));
	EXPECT_THAT(r.out, HasSubstr("FOUND = 3\n"));

	// The same file scanned for DVB-T, read as JSON: one channel, and the scenario's name taken
	// from the file's name key.
	r = run_zarnctl({"--sim", scenario, "--json", "scan", "dvbt"});
	EXPECT_EQ(r.exit, 0) << r.err;
	const Json doc = Json::parse(r.out);
	ASSERT_EQ(doc["results"][0]["channels"].size(), 1u);
	EXPECT_EQ(doc["results"][0]["channels"][0]["frequency"], 522000000);
	EXPECT_EQ(doc["backend"]["scenario_name"], "three and one");
}

// A DVB-T2 scan names the PLP of a channel by trying PLP 0 to 7; one beyond them is not
// searched for, a lock wait each, but reported as the demodulator's choice.
TEST(Cli, ScanNamesPlpsWithinBound)
{
	// plps is pasted into the scenario as a TOML array. shown ends in a space so that "plp=7 "
	// cannot match a longer number such as plp=70.
	struct Row {
		const char *plps;
		const char *shown;
	};
	// The rows sit on the bound: 0 is reported when PLPs 0 and 1 are both there, 7 is the last one
	// tried, and 8 is the first beyond.
	const Row rows[] = {
		{"[0, 1]", "plp=0 "},
		{"[7]", "plp=7 "},
		{"[8]", "plp=auto "},
		{"[200]", "plp=auto "},
	};
	Files files;
	for (const Row &row : rows) {
		const std::string scenario = files.write("plp.toml", std::string("name = \"plp\"\n[air]\nearly_end_ms = 50\n"
										 "[[channel]]\nsystem = \"DVB-T2\"\n"
										 "frequency_mhz = 474\nplps = ") +
									     row.plps + "\n");
		// Equal start and end scan a single channel. --trace puts the PLP selections on stderr for
		// the check below.
		const Ran r = run_zarnctl({"--sim", scenario, "--trace", "scan", "dvbt2", "474M", "474M"});
		EXPECT_EQ(r.exit, 0) << row.plps << ": " << r.err;
		EXPECT_THAT(r.out, HasSubstr(std::string("CHANNEL = 474000000 system=DVB-T2 bandwidth=8000000 ") + row.shown))
			<< row.plps;
		// The trace names a selection as "PLP select PLP N". Its absence for 8 shows that the
		// search stopped at 7, which the report alone could not tell.
		EXPECT_THAT(r.err, Not(HasSubstr("PLP select PLP 8"))) << row.plps;
	}
}

// message is a part of stderr, not the whole. There is no exit field because the test expects 2
// for all of them.
struct Refused {
	std::vector<std::string> args;
	std::string message;
};

// Arguments are checked as a whole before the first transfer. In the rows that begin with "run",
// "init" the init is valid, yet it must not run, because a later command is wrong. A script on a
// pipe differs: its earlier lines have already run when a mistake arrives.
TEST(Cli, RefusedInputSendsNothing)
{
	// clang-format off
	const Refused cases[] = {
		{{"run", "init", "tune dvbt2 474MHz plp=300"}, "run: command argument 2: tune: PLP '300' is out of range"},
		{{"tune", "dvbx", "474M"}, "unknown delivery system 'dvbx'; accepted: dvbt, dvbt2, dvbc"},
		{{"tune", "dvbt2", "2000MHz"}, "the tuner takes 42 MHz to 1002 MHz"},
		{{"tune", "dvbt2", "474M", "9MHz"}, "accepted: 1.7, 5, 6, 7, 8 or 10 MHz"},
		{{"tune", "dvbc", "346M", "qam=512"}, "accepted: qam16, qam32, qam64, qam128, qam256, auto"},
		{{"tune", "dvbc", "346M", "8Msym/s"}, "DVB-C takes 870 ksym/s to 7.2 Msym/s"},
		{{"scan", "dvbt2", "858M", "474M"}, "the range runs backwards"},
		{{"run", "init", "monitor count=0"}, "needs real time: give --realtime, or a count"},
		{{"run", "init", "tnue dvbt2 474M"}, "unknown command 'tnue'"},
		{{"frobnicate"}, "frobnicate"},
		{{}, "give a command: init, sleep, tune"},
		{{"--bus", "usb0", "status"}, "bad bus 'usb0': give the bus number (1)"},
		{{"--bus", "1", "--sim", "status"}, "--bus and --sim cannot be used together"},
		{{"--color", "sometimes", "status"}, "--color: 'sometimes' is not a choice; accepted: auto, always, never"},
		// Wording of our own, not CLI11's, and the values shown safe.
		{{"--sim", "", "status"}, "--sim: the scenario file name is empty"},
		{{"tune"}, "tune: give the system and the frequency"},
		{{"--ts-bus-mode", "300", "status"}, "--ts-bus-mode: '300' is not a number 0 to 255"},
		{{"--bus", "1", "--bus-khz", "100", "status"}, "--bus-khz is for the simulator"},
		{{"--bus-khz", "0", "status"}, "--bus-khz: '0' is not a bus clock; give kHz, 10 to 3400"},
		{{"tune", "dvbt", "506M", "qam256"}, "'qam256' is a constellation, which applies to dvbc only"},
		{{"tune", "dvbc", "346M", "-s", "6.9M", "qam64", "6.875M"}, "symbol-rate given twice (--symbol-rate and 6.875M)"},
		{{"monitor", "interval=2h"}, "10ms to 1 hour"},
		{{"tune", "dv\x01\x1b]0;x\x07" "bt", "474M"}, "unknown delivery system 'dv\\x01\\x1B]0;x\\x07bt'"},
		{{"tune", std::string(5000, 'x'), "474M"}, "unknown delivery system '" + std::string(60, 'x') + "...'"},
		{{"run", "-f", "/"}, "run: / is a directory; give a script file"},
		{{"run", "-f", "/dev/zero"}, "larger than 1024 KiB, the most a script file may hold"},
		{{"scan", "dvbt2", "--channels", "/nonexistent-dir/channels.conf"}, "cannot write the channels file"},
	};
	// clang-format on
	for (const Refused &c : cases) {
		// --trace goes in front of the command, where the global options stand, and makes any
		// transfer visible on stderr. The row without arguments becomes a call with --trace alone.
		std::vector<std::string> args = {"--trace"};
		args.insert(args.end(), c.args.begin(), c.args.end());
		const Ran r = run_zarnctl(args);
		EXPECT_EQ(r.exit, 2) << c.message << ": " << r.err;
		EXPECT_EQ(r.out, "") << c.message;
		EXPECT_THAT(r.err, HasSubstr(c.message));
		// One row passes the raw bytes 01, 1B and 07 inside the system name. The message must show
		// them as the printed text \x01, \x1B and \x07, so that a terminal does not act on them.
		EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << c.message << ": no escape reaches the terminal";
		// The row with 5000 letters is the case for this: the message quotes 60 of them and then
		// three dots.
		EXPECT_LT(r.err.size(), 2000u) << c.message << ": a long value is cut";
		// --trace prints every transfer; there is none.
		EXPECT_THAT(r.err, AllOf(Not(HasSubstr(" W ")), Not(HasSubstr(" R ")))) << c.message;
	}
	// With --json a refusal is a document on stdout, where the text mode above leaves stdout
	// empty. The exit code stays 2 and is repeated inside the document.
	const Ran r = run_zarnctl({"--json", "--trace", "tune", "dvbt2", "9GHz"});
	EXPECT_EQ(r.exit, 2);
	const Json doc = Json::parse(r.out);
	EXPECT_EQ(doc["error"]["kind"], "usage");
	EXPECT_THAT(doc["error"]["message"].get<std::string>(), HasSubstr("out of range"));
	EXPECT_EQ(doc["exit_code"], 2);
}

// Scripts can tell the cause by the exit code: 4 for a scenario that cannot be read or understood,
// 3 for the bus.
TEST(Cli, ScenarioAndBusErrorsHaveTheirOwnExitCodes)
{
	Files files;
	const std::string bad = files.write("bad.toml", "[[channel]]\nsystem = \"DVB-S\"\nfrequency_mhz = 474\n");
	Ran r = run_zarnctl({"--sim", bad, "status"});
	EXPECT_EQ(r.exit, 4);
	// The unknown system is on the second line of the file, and the message gives the place as
	// file:line:.
	EXPECT_THAT(r.err, HasSubstr(bad + ":2:"));
	// Writing a file and adding to its path gives a name in an existing directory that has no file
	// behind it.
	r = run_zarnctl({"--sim", files.write("empty.toml", "") + ".missing", "status"});
	EXPECT_EQ(r.exit, 4) << r.err;

	r = run_zarnctl({"--bus", "/dev/i2c-zarn-missing", "status"});
	EXPECT_EQ(r.exit, 3);
	EXPECT_THAT(r.err, HasSubstr("/dev/i2c-zarn-missing does not exist. Check: is the i2c-dev module loaded"));
	// /dev/null exists and can be opened, so this reaches the check of what kind of device it is.
	// With --json the message still goes to stderr, next to the document on stdout.
	r = run_zarnctl({"--json", "--bus", "/dev/null", "status"});
	EXPECT_EQ(r.exit, 3);
	EXPECT_THAT(r.err, HasSubstr("/dev/null is not an I2C adapter device"));
	EXPECT_EQ(Json::parse(r.out)["error"]["kind"], "bus");
	// A terminal is no adapter, whether or not the process has one.
	r = run_zarnctl({"--bus", "/dev/tty", "status"});
	EXPECT_EQ(r.exit, 3);
	// Opening /dev/tty fails with ENXIO in a process that has no controlling terminal, as in many
	// build jobs, and succeeds otherwise. Both cases must give the same message.
	EXPECT_THAT(r.err, AllOf(HasSubstr("/dev/tty is not an I2C"), Not(HasSubstr("no adapter behind it"))));
}

TEST(Cli, RunReadsArgumentsStandardInputAndScripts)
{
	Files files;
	// The second argument is the standard input, which run reads when it is given no commands. A
	// line that starts with # is skipped, and a semicolon separates two commands on one line, each
	// with its own heading in the output.
	Ran r = run_zarnctl({"run"}, "# from a pipe\ntune dvbt2 474MHz plp=1\nstatus; params\n");
	EXPECT_EQ(r.exit, 0) << r.err;
	EXPECT_THAT(r.out, HasSubstr("# status\nSTATUS = 0x1F\n"));
	EXPECT_THAT(r.out, HasSubstr("# params\nSYSTEM = DVB-T2\n"));

	const std::string script = files.write("cable.zarn", "tune dvbc 346M 6.9M qam256\nparams\n");
	r = run_zarnctl({"run", "-f", script});
	EXPECT_EQ(r.exit, 0) << r.err;
	EXPECT_THAT(r.out, HasSubstr("# params\nSYSTEM = DVB-C\nMODULATION = QAM-256\nSYMBOL_RATE = 6900000\n"));

	r = run_zarnctl({"--trace", "run", "-f", files.write("typo.zarn", "init\ntune dvbt2 474M bandwith=8M\n")});
	EXPECT_EQ(r.exit, 2);
	EXPECT_THAT(r.err, HasSubstr("typo.zarn:2: tune: unknown setting 'bandwith=8M'"));
	EXPECT_THAT(r.err, Not(HasSubstr(" W ")));
	// A script that holds only comments counts as no commands and is refused, not treated as a run
	// that succeeded.
	r = run_zarnctl({"run", "-f", files.write("nothing.zarn", "# only a comment\n")});
	EXPECT_EQ(r.exit, 2);
	EXPECT_THAT(r.err, HasSubstr("no commands given"));
}

// Commands in one run share the simulated chips and the last tuning, unlike separate processes,
// which start from power-on again.
TEST(Cli, LaterCommandsSeeWhatEarlierOnesDid)
{
	// The first status shows the lock, the second fails because of the sleep between them. That
	// failure sets the exit code, while the results printed before it remain.
	Ran r = run_zarnctl({"run", "tune dvbt2 474M", "status", "sleep", "status"});
	EXPECT_THAT(r.out, HasSubstr("# status\nSTATUS = 0x1F\n"));
	EXPECT_THAT(r.out, HasSubstr("# sleep\nPOWER = standby"));
	// The demodulator asleep does not answer the status command.
	EXPECT_EQ(r.exit, 3) << r.err;
	EXPECT_THAT(r.err, HasSubstr("the demodulator never showed clear-to-send for 1 command (first: DD status)"));
	// A status that was not read is no status: not 0x00.
	EXPECT_THAT(r.out, ::testing::EndsWith("# status\nSTATUS = error\nSTATUS_ERROR = no clear-to-send\nLOCK = unknown\n"));

	// A tune after a sleep wakes the chips first, without firmware.
	r = run_zarnctl({"run", "tune dvbt2 474M", "sleep", "tune dvbt2 474M plp=1", "params"});
	EXPECT_EQ(r.exit, 0) << r.err;
	EXPECT_THAT(r.out, HasSubstr("# tune dvbt2 474M plp=1\nINIT = wake-up\nSYSTEM = DVB-T2"));
	// The PLP of the last tune that gave one.
	r = run_zarnctl({"run", "tune dvbt2 474M plp=1", "tune dvbt2 474M"});
	// The second tune gives no PLP and reports PLP = 1 from the first. Alone in a new process the
	// same tune reports PLP = 0.
	EXPECT_THAT(r.out, ::testing::EndsWith(
				   "PLP = 1\nSTATUS = 0x1F\nFLAGS = SIGNAL CARRIER VITERBI SYNC LOCK\n"
				   "STATE = locked\nLOCK = yes\nELAPSED_MS = 410\n")); // 400 ms lock wait, 10 ms on the bus
}

TEST(Cli, TraceNamesEveryTransferAndWarmSendsNoFirmware)
{
	Ran r = run_zarnctl({"--trace", "tune", "dvbt2", "474MHz", "plp=1"});
	EXPECT_EQ(r.exit, 0);
	EXPECT_THAT(r.err, HasSubstr("demod W 02  part info revision '2' -> patch_A20, 803 pieces"));
	EXPECT_THAT(r.err, HasSubstr("demod W 52 01 01  PLP select PLP 1"));
	// The frequency is sent in Hz, low byte first: 474000000 is 0x1C40AA80, hence 80 AA 40 1C.
	EXPECT_THAT(r.err, HasSubstr("tuner W 41 00 00 00 80 AA 40 1C  tune 474.000 MHz"));
	EXPECT_THAT(r.err, HasSubstr("sleep 100 ms"));

	// With --warm the first init is already a wake-up, so the trace may mention neither firmware
	// nor the part information that a cold start reads to choose it.
	r = run_zarnctl({"--trace", "--warm", "run", "init", "tune dvbt2 474M"});
	EXPECT_EQ(r.exit, 0) << r.err;
	EXPECT_THAT(r.out, HasSubstr("INIT = wake-up"));
	EXPECT_THAT(r.err, HasSubstr("wake-up 2 reset 0x08"));
	EXPECT_THAT(r.err, AllOf(Not(HasSubstr("firmware")), Not(HasSubstr("part info"))));

	// The exit code is not checked: nothing is tuned, so status reports no lock and does not exit
	// with 0. The single command makes two trace entries, and the first is the one examined.
	r = run_zarnctl({"--json", "--trace", "status"});
	const Json doc = Json::parse(r.out);
	ASSERT_EQ(doc["trace"].size(), 2u);
	EXPECT_EQ(doc["trace"][0]["bytes"], "87 00");
	EXPECT_EQ(doc["trace"][0]["name"], "DD status");
	EXPECT_EQ(r.err.find(" W "), std::string::npos) << "with --json the trace is in the document";
}

TEST(Cli, HelpShowsTheGrammarAndTheExitCodes)
{
	Ran r = run_zarnctl({"--help"});
	EXPECT_EQ(r.exit, 0);
	// The pieces are matched to the character, including the four spaces after an exit code, so a
	// change to the help's layout shows up here as well.
	EXPECT_THAT(r.out, AllOf(HasSubstr("tune dvbt|dvbt2 FREQ [BANDWIDTH] [plp=ID|auto]"), HasSubstr("Exit codes:"),
				 HasSubstr("1    done, but the last lock report showed no lock"),
				 HasSubstr("3    bus or chip error"), HasSubstr("4    scenario error"),
				 HasSubstr("zarnctl run init 'tune dvbt2 474MHz 8MHz plp=1' status signal params")));
	// The man page is made from this text: no CLI11 wording in it.
	EXPECT_THAT(r.out, AllOf(Not(HasSubstr("Excludes")), Not(HasSubstr("UINT")), Not(HasSubstr("INT in")),
				 HasSubstr("--bus-khz N"), HasSubstr("probe")));
	r = run_zarnctl({"tune", "--help"});
	EXPECT_EQ(r.exit, 0);
	EXPECT_THAT(r.out, HasSubstr("zarnctl tune dvbc 346MHz 6.9Msym/s qam256"));
}

// One oversized input with the exit code and the part of stderr it must produce. The code depends
// on the input's role: 4 for a scenario, 2 for a script.
struct Bounded {
	std::vector<std::string> args;
	std::string input; // on a pipe
	int exit;
	std::string message;
};

// Inputs of any size are refused at their limit, with the limit said; nothing is read past it.
TEST(Cli, InputsAreBoundedAndTheLimitIsSaid)
{
	Files files;
	// 1024 x 1024 + 1 bytes is one byte over the limit. In both formats # begins a comment, so the
	// content has no mistake of its own and the size is what gets refused.
	const std::string big_script = files.write("big.zarn", std::string(1024 * 1024 + 1, '#'));
	const std::string big_scenario = files.write("big.toml", std::string(1024 * 1024 + 1, '#'));
	const Bounded cases[] = {
		{{"--sim", "/dev/zero", "status"}, "", 4, "/dev/zero: the scenario file is larger than 1024 KiB"},
		{{"--sim", big_scenario, "status"}, "", 4, "the scenario file is larger than 1024 KiB"},
		{{"run", "-f", "/dev/zero"}, "", 2, "the script /dev/zero is larger than 1024 KiB"},
		{{"run", "-f", big_script}, "", 2, "is larger than 1024 KiB, the most a script file may hold"},
		{{"run"}, std::string(std::size_t{70} * 1024, 'x'), 2, "stdin:1: the line is longer than 64 KiB"},
		{{"run"}, "status\n" + std::string(std::size_t{70} * 1024, 'x'), 2, "stdin:2: the line is longer than 64 KiB"},
	};
	for (const Bounded &c : cases) {
		const Ran r = run_zarnctl(c.args, c.input);
		EXPECT_EQ(r.exit, c.exit) << c.message << ": " << r.err;
		EXPECT_THAT(r.err, HasSubstr(c.message));
		// "terminate called" is what the C++ runtime prints for an uncaught exception; a refusal
		// has to be an ordinary error message instead.
		EXPECT_THAT(r.err, Not(HasSubstr("terminate called")));
	}
}

// A script on a pipe runs line by line as it arrives: a program can drive zarnctl.
TEST(Cli, ScriptOnAPipeRunsLineByLine)
{
	// Child keeps the process running between calls, so writes and waits can alternate.
	// run_zarnctl hands over the whole input at once and returns the finished result, which could
	// not show when a line ran.
	Child child({"run"});
	child.write_in("tune dvbt2 474M plp=1\n");
	// Output to a pipe is normally buffered, so this also needs zarnctl to flush a command's
	// result before it waits for the next line.
	ASSERT_TRUE(child.wait_out("LOCK = yes\n")) << "the first line ran before the second was written";
	child.write_in("params; status\n");
	ASSERT_TRUE(child.wait_out("# status\nSTATUS = 0x1F\n"));
	child.write_in("tune dvbt2 9GHz\nstatus\n"); // a mistake ends the run there
	EXPECT_EQ(child.finish(), 2);
	EXPECT_THAT(child.err, HasSubstr("stdin:3: tune: frequency '9GHz' is out of range"));
	EXPECT_THAT(child.out, ::testing::EndsWith("# status\nSTATUS = 0x1F\nFLAGS = SIGNAL CARRIER VITERBI SYNC LOCK\n"
						   "STATE = locked\nLOCK = yes\n"));
}

// exit follows the shell's rule of 128 plus the signal number: SIGINT is 2 and gives 130, SIGTERM
// is 15 and gives 143.
struct Stopped {
	int signal;
	int exit;
	const char *name;
	std::vector<std::string> args;
	// Seen before the signal is sent, so the signal arrives while the last command is at work and
	// something has been measured.
	std::string wait_for; // on the terminal (stderr)
	const char *kept;     // the array the document keeps
};

// SIGINT and SIGTERM end the run with one document that holds what was measured so far.
TEST(Cli, SignalsEndWithEverythingMeasuredSoFar)
{
	// clang-format off
	const Stopped cases[] = {
		{SIGINT, 130, "SIGINT", {"--json", "--realtime", "run", "tune dvbt2 474M", "monitor count=1000 interval=20ms"},
		 "monitor: 3 readings", "samples"},
		{SIGTERM, 143, "SIGTERM", {"--json", "--realtime", "run", "tune dvbt2 474M", "monitor count=1000 interval=20ms"},
		 "monitor: 3 readings", "samples"},
		{SIGINT, 130, "SIGINT", {"--json", "--realtime", "scan", "dvbt2", "--raster", "eu-uhf"}, "1 found", "channels"},
		{SIGINT, 130, "SIGINT", {"--json", "--realtime", "run", "tune dvbt2 474M", "monitor -n 0 interval=20ms", "status"},
		 "monitor: 3 readings", "samples"},
	};
	// clang-format on
	for (const Stopped &c : cases) {
		// These rows use --realtime so that there is time to interrupt: 1000 readings at 20 ms
		// take about 20 seconds, where the virtual clock would not wait. "monitor -n 0" has no end
		// of its own.
		Child child(c.args);
		ASSERT_TRUE(child.wait_err(c.wait_for)) << c.name << ": " << child.err;
		child.signal(c.signal);
		EXPECT_EQ(child.finish(), c.exit) << c.name;
		const Json doc = Json::parse(child.out); // one valid document
		EXPECT_EQ(doc["interrupted"], c.name);
		EXPECT_EQ(doc["exit_code"], c.exit);
		// The interrupted command must be the last result. In the row that has a status after the
		// monitor, this shows that the status was not started.
		const Json &last = doc["results"].back();
		EXPECT_EQ(last["interrupted"], true) << c.name;
		// At least three samples, because more may arrive between the wait and the signal; a scan
		// needs at least one channel. kept is a C string, so strcmp compares the text where ==
		// would compare pointers.
		EXPECT_GE(last[c.kept].size(), std::strcmp(c.kept, "samples") == 0 ? 3u : 1u) << c.name << ": kept";
		// The scan row has a single result; in the run rows result 0 is the tune before the
		// monitor.
		if (doc["results"].size() > 1) {
			EXPECT_EQ(doc["results"][0]["lock"], true) << "the commands before it are there";
		}
	}
	// Text: the lines already printed stay; the exit code names the signal.
	Child child({"--realtime", "monitor", "count=1000", "interval=20ms"});
	// Nothing is tuned, so a reading ends in "no lock". Waiting for the first one makes sure the
	// signal meets a running monitor.
	ASSERT_TRUE(child.wait_out("no lock\n"));
	child.signal(SIGTERM);
	EXPECT_EQ(child.finish(), 143);
	EXPECT_THAT(child.err, HasSubstr("terminated (SIGTERM)"));
}

// A default pass of the three systems finds every channel of the built-in scenario, and writes
// what locked as a channels file that dvbv5-zap reads.
TEST(Cli, DefaultScansFindEveryBuiltInChannel)
{
	Files files;
	// A set, because the passes overlap: the DVB-T scan also finds the 538 MHz channel that the
	// DVB-T2 scan reports.
	std::set<std::string> found;
	std::string conf;
	for (const char *system : {"dvbt", "dvbt2", "dvbc"}) {
		const std::string path = files.write(std::string(system) + ".conf", "");
		const Ran r = run_zarnctl({"--json", "scan", system, "--channels", path});
		EXPECT_EQ(r.exit, 0) << r.err;
		const Json doc = Json::parse(r.out);
		for (const Json &ch : doc["results"][0]["channels"])
			found.insert(std::to_string(ch["frequency"].get<std::uint32_t>()));
		// Read after the process has ended, when the file is complete. The three files are joined
		// into one text, so the checks below do not depend on which scan wrote an entry.
		std::ifstream in(path);
		conf += std::string(std::istreambuf_iterator<char>(in), {});
	}
	EXPECT_EQ(found, (std::set<std::string>{"177500000", "474000000", "506000000", "538000000", "346000000", "354000000"}));
	EXPECT_THAT(conf,
		    HasSubstr("[t-177.5]\n\tDELIVERY_SYSTEM = DVBT\n\tFREQUENCY = 177500000\n\tBANDWIDTH_HZ = 7000000\n"));
	// The file has its own spelling, with QAM/256 where the report prints QAM-256, and its section
	// name holds the system, the MHz and, for DVB-T2, the PLP.
	EXPECT_THAT(conf, HasSubstr("[t2-474-plp0]\n\tDELIVERY_SYSTEM = DVBT2\n\tFREQUENCY = 474000000\n\tBANDWIDTH_HZ = "
				    "8000000\n\tSTREAM_ID = 0\n\tMODULATION = QAM/256\n"));
	EXPECT_THAT(conf, HasSubstr("[c-354]\n\tDELIVERY_SYSTEM = DVBC/ANNEX_A\n\tFREQUENCY = 354000000\n\tSYMBOL_RATE = "
				    "6875000\n\tMODULATION = QAM/64\n"));
}

// The virtual clock counts each transfer's time at the bus clock: a cold start takes time.
TEST(Cli, BusClockSetsTheElapsedTime)
{
	// Returns the elapsed time of the first command in the document. It uses EXPECT because
	// gtest's ASSERT macros return without a value, which does not compile in a lambda that
	// returns a number.
	auto elapsed = [](const std::vector<std::string> &args) {
		const Ran r = run_zarnctl(args);
		EXPECT_EQ(r.exit, 0) << r.err;
		return Json::parse(r.out)["results"][0]["elapsed_ms"].get<unsigned int>();
	};
	const unsigned int at_400 = elapsed({"--json", "init"});
	const unsigned int at_100 = elapsed({"--json", "--bus-khz", "100", "init"});
	EXPECT_GT(at_400, 0u) << "a cold start of about 1,150 transfers is no instant";
	// Three times rather than exactly four leaves room for rounding and for time that does not
	// depend on the clock. With the 315 ms of the demo's cold start, the slow bus must take more
	// than 945 ms.
	EXPECT_GT(at_100, 3 * at_400) << "a quarter of the clock, about four times the time";
	// The document also records the clock that was used. Only the document is examined, since an
	// untuned status does not exit with 0.
	EXPECT_EQ(Json::parse(run_zarnctl({"--json", "--bus-khz", "100", "status"}).out)["backend"]["bus_khz"], 100);
}

} // namespace
} // namespace zarn::ctl::test

// SPDX-License-Identifier: GPL-2.0
// The command grammar shared by the program's arguments and `run`: positional words, key=value
// settings and options give the same commands; wrong ones are refused before anything runs.
#include "commands.h"
#include "errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zarn::ctl {
namespace {

using ::testing::HasSubstr;

// Parses command text into Command values and checks the request held in each one's action
// variant, without running any of them. Single lines pass through one(), which splits the words
// and parses them under the place name "test", the prefix the refusal cases later look for. Whole
// scripts and `run` arguments go through parse_script and parse_run_arguments, whose results keep
// the order of the text. std::get throws when the variant holds another type, so a line taken for
// the wrong command fails its test. Refusals arrive as UsageError.
Command one(const std::string &line)
{
	return parse_command(split_words(line, "test"), "test");
}

TEST(Commands, TuneFormsGiveTheSameRequest)
{
	// The last form names no bandwidth, so the 8 MHz expected of it is the default.
	for (const char *line : {"tune dvbt2 474MHz 8MHz plp=1", "tune dvbt2 474000000 bw=8M plp=1",
				 "tune DVB-T2 474M --plp 1 --bandwidth 8MHz", "tune dvbt2 474M -p 1"}) {
		const Command c = one(line);
		const auto &t = std::get<TuneCmd>(c.action);
		EXPECT_EQ(t.system, System::DVBT2) << line;
		EXPECT_EQ(t.frequency_hz, 474000000u) << line;
		EXPECT_EQ(t.bandwidth_hz, 8000000u) << line;
		// ASSERT ends the test here, because the next line dereferences the optional.
		ASSERT_TRUE(t.plp) << line;
		// The extra parentheses keep the comma inside the braces from splitting the macro's
		// arguments.
		EXPECT_EQ(*t.plp, (Plp{false, 1})) << line;
	}
	// Copied, not bound by reference: the Command returned by one() is gone at the end of this
	// statement.
	const auto t = std::get<TuneCmd>(one("tune dvbt2 474M").action);
	EXPECT_FALSE(t.plp) << "no PLP given: the core keeps the last one";
	EXPECT_EQ(t.bandwidth_hz, 8000000u);
}

TEST(Commands, CableTakesSymbolRateAndConstellation)
{
	for (const char *line :
	     {"tune dvbc 346MHz 6.9Msym/s qam256", "tune dvbc 346M sr=6900k qam=256", "tune dvbc 346M -s 6.9M -m QAM-256"}) {
		const auto t = std::get<TuneCmd>(one(line).action);
		EXPECT_EQ(t.system, System::DVBC) << line;
		EXPECT_EQ(t.symbol_rate, 6900000u) << line;
		EXPECT_EQ(t.modulation, QAM_256) << line;
	}
	const auto t = std::get<TuneCmd>(one("tune dvbc 346M").action);
	EXPECT_EQ(t.symbol_rate, 6900000u);
	EXPECT_EQ(t.modulation, QAM_AUTO);
	// The option has already filled the symbol rate, so the bare word must be recognised by its
	// form and not by its position.
	const auto q = std::get<TuneCmd>(one("tune dvbc 346M -s 6.875M qam64").action);
	EXPECT_EQ(q.symbol_rate, 6875000u) << "a constellation word is no symbol rate";
	EXPECT_EQ(q.modulation, QAM_64);
}

TEST(Commands, ScanRangeAndStep)
{
	auto s = std::get<ScanCmd>(one("scan dvbt2").action);
	// VHF III 177.5 ... 226.5 MHz in 7 MHz channels, then UHF 474 ... 858 MHz in 8 MHz channels.
	ASSERT_EQ(s.steps().size(), 57u);
	EXPECT_EQ(s.steps().front(), (ScanCmd::Step{177500000, 7000000}));
	// Index 7 is the last VHF channel: 177.5 + 7 x 7 = 226.5 MHz. Those 8 channels and the (858 -
	// 474) / 8 + 1 = 49 of UHF make the 57 above.
	EXPECT_EQ(s.steps()[7], (ScanCmd::Step{226500000, 7000000}));
	EXPECT_EQ(s.steps()[8], (ScanCmd::Step{474000000, 8000000}));
	EXPECT_EQ(s.steps().back(), (ScanCmd::Step{858000000, 8000000}));
	// FROM and TO limit the raster; they do not move it.
	s = std::get<ScanCmd>(one("scan dvbt 470M 490M bw=7MHz").action);
	// Counting from FROM would give 470, 478 and 486 MHz; the raster's own channels are kept
	// instead, and 490 MHz shows that TO is inclusive.
	EXPECT_EQ(s.frequencies(), (std::vector<std::uint32_t>{474000000, 482000000, 490000000}));
	EXPECT_EQ(s.steps()[0].bandwidth_hz, 7000000u) << "a bandwidth given overrides the band's";
	// With FROM alone the scan runs to the end of the raster; the first channel at or above 180
	// MHz is 177.5 + 7 = 184.5 MHz.
	s = std::get<ScanCmd>(one("scan dvbt2 --raster eu-vhf 180M").action);
	EXPECT_EQ(s.frequencies(),
		  (std::vector<std::uint32_t>{184500000, 191500000, 198500000, 205500000, 212500000, 219500000, 226500000}));
	s = std::get<ScanCmd>(one("scan dvbt2 raster=500M:10M:530M").action);
	EXPECT_EQ(s.frequencies(), (std::vector<std::uint32_t>{500000000, 510000000, 520000000, 530000000}));
	s = std::get<ScanCmd>(one("scan dvbc").action);
	EXPECT_EQ(s.frequencies().size(), 94u); // 114 ... 858 MHz every 8 MHz
	// Without sr= a cable scan carries three symbol rates, compared here in order; a given rate
	// replaces the whole list.
	EXPECT_EQ(s.symbol_rates, (std::vector<std::uint32_t>{6900000, 6875000, 6950000}));
	EXPECT_EQ(std::get<ScanCmd>(one("scan dvbc sr=6.875M").action).symbol_rates, (std::vector<std::uint32_t>{6875000}));
	s = std::get<ScanCmd>(one("scan dvbc 346M 354M step=8M qam=64").action);
	EXPECT_EQ(s.frequencies(), (std::vector<std::uint32_t>{346000000, 354000000}));
	EXPECT_EQ(s.tune.modulation, QAM_64);
	const auto m = std::get<MonitorCmd>(one("monitor count=3 interval=500ms").action);
	EXPECT_EQ(m.count, 3u);
	EXPECT_EQ(m.interval_ms, 500u);
	EXPECT_EQ(std::get<MonitorCmd>(one("monitor -n 2 -i 2s").action).interval_ms, 2000u);
}

TEST(Commands, RefusedCommandsSayWhy)
{
	// Each pair is a line and a part of its message. The step=100k case asks for 960 MHz / 100 kHz
	// + 1 = 9601 channels, above the limit of 2000. The last two cases check that a control byte
	// is quoted as printable text and that a 200-letter word is cut to 60 letters and an ellipsis.
	const std::pair<std::string, std::string> cases[] = {
		{"tnue dvbt2 474M", "unknown command 'tnue'; commands: init, sleep, tune"},
		{"tune", "tune: "},
		{"tune dvbt2", "give the system and the frequency"},
		{"tune atsc 474M", "accepted: dvbt, dvbt2, dvbc"},
		{"tune dvbt2 474M 8MHz 7MHz", "unexpected '7MHz'"},
		{"tune dvbt2 474M 8MHz bw=7MHz", "bandwidth given twice (bw=7MHz and 8MHz)"},
		{"tune dvbt2 474M plp=1 --plp 2", "plp given twice"},
		{"tune dvbt2 474M plp=256", "PLP ids are 0 to 255"},
		{"tune dvbt2 474M qam=256", "a constellation applies to dvbc only"},
		{"tune dvbt 474M sr=6.9M", "a symbol rate applies to dvbc only"},
		{"tune dvbc 346M plp=0", "a PLP applies to dvbt and dvbt2 only"},
		{"tune dvbc 346M bw=8M", "a bandwidth applies to dvbt and dvbt2 only"},
		{"tune dvbt2 474M colour=blue", "unknown setting 'colour=blue'; tune takes bandwidth=, symbol-rate="},
		{"tune dvbt2 474M --fast", "tune: "},
		{"status now", "status: "},
		{"scan dvbt2 858M 474M", "the range runs backwards"},
		{"scan dvbt2 42M 1002M step=100k", "at most 2000 are scanned"},
		{"monitor count=many", "bad count 'many'"},
		{"run status", "run cannot be nested"},
		// Each word for what it is, and wording of our own where CLI11 had its own.
		{"tune dvbt 506M qam256", "'qam256' is a constellation, which applies to dvbc only"},
		{"tune dvbc 346M -s 6.9M qam64 6.875M", "symbol-rate given twice (--symbol-rate and 6.875M)"},
		{"tune dvbt2 474M --plp", "--plp needs a value"},
		{"status now", "status: unexpected 'now'"},
		{"scan dvbt2 raster=eu-mars",
		 "unknown raster 'eu-mars'; accepted: eu-vhf, eu-uhf, eu-cable, or FIRST:STEP:LAST"},
		{"scan dvbt2 raster=eu-uhf step=8M", "give a raster (raster=eu-uhf) or a step from FROM"},
		{"scan dvbt2 300M 400M --raster eu-uhf", "no channel of the rasters (eu-uhf) lies from 300 MHz to 400 MHz"},
		{"tune dvbx\x1b[31m 474M", "unknown delivery system 'dvbx\\x1B[31m'"},
		{"tune " + std::string(200, 'a') + " 474M", "unknown delivery system '" + std::string(60, 'a') + "...'"},
	};
	for (const auto &[line, message] : cases) {
		try {
			one(line);
			// Reached only if nothing was thrown; the failure is not fatal, so the remaining cases
			// still run.
			ADD_FAILURE() << line << ": accepted";
		} catch (const UsageError &e) {
			EXPECT_THAT(e.what(), HasSubstr(message)) << line;
			// Looks for the raw escape byte; the quoted form, a backslash followed by x1B, is
			// allowed.
			EXPECT_EQ(std::string(e.what()).find('\x1b'), std::string::npos)
				<< line << ": no escape reaches the terminal";
			EXPECT_THAT(e.what(), HasSubstr("test:")) << line << ": the message says where";
		}
	}
}

TEST(Commands, ScriptsAndRunArguments)
{
	const std::string script = "# bring-up\n"
				   "init\n"
				   "\n"
				   "tune dvbt2 474MHz plp=1   # the T2 multiplex\n"
				   "status; signal\n"
				   "tune dvbc '346 MHz' 6.9M\n";
	const auto commands = parse_script(script, "bring-up.zarn");
	// Comments and blank lines yield no command, and the semicolon line yields two: 1 + 1 + 2 + 1
	// = 5. ASSERT guards the indexing below.
	ASSERT_EQ(commands.size(), 5u);
	// The stored text loses the trailing comment and the spaces before it.
	EXPECT_EQ(commands[1].text, "tune dvbt2 474MHz plp=1");
	EXPECT_TRUE(std::holds_alternative<SignalCmd>(commands[3].action));
	// The quotes keep "346 MHz" one word despite its space.
	EXPECT_EQ(std::get<TuneCmd>(commands[4].action).frequency_hz, 346000000u);

	const auto args = parse_run_arguments({"init", "tune dvbt2 474MHz 8MHz plp=1; status", "params"});
	// The second argument holds two commands, so status is at index 2.
	ASSERT_EQ(args.size(), 4u);
	EXPECT_TRUE(std::holds_alternative<StatusCmd>(args[2].action));

	try {
		// One bad line refuses the whole script, valid lines before it included; the message
		// counts lines from 1.
		parse_script("init\nstatus\ntune dvbt2 9GHz\n", "bring-up.zarn");
		ADD_FAILURE() << "accepted";
	} catch (const UsageError &e) {
		EXPECT_THAT(e.what(), HasSubstr("bring-up.zarn:3: tune: frequency '9GHz' is out of range"));
	}
	try {
		// Arguments are counted from 1 too, so the open quote is reported in argument 2.
		parse_run_arguments({"init", "tune dvbt2 'x"});
		ADD_FAILURE() << "accepted";
	} catch (const UsageError &e) {
		EXPECT_THAT(e.what(), HasSubstr("run: command argument 2: unterminated single quote"));
	}
}

} // namespace
} // namespace zarn::ctl

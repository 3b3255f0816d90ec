// SPDX-License-Identifier: GPL-2.0
// The messages of the built binary for mistakes a new user makes: each says once what was wrong,
// about the word that was, and what is accepted.
#include "cli_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zarn::ctl::test {
namespace {

using ::testing::HasSubstr;

struct Said {
	std::vector<std::string> args;
	std::string message; // the whole of stderr, after "zarnctl: error: "
};

TEST(Messages, EachMistakeIsNamedOnce)
{
	const Said cases[] = {
		{{"tune", "dvbc", "346M", "6.9M", "qam8"},
		 "tune: unknown constellation 'qam8'; accepted: qam16, qam32, qam64, qam128, qam256, auto"},
		{{"tune", "dvbc", "346M", "6.9M", "512"},
		 "tune: unknown constellation '512'; accepted: qam16, qam32, qam64, qam128, qam256, auto"},
		{{"--ts-bus-mode", "256", "status"}, "--ts-bus-mode: '256' is not a number 0 to 255"},
		{{"--color", "sometimes", "status"}, "--color: 'sometimes' is not a choice; accepted: auto, always, never"},
		{{"--bus-khz", "5", "status"}, "--bus-khz: '5' is not a bus clock; give kHz, 10 to 3400 (100, 400, 1000)"},
		{{"--frobnicate", "status"}, "unknown option '--frobnicate' (zarnctl --help lists the options)"},
		{{"status", "--frobnicate"}, "status: unknown option '--frobnicate' (zarnctl status --help lists its options)"},
		{{"run", "-f", "a", "-f", "b"},
		 "run: --file given more than once; give it once (zarnctl run --help says what it "
		 "takes)"},
		{{"run", "-f"}, "run: --file needs a value (zarnctl run --help says which)"},
	};
	for (const Said &c : cases) {
		const Ran r = run_zarnctl(c.args);
		EXPECT_EQ(r.exit, 2) << c.message;
		EXPECT_EQ(r.err, "zarnctl: error: " + c.message + "\n");
	}
	// A reading before any tune says how the simulator starts: from power-on, or with --warm from
	// chips initialised before.
	for (const auto &[args, start] :
	     {std::pair{std::vector<std::string>{"status"}, "starts from power-on at every run"},
	      std::pair{std::vector<std::string>{"--warm", "status"}, "starts every run of zarnctl untuned (with --warm"}}) {
		const Ran read = run_zarnctl(args);
		EXPECT_THAT(read.err, HasSubstr(start)) << args[0];
		EXPECT_EQ(lines_of(read.err).size(), 1u) << args[0];
	}
	// Zeros that end a fraction are no precision the tuner lacks.
	const Ran r = run_zarnctl({"tune", "dvbt2", "474.00000000000000000000M"});
	EXPECT_EQ(r.exit, 0) << r.err;
	EXPECT_THAT(r.out, HasSubstr("FREQUENCY = 474000000\n"));
}

// Colour ends before the line does, so that a line read alone is whole.
TEST(Messages, ColourEndsBeforeTheLineEnds)
{
	const Ran r = run_zarnctl({"--color", "always", "run", "tune dvbt2 474M", "monitor count=1", "tune dvbt2 490M"});
	EXPECT_EQ(r.exit, 1) << r.err;
	const Ran refused = run_zarnctl({"--color", "always", "tune", "dvbt2", "9GHz"});
	EXPECT_THAT(refused.err, HasSubstr("\033[1;31merror: \033[0m"));
	for (const std::string &text : {r.out, refused.err}) {
		EXPECT_THAT(text, HasSubstr("\033[0m"));
		for (const std::string &line : lines_of(text))
			EXPECT_EQ(line.find("\033[1;") == std::string::npos, line.find("\033[0m") == std::string::npos)
				<< "each line that starts a colour ends it: " << line;
	}
}

} // namespace
} // namespace zarn::ctl::test

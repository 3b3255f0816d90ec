// SPDX-License-Identifier: GPL-2.0
// SIGINT, SIGTERM and SIGHUP on the built binary, whatever the run waits on: each ends it with its
// own exit code and the JSON document of what was measured, leaves no temporary file, and a
// second signal while the run ends loses nothing.
#include "cli_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace zarn::ctl::test {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;

struct Signal {
	int signal;
	int exit;
	const char *name;
};
constexpr Signal signals[] = {{SIGINT, 130, "SIGINT"}, {SIGTERM, 143, "SIGTERM"}, {SIGHUP, 129, "SIGHUP"}};

std::vector<std::string> with_json(std::vector<std::string> args)
{
	args.insert(args.begin(), "--json");
	return args;
}

// An interval of an hour, a FIFO nobody writes: the run ends all the same, as the signal says.
TEST(Signals, EachEndsTheRunWhateverItWaitsOn)
{
	Files files;
	const std::string fifo = files.path("fifo");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
	for (const Signal &s : signals) {
		Child child({"--json", "--realtime", "run", "tune dvbt2 474M", "monitor -n 0 interval=1h"});
		ASSERT_TRUE(child.wait_err("monitor: 1 reading")) << s.name << ": " << child.err;
		child.signal(s.signal);
		EXPECT_EQ(child.finish(), s.exit) << s.name;
		const Json doc = Json::parse(child.out);
		EXPECT_EQ(doc["interrupted"], s.name);
		EXPECT_EQ(doc["exit_code"], s.exit);
		EXPECT_EQ(doc["results"][1]["samples"].size(), 1u) << s.name;

		for (const std::vector<std::string> &waits :
		     {std::vector<std::string>{"--replay", fifo, "status"}, {"--sim", fifo, "status"}, {"run", "-f", fifo}}) {
			Child waiting(with_json(waits));
			ASSERT_TRUE(waiting.wait_open(fifo)) << s.name << " " << waits.front();
			waiting.signal(s.signal);
			EXPECT_EQ(waiting.finish(), s.exit) << s.name << " " << waits.front();
			const Json d = Json::parse(waiting.out);
			EXPECT_EQ(d["error"]["kind"], "interrupted") << s.name << " " << waits.front();
			EXPECT_EQ(d["interrupted"], s.name) << waits.front();
		}
	}
}

// A script on a pipe waits for its next line: a signal ends the wait, after the lines that ran.
TEST(Signals, EachEndsAScriptWaitingForItsNextLine)
{
	for (const Signal &s : signals) {
		Child child({"run"});
		child.write_in("tune dvbt2 474M\n");
		ASSERT_TRUE(child.wait_out("LOCK = yes\n")) << s.name;
		child.signal(s.signal); // the pipe stays open: the run waits for a line that never comes
		EXPECT_EQ(child.finish_keeping_input(), s.exit) << s.name;
		EXPECT_THAT(child.err, HasSubstr(s.signal == SIGINT ? "interrupted (SIGINT)" : s.name)) << s.name;
	}
}

// An interrupted scan leaves its channels file as it was, and nothing beside it.
TEST(Signals, AnInterruptedScanLeavesNoFileBehind)
{
	Files files;
	const std::string conf = files.write("ch.conf", "old\n");
	for (const Signal &s : signals) {
		Child child({"--json", "--realtime", "scan", "dvbt2", "--raster", "eu-uhf", "--channels", conf});
		ASSERT_TRUE(child.wait_err("1 found")) << s.name << ": " << child.err;
		child.signal(s.signal);
		EXPECT_EQ(child.finish(), s.exit) << s.name;
		EXPECT_EQ(Json::parse(child.out)["results"][0]["channels"].size(), 1u) << s.name;
		EXPECT_EQ(read_file(conf), "old\n") << s.name;
		std::size_t names = 0;
		for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(files.path("")))
			names++;
		EXPECT_EQ(names, 1u) << s.name << ": no temporary file is left";
	}
}

// Killed outright (SIGKILL, which no handler sees) while a scan holds its channels file: where the
// file system has files without a name (O_TMPFILE), the file is as it was and nothing is beside it.
TEST(Signals, AScanKilledOutrightLeavesNoFileBehind)
{
	Files files;
	const std::string conf = files.write("ch.conf", "old\n");
	const int unnamed = open(files.path("").c_str(), O_TMPFILE | O_WRONLY, 0600);
	if (unnamed < 0)
		GTEST_SKIP() << "no files without a name here: a killed run leaves its temporary file";
	close(unnamed);
	Child child({"--realtime", "scan", "dvbt2", "--raster", "eu-uhf", "--channels", conf});
	ASSERT_TRUE(child.wait_err("1 found")) << child.err;
	child.signal(SIGKILL);
	EXPECT_EQ(child.finish(), 128 + SIGKILL);
	EXPECT_EQ(read_file(conf), "old\n");
	std::vector<std::string> names;
	for (const auto &e : std::filesystem::directory_iterator(files.path("")))
		names.push_back(e.path().filename().string());
	EXPECT_EQ(names, std::vector<std::string>{"ch.conf"}) << "no temporary file is left";
}

// Signals that come while the run ends (a user pressing Ctrl-C again, a supervisor's SIGTERM) lose
// nothing: here the run has ended and waits to write its document to a full pipe.
TEST(Signals, SignalsWhileTheDocumentIsWrittenLoseNothing)
{
	Child child({"--json", "--quiet", "run", "tune dvbt2 474M", "monitor count=4000"});
	ASSERT_TRUE(child.wait_out_pending(65536)) << "the document fills the pipe";
	for (const Signal &s : signals)
		for (int i = 0; i < 3; i++) {
			child.signal(s.signal);
			poll(nullptr, 0, 1); // handled one by one, not merged
		}
	EXPECT_EQ(child.finish(), 0) << "the run had ended";
	const Json doc = Json::parse(child.out);
	EXPECT_EQ(doc["results"][1]["samples"].size(), 4000u);
}

} // namespace
} // namespace zarn::ctl::test

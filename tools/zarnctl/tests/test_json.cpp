// SPDX-License-Identifier: GPL-2.0
// The JSON of the built binary: one shape for the same readings in every command, the same keys
// whatever was read, numbers as numbers, and JSON lines that stream as the readings come.
#include "cli_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <set>
#include <thread>

namespace zarn::ctl::test {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;

std::set<std::string> keys_of(const Json &object, const std::set<std::string> &leave_out = {"command", "text"})
{
	std::set<std::string> keys;
	for (const auto &[key, value] : object.items())
		if (!leave_out.contains(key) && !key.ends_with("_error"))
			keys.insert(key);
	return keys;
}

Json document(const std::vector<std::string> &args)
{
	const Ran r = run_zarnctl(args);
	EXPECT_LE(r.exit, 1) << r.err;
	return Json::parse(r.out);
}

TEST(Json, TheSameReadingsHaveTheSameKeysEverywhere)
{
	// Read before a tune (no standard, no measurement) and after it: the same keys.
	const Json doc = document({"--json", "run", "signal", "monitor count=1", "status", "tune dvbt2 474M", "signal",
				   "monitor count=1", "scan dvbt2 --raster 490M:8M:490M", "probe"});
	const Json &res = doc["results"];
	const std::set<std::string> signal = keys_of(res[0]);
	EXPECT_EQ(keys_of(res[4]), signal);
	EXPECT_EQ(signal, (std::set<std::string>{"snr", "snr_byte", "ber", "ber_raw", "uncorrected_blocks", "uncorrected_raw",
						 "strength", "strength_percent", "level_byte"}));
	// A sample repeats the lock report of status and the readings of signal, under their keys.
	std::set<std::string> sample = signal;
	sample.merge(keys_of(res[2]));
	sample.insert("time_s");
	EXPECT_EQ(keys_of(res[1]["samples"][0]), sample) << "a sample names its readings as status and signal do";
	EXPECT_EQ(keys_of(res[5]["samples"][0]), sample);
	for (const char *key : {"status", "flags", "state", "lock"}) {
		EXPECT_EQ(res[1]["samples"][0][key], res[2][key]) << key << ", before the tune";
		EXPECT_EQ(res[5]["samples"][0][key], res[3][key]) << key << ", after it";
	}
	EXPECT_EQ(res[5]["samples"][0]["ber_raw"], res[4]["ber_raw"]);
	EXPECT_EQ(keys_of(res[2]), keys_of(res[3], {"command", "text", "init", "tuner_revision", "demod_revision", "system",
						    "frequency", "bandwidth", "plp", "elapsed_ms"}))
		<< "status and tune report the lock alike";
	EXPECT_EQ(res[6]["channels"], Json::array()) << "a scan that found nothing has its channels, none";
	// Numbers are numbers.
	EXPECT_EQ(res[3]["tuner_revision"], 2);
	EXPECT_EQ(res[3]["demod_revision"], 2);
	EXPECT_EQ(res[7]["demod"]["revision"], 2);
	EXPECT_EQ(res[7]["demod"]["revision_byte"], 0x32);
	EXPECT_EQ(res[7]["demod"]["address"], 0x64);
	EXPECT_EQ(res[7]["tuner"]["address"], 0x60);
}

// One object per line as it comes: the first sample of a monitor without a count is there while
// the monitor waits for its next interval, an hour away.
TEST(Json, JsonLinesStreamTheReadingsAsTheyCome)
{
	Child child({"--json-lines", "--realtime", "run", "tune dvbt2 474M", "monitor -n 0 interval=1h"});
	ASSERT_TRUE(child.wait_out("\"event\":\"sample\"")) << child.err;
	ASSERT_TRUE(child.wait_out("\n"));
	child.signal(SIGINT);
	EXPECT_EQ(child.finish(), 130);
	const auto lines = lines_of(child.out);
	ASSERT_EQ(lines.size(), 4u) << child.out;
	std::vector<std::string> events;
	for (const std::string &line : lines)
		events.push_back(Json::parse(line)["event"]);
	EXPECT_EQ(events, (std::vector<std::string>{"result", "sample", "result", "end"}));
	EXPECT_EQ(Json::parse(lines[1])["value"]["lock"], true);
	EXPECT_EQ(Json::parse(lines[2])["interrupted"], true);
	const Json end = Json::parse(lines[3]);
	EXPECT_EQ(end["interrupted"], "SIGINT");
	EXPECT_EQ(end["exit_code"], 130);
	EXPECT_EQ(end["backend"]["kind"], "simulator");

	const Ran scan = run_zarnctl({"--json-lines", "scan", "dvbt2", "470M", "540M"});
	EXPECT_EQ(scan.exit, 0) << scan.err;
	const auto found = lines_of(scan.out);
	ASSERT_EQ(found.size(), 4u);
	EXPECT_EQ(Json::parse(found[0])["value"]["frequency"], 474000000);
	EXPECT_EQ(Json::parse(found[1])["value"]["frequency"], 538000000);
	EXPECT_EQ(Json::parse(found[2])["found"], 2);
	EXPECT_THAT(found[3], HasSubstr("\"event\":\"end\""));
}

struct Interrupted {
	std::vector<std::string> args;     // in real time: a run that the signal stops in its last command
	std::string wait_for;              // on standard output (JSON lines) or the terminal
	std::vector<std::string> whole;    // the same command, run to its end
	std::set<std::string> not_reached; // keys of the whole one that the stopped one has not either
};

// A result has the same keys whether its command ran to its end or was stopped (here by SIGINT): a
// value the command did not reach is null. In the document and in JSON lines.
TEST(Json, AnInterruptedResultHasTheKeysOfAWholeOne)
{
	const std::set<std::string> first_tune = {"init", "tuner_revision", "demod_revision"};
	const Interrupted cases[] = {
		// The second tune waits for a lock on an empty frequency.
		{{"--json-lines", "--realtime", "run", "tune dvbt2 474M", "tune dvbt2 490M"},
		 "\"lock\":true",
		 {"--json", "tune", "dvbt2", "490M"},
		 first_tune},
		{{"--json-lines", "--realtime", "run", "tune dvbc 346M", "tune dvbc 362M"},
		 "\"lock\":true",
		 {"--json", "tune", "dvbc", "362M"},
		 first_tune},
		{{"--json", "--realtime", "scan", "dvbt2", "--raster", "eu-uhf", "--channels", "/dev/null"},
		 "1 found",
		 {"--json", "scan", "dvbt2", "470M", "480M", "--channels", "/dev/null"},
		 {}},
		{{"--json-lines", "--realtime", "scan", "dvbt2", "--raster", "eu-uhf"},
		 "\"event\":\"channel\"",
		 {"--json", "scan", "dvbt2", "470M", "480M"},
		 {"channels"}},
		{{"--json", "--realtime", "run", "tune dvbt2 474M", "monitor -n 0 interval=1h"},
		 "monitor: 1 reading",
		 {"--json", "monitor", "count=1"},
		 {}},
		{{"--json-lines", "--realtime", "run", "tune dvbt2 474M", "monitor -n 0 interval=1h"},
		 "\"event\":\"sample\"",
		 {"--json", "monitor", "count=1"},
		 {"samples"}},
	};
	for (const Interrupted &c : cases) {
		const std::string what = c.args[0] + " " + c.args.back();
		Child child(c.args);
		const bool on_stdout = c.wait_for.starts_with('"');
		ASSERT_TRUE(on_stdout ? child.wait_out(c.wait_for) : child.wait_err(c.wait_for)) << what << ": " << child.err;
		// What is waited for comes just before the command that the signal is to stop: give that
		// one time to start (each case's last command runs for a second or more in real time), so
		// that the signal does not fall between the two, slowly emulated or not.
		std::this_thread::sleep_for(std::chrono::milliseconds(300));
		child.signal(SIGINT);
		EXPECT_EQ(child.finish(), 130) << what;
		Json stopped;
		if (c.args[0] == "--json")
			stopped = Json::parse(child.out)["results"].back();
		else
			for (const std::string &line : lines_of(child.out))
				if (const Json j = Json::parse(line); j["event"] == "result")
					stopped = j; // the last result: the interrupted command's
		ASSERT_EQ(stopped["interrupted"], true) << what << ": " << child.out;
		const Json whole = document(c.whole)["results"][0];
		std::set<std::string> expected = keys_of(whole);
		for (const std::string &key : c.not_reached)
			expected.erase(key);
		expected.insert("interrupted");
		EXPECT_EQ(keys_of(stopped, {"command", "text", "event"}), expected) << what;
		EXPECT_EQ(stopped["elapsed_ms"], nullptr) << what;
	}
}

} // namespace
} // namespace zarn::ctl::test

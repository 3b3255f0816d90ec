// The JSON of the built binary: one shape for the same readings in every command, the same keys
// whatever was read, numbers as numbers, and JSON lines that stream as the readings come.
#include "cli_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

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

} // namespace
} // namespace zarn::ctl::test

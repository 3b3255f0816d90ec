// SPDX-License-Identifier: GPL-2.0
// A scan's channels file on the built binary: the dvbv5 format with every parameter the scan
// detected, read back by Debian's dvb-format-convert (dvb-tools) and carried through its other
// formats unchanged.
#include "cli_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

namespace zarn::ctl::test {
namespace {

using ::testing::HasSubstr;

// The entries of a dvbv5 channels file, in order: KEY -> VALUE ("[name]" as key "name").
using Entry = std::map<std::string, std::string>;
std::vector<Entry> dvbv5_entries(const std::string &text)
{
	std::vector<Entry> entries;
	for (const std::string &line : lines_of(text)) {
		if (line.starts_with('[')) {
			entries.emplace_back();
			entries.back()["name"] = line.substr(1, line.size() - 2);
			continue;
		}
		const auto eq = line.find(" = ");
		if (!entries.empty() && line.starts_with('\t') && eq != std::string::npos)
			entries.back()[line.substr(1, eq - 1)] = line.substr(eq + 3);
	}
	return entries;
}

// Runs a program found on PATH, its output dropped; its exit code (127: not there).
int run_tool(const std::vector<std::string> &args)
{
	std::vector<std::string> words = args;
	std::vector<char *> argv;
	for (auto &w : words)
		argv.push_back(w.data());
	argv.push_back(nullptr);
	const pid_t pid = fork();
	if (pid == 0) {
		const int null = open("/dev/null", O_WRONLY);
		dup2(null, 1);
		dup2(null, 2);
		execvp(argv[0], argv.data());
		_exit(127);
	}
	int status = 0;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The 1.7 MHz channel of DVB-T2 is 1712 kHz wide: so the file says, and so the command line may.
TEST(ChannelsFile, HoldsTheDetectedParametersAndDvbv5Bandwidths)
{
	Files files;
	const std::string scenario = files.write("narrow.toml", R"(
name = "narrow"
[[channel]]
system = "DVB-T2"
frequency_mhz = 474
bandwidth_mhz = 1.7
fft = "8K"
guard_interval = "1/8"
code_rate = "2/3"
constellation = "QAM16"
)");
	const std::string conf = files.path("narrow.conf");
	for (const char *bandwidth : {"bw=1.7MHz", "bw=1712kHz", "bw=1712000"}) {
		const Ran r = run_zarnctl(
			{"--sim", scenario, "scan", "dvbt2", "--raster", "474M:8M:474M", bandwidth, "--channels", conf});
		ASSERT_EQ(r.exit, 0) << bandwidth << ": " << r.err;
		EXPECT_EQ(read_file(conf), "# Channels that locked in zarnctl scan dvbt2 (dvbv5 channels format, dvbv5-zap "
					   "-c)\n\n"
					   "[t2-474-plp0]\n"
					   "\tDELIVERY_SYSTEM = DVBT2\n"
					   "\tFREQUENCY = 474000000\n"
					   "\tBANDWIDTH_HZ = 1712000\n"
					   "\tSTREAM_ID = 0\n"
					   "\tMODULATION = QAM/16\n"
					   "\tTRANSMISSION_MODE = 8K\n"
					   "\tGUARD_INTERVAL = 1/8\n"
					   "\tCODE_RATE_HP = 2/3\n"
					   "\tINVERSION = OFF\n\n")
			<< bandwidth;
	}
	const Ran dvbt = run_zarnctl({"scan", "dvbt", "--raster", "506M:8M:506M", "--channels", conf});
	ASSERT_EQ(dvbt.exit, 0) << dvbt.err;
	EXPECT_THAT(read_file(conf), HasSubstr("\tMODULATION = QAM/64\n\tTRANSMISSION_MODE = 8K\n\tGUARD_INTERVAL = "
					       "1/4\n\tHIERARCHY = NONE\n\tCODE_RATE_HP = 2/3\n"));
	const Ran refused = run_zarnctl({"tune", "dvbt", "474M", "1712kHz"});
	EXPECT_EQ(refused.exit, 2) << "DVB-T has no 1.7 MHz channel";
}

struct Trip {
	const char *system; // the scan's
	const char *format; // dvb-format-convert's in between
	const char *delsys; // -s, which ZAP needs: that system's entries only
};

// What a default scan of each system writes survives Debian's converter to its other formats and
// back: every key, but what the format in between cannot carry (CHANNEL: the inversion; ZAP: the
// entries of other systems).
TEST(ChannelsFile, SurvivesDvbFormatConvertToZapAndChannelAndBack)
{
	if (run_tool({"dvb-format-convert", "--version"}) == 127)
		GTEST_SKIP() << "dvb-format-convert is not installed (Debian's dvb-tools; scripts/lib.sh installs it)";
	Files files;
	const Trip trips[] = {
		{"dvbt", "CHANNEL", nullptr}, {"dvbt2", "CHANNEL", nullptr},   {"dvbc", "CHANNEL", nullptr},
		{"dvbt", "ZAP", "DVBT"},      {"dvbc", "ZAP", "DVBC/ANNEX_A"},
	};
	for (const Trip &t : trips) {
		const std::string what = std::string(t.system) + " through " + t.format;
		const std::string conf = files.path(std::string(t.system) + ".conf");
		const std::string middle = files.path("middle"), back = files.path("back.conf");
		const Ran r = run_zarnctl({"scan", t.system, "--channels", conf});
		ASSERT_EQ(r.exit, 0) << what << ": " << r.err;
		std::vector<std::string> there = {"dvb-format-convert", "-I", "DVBV5", "-O", t.format, conf, middle};
		std::vector<std::string> again = {"dvb-format-convert", "-I", t.format, "-O", "DVBV5", middle, back};
		if (t.delsys != nullptr) {
			there.insert(there.begin() + 1, {"-s", t.delsys});
			again.insert(again.begin() + 1, {"-s", t.delsys});
		}
		ASSERT_EQ(run_tool(there), 0) << what << ": the converter reads the file";
		ASSERT_EQ(run_tool(again), 0) << what;

		std::vector<Entry> written = dvbv5_entries(read_file(conf));
		if (t.delsys != nullptr)
			std::erase_if(written, [&](const Entry &e) { return e.at("DELIVERY_SYSTEM") != t.delsys; });
		std::vector<Entry> returned = dvbv5_entries(read_file(back));
		if (t.delsys != nullptr) // ZAP keeps the names, and turns other systems' entries into its own
			std::erase_if(returned, [&](const Entry &e) {
				return std::none_of(written.begin(), written.end(),
						    [&](const Entry &w) { return w.at("name") == e.at("name"); });
			});
		ASSERT_FALSE(written.empty()) << what;
		ASSERT_EQ(returned.size(), written.size()) << what;
		for (std::size_t i = 0; i < written.size(); i++)
			for (const auto &[key, value] : written[i]) {
				if (std::string(t.format) == "CHANNEL" && (key == "name" || key == "INVERSION"))
					continue;
				EXPECT_EQ(returned[i].contains(key) ? returned[i].at(key) : "(none)", value)
					<< what << ": " << written[i].at("name") << " " << key;
			}
	}
}

} // namespace
} // namespace zarn::ctl::test

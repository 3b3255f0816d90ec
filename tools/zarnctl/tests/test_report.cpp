// SPDX-License-Identifier: GPL-2.0
// What the reporter keeps while it prints: a long monitor runs in flat memory.
#include "report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace zarn::ctl {
namespace {

struct Kept {
	bool json;
	std::size_t samples;
	std::size_t kept;    // elements held for the document
	std::size_t dropped; // counted in samples_dropped
};

TEST(Report, MonitorSamplesAreNotKeptBeyondTheirBound)
{
	constexpr std::size_t n = Reporter::max_items;
	const Kept cases[] = {
		{false, n, 0, 0},      // text: printed, nothing kept
		{false, 10 * n, 0, 0}, // ten times as many: still nothing
		{true, n, n, 0},       // the document holds the first max_items
		{true, 10 * n, n, 9 * n},
	};
	for (const Kept &c : cases) {
		std::ostringstream out, err;
		Style style;
		style.json = c.json;
		Reporter r(out, err, style);
		r.begin("monitor count=0", "monitor");
		for (std::size_t i = 0; i < c.samples; i++) {
			Json sample;
			sample["time_s"] = static_cast<double>(i);
			r.item("samples", sample, "line");
		}
		EXPECT_EQ(r.kept_items(), c.kept) << c.json << " " << c.samples;
		r.end();
		r.finish(Exit::Ok);
		if (c.json) {
			const Json doc = Json::parse(out.str());
			EXPECT_EQ(doc["results"][0]["samples"].size(), c.kept);
			EXPECT_EQ(doc["results"][0].value("samples_dropped", std::size_t{0}), c.dropped);
		} else {
			const std::string text = out.str();
			EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), c.samples);
		}
	}
}

TEST(Report, UserValuesAreShownSafe)
{
	const std::pair<std::string, std::string> cases[] = {
		{"dvbt", "dvbt"},
		{std::string("a\x1b[31mb\x07", 8), "a\\x1B[31mb\\x07"},
		{std::string("\0x", 2), "\\x00x"},
		{std::string(100, 'z'), std::string(60, 'z') + "..."},
	};
	for (const auto &[in, want] : cases)
		EXPECT_EQ(shown(in), want);
	EXPECT_EQ(printable("line\x1b]0;t\x07\n"), "line\\x1B]0;t\\x07\n");
}

} // namespace
} // namespace zarn::ctl

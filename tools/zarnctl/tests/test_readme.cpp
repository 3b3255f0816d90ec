// SPDX-License-Identifier: GPL-2.0
// What the README and docs/zarnctl.md show of zarnctl is what the built binary prints and runs.
#include "cli_runner.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zarn::ctl::test {
namespace {

std::string source_text(const std::string &relative)
{
	return read_file(source_path(relative));
}

// The lines of the fenced block that the line `command` opens, up to the fence.
std::string block_after(const std::string &text, const std::string &command)
{
	const auto at = text.find(command + "\n");
	if (at == std::string::npos)
		return "(no block opened by " + command + ")";
	const auto from = at + command.size() + 1;
	return text.substr(from, text.find("```", from) - from);
}

TEST(Readme, DemoOutputIsWhatZarnctlPrints)
{
	const Ran r = run_zarnctl({"run", "init", "tune dvbt2 474MHz 8MHz plp=1", "status", "signal", "params"});
	ASSERT_EQ(r.exit, 0) << r.err;
	const std::string command = "$ zarnctl run init 'tune dvbt2 474MHz 8MHz plp=1' status signal params";
	EXPECT_EQ(block_after(source_text("README.md"), command), r.out) << "README.md";
	EXPECT_EQ(block_after(source_text("docs/zarnctl.md"), command), r.out) << "docs/zarnctl.md, First run";
}

// The example script the README names is there, and runs.
TEST(Readme, ExampleScriptRuns)
{
	const std::string script = "tools/zarnctl/bring-up.zarn";
	EXPECT_NE(source_text("README.md").find("zarnctl run -f " + script), std::string::npos);
	const Ran r = run_zarnctl({"run", "-f", source_path(script)});
	EXPECT_EQ(r.exit, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_NE(r.out.find("# monitor count=3 interval=500ms\n"), std::string::npos) << r.out;
}

} // namespace
} // namespace zarn::ctl::test

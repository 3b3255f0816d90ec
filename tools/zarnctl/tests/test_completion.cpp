// SPDX-License-Identifier: GPL-2.0
// The bash completion of the source tree, run by bash with the bash-completion package as a user's
// shell runs it: file names where files go, the command after the global options, each setting
// offered until it is given.
#include "cli_runner.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace zarn::ctl::test {
namespace {

constexpr const char *bash_completion = "/usr/share/bash-completion/bash_completion";

struct Completion {
	std::string line; // what was typed; the completion is of its last word
	std::string offered;
};

TEST(Completion, OffersFilesCommandsAndSettingsWhereTheyGo)
{
	if (!std::filesystem::exists(bash_completion))
		GTEST_SKIP() << "no bash-completion package here";
	Files files;
	for (const char *name : {"chan.conf", "chx.txt", "air.toml", "my.scenario"})
		files.write(name, "");
	const Completion cases[] = {
		{"zarnctl t", "tune"},
		{"zarnctl tune dvbt2 474", "474MHz 474kHz 474GHz 474M 474k"},
		{"zarnctl scan dvbt2 channels=ch", "chan.conf chx.txt"},
		{"zarnctl scan dvbt2 --channels ch", "chan.conf chx.txt"},
		{"zarnctl --sim a", "air.toml"},
		{"zarnctl --sim tu", "tune"},
		{"zarnctl --sim my.scenario tu", "tune"},
		{"zarnctl --bus 1 --warm --json s", "sleep status signal scan"},
		{"zarnctl --record x.rec --trace p", "params probe"},
		{"zarnctl tune -", "--bandwidth --plp --symbol-rate --constellation -b -p -s -m --help -h"},
		{"zarnctl tune dvbt2 474M plp=1 ", "bw="},
		{"zarnctl tune dvbt2 474M -p 1 -", "--bandwidth -b --help -h"},
		{"zarnctl tune dvbc 346M sr=6.9M -", "--constellation -m --help -h"},
		{"zarnctl monitor count=5 ", "interval="},
	};
	std::string script = fmt::format(". {}\n. {}/tools/zarnctl/zarnctl.bash-completion\ncd {}\n", bash_completion,
					 ZARNCTL_SOURCE_DIR, files.path(""));
	script += R"(comp() {
	read -ra COMP_WORDS <<<"$1"
	[[ $1 == *" " ]] && COMP_WORDS+=("")
	COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMP_LINE=$1 COMP_POINT=${#1} COMPREPLY=()
	_zarnctl zarnctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
	echo "${COMPREPLY[*]}"
}
)";
	for (const Completion &c : cases)
		script += "comp '" + c.line + "'\n";
	const std::string path = files.write("complete.sh", script);
	FILE *bash = popen(("bash " + path + " 2>&1").c_str(), "r");
	ASSERT_NE(bash, nullptr);
	std::string out;
	char buf[4096];
	while (const std::size_t n = fread(buf, 1, sizeof buf, bash))
		out.append(buf, n);
	EXPECT_EQ(pclose(bash), 0) << out;
	const std::vector<std::string> lines = lines_of(out);
	ASSERT_EQ(lines.size(), std::size(cases)) << out;
	for (std::size_t i = 0; i < lines.size(); i++)
		EXPECT_EQ(lines[i], cases[i].offered) << cases[i].line;
}

} // namespace
} // namespace zarn::ctl::test

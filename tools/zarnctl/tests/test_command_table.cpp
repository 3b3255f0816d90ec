// SPDX-License-Identifier: GPL-2.0
// The command table is zarnctl's one list of commands: the docs' command list and the bash
// completion's command words must name the same commands in the same order, and the completion
// must know every option a command takes.
#include "commands.h"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace zarn::ctl;

namespace {

std::string source_file(const std::string &path)
{
	std::ifstream in(std::filesystem::path(ZARNCTL_SOURCE_DIR) / path);
	EXPECT_TRUE(in) << "cannot read " << path;
	std::ostringstream text;
	text << in.rdbuf();
	return text.str();
}

std::vector<std::string> table_names()
{
	std::vector<std::string> names;
	for (const CommandEntry &c : command_table())
		names.emplace_back(c.name);
	return names;
}

// The first column of the first table under "## Commands": "| `tune SYSTEM FREQ ...` |" names
// tune.
std::vector<std::string> docs_command_names(const std::string &doc)
{
	std::vector<std::string> names;
	const auto start = doc.find("\n## Commands\n");
	if (start == std::string::npos)
		return names;
	std::istringstream section(doc.substr(start));
	bool in_table = false;
	for (std::string line; std::getline(section, line);) {
		if (line.rfind('|', 0) != 0) {
			if (in_table)
				break;
			continue;
		}
		in_table = true;
		if (line.rfind("| `", 0) == 0)
			names.push_back(line.substr(3, line.find_first_of(" `", 3) - 3));
	}
	return names;
}

// The words of `local commands="..."`.
std::vector<std::string> completion_command_words(const std::string &script)
{
	constexpr std::string_view marker = "local commands=\"";
	std::vector<std::string> words;
	const auto start = script.find(marker);
	if (start == std::string::npos)
		return words;
	const auto from = start + marker.size();
	std::istringstream list(script.substr(from, script.find('"', from) - from));
	for (std::string w; list >> w;)
		words.push_back(w);
	return words;
}

} // namespace

TEST(CommandTable, DocsAndCompletionNameEveryCommandInTableOrder)
{
	EXPECT_EQ(docs_command_names(source_file("docs/zarnctl.md")), table_names()) << "docs/zarnctl.md, ## Commands";
	EXPECT_EQ(completion_command_words(source_file("tools/zarnctl/zarnctl.bash-completion")), table_names())
		<< "zarnctl.bash-completion, local commands=";
}

TEST(CommandTable, CompletionKnowsEveryOptionOfEveryCommand)
{
	const std::string script = source_file("tools/zarnctl/zarnctl.bash-completion");
	CLI::App app;
	CommandParser parser(app);
	for (const CLI::App *sub : app.get_subcommands({}))
		for (const CLI::Option *option : sub->get_options())
			for (const std::string &name : option->get_lnames())
				EXPECT_NE(script.find("--" + name), std::string::npos)
					<< sub->get_name() << " --" << name << " is missing from the completion";
}

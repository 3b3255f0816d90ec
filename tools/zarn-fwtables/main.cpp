// SPDX-License-Identifier: GPL-2.0
// zarn-fwtables: checks the chip makers' firmware files and writes the core's image tables.
#include "fwtables.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using zarn::fwtables::Framing;
using zarn::fwtables::ImageSpec;
using zarn::fwtables::images;
using zarn::fwtables::LoadedImage;

// Runs four firmware images through three steps, locate, check and write, with `images` driving
// the options, the help text and the file lookup alike. The command line names a directory, single
// files or both; these become a list of LoadedImage entries, which the check fills with bytes and
// the writer turns into one include file. The write is reached only when the whole list has
// passed, so a bad file leaves an earlier output untouched. The exit status tells a rejected file
// or failed write from a wrong command line.
constexpr int exit_rejected = 1;
constexpr int exit_usage = 2;
constexpr std::size_t problems_shown = 20;

std::string description()
{
	std::string d = "Checks the chip makers' firmware files and writes the image tables the core is built\n"
			"with (an include file for ZARN_FIRMWARE_TABLES). Each file must have the shape the driver\n"
			"expects; a file that does not is rejected with the line or offset, what was expected and\n"
			"what was found, and nothing is written.\n\nFiles (name in --dir, option, shape):\n";
	for (const ImageSpec &s : images)
		d += fmt::format("  {:<17} --{:<10} {} {}, {}-framed, {}\n", s.file, s.option, s.chip, s.array,
				 s.framing == Framing::Lines ? "line" : "record", s.shape());
	d += "\nExamples:\n"
	     "  zarn-fwtables --dir /srv/firmware -o build/zarn_fw_tables.h\n"
	     "  zarn-fwtables --dir fw --patch-b40 other/B40.bin --check\n"
	     "\nExit status: 0 tables written (or, with --check, every file good); 1 a file was rejected,\n"
	     "could not be read, or the output could not be written; 2 wrong command line.";
	return d;
}

// Where each image's file is: its own option, or its name in --dir. Nothing, after saying which
// ones have no file, when some have none.
std::optional<std::vector<LoadedImage>> locate_files(const std::string &dir, std::map<std::string_view, std::string> &files)
{
	std::vector<LoadedImage> loaded;
	bool missing = false;
	for (const ImageSpec &s : images) {
		// main has made an entry for this option, empty when it was not given, and a path in it
		// wins over --dir. The lookup by operator[] is why `files` cannot be const.
		std::string path = files[s.option];
		if (path.empty() && !dir.empty())
			path = dir + "/" + std::string(s.file);
		if (path.empty()) {
			std::fprintf(stderr, "zarn-fwtables: no file for %.*s: give --%.*s FILE, or --dir DIR holding %.*s\n",
				     int(s.array.size()), s.array.data(), int(s.option.size()), s.option.data(),
				     int(s.file.size()), s.file.data());
			missing = true;
			// Going on instead of returning lets one run name all images that lack a file.
			continue;
		}
		// The pointer stays good because `images` outlives the list. Entries keep its order, which
		// the written tables follow.
		loaded.push_back({&s, path, {}});
	}
	if (missing)
		return std::nullopt;
	return loaded;
}

// Reads every file and checks its shape, saying what is wrong with each (at most problems_shown
// lines a file); true when all are good.
bool read_and_check(std::vector<LoadedImage> &loaded)
{
	bool good = true;
	for (LoadedImage &img : loaded) {
		if (auto err = zarn::fwtables::read_file(img.path, img.bytes)) {
			std::fprintf(stderr, "zarn-fwtables: %s\n", err->c_str());
			good = false;
			// Without its bytes this file has no shape to check, but the remaining files still get
			// their turn.
			continue;
		}
		const std::vector<std::string> problems = zarn::fwtables::check_image(*img.shape, img.bytes, img.path);
		for (std::size_t i = 0; i < problems.size() && i < problems_shown; i++)
			std::fprintf(stderr, "zarn-fwtables: %s\n", problems[i].c_str());
		// A file with 25 problems prints 20 of them and then "and 5 more problems"; one with
		// exactly 20 gets no such line.
		if (problems.size() > problems_shown)
			std::fprintf(stderr, "zarn-fwtables: %s: and %zu more problems\n", img.path.c_str(),
				     problems.size() - problems_shown);
		if (!problems.empty())
			good = false;
	}
	return good;
}

} // namespace

int main(int argc, char **argv)
{
	CLI::App app{description(), "zarn-fwtables"};
	std::string dir;
	std::string output;
	bool check_only = false;
	std::map<std::string_view, std::string> files;
	app.add_option("-d,--dir", dir, "Directory holding the four files under the names above")
		->check(CLI::ExistingDirectory);
	// The parser keeps a reference to each map value until parse() runs. Inserting into a std::map
	// does not move earlier values, so those references hold while the loop adds more.
	for (const ImageSpec &s : images)
		app.add_option(fmt::format("--{}", s.option), files[s.option],
			       fmt::format("File for {} (instead of {} in --dir)", s.array, s.file));
	auto *out_opt = app.add_option("-o,--output", output, "Include file to write");
	app.add_flag("--check", check_only, "Check the files only; write nothing")->excludes(out_opt);
	try {
		app.parse(argc, argv);
		// Thrown inside the try so that it is printed and mapped like the parser's own errors.
		// --help leaves parse() by an exception first and so needs no --output.
		if (!check_only && output.empty())
			throw CLI::RequiredError("--output (or --check)");
	} catch (const CLI::ParseError &e) {
		// exit() prints the help or the error and returns CLI11's own code: 0 for --help stays 0,
		// any other becomes 2.
		const int rc = app.exit(e);
		return rc == 0 ? 0 : exit_usage;
	}

	std::optional<std::vector<LoadedImage>> loaded = locate_files(dir, files);
	if (!loaded)
		return exit_usage;
	// Every file is read and checked before anything is written.
	if (!read_and_check(*loaded)) {
		std::fprintf(stderr, "zarn-fwtables: rejected; %s\n",
			     check_only ? "the files cannot be used" : fmt::format("{} not written", output).c_str());
		return exit_rejected;
	}
	if (check_only) {
		for (const LoadedImage &img : *loaded)
			std::printf("%s = %s (%zu bytes, good)\n", std::string(img.shape->array).c_str(), img.path.c_str(),
				    img.bytes.size());
		return 0;
	}
	if (auto err = zarn::fwtables::write_file_atomically(output, zarn::fwtables::tables_source(*loaded))) {
		std::fprintf(stderr, "zarn-fwtables: %s\n", err->c_str());
		return exit_rejected;
	}
	return 0;
}

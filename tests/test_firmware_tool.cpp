// SPDX-License-Identifier: GPL-2.0
// The firmware tool: which vendor files it accepts, how it tells what is wrong with the others,
// the tables it writes, and that a failed write leaves nothing behind.
#include "firmware_samples.h"
#include "fwtables.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

namespace zarn::test {
namespace {

namespace fs = std::filesystem;
using fwtables::check_image;
using fwtables::images;
using fwtables::ImageSpec;
using Bytes = std::vector<std::uint8_t>;

// These names bind to positions in images, not to array names. Reordering that table would point
// them at other shapes, and the size checks in the first test below would fail.
const ImageSpec &tuner = images[0];
const ImageSpec &a20 = images[1];
const ImageSpec &a30 = images[2];
const ImageSpec &b40 = images[3];

// Puts one problem on each line. No problems gives an empty string, so comparing with "" tests
// acceptance, and a failure prints every message.
std::string joined(const std::vector<std::string> &v)
{
	std::string s;
	for (const std::string &x : v)
		s += x + "\n";
	return s;
}

TEST(FirmwareTool, ImagesHaveTheDriversShape)
{
	EXPECT_EQ(tuner.array, "zarn_tuner_A20_FW");
	// A framed file is its line count times 17, here 295 * 17 = 5015 and for b40 931 * 17 = 15827.
	// Record files are multiples of 8: 803 * 8 = 6424 and 1337 * 8 = 10696.
	EXPECT_EQ(tuner.file_size(), 5015u);
	EXPECT_EQ(a20.file_size(), 6424u);
	EXPECT_EQ(a30.file_size(), 10696u);
	EXPECT_EQ(b40.file_size(), 15827u);
	EXPECT_EQ(b40.framing, fwtables::Framing::Lines);
	EXPECT_EQ(a30.framing, fwtables::Framing::Records);
}

TEST(FirmwareTool, AcceptsFilesOfTheExpectedShape)
{
	for (std::size_t i = 0; i < images.size(); i++) {
		const Bytes file = sample_file(images[i], sample_seed(i));
		EXPECT_EQ(joined(check_image(images[i], file, "f.bin")), "") << images[i].array;
	}
	// Lengths 0 (a line that sends nothing) and 16 (no padding) are both good.
	Bytes file = sample_file(tuner, 1);
	// Clears the first line whole, length byte and payload, because payload past the length must
	// be zero and the length is now 0.
	std::fill(file.begin(), file.begin() + 17, 0);
	file[17] = 16;
	// The second line starts at offset 17, so its payload is 18 to 33. Nonzero bytes throughout
	// would be reported if any of them were taken for padding.
	for (int k = 1; k <= 16; k++)
		file[17 + k] = 0xFF;
	EXPECT_EQ(joined(check_image(tuner, file, "f.bin")), "");
}

TEST(FirmwareTool, RejectionsSayWhereAndWhat)
{
	struct Case {
		const char *what;
		const ImageSpec &shape;
		std::function<void(Bytes &)> damage;
		std::string message; // the whole first problem
	};
	const Case cases[] = {
		{"one byte short", tuner, [](Bytes &b) { b.pop_back(); },
		 "t.bin: size: expected 5015 bytes: 295 lines of 17 bytes (length byte, 16 payload bytes) for "
		 "zarn_tuner_A20_FW, found 5014 bytes (294 whole lines and 16 bytes over)"},
		{"a line too many", b40, [](Bytes &b) { b.insert(b.end(), 17, 0); },
		 "t.bin: size: expected 15827 bytes: 931 lines of 17 bytes (length byte, 16 payload bytes) for "
		 "zarn_patch_B40, found 15844 bytes (932 lines)"},
		{"empty", b40, [](Bytes &b) { b.clear(); },
		 "t.bin: size: expected 15827 bytes: 931 lines of 17 bytes (length byte, 16 payload bytes) for "
		 "zarn_patch_B40, found 0 bytes (0 lines)"},
		{"record file short", a20, [](Bytes &b) { b.resize(6423); },
		 "t.bin: size: expected 6424 bytes: 803 records of 8 for zarn_patch_A20, found 6423 bytes"},
		{"record file long", a30, [](Bytes &b) { b.push_back(0); },
		 "t.bin: size: expected 10696 bytes: 1337 records of 8 for zarn_patch_A30, found 10697 bytes"},
		{"length 17 in the first line", tuner, [](Bytes &b) { b[0] = 17; },
		 "t.bin: line 1 (offset 0): length byte: expected 0 to 16, found 17"},
		{"length 255 in the last line", b40, [](Bytes &b) { b[930 * 17] = 255; },
		 "t.bin: line 931 (offset 15810): length byte: expected 0 to 16, found 255"},
		{"payload past the length", tuner,
		 [](Bytes &b) {
			 b[9 * 17] = 8;
			 std::fill(b.begin() + 9 * 17 + 1 + 8, b.begin() + 10 * 17, 0);
			 b[9 * 17 + 1 + 12] = 0x5A;
		 },
		 "t.bin: line 10 (offset 166): payload byte 12 past the line's length 8: expected 0, found 0x5A"},
		{"payload in a line of length 0", b40,
		 [](Bytes &b) {
			 b[17] = 0;
			 b[18] = 0x01;
		 },
		 "t.bin: line 2 (offset 18): payload byte 0 past the line's length 0: expected 0, found 0x01"},
	};
	for (const Case &c : cases) {
		// A fresh file for each case keeps one case's damage out of the next.
		Bytes file = sample_file(c.shape, 7);
		c.damage(file);
		const std::vector<std::string> problems = check_image(c.shape, file, "t.bin");
		// Must be fatal, since problems[0] on an empty vector is undefined.
		ASSERT_FALSE(problems.empty()) << c.what;
		EXPECT_EQ(problems[0], c.message) << c.what;
	}

	// A file of the wrong size is still read line by line, so one report tells everything.
	Bytes file = sample_file(tuner, 7);
	// 20 exceeds the limit of 16, and 51 bytes are three lines instead of 295. That makes one
	// length problem and one size problem.
	file[0] = 20;
	file.resize(17 * 3);
	EXPECT_EQ(check_image(tuner, file, "t.bin").size(), 2u) << joined(check_image(tuner, file, "t.bin"));
}

TEST(FirmwareTool, TablesDefineTheFourArrays)
{
	std::vector<fwtables::LoadedImage> loaded;
	for (std::size_t i = 0; i < images.size(); i++)
		loaded.push_back({&images[i], "/fw/" + std::string(images[i].file), sample_file(images[i], sample_seed(i))});
	loaded[0].bytes[0] = 2; // first tuner line: 2 bytes, the rest zero
	loaded[0].bytes[1] = 0xAB;
	loaded[0].bytes[2] = 0x01;
	std::fill(loaded[0].bytes.begin() + 3, loaded[0].bytes.begin() + 17, 0);
	// This path holds the two characters that close a block comment. Copied unchanged, they would
	// turn the rest of the path into code.
	loaded[1].path = "/odd*/name";
	const std::string text = fwtables::tables_source(loaded);

	EXPECT_NE(text.find("constinit const firmware_struct zarn_tuner_A20_FW[ZARN_TUNER_A20_LINES] = {\n"
			    "\t{2, {0xAB, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, "
			    "0x00, 0x00}},\n"),
		  std::string::npos);
	EXPECT_NE(text.find("constinit const u8 zarn_patch_A20[ZARN_PATCH_A20_BYTES] = {\n"), std::string::npos);
	EXPECT_NE(text.find("constinit const u8 zarn_patch_A30[ZARN_PATCH_A30_BYTES] = {\n"), std::string::npos);
	EXPECT_NE(text.find("constinit const firmware_struct zarn_patch_B40[ZARN_PATCH_B40_LINES] = {\n"), std::string::npos);
	EXPECT_EQ(text.find("*/name"), std::string::npos) << "a path cannot end the head comment";

	// Every byte of every file is in the text, in order, once.
	std::size_t numbers = 0;
	// Counts hex literals. Line lengths are written in decimal and so are not counted, which is
	// why the sum below takes 16 of every 17 bytes: 295 * 16 = 4720 for the tuner. A stray "0x"
	// elsewhere in the text would also break the match.
	for (std::size_t at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 1))
		numbers++;
	std::size_t bytes = 0;
	for (const auto &img : loaded)
		bytes += img.shape->framing == fwtables::Framing::Lines ? img.bytes.size() / 17 * 16 : img.bytes.size();
	EXPECT_EQ(numbers, bytes);
	const Bytes &a30_bytes = loaded[2].bytes;
	const std::string a30_first = std::string("= {\n\t") + fmt::format("0x{:02X}, 0x{:02X}", a30_bytes[0], a30_bytes[1]);
	// The search starts at the array's name. If the name is missing, the start is npos and nothing
	// is found, so the check still fails.
	EXPECT_NE(text.find(a30_first, text.find("zarn_patch_A30[")), std::string::npos);
}

// Gives each test its own new directory, removed afterwards with all its contents.
class TablesFile : public ::testing::Test {
protected:
	fs::path dir;
	void SetUp() override
	{
		// mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
		// a pointer to a literal.
		char tmpl[] = "/tmp/zarn-fwtables-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
	}
	void TearDown() override { fs::remove_all(dir); }
	std::vector<std::string> names() const
	{
		std::vector<std::string> out;
		// Directory order is unspecified. Comparing with a list of more than one name would need a
		// sort first.
		for (const auto &e : fs::directory_iterator(dir))
			out.push_back(e.path().filename().string());
		return out;
	}
};

TEST_F(TablesFile, WrittenWholeOrNotAtAll)
{
	const std::string out = (dir / "tables.h").string();
	EXPECT_EQ(fwtables::write_file_atomically(out, "first\n"), std::nullopt);
	// The target now exists, so this checks that a write replaces the old contents rather than
	// appending or refusing.
	EXPECT_EQ(fwtables::write_file_atomically(out, "second\n"), std::nullopt);
	std::ifstream in(out);
	// The extra parentheses around the first iterator keep this from being parsed as a function
	// declaration.
	std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	EXPECT_EQ(text, "second\n");
	EXPECT_EQ(names(), std::vector<std::string>{"tables.h"}) << "no temporary file left";

	// The parent directory does not exist, so the write has to fail. The unchanged listing below
	// shows that it created neither the directory nor a temporary file.
	const auto err = fwtables::write_file_atomically((dir / "missing" / "tables.h").string(), "x");
	ASSERT_TRUE(err.has_value());
	EXPECT_NE(err->find("missing/tables.h"), std::string::npos) << *err;
	EXPECT_EQ(names(), std::vector<std::string>{"tables.h"});

	Bytes bytes;
	const auto read_err = fwtables::read_file((dir / "nope.bin").string(), bytes);
	ASSERT_TRUE(read_err.has_value());
	EXPECT_NE(read_err->find("nope.bin: cannot open"), std::string::npos) << *read_err;

	// A directory where a file belongs opens but cannot be read: a message, not a crash.
	const auto dir_err = fwtables::read_file(dir.string(), bytes);
	ASSERT_TRUE(dir_err.has_value());
	// The ending is the system's text for EISDIR, which Linux gives on the read and not on the
	// open.
	EXPECT_EQ(*dir_err, dir.string() + ": cannot read: Is a directory");
	EXPECT_TRUE(bytes.empty());
}

} // namespace
} // namespace zarn::test

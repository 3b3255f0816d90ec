// SPDX-License-Identifier: GPL-2.0
// The protocol description (proto/zarn_protocol.h) against the other two holders of the same
// facts: the chip models' command tables, and the core's firmware tables. And its lookup: every
// frame of a command names that command and no other.
#include "demodulator.h"
#include "tuner.h"
#include "zarn_priv.h"
#include "zarn_protocol.h"

#include <gtest/gtest.h>

#include <vector>

namespace zarn::test {
namespace {

namespace proto = zarn::protocol;

// The shortest frame of a command: its prefix, zeros to its length.
std::vector<proto::Byte> frame_of(const proto::Command &c)
{
	std::vector<proto::Byte> f(c.frame_len != 0 ? c.frame_len : c.prefix_len, 0);
	for (std::size_t i = 0; i < c.prefix_len; i++)
		f[i] = c.prefix[i];
	return f;
}

TEST(Protocol, EveryCommandIsFoundByItsOwnFrameAndNoOtherMatches)
{
	for (proto::Chip chip : {proto::Chip::demod, proto::Chip::tuner}) {
		for (const proto::Command *c : proto::commands(chip)) {
			SCOPED_TRACE(std::string(proto::chip_name(chip)) + " " + std::string(c->name));
			EXPECT_EQ(c->chip, chip);
			const auto frame = frame_of(*c);
			EXPECT_EQ(proto::find(chip, frame), c);
			for (const proto::Command *other : proto::commands(chip)) {
				if (other != c) {
					EXPECT_FALSE(other->matches(frame)) << "also matches " << other->name;
				}
			}
			if (c->frame_len != 0) {
				auto longer = frame;
				longer.push_back(0);
				EXPECT_FALSE(c->matches(longer));
			}
		}
	}
	// The two that share their bytes, told apart by length.
	std::vector<proto::Byte> xout{0xC0, 0x00, 0x01};
	EXPECT_EQ(proto::find(proto::Chip::tuner, xout), &proto::tuner::xout);
	xout.push_back(0);
	EXPECT_EQ(proto::find(proto::Chip::tuner, xout), nullptr);
	EXPECT_EQ(proto::find(proto::Chip::demod, std::vector<proto::Byte>{0xC0, 0x00, 0x01}), nullptr);
}

// The chip models' rows take their commands from the description: each command of a chip has the
// row that carries it in that chip's table (and not one of the other chip's), so that the model
// acts on every frame the protocol has.
TEST(Protocol, EveryCommandHasItsRowInItsChipModel)
{
	const sim::Demodulator demod;
	const sim::Tuner tuner;
	EXPECT_EQ(demod.address(), proto::demod_address);
	EXPECT_EQ(tuner.address(), proto::tuner_address);
	for (proto::Chip chip : {proto::Chip::demod, proto::Chip::tuner}) {
		const sim::Chip &model = chip == proto::Chip::demod ? static_cast<const sim::Chip &>(demod)
								    : static_cast<const sim::Chip &>(tuner);
		for (const proto::Command *c : proto::commands(chip)) {
			SCOPED_TRACE(std::string(proto::chip_name(chip)) + " " + std::string(c->name));
			const sim::CommandRow *row = model.find(frame_of(*c));
			ASSERT_NE(row, nullptr) << "the chip model knows no such frame";
			EXPECT_EQ(row->description, c);
		}
	}
}

TEST(Protocol, ImagesHaveTheShapesOfTheCoreTables)
{
	EXPECT_EQ(proto::line_bytes, sizeof(firmware_struct));
	EXPECT_EQ(proto::line_payload_max, sizeof(firmware_struct::firmware_table));
	EXPECT_EQ(proto::record_bytes, ZARN_RECORD_BYTES);
	EXPECT_EQ(proto::tuner_a20.count, ZARN_TUNER_A20_LINES);
	EXPECT_EQ(proto::tuner_a20.bytes(), sizeof zarn_tuner_A20_FW);
	EXPECT_EQ(proto::patch_a20.bytes(), sizeof zarn_patch_A20);
	EXPECT_EQ(proto::patch_a30.bytes(), sizeof zarn_patch_A30);
	EXPECT_EQ(proto::patch_b40.count, ZARN_PATCH_B40_LINES);
	EXPECT_EQ(proto::patch_b40.bytes(), sizeof zarn_patch_B40);
	EXPECT_EQ(proto::patch_a20.records(), 803u);

	// Which revision is given which image: the tuner's A20 for '2'; the demodulator's patches.
	struct Case {
		proto::Chip chip;
		proto::Byte revision;
		const proto::Image *image;
	};
	for (const Case c : {Case{proto::Chip::tuner, '2', &proto::tuner_a20}, Case{proto::Chip::tuner, '3', nullptr},
			     Case{proto::Chip::demod, '2', &proto::patch_a20}, Case{proto::Chip::demod, '3', &proto::patch_a30},
			     Case{proto::Chip::demod, '4', &proto::patch_b40}, Case{proto::Chip::demod, '5', nullptr}})
		EXPECT_EQ(proto::image_for(c.chip, c.revision), c.image) << proto::chip_name(c.chip) << " " << c.revision;
}

TEST(Protocol, DescribersPutArgumentsInWords)
{
	struct Case {
		const proto::Command *command;
		std::vector<proto::Byte> frame;
		std::string words;
	};
	const Case cases[] = {
		{&proto::demod::property, {0x14, 0x00, 0x11, 0x07, 0x03, 0x00}, "0x0711 = 3"},
		{&proto::tuner::property, {0x14, 0x00, 0x02, 0x07, 0x34, 0x12}, "0x0702 = 0x1234"},
		{&proto::tuner::tune, {0x41, 0x00, 0x00, 0x00, 0x80, 0xAA, 0x40, 0x1C}, "474.000 MHz"},
		{&proto::demod::gate, {0xC0, 0x0D, 0x01}, "open"},
		{&proto::demod::plp_select, {0x52, 0x05, 0x01}, "PLP 5"},
		{&proto::demod::plp_select, {0x52, 0x00, 0x00}, "automatic"},
		{&proto::demod::restart, {0x85}, ""},
	};
	for (const Case &c : cases) {
		ASSERT_EQ(proto::find(c.command->chip, c.frame), c.command) << c.command->name;
		EXPECT_EQ(c.command->arguments(c.frame), c.words);
	}
}

} // namespace
} // namespace zarn::test

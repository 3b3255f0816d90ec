// SPDX-License-Identifier: GPL-2.0
// The core's table of commands (v4l/zarn_cmd.h) against the protocol description
// (proto/zarn_protocol.h): two descriptions written apart, which must name the same commands with
// the same bytes and lengths. Every row of the core's table is a command of the description, with
// its prefix, frame length and reply length, and every command of the description is a row of the
// core's table.
#include "zarn_cmd.h"
#include "zarn_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarn::test {
namespace {

namespace proto = zarn::protocol;

struct Row {
	proto::Chip chip;
	std::string name;
	int cmd;
	int sub;
	int len;
	int reply;
};

#define ZARN_TEST_ROW(chip, name, cmd, sub, len, reply) Row{ZARN_TEST_CHIP_##chip, #chip "_" #name, cmd, sub, len, reply},
#define ZARN_TEST_CHIP_DEMOD proto::Chip::demod
#define ZARN_TEST_CHIP_TUNER proto::Chip::tuner

const std::vector<Row> &core_rows()
{
	static const std::vector<Row> rows = {ZARN_DEMOD_COMMANDS(ZARN_TEST_ROW) ZARN_TUNER_COMMANDS(ZARN_TEST_ROW)};
	return rows;
}

// The frame a row describes, its arguments zero.
std::vector<proto::Byte> frame_of(const Row &row)
{
	std::vector<proto::Byte> frame(static_cast<std::size_t>(row.len), 0);
	frame[0] = static_cast<proto::Byte>(row.cmd);
	if (row.sub != ZARN_NO_SUB)
		frame[1] = static_cast<proto::Byte>(row.sub);
	return frame;
}

TEST(CommandTable, EveryRowIsACommandOfTheProtocolWithItsLengths)
{
	for (const Row &row : core_rows()) {
		SCOPED_TRACE(row.name);
		const auto frame = frame_of(row);
		const proto::Command *c = proto::find(row.chip, frame);
		ASSERT_NE(c, nullptr) << "no command of the protocol description has this frame";
		EXPECT_EQ(int{c->frame_len}, row.len);
		EXPECT_EQ(int{c->reply_len}, row.reply);
		// The prefix the description recognises is the command byte and, where the row fixes it,
		// the sub-command byte; no more, no less (an argument is never taken for a sub-command).
		EXPECT_EQ(int{c->prefix_len}, row.sub == ZARN_NO_SUB ? 1 : 2);
	}
}

TEST(CommandTable, EveryCommandOfTheProtocolIsARow)
{
	for (const proto::Chip chip : {proto::Chip::demod, proto::Chip::tuner}) {
		for (const proto::Command *c : proto::commands(chip)) {
			SCOPED_TRACE(std::string(proto::chip_name(chip)) + " " + std::string(c->name));
			int found = 0;
			for (const Row &row : core_rows())
				if (row.chip == chip && row.cmd == c->prefix[0] && row.len == c->frame_len &&
				    (c->prefix_len == 1 ? row.sub == ZARN_NO_SUB : row.sub == c->prefix[1]))
					found++;
			EXPECT_EQ(found, 1);
		}
	}
}

} // namespace
} // namespace zarn::test

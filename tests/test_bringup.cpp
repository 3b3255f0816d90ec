// SPDX-License-Identifier: GPL-2.0
// Bringing the chips up: firmware downloads, the first initialisation of both chips for every
// revision code, where it stops on a failure, the later initialisation, sleep, and the
// transport-stream output mode.
#include "sim_fixture.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

namespace zarn::test {
namespace {

using sim::FaultKind;

// The tuner's 41 configuration properties, in the order they are written.
constexpr std::pair<u16, u16> tuner_properties[] = {
	{0x0610, 0x03E8}, {0x0611, 0x0000}, {0x0623, 0x809E}, {0x0624, 0x0000}, {0x0603, 0x0008}, {0x0607, 0xC832},
	{0x0601, 0x0001}, {0x0613, 0x0300}, {0x060C, 0x1388}, {0x060D, 0x6494}, {0x0617, 0x0000}, {0x0612, 0x0000},
	{0x0605, 0x00BA}, {0x0604, 0x0200}, {0x0616, 0x0000}, {0x0402, 0x0008}, {0x0401, 0x0000}, {0x0711, 0x0000},
	{0x0708, 0x0000}, {0x0702, 0x0001}, {0x0705, 0xC832}, {0x070C, 0x0001}, {0x0701, 0x0001}, {0x070D, 0x0000},
	{0x070E, 0x0000}, {0x0710, 0x0000}, {0x070A, 0x0100}, {0x0706, 0x1388}, {0x0707, 0x1B94}, {0x0703, 0x0028},
	{0x0713, 0xFFFF}, {0x070F, 0x0000}, {0x0709, 0x0000}, {0x0704, 0x00B0}, {0x0712, 0x0010}, {0x0504, 0x8000},
	{0x0501, 0x0001}, {0x0505, 0x0700}, {0x0506, 0x0001}, {0x0507, 0x007F}, {0x0702, 0x0101},
};

// The pieces an image is sent in: a line sends its first firmware_len bytes, a record 8 bytes.
std::vector<Bytes> line_pieces(const firmware_struct *fw, std::size_t lines)
{
	// A line of length 0 adds no piece, so the result can be shorter than the table. That matches
	// a download which skips such lines instead of sending an empty frame.
	std::vector<Bytes> out;
	for (std::size_t i = 0; i < lines; i++)
		if (fw[i].firmware_len != 0)
			out.emplace_back(fw[i].firmware_table, fw[i].firmware_table + fw[i].firmware_len);
	return out;
}

std::vector<Bytes> record_pieces(const u8 *fw, std::size_t size)
{
	// The end of each piece is clamped to the size, so a size that is no multiple of 8 ends in a
	// short piece: 20 bytes give 8, 8 and 4. The two record images divide evenly, 6424 / 8 = 803
	// and 10696 / 8 = 1337.
	std::vector<Bytes> out;
	for (std::size_t at = 0; at < size; at += 8)
		out.emplace_back(fw + at, fw + std::min<std::size_t>(size, at + 8));
	return out;
}

// Upper-case digit pairs with single spaces between them, so {0xC0, 0x0D} becomes "C0 0D". The
// text is compared with event_lines() as strings, so case and spacing have to agree exactly.
std::string hex(const Bytes &b)
{
	std::string s;
	for (Byte x : b) {
		static const char digits[] = "0123456789ABCDEF";
		if (!s.empty())
			s += ' ';
		s += digits[x >> 4];
		s += digits[x & 15];
	}
	return s;
}

// Only revision '2' has a tuner image. Any other revision gives an empty list, and the expected
// sequence then goes from part information straight to the start-firmware frame.
std::vector<Bytes> tuner_image(Byte revision)
{
	return revision == '2' ? line_pieces(zarn_tuner_A20_FW, 295) : std::vector<Bytes>{};
}

// Revisions '2' and '3' are flat byte arrays cut into 8-byte records, while '4' is a table of
// lines that carry their own lengths. Any other revision gets no download.
std::vector<Bytes> demod_image(Byte revision)
{
	switch (revision) {
	case '2':
		return record_pieces(zarn_patch_A20, 6424);
	case '3':
		return record_pieces(zarn_patch_A30, 10696);
	case '4':
		return line_pieces(zarn_patch_B40, 931);
	default:
		return {};
	}
}

// Joins the pieces back into one byte string, because the simulated chip keeps what it received as
// one run of bytes without piece boundaries.
Bytes concat(const std::vector<Bytes> &pieces)
{
	Bytes all;
	for (const Bytes &p : pieces)
		all.insert(all.end(), p.begin(), p.end());
	return all;
}

// The expected bus events, in the fixture's event_lines() form.
class Expect {
public:
	// A nonzero reply adds the read that follows the frame on the same chip, so one call describes
	// a whole exchange. The default of 0 is for frames the driver sends without reading anything
	// back, such as the gate command.
	Expect &w(ChipId chip, const Bytes &frame, std::size_t reply = 0)
	{
		lines.push_back(std::string(sim::chip_name(chip)) + " W " + hex(frame));
		if (reply != 0)
			r(chip, reply);
		return *this;
	}
	// Also used alone where the driver reads without writing first, as in the tuner's wake-up
	// check.
	Expect &r(ChipId chip, std::size_t len)
	{
		lines.push_back(std::string(sim::chip_name(chip)) + " R " + std::to_string(len));
		return *this;
	}
	// Identifier and value both go low byte first. Property 0x1007 with value 0x2000 becomes 14 00
	// 07 10 00 20, followed by a 4-byte reply.
	Expect &property(ChipId chip, u16 id, u16 value)
	{
		return w(chip, {0x14, 0x00, Byte(id), Byte(id >> 8), Byte(value), Byte(value >> 8)}, 4);
	}
	// The gate gives access to the tuner but is switched by the demodulator, so its frames count
	// among the demodulator's writes. No reply is read for them.
	Expect &gate(bool open) { return w(ChipId::Demod, {0xC0, 0x0D, Byte(open ? 1 : 0)}); }
	// Shares its first two bytes with the 15-byte tuner power-up frame. A test that looks for one
	// of the two has to check the length as well.
	Expect &xout(bool on) { return w(ChipId::Tuner, {0xC0, 0x00, Byte(on ? 0x0C : 0x00)}, 1); }

	// Grows in call order. Tests compare the whole vector, so an extra, missing or swapped event
	// fails them.
	std::vector<std::string> lines;
};

constexpr ChipId T = ChipId::Tuner;
constexpr ChipId D = ChipId::Demod;

// The order is fixed by what each step supplies: part information yields the revision, the
// revision selects the image, and the properties are written only after the firmware has been
// started. Without an image the start frame is still sent.
void tuner_first_init(Expect &e, Byte revision)
{
	e.r(T, 1) // wake-up check: the status byte alone
		.w(T, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x02, 0x00, 0x00, 0x01}, 1)
		.w(T, {0x02}, 13);
	for (const Bytes &piece : tuner_image(revision))
		e.w(T, piece, 1);
	e.w(T, {0x01, 0x01}, 1);
	for (auto [id, value] : tuner_properties)
		e.property(T, id, value);
}

// Both kinds of initialisation send these two frames and differ only in two bytes of the second:
// reset 0x01 with func 0x20 the first time, 0x08 with 0x21 later. The first frame has no reply,
// the second reads one status byte.
void demod_wake(Expect &e, Byte reset, Byte func)
{
	e.w(D, {0xC0, 0x12, 0x00, 0x00, 0x00, 0x0D, 0x16, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})
		.w(D, {0xC0, 0x06, reset, 0x0F, 0x00, 0x20, func, 0x01}, 1);
}

// Follows the tuner's pattern of wake-up, part information, image and start, then sends the
// configuration commands and four properties. Of those properties only 0x1001 varies, with the
// options given at attach.
void demod_first_init(Expect &e, Byte revision, u16 ts_output_mode)
{
	demod_wake(e, 0x01, 0x20);
	e.w(D, {0x02}, 13);
	for (const Bytes &piece : demod_image(revision))
		e.w(D, piece, 1);
	e.w(D, {0x01, 0x01}, 1)
		.w(D, {0x88, 0x01, 0x02, 0x01, 0x01}, 5)
		.w(D, {0x89, 0x21, 0x06, 0x12, 0x00, 0x00}, 3)
		.w(D, {0x51, 0x03}, 12)
		.w(D, {0x12, 0x08, 0x04}, 3)
		.property(D, 0x1007, 0x2000)
		.property(D, 0x1001, ts_output_mode)
		.property(D, 0x1009, 0x1CF3)
		.property(D, 0x0301, 0x000C);
}

// One gate window spans the whole sequence, the demodulator's part included, and closes as the
// very last event. The default mode 0x10 is what attach options 0 and 0 produce.
std::vector<std::string> first_init(Byte tuner_rev, Byte demod_rev, u16 ts_output_mode = 0x10)
{
	Expect e;
	e.gate(true);
	tuner_first_init(e, tuner_rev);
	e.xout(true);
	demod_first_init(e, demod_rev, ts_output_mode);
	e.gate(false);
	return e.lines;
}

// No part information, no image, no start frame and no properties: the chips are expected to have
// kept those. The tuner gets just the status read and xout, the demodulator its two wake-up
// frames.
std::vector<std::string> later_init()
{
	Expect e;
	e.gate(true).r(T, 1).xout(true);
	demod_wake(e, 0x08, 0x21);
	e.gate(false);
	return e.lines;
}

// The demodulator's 0x13 frame goes first, before the gate frames, which are also addressed to the
// demodulator. Xout is switched off before the tuner's standby frame, while the gate is still
// open.
std::vector<std::string> sleep_sequence()
{
	Expect e;
	e.w(D, {0x13}).gate(true).xout(false).w(T, {0x16, 0x00}, 1).gate(false);
	return e.lines;
}

// Bring-up starts from power-on: no firmware runs in either chip.
class Bringup : public SimFrontEnd {
protected:
	void SetUp() override
	{
		SimFrontEnd::SetUp();
		fe.reset();
	}

	// Sets what each chip will answer to a part information request. It has to be called before
	// the initialisation, which picks the images from those answers.
	void revisions(Byte tuner, Byte demod)
	{
		fe.tuner.back_door().settings().revision = tuner;
		fe.demod.back_door().settings().revision = demod;
	}

	// The state that a first initialisation and one after sleep must both end in: both chips awake
	// with their firmware started, xout running, and the gate closed again.
	void expect_in_service()
	{
		EXPECT_TRUE(fe.tuner.live().powered_up);
		EXPECT_TRUE(fe.tuner.live().xout);
		EXPECT_FALSE(fe.tuner.live().standby);
		EXPECT_TRUE(fe.tuner.state().firmware_started) << fe.tuner.firmware_report();
		EXPECT_TRUE(fe.demod.live().awake);
		EXPECT_FALSE(fe.demod.live().powered_down);
		EXPECT_TRUE(fe.demod.state().firmware_started) << fe.demod.firmware_report();
		EXPECT_FALSE(fe.demod.live().gate_open);
	}
};

// ---------------------------------------------------------------------------------------------
// Downloads

TEST_F(Bringup, EachImageTakesItsExchanges)
{
	// The exchange counts are written out as numbers beside the computed pieces, so a mistake in
	// the splitting helpers cannot cancel itself out. They are 295 and 931 lines, and 803 and 1337
	// records.
	struct Case {
		const char *image;
		ChipId chip;
		Byte revision;
		std::function<u8(zarn_state *)> download;
		std::size_t exchanges;
		std::vector<Bytes> pieces;
	};
	const Case cases[] = {
		{"tuner_A20_FW", T, '2',
		 [](zarn_state *s) { return zarn_demod_downloadFW_16(s, zarn_tuner_A20_FW, 295, true); }, 295,
		 line_pieces(zarn_tuner_A20_FW, 295)},
		{"patch_A20", D, '2', [](zarn_state *s) { return zarn_demod_downloadFW(s, zarn_patch_A20, 6424, 8); }, 803,
		 record_pieces(zarn_patch_A20, 6424)},
		{"patch_A30", D, '3', [](zarn_state *s) { return zarn_demod_downloadFW(s, zarn_patch_A30, 10696, 8); }, 1337,
		 record_pieces(zarn_patch_A30, 10696)},
		{"patch_B40", D, '4', [](zarn_state *s) { return zarn_demod_downloadFW_16(s, zarn_patch_B40, 931, false); },
		 931, line_pieces(zarn_patch_B40, 931)},
	};
	for (const Case &c : cases) {
		fe.reset();
		// The downloads are called directly here, without the gate command that an initialisation
		// sends first. The tuner sits behind the gate, so the test opens it through the back door,
		// which leaves no bus traffic behind.
		fe.demod.back_door().live().gate_open = true;
		sim::Chip &chip = c.chip == T ? static_cast<sim::Chip &>(fe.tuner) : fe.demod;
		chip.back_door().settings().revision = c.revision;
		u8 id = 0;
		// Asks for the revision before the download, as an initialisation does, and confirms that
		// the chip reports the revision belonging to this image.
		ASSERT_EQ(zarn_demod_partId(&state, &id, c.chip == T), ZARN_OK);
		ASSERT_EQ(id, c.revision);
		// The part information request made a write and a read of its own. Clearing trace and
		// counters here leaves the download's exchanges alone in the checks below.
		fe.clear_trace();
		fe.clear_stats();
		EXPECT_EQ(c.download(&state), ZARN_OK) << c.image;
		EXPECT_EQ(fe.stats().writes, c.exchanges) << c.image;
		EXPECT_EQ(fe.stats().reads, c.exchanges) << c.image << ": one 1-byte reply per piece";
		EXPECT_EQ(fe.stats().sleeps, 0u) << c.image;
		// Writes are collected in order and compared piece by piece, so the boundaries between
		// pieces are checked as well as the bytes. Reads are only checked for their length of one.
		std::vector<Bytes> sent;
		for (const TraceEvent &e : transfers()) {
			if (e.dir == Direction::Write)
				sent.push_back(e.bytes);
			else
				EXPECT_EQ(e.bytes.size(), 1u) << c.image;
		}
		EXPECT_EQ(sent, c.pieces) << c.image;
		EXPECT_TRUE(chip.state().firmware_complete()) << chip.firmware_report();
		EXPECT_EQ(fe.protocol_errors(), std::vector<std::string>{}) << c.image;
	}
}

// The shipped images' shape, which the placeholders (and any embedded real images) must have.
TEST(FirmwareImages, HaveTheShippedShape)
{
	// Counts how many lines of each length occur, taken over both line images together.
	std::map<unsigned int, std::size_t> lengths;
	for (auto [fw, n] : {std::pair{zarn_tuner_A20_FW, std::size_t{295}}, std::pair{zarn_patch_B40, std::size_t{931}}}) {
		for (std::size_t i = 0; i < n; i++) {
			const firmware_struct &l = fw[i];
			ASSERT_GE(l.firmware_len, 2) << "line " << i;
			ASSERT_LE(l.firmware_len, 16) << "line " << i;
			// Bytes between a line's length and the end of its 16-byte table must be zero padding.
			// A nonzero byte there would mean that the length and the payload disagree.
			for (unsigned int k = l.firmware_len; k < 16; k++)
				ASSERT_EQ(l.firmware_table[k], 0) << "line " << i << " byte " << k << " past the length";
			lengths[l.firmware_len]++;
		}
	}
	EXPECT_EQ(lengths.size(), 15u) << "every length from 2 to 16 occurs";
	// The count comes first in each pair, so that sorting orders by frequency. Sorting through
	// reverse iterators puts the largest count at index 0, which makes 16 the most frequent length
	// and 8 the next.
	std::vector<std::pair<std::size_t, unsigned int>> by_count;
	for (auto [len, count] : lengths)
		by_count.emplace_back(count, len);
	std::sort(by_count.rbegin(), by_count.rend());
	EXPECT_EQ(by_count[0].second, 16u);
	EXPECT_EQ(by_count[1].second, 8u);
	// A line takes 17 bytes, one for the length and 16 for the table: 295 * 17 = 5015 and 931 * 17
	// = 15827. The assertion also fails if the compiler pads the structure.
	static_assert(sizeof zarn_tuner_A20_FW == 5015 && sizeof zarn_patch_B40 == 15827);
	static_assert(sizeof zarn_patch_A20 == 6424 && sizeof zarn_patch_A30 == 10696);
	EXPECT_EQ(sizeof zarn_patch_A20 % 8, 0u) << "no tail record";
	EXPECT_EQ(sizeof zarn_patch_A30 % 8, 0u) << "no tail record";
}

TEST_F(Bringup, LineDownloadSendsEachLineAsLong)
{
	// The 0xEE bytes lie past the stated lengths and must never show up on the bus. The three
	// lines cover the shortest shipped length, an empty line and a completely full table.
	const firmware_struct fw[] = {
		{2, {0xA1, 0xA2, 0xEE}},
		{0, {0xEE}},
		{16, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
	};
	EXPECT_EQ(zarn_demod_downloadFW_16(&state, fw, 0, false), ZARN_OK);
	EXPECT_EQ(fe.transfer_count(), 0u) << "no lines, nothing sent";
	EXPECT_EQ(zarn_demod_downloadFW_16(&state, fw, 3, false), ZARN_OK);
	EXPECT_EQ(event_lines(),
		  Expect().w(D, {0xA1, 0xA2}, 1).w(D, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 1).lines)
		<< "length 0 sends nothing; bytes past the length never go";
}

// A length above 16 would send bytes from beyond the line's payload.
TEST_F(Bringup, LineLongerThanItsTableStopsTheDownload)
{
	// 17 is the first length that no longer fits the 16-byte table, and 255 is the largest the
	// length byte can hold.
	for (u8 len : {17, 64, 255}) {
		fe.reset();
		const firmware_struct first[] = {{len, {4, 5, 6}}, {3, {7, 8, 9}}};
		EXPECT_EQ(zarn_demod_downloadFW_16(&state, first, 2, false), ZARN_TOO_LONG) << int(len);
		EXPECT_EQ(fe.transfer_count(), 0u) << int(len) << ": nothing at all";

		// Lengths are checked line by line as the download reaches them, not for the whole table
		// beforehand. The valid first line is therefore already on the bus when the second is
		// refused, and the third is never reached.
		const firmware_struct second[] = {{3, {1, 2, 3}}, {len, {4, 5, 6}}, {3, {7, 8, 9}}};
		// The last argument of the next call addresses the tuner, which can be reached only with
		// the gate open.
		fe.demod.back_door().live().gate_open = true;
		EXPECT_EQ(zarn_demod_downloadFW_16(&state, second, 3, true), ZARN_TOO_LONG) << int(len);
		EXPECT_EQ(event_lines(), Expect().w(T, {1, 2, 3}, 1).lines) << int(len) << ": nothing of that line, nor after";
	}
}

TEST_F(Bringup, RecordDownloadSendsRecordsThenTheTail)
{
	// Twenty bytes in records of 8 make two full records and a tail of 4. With 5 bytes there is
	// only a tail, and with a record size of 20 there is one record and no tail.
	u8 fw[20];
	for (u8 i = 0; i < 20; i++)
		fw[i] = static_cast<u8>(0x40 + i);
	EXPECT_EQ(zarn_demod_downloadFW(&state, fw, 0, 8), ZARN_OK);
	EXPECT_EQ(fe.transfer_count(), 0u);
	EXPECT_EQ(zarn_demod_downloadFW(&state, fw, 20, 8), ZARN_OK);
	EXPECT_EQ(writes_to(D), (std::vector<Bytes>{Bytes(fw, fw + 8), Bytes(fw + 8, fw + 16), Bytes(fw + 16, fw + 20)}));
	fe.clear_trace();
	EXPECT_EQ(zarn_demod_downloadFW(&state, fw, 5, 8), ZARN_OK);
	EXPECT_EQ(writes_to(D), (std::vector<Bytes>{Bytes(fw, fw + 5)})) << "the tail alone";
	fe.clear_trace();
	EXPECT_EQ(zarn_demod_downloadFW(&state, fw, 20, 20), ZARN_OK);
	EXPECT_EQ(writes_to(D), (std::vector<Bytes>{Bytes(fw, fw + 20)}));

	// A failure in the second record ends it: no third record, no tail.
	fe.clear_trace();
	// Each record takes two transfers, a write and then its status read. Counted from here, 0 and
	// 1 belong to the first record and 2 and 3 to the second, so +3 puts the error bit in the
	// second record's status.
	fe.inject(sim::fault_at(FaultKind::ErrorBit, fe.transfer_count() + 3));
	EXPECT_EQ(zarn_demod_downloadFW(&state, fw, 20, 8), ZARN_FAILED);
	EXPECT_EQ(writes_to(D).size(), 2u);
}

// The records are counted off without a division: for every record size and sizes around its
// multiples, the pieces must be those that size / nbPerLine and size % nbPerLine give.
TEST_F(Bringup, RecordCountMatchesDivisionForEverySize)
{
	// The largest case is three records of 64 plus one byte, 193 in all, so every size below stays
	// inside the array.
	static u8 fw[3 * 64 + 1];
	// Distinct bytes but 0x13: a record starting with it would power the demodulator down.
	for (std::size_t i = 0; i < sizeof fw; i++)
		fw[i] = static_cast<u8>(i < 0x13 ? i : i + 1);
	for (u32 per = 1; per <= 64; per++) {
		// Sizes just below, at and just above a multiple are where counting by subtraction could
		// be one record off. With records of 5, for instance, 9 bytes must give one record and a
		// tail of 4, and 10 bytes two records and no tail.
		for (u32 size : {0u, 1u, per - 1, per, per + 1, 2 * per - 1, 2 * per, 3 * per, 3 * per + 1}) {
			std::vector<Bytes> want;
			for (u32 r = 0; r < size / per; r++)
				want.emplace_back(fw + r * per, fw + (r + 1) * per);
			// The tail starts where the last full record ended: for 9 bytes in records of 5 it
			// runs from offset 5 to 9.
			if (size % per != 0)
				want.emplace_back(fw + size - size % per, fw + size);
			fe.clear_trace();
			ASSERT_EQ(zarn_demod_downloadFW(&state, fw, size, static_cast<u8>(per)), ZARN_OK);
			ASSERT_EQ(writes_to(D), want) << size << " bytes in records of " << per;
		}
	}
}

// Record size 0 would divide by zero, above 64 it would overrun the send buffer.
TEST_F(Bringup, RecordSizeOutsideOneTo64SendsNothing)
{
	static u8 fw[200];
	for (u8 per : {0, 65, 255}) {
		EXPECT_EQ(zarn_demod_downloadFW(&state, fw, sizeof fw, per), ZARN_TOO_LONG) << int(per);
		// The record size is judged before the amount of data, so a bad one is refused even when
		// there is nothing to send.
		EXPECT_EQ(zarn_demod_downloadFW(&state, fw, 0, per), ZARN_TOO_LONG) << int(per);
	}
	EXPECT_EQ(fe.transfer_count(), 0u);
	EXPECT_EQ(zarn_demod_downloadFW(&state, fw, 128, 64), ZARN_OK);
	EXPECT_EQ(writes_to(D).size(), 2u) << "64 is the largest record";
}

TEST_F(Bringup, PartInformationAndStartFirmwareFrames)
{
	fe.demod.back_door().settings().revision = 0x7A;
	u8 id = 0;
	EXPECT_EQ(zarn_demod_partId(&state, &id, false), ZARN_OK);
	EXPECT_EQ(id, 0x7A) << "byte 3 of the 13-byte reply";
	EXPECT_EQ(zarn_startFirmware(&state, false), ZARN_OK);
	// With the tuner flag false, both calls talk to the demodulator directly and no gate frames
	// surround them.
	EXPECT_EQ(event_lines(), Expect().w(D, {0x02}, 13).w(D, {0x01, 0x01}, 1).lines);
}

// The presence probe's part information: a chip that is there is told from one that is not,
// whether it answers, is asleep or flags an error; the tuner's exchange sits in one gate window.
TEST_F(Bringup, PartInformationTellsPresentFromAbsent)
{
	// The field acknowledged is separate from result because a chip can be present and still fail
	// to deliver its information. It is false where the part information write itself found
	// nobody, or the gate never opened.
	struct Case {
		const char *what;
		bool tuner;
		std::function<void()> arrange;
		u8 result;
		bool acknowledged;
	};
	// Fault positions count transfers from the moment the fault is arranged. For the demodulator 0
	// is the write and 1 the read. For the tuner 0 opens the gate, 1 is the write, 2 the read and
	// 3 closes the gate, which is why a fault at 3 comes after the answer and leaves the result
	// ZARN_OK.
	const Case cases[] = {
		{"demodulator answers", false, [] {}, ZARN_OK, true},
		{"tuner answers", true, [] {}, ZARN_OK, true},
		{"demodulator powered down", false, [&] { fe.demod.back_door().live().powered_down = true; }, ZARN_NO_CTS,
		 true},
		{"error bit", false, [&] { fe.inject(sim::fault_at(FaultKind::ErrorBit, fe.transfer_count() + 1)); },
		 ZARN_FAILED, true},
		{"read not acknowledged", false,
		 [&] { fe.inject(sim::fault_at(FaultKind::ReadNack, fe.transfer_count() + 1)); }, ZARN_READ_FAILED, true},
		{"nobody at the address", false,
		 [&] { fe.inject(sim::fault_at(FaultKind::WriteNack, fe.transfer_count() + 0)); }, ZARN_FAILED, false},
		{"no tuner behind the gate", true,
		 [&] { fe.inject(sim::fault_at(FaultKind::WriteNack, fe.transfer_count() + 1)); }, ZARN_FAILED, false},
		{"gate does not open", true, [&] { fe.inject(sim::fault_at(FaultKind::WriteNack, fe.transfer_count() + 0)); },
		 ZARN_FAILED, false},
		{"gate does not close", true, [&] { fe.inject(sim::fault_at(FaultKind::WriteNack, fe.transfer_count() + 3)); },
		 ZARN_OK, true},
	};
	for (const Case &c : cases) {
		fe.reset();
		fe.clear_faults();
		zarn_op_attach(&state, fe.adapter(), 0, 0);
		(c.tuner ? static_cast<sim::Chip &>(fe.tuner) : fe.demod).back_door().settings().revision = '4';
		// Has to run after the reset and the clearing of old faults, since it either changes live
		// chip state or places a fault relative to the current transfer count.
		c.arrange();
		// A stale reply from an earlier exchange must not pass for an answer, nor show through.
		for (u8 &b : state.revBuffer)
			b = 0x80;
		fe.clear_trace();
		zarn_part_info info{};
		// The call returns 0 even when the exchange fails. Callers learn the outcome from
		// last_result and the contents of info.
		EXPECT_EQ(zarn_drv_read_part_info(&state, c.tuner, &info), 0) << c.what;
		EXPECT_EQ(state.last_result, c.result) << c.what;
		EXPECT_EQ(info.acknowledged, c.acknowledged) << c.what;
		if (c.result == ZARN_OK) {
			EXPECT_EQ(info.revision, '4') << c.what;
			EXPECT_EQ(info.reply[ZARN_PART_REVISION_BYTE], '4') << c.what;
		} else {
			EXPECT_EQ(info.revision, 0) << c.what;
			// On failure the whole reply is zero, so the 0x80 bytes planted in the receive buffer
			// must not reach the caller.
			EXPECT_EQ(Bytes(info.reply, info.reply + ZARN_PART_INFO_LEN), Bytes(ZARN_PART_INFO_LEN, 0)) << c.what;
		}
		const std::vector<Bytes> frames = [&] {
			std::vector<Bytes> w;
			for (const TraceEvent &e : transfers())
				if (e.dir == Direction::Write)
					w.push_back(e.bytes);
			return w;
		}();
		// The same frames are expected in every case, failures included. If opening the gate
		// fails, the request and the closing frame are still sent, and a failed request does not
		// skip the closing.
		const std::vector<Bytes> expected = c.tuner ? std::vector<Bytes>{{0xC0, 0x0D, 0x01}, {0x02}, {0xC0, 0x0D, 0x00}}
							    : std::vector<Bytes>{{0x02}};
		EXPECT_EQ(frames, expected) << c.what;
	}
}

TEST_F(Bringup, SimulatorReportsAWrongPiece)
{
	// The model is what proves the bytes reached the chip; it must notice a wrong one.
	fe.demod.back_door().settings().revision = '3';
	u8 id = 0;
	zarn_demod_partId(&state, &id, false);
	ASSERT_TRUE(fe.demod.state().expects_firmware());
	u8 wrong[8];
	// Takes the second record, bytes 8 to 15, and flips the lowest bit of its last byte. Length
	// and position stay right, so only a comparison of contents can notice it.
	for (int i = 0; i < 8; i++)
		wrong[i] = static_cast<u8>(zarn_patch_A30[8 + i] ^ (i == 7 ? 1 : 0));
	EXPECT_EQ(zarn_demod_downloadFW(&state, zarn_patch_A30, 8, 8), ZARN_OK);
	EXPECT_EQ(zarn_demod_downloadFW(&state, wrong, 8, 8), ZARN_OK);
	// Sends the remaining 10680 bytes, which are 1335 records. With the two before, the cursor
	// reaches 1337, so a wrong piece still advances it and does not throw the following pieces out
	// of step.
	EXPECT_EQ(zarn_demod_downloadFW(&state, zarn_patch_A30 + 16, 10696 - 16, 8), ZARN_OK);
	EXPECT_EQ(fe.demod.state().firmware_cursor, 1337u);
	EXPECT_FALSE(fe.demod.state().firmware_complete());
	EXPECT_NE(fe.demod.state().firmware_mismatch.find("piece 2 of patch_A30"), std::string::npos)
		<< fe.demod.state().firmware_mismatch;
	// One wrong piece gives one error. The downloads themselves return ZARN_OK, since the driver
	// sees only the status replies and not the contents.
	EXPECT_EQ(fe.protocol_errors().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// First initialisation

TEST_F(Bringup, FirstInitByteForByteForEveryRevision)
{
	struct Case {
		Byte tuner, demod;
	};
	// The first three pairs cover every image, and the rest use revisions without one, including
	// the extreme byte values 0x00 and 0xFF.
	for (const Case c :
	     {Case{'2', '2'}, Case{'2', '3'}, Case{'2', '4'}, Case{'3', '5'}, Case{'1', '1'}, Case{0x00, 0xFF}}) {
		fe.reset();
		// Attaching again puts the state back to not initialised. Without it, the second pass
		// would find isInited set and send only the short later sequence.
		zarn_op_attach(&state, fe.adapter(), 0, 0);
		revisions(c.tuner, c.demod);
		EXPECT_EQ(zarn_drv_init(&state), 0);
		const std::string which = "tuner " + std::to_string(c.tuner) + " demod " + std::to_string(c.demod);
		EXPECT_EQ(event_lines(), first_init(c.tuner, c.demod)) << which;
		EXPECT_TRUE(state.isInited);
		EXPECT_EQ(fe.protocol_errors(), std::vector<std::string>{}) << which;
		expect_in_service();

		// What the chips hold: exactly the image their revision called for, and the properties.
		EXPECT_EQ(fe.tuner.state().firmware, concat(tuner_image(c.tuner))) << which;
		EXPECT_EQ(fe.demod.state().firmware, concat(demod_image(c.demod))) << which;
		EXPECT_EQ(fe.tuner.state().firmware_image != nullptr, c.tuner == '2') << which;
		EXPECT_EQ(fe.demod.state().firmware_image != nullptr, c.demod >= '2' && c.demod <= '4') << which;
		if (fe.demod.state().firmware_image != nullptr) {
			EXPECT_TRUE(fe.demod.state().firmware_complete()) << fe.demod.firmware_report();
		}
		// The log keeps all 41 writes, while the property map keeps the last value for each
		// identifier. Row 20 writes 0x0702 as 0x0001 and row 41 as 0x0101, so the order of the
		// rows decides the final value.
		EXPECT_EQ(fe.tuner.state().property_log.size(), 41u);
		EXPECT_EQ(fe.tuner.state().properties.at(0x0702), 0x0101) << "row 41 rewrites row 20";
		// Compares the whole map, so a fifth property would fail the test just as a missing one
		// would.
		EXPECT_EQ(fe.demod.state().properties,
			  (std::map<std::uint16_t, std::uint16_t>{
				  {0x1007, 0x2000}, {0x1001, 0x10}, {0x1009, 0x1CF3}, {0x0301, 0x0C}}));
		EXPECT_EQ(fe.stats().sleeps, 0u) << "chips ready at once: no sleep at all";
	}
}

// Runs a first initialisation with one fault and returns what each chip was sent.
class FirstInitFault : public Bringup {
protected:
	// The demodulator's list includes the gate frames, because they are addressed to it.
	struct Sent {
		std::vector<Bytes> tuner, demod;
		std::vector<std::string> events;
	};

	// The trace of this run stays in the simulator, and write_index() searches it. The order is
	// therefore clean(), write_index(), then with_fault(), whose reset starts a new run.
	Sent clean(Byte tuner_rev, Byte demod_rev)
	{
		fe.reset();
		zarn_op_attach(&state, fe.adapter(), 0, 0);
		revisions(tuner_rev, demod_rev);
		zarn_drv_init(&state);
		return {writes_to(T), writes_to(D), event_lines()};
	}

	// Index of the n-th write (0-based) to `chip` that the predicate accepts, in a clean run.
	std::size_t write_index(ChipId chip, const std::function<bool(const Bytes &)> &is, std::size_t nth = 0)
	{
		// The counter drops only for frames that passed the chip and predicate tests before it,
		// because && stops at the first false operand. The returned index numbers transfers on the
		// bus, which is the numbering that fault_at() takes.
		for (const TraceEvent &e : fe.trace())
			if (e.dir == Direction::Write && e.chip == chip && is(e.bytes) && nth-- == 0)
				return e.index;
		ADD_FAILURE() << "frame not found";
		return 0;
	}

	// An index found in a clean run fits here because both runs start from the same reset state
	// and send the same transfers up to the fault.
	Sent with_fault(Byte tuner_rev, Byte demod_rev, FaultKind kind, std::size_t index)
	{
		fe.reset();
		zarn_op_attach(&state, fe.adapter(), 0, 0);
		revisions(tuner_rev, demod_rev);
		fe.inject(sim::fault_at(kind, index));
		EXPECT_EQ(zarn_drv_init(&state), 0);
		EXPECT_TRUE(state.isInited) << "set whatever the first attempt came to";
		EXPECT_FALSE(fe.demod.live().gate_open) << "gate closed at the end";
		return {writes_to(T), writes_to(D), event_lines()};
	}
};

auto frame_is(Bytes want)
{
	return [want](const Bytes &b) { return b == want; };
}

// The exact length is needed besides the prefix: C0 00 opens both the 15-byte power-up frame and
// the 3-byte xout frame. Checking it first also ensures that the frame is long enough to compare.
auto frame_starts(Bytes prefix, std::size_t len)
{
	return [prefix, len](const Bytes &b) { return b.size() == len && std::equal(prefix.begin(), prefix.end(), b.begin()); };
}

// Where a failing step stops the chip's first initialisation: its frame is the chip's last of
// the sequence (the tuner still gets the xout command after it), and the other chip is not
// affected.
TEST_F(FirstInitFault, StopsAtTheFailingStep)
{
	const Bytes xout_on = {0xC0, 0x00, 0x0C};
	const Bytes gate_close = {0xC0, 0x0D, 0x00};
	struct Case {
		const char *step;
		ChipId chip;
		Byte tuner_rev, demod_rev;
		std::function<bool(const Bytes &)> frame;
		FaultKind kind;
	};
	// Zero-based numbers of the last pieces, from 1337 records and 931 lines.
	const std::size_t a30_last = 1336, b40_last = 930;
	const Case cases[] = {
		{"tuner power-up", T, '2', '3', frame_starts({0xC0, 0x00}, 15), FaultKind::WriteNack},
		{"tuner part info", T, '2', '3', frame_is({0x02}), FaultKind::ErrorBit},
		{"tuner first line", T, '2', '3', [](const Bytes &b) { return b == line_pieces(zarn_tuner_A20_FW, 295)[0]; },
		 FaultKind::NoCts},
		{"tuner line 148", T, '2', '3', [](const Bytes &b) { return b == line_pieces(zarn_tuner_A20_FW, 295)[147]; },
		 FaultKind::ReadNack},
		{"tuner last line", T, '2', '3', [](const Bytes &b) { return b == line_pieces(zarn_tuner_A20_FW, 295)[294]; },
		 FaultKind::ErrorBit},
		{"tuner start firmware", T, '2', '3', frame_is({0x01, 0x01}), FaultKind::WriteNack},
		{"tuner start firmware, no image", T, '7', '3', frame_is({0x01, 0x01}), FaultKind::ErrorBit},
		{"demod wake-up 1", D, '2', '3', frame_starts({0xC0, 0x12}, 13), FaultKind::WriteNack},
		{"demod wake-up 2", D, '2', '3', frame_starts({0xC0, 0x06}, 8), FaultKind::ErrorBit},
		{"demod part info", D, '2', '3', frame_is({0x02}), FaultKind::NoCts},
		{"demod first record", D, '2', '3', frame_is(Bytes(zarn_patch_A30, zarn_patch_A30 + 8)), FaultKind::WriteNack},
		{"demod last record", D, '2', '3',
		 frame_is(Bytes(zarn_patch_A30 + 8 * a30_last, zarn_patch_A30 + 8 * a30_last + 8)), FaultKind::ReadNack},
		{"demod A20 record 400", D, '2', '2', frame_is(record_pieces(zarn_patch_A20, 6424)[399]), FaultKind::ErrorBit},
		{"demod B40 last line", D, '2', '4', frame_is(line_pieces(zarn_patch_B40, 931)[b40_last]), FaultKind::NoCts},
		{"demod start firmware", D, '2', '3', frame_is({0x01, 0x01}), FaultKind::ErrorBit},
	};
	for (const Case &c : cases) {
		const Sent good = clean(c.tuner_rev, c.demod_rev);
		const std::size_t at = write_index(c.chip, c.frame);
		// A failed read and an error bit belong to the reply, the transfer right after the frame,
		// so they go one index further on. The other two kinds are placed on the write itself.
		const bool on_read = c.kind == FaultKind::ReadNack || c.kind == FaultKind::ErrorBit;
		const Sent bad = with_fault(c.tuner_rev, c.demod_rev, c.kind, on_read ? at + 1 : at);
		const std::vector<Bytes> &good_chip = c.chip == T ? good.tuner : good.demod;
		const std::vector<Bytes> &bad_chip = c.chip == T ? bad.tuner : bad.demod;

		// The failing chip: its sequence up to and with the failing frame, then (tuner) xout.
		const std::size_t failed_at =
			static_cast<std::size_t>(std::find_if(good_chip.begin(), good_chip.end(), c.frame) - good_chip.begin());
		// Keeps the failing frame, since it is recorded as sent even when it is not acknowledged
		// or gets a bad reply. One more frame then closes the list: xout for the tuner, the gate
		// closing for the demodulator.
		std::vector<Bytes> want(good_chip.begin(), good_chip.begin() + static_cast<std::ptrdiff_t>(failed_at) + 1);
		want.push_back(c.chip == T ? xout_on : gate_close);
		EXPECT_EQ(bad_chip, want) << c.step << " (" << sim::fault_name(c.kind) << ")";
		// Neither chip's bring-up depends on the other's success, so the second chip must receive
		// exactly what it gets in a clean run.
		EXPECT_EQ(c.chip == T ? bad.demod : bad.tuner, c.chip == T ? good.demod : good.tuner)
			<< c.step << ": the other chip's initialisation is not affected";
	}
}

TEST_F(FirstInitFault, TunerThatDoesNotAnswerGetsOnlyXout)
{
	const Sent good = clean('2', '2');
	fe.reset();
	zarn_op_attach(&state, fe.adapter(), 0, 0);
	fe.tuner.back_door().settings().answers = false;
	zarn_drv_init(&state);
	EXPECT_EQ(writes_to(T), (std::vector<Bytes>{{0xC0, 0x00, 0x0C}})) << "nothing of the first initialisation";
	EXPECT_EQ(writes_to(D), good.demod);
	// Each of the two polls sleeps 51 times with an argument of 20, which makes 102 entries in
	// all.
	EXPECT_EQ(sleeps(), std::vector<unsigned int>(2 * 51, 20)) << "the wake-up check and xout each poll to the limit";
	fe.tuner.back_door().settings().answers = true;

	// A status byte with the error bit still counts as awake.
	fe.reset();
	zarn_op_attach(&state, fe.adapter(), 0, 0);
	// Transfer 0 is the frame that opens the gate, so transfer 1 is the tuner's wake-up status
	// read. The check asks only whether the chip answered, and an error bit is still an answer.
	fe.inject(sim::fault_at(FaultKind::ErrorBit, 1));
	zarn_drv_init(&state);
	EXPECT_EQ(writes_to(T), good.tuner);

	// So does a failed read not: the status stays 0.
	fe.reset();
	zarn_op_attach(&state, fe.adapter(), 0, 0);
	fe.inject(sim::fault_at(FaultKind::ReadNack, 1));
	zarn_drv_init(&state);
	EXPECT_EQ(writes_to(T), (std::vector<Bytes>{{0xC0, 0x00, 0x0C}}));
}

// Failures after the firmware has started stop nothing: every later frame still goes.
TEST_F(FirstInitFault, ConfigurationGoesOnAfterAFailure)
{
	// The field tuner_reachable is false only for the failing gate opening. The tuner then cannot
	// be reached, so its frames are not compared, while the demodulator's must still be complete.
	struct Case {
		const char *step;
		ChipId chip;
		std::function<bool(const Bytes &)> frame;
		std::size_t nth;
		FaultKind kind;
		bool tuner_reachable = true;
	};
	// The occurrence number is zero-based: 19 is row 20 of the property table and 40 is its last
	// row. The prefix 14 00 01 10 picks out property 0x1001, whose identifier goes low byte first.
	const Case cases[] = {
		{"first tuner property", T, frame_starts({0x14, 0x00}, 6), 0, FaultKind::ErrorBit},
		{"tuner property row 20", T, frame_starts({0x14, 0x00}, 6), 19, FaultKind::NoCts},
		{"last tuner property", T, frame_starts({0x14, 0x00}, 6), 40, FaultKind::WriteNack},
		{"xout", T, frame_is({0xC0, 0x00, 0x0C}), 0, FaultKind::WriteNack},
		{"MP", D, frame_starts({0x88}, 5), 0, FaultKind::ErrorBit},
		{"external AGC", D, frame_starts({0x89}, 6), 0, FaultKind::WriteNack},
		{"DVB-T2 FEF", D, frame_starts({0x51}, 2), 0, FaultKind::NoCts},
		{"GPIO", D, frame_starts({0x12}, 3), 0, FaultKind::ReadNack},
		{"TS output property", D, frame_starts({0x14, 0x00, 0x01, 0x10}, 6), 0, FaultKind::ErrorBit},
		{"gate open", D, frame_is({0xC0, 0x0D, 0x01}), 0, FaultKind::WriteNack, false},
	};
	for (const Case &c : cases) {
		const Sent good = clean('2', '3');
		const std::size_t at = write_index(c.chip, c.frame, c.nth);
		const bool on_read = c.kind == FaultKind::ReadNack || c.kind == FaultKind::ErrorBit;
		const Sent bad = with_fault('2', '3', c.kind, on_read ? at + 1 : at);
		if (c.tuner_reachable) {
			EXPECT_EQ(bad.tuner, good.tuner) << c.step;
		}
		EXPECT_EQ(bad.demod, good.demod) << c.step;
	}
}

// ---------------------------------------------------------------------------------------------
// Later initialisation and sleep

TEST_F(Bringup, LaterInitOnlyWakesTheChips)
{
	// The first call does the full bring-up. The firmware and the length of the property log are
	// noted afterwards, so that the second call can be shown to add to neither.
	zarn_drv_init(&state);
	const Bytes tuner_fw = fe.tuner.state().firmware;
	const auto props = fe.demod.state().property_log.size();
	fe.clear_trace();
	EXPECT_EQ(zarn_drv_init(&state), 0);
	EXPECT_EQ(event_lines(), later_init());
	EXPECT_EQ(fe.demod.state().property_log.size(), props);
	EXPECT_EQ(fe.tuner.state().firmware, tuner_fw) << "no second download";
	expect_in_service();
}

TEST_F(Bringup, FailedFirstInitIsNotRepeated)
{
	fe.demod.back_door().settings().answers = false;
	EXPECT_EQ(zarn_drv_init(&state), 0);
	// The flag records that a first attempt was made, not that it succeeded. That is why the next
	// call sends the later sequence even though this one stopped at the second wake-up frame.
	EXPECT_TRUE(state.isInited);
	EXPECT_EQ(writes_to(D).size(), 4u) << "gate, wake-up 1, wake-up 2 (never answered), gate";
	fe.demod.back_door().settings().answers = true;
	fe.clear_trace();
	zarn_drv_init(&state);
	EXPECT_EQ(event_lines(), later_init());
}

TEST_F(Bringup, SleepAndInitAfterSleep)
{
	revisions('2', '4');
	zarn_drv_init(&state);
	// Set by hand because no tune takes place here. It gives sleep a value to clear.
	state.current_system = SYS_DVBT2;
	fe.clear_trace();

	EXPECT_EQ(zarn_drv_sleep(&state), 0);
	EXPECT_EQ(event_lines(), sleep_sequence());
	EXPECT_EQ(state.current_system, SYS_UNDEFINED);
	// Sleep clears the current system but leaves this flag alone, which is what makes the next
	// initialisation take the short path and rely on firmware the chips have kept.
	EXPECT_TRUE(state.isInited);
	EXPECT_TRUE(fe.demod.live().powered_down);
	EXPECT_FALSE(fe.demod.live().awake);
	EXPECT_TRUE(fe.tuner.live().standby);
	EXPECT_FALSE(fe.tuner.live().xout);
	EXPECT_FALSE(fe.demod.live().gate_open);

	fe.clear_trace();
	zarn_drv_sleep(&state);
	EXPECT_EQ(event_lines(), sleep_sequence()) << "a second sleep sends it all again";

	fe.clear_trace();
	EXPECT_EQ(zarn_drv_init(&state), 0);
	EXPECT_EQ(event_lines(), later_init());
	EXPECT_EQ(state.current_system, SYS_UNDEFINED) << "until the next tune";
	expect_in_service();
	EXPECT_TRUE(fe.demod.state().firmware_complete()) << "the patch survives power-down: " << fe.demod.firmware_report();
	EXPECT_TRUE(fe.tuner.state().firmware_complete()) << fe.tuner.firmware_report();
}

// Sleep does not ask whether the chips were ever initialised. It sends its full sequence and
// leaves isInited false, so the next call is still a first initialisation.
TEST_F(Bringup, SleepBeforeInit)
{
	state.current_system = SYS_DVBC_ANNEX_A;
	EXPECT_EQ(zarn_drv_sleep(&state), 0);
	EXPECT_EQ(event_lines(), sleep_sequence());
	EXPECT_EQ(state.current_system, SYS_UNDEFINED);
	EXPECT_FALSE(state.isInited);
	fe.clear_trace();
	zarn_drv_init(&state);
	EXPECT_EQ(event_lines(), first_init('2', '2')) << "the full bring-up still follows";
}

// ---------------------------------------------------------------------------------------------
// Transport-stream output mode (demodulator property 0x1001)

TEST_F(Bringup, TwelveTransportStreamModesAtInit)
{
	struct Case {
		u8 bus, clock, value;
	};
	// The value is a sum of independent parts. Bus 2 with clock 0x8F gives 6 for the bus, 0x10
	// because the low nibble is not 1, and 0x40 for bit 7, together 0x56.
	const Case table[] = {
		{1, 0x01, 0x23}, {1, 0x81, 0x63}, {1, 0x00, 0x13}, {1, 0x80, 0x53}, {2, 0x01, 0x26}, {2, 0x81, 0x66},
		{2, 0x02, 0x16}, {2, 0x8F, 0x56}, {0, 0x01, 0x20}, {3, 0xF1, 0x60}, {0, 0x00, 0x10}, {255, 0x82, 0x50},
	};
	for (const Case &c : table) {
		fe.reset();
		zarn_op_attach(&state, fe.adapter(), c.bus, c.clock);
		// Revision '1' has no image for either chip, so the twelve initialisations run without any
		// download.
		revisions('1', '1');
		zarn_drv_init(&state);
		EXPECT_EQ(fe.demod.state().properties.at(0x1001), c.value) << int(c.bus) << "/" << int(c.clock);
	}
	// ts_clock_mode 0x11 counts as clock mode 1.
	EXPECT_EQ(zarn_ts_output_mode(1, 0x11), 0x23);
}

// Property 0x1001 from the attach options. Bus mode 1 gives 3, bus mode 2 gives 6, any other 0.
// Clock mode: a low nibble of 1 gives 0x20, any other 0x10; bit 7 adds 0x40; bits 4 to 6 mean
// nothing.
TEST(TransportStreamMode, EachBusAndClockMode)
{
	// Bus 0 with clock 0x91 shows the parts apart: nothing for the bus, 0x20 for the low nibble of
	// 1, 0x40 for bit 7 and nothing for bit 4, together 0x60.
	struct Case {
		u8 bus, clock, value;
	};
	// clang-format off
	const Case table[] = {
		// Bus modes, with clock mode 0.
		{0, 0x00, 0x10}, {1, 0x00, 0x13}, {2, 0x00, 0x16}, {3, 0x00, 0x10}, {255, 0x00, 0x10},
		// The low nibble: only 1 counts, and the high bits do not make another nibble 1.
		{1, 0x01, 0x23}, {1, 0x02, 0x13}, {1, 0x0F, 0x13}, {1, 0x10, 0x13},
		// Bits 4 to 6 ignored beside a low nibble of 1.
		{1, 0x11, 0x23}, {1, 0x71, 0x23}, {2, 0x7E, 0x16},
		// Bit 7, alone and with the others.
		{1, 0x80, 0x53}, {1, 0x81, 0x63}, {1, 0xF1, 0x63}, {2, 0xFF, 0x56}, {0, 0x91, 0x60}, {254, 0x82, 0x50},
	};
	// clang-format on
	for (const Case &c : table)
		EXPECT_EQ(zarn_ts_output_mode(c.bus, c.clock), c.value) << int(c.bus) << "/" << int(c.clock);
}

// Over every pair of options the property takes twelve values, and no bit outside them.
TEST(TransportStreamMode, TwelveValuesOverEveryInput)
{
	// Three bus parts (0, 3, 6) times two clock parts (0x10, 0x20) times bit 7 set or clear make
	// twelve values.
	const std::set<u8> twelve = {0x10, 0x13, 0x16, 0x20, 0x23, 0x26, 0x50, 0x53, 0x56, 0x60, 0x63, 0x66};
	std::set<u8> seen;
	// The counters are wider than the options they stand for, because a u8 would wrap from 255 to
	// 0 and the loop would never end.
	for (unsigned int bus = 0; bus < 256; bus++)
		for (unsigned int clock = 0; clock < 256; clock++) {
			const u8 v = zarn_ts_output_mode(static_cast<u8>(bus), static_cast<u8>(clock));
			ASSERT_TRUE(twelve.contains(v)) << bus << "/" << clock << " gives " << int(v);
			seen.insert(v);
		}
	// The assertion in the loop rules out values outside the set. This comparison adds the other
	// direction, that each of the twelve is really produced by some pair.
	EXPECT_EQ(seen, twelve) << "each of them for some options";
}

} // namespace
} // namespace zarn::test

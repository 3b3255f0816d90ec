// SPDX-License-Identifier: GPL-2.0
// Service-information sections and their TS packets, checked against the byte layouts the
// tables have on the wire.
#include "ts_tables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

zarn::ts::Transport one_service(std::string name = "T2 474")
{
	zarn::ts::Transport t;
	t.transport_stream_id = 0x0101;
	t.original_network_id = 0x2000;
	t.network_name = "net";
	t.services.push_back({0x1001, 0x0100, std::move(name), "zarn", {{0x02, 0x0101}, {0x03, 0x0102}}});
	return t;
}

// A section is whole when its length field covers the rest and its CRC checks: the CRC of a
// section including its own CRC is 0.
void expect_whole(const Bytes &s, std::uint8_t table_id)
{
	ASSERT_GE(s.size(), 12u);
	EXPECT_EQ(s[0], table_id);
	EXPECT_EQ(((s[1] & 0x0F) << 8 | s[2]) + 3u, s.size());
	EXPECT_EQ(zarn::ts::crc32_mpeg2(s), 0u);
}

TEST(TsTables, Crc32OfTheCheckString)
{
	const std::string check = "123456789";
	EXPECT_EQ(zarn::ts::crc32_mpeg2(Bytes(check.begin(), check.end())), 0x0376E6E7u);
}

TEST(TsTables, PatListsEachProgramWithItsMapPid)
{
	const Bytes pat = zarn::ts::pat_section(one_service());
	expect_whole(pat, 0x00);
	const Bytes head_and_loop(pat.begin(), pat.end() - 4);
	EXPECT_EQ(head_and_loop, (Bytes{0x00, 0xB0, 0x0D, 0x01, 0x01, 0xC1, 0x00, 0x00, 0x10, 0x01, 0xE1, 0x00}));
}

TEST(TsTables, PmtSdtAndNitAreWholeAndCarryTheirIds)
{
	const auto t = one_service();
	const Bytes pmt = zarn::ts::pmt_section(t.services[0]);
	expect_whole(pmt, 0x02);
	EXPECT_EQ(pmt[3] << 8 | pmt[4], 0x1001);          // program number
	EXPECT_EQ((pmt[8] & 0x1F) << 8 | pmt[9], 0x0101); // PCR on the first stream
	// Two streams of 5 bytes after the 4 bytes of PCR and program info.
	EXPECT_EQ(pmt.size(), 8u + 4u + 10u + 4u);

	const Bytes sdt = zarn::ts::sdt_section(t);
	expect_whole(sdt, 0x42);
	const std::string text(sdt.begin(), sdt.end());
	EXPECT_NE(text.find("\x04zarn\x06T2 474"), std::string::npos) << "provider and service name";

	const Bytes nit = zarn::ts::nit_section(t);
	expect_whole(nit, 0x40);
	EXPECT_EQ(nit[3] << 8 | nit[4], 0x2000); // network id
}

TEST(TsTables, LongSectionSpansPacketsWithStartFlagOnTheFirstOnly)
{
	// A 300-character name makes an SDT longer than one packet's payload.
	const Bytes sdt = zarn::ts::sdt_section(one_service(std::string(300, 'x')));
	ASSERT_GT(sdt.size(), 184u);
	zarn::ts::Packetizer packetizer;
	std::vector<zarn::ts::Packet> packets;
	packetizer.add(0x11, sdt, packets);
	packetizer.add(0x11, sdt, packets);
	ASSERT_EQ(packets.size(), 4u);

	Bytes payload;
	for (std::size_t i = 0; i < packets.size(); ++i) {
		const auto &p = packets[i];
		EXPECT_EQ(p[0], 0x47);
		EXPECT_EQ((p[1] & 0x1F) << 8 | p[2], 0x11);
		EXPECT_EQ(bool(p[1] & 0x40), i % 2 == 0) << "packet " << i;
		EXPECT_EQ(p[3], 0x10 | i) << "payload only, continuity counter " << i;
		if (i < 2)
			payload.insert(payload.end(), p.begin() + (i == 0 ? 5 : 4), p.end());
	}
	EXPECT_EQ(packets[0][4], 0) << "pointer field";
	payload.resize(sdt.size());
	EXPECT_EQ(payload, sdt);
}

TEST(TsTables, BurstCarriesPatPmtSdtNitInThatOrder)
{
	zarn::ts::Packetizer packetizer;
	const auto burst = zarn::ts::table_burst(one_service(), packetizer);
	std::vector<unsigned> pids;
	for (const auto &p : burst)
		pids.push_back(static_cast<unsigned>((p[1] & 0x1F) << 8 | p[2]));
	EXPECT_EQ(pids, (std::vector<unsigned>{0x0000, 0x0100, 0x0011, 0x0010}));
}

} // namespace

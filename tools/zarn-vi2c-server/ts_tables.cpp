// SPDX-License-Identifier: GPL-2.0
// MPEG-2 and DVB service-information sections and their TS packets.
#include "ts_tables.h"

#include <algorithm>

namespace zarn::ts {
namespace {

// Serialises a Transport into the byte layout of four broadcast tables and cuts them into 188-byte
// packets. Each *_section function fills a body and hands it to section(), which adds the common
// header and the checksum. Length fields precede the bytes they count, so variable parts are built
// in a vector of their own first. table_burst runs the builders in a fixed order and passes each
// result to a Packetizer, whose continuity counters are the only state kept between calls.
// ProgramStream stores one such burst and rewrites those counters each time it replays it.
constexpr std::uint16_t pat_pid = 0x0000;
constexpr std::uint16_t nit_pid = 0x0010;
constexpr std::uint16_t sdt_pid = 0x0011;

constexpr std::uint8_t pat_table_id = 0x00;
constexpr std::uint8_t pmt_table_id = 0x02;
constexpr std::uint8_t nit_actual_table_id = 0x40;
constexpr std::uint8_t sdt_actual_table_id = 0x42;

constexpr std::uint8_t network_name_descriptor = 0x40;
constexpr std::uint8_t service_descriptor = 0x48;
constexpr std::uint8_t digital_television_service = 0x01;
constexpr std::uint8_t running = 4;

// High byte first, as in all multi-byte fields here; bits above the low 16 are dropped.
void put16(std::vector<std::uint8_t> &out, unsigned value)
{
	out.push_back(static_cast<std::uint8_t>(value >> 8));
	out.push_back(static_cast<std::uint8_t>(value));
}

// 12-bit length under `high_bits` (the reserved bits above it, which are all ones).
void put_length12(std::vector<std::uint8_t> &out, std::uint8_t high_bits, std::size_t length)
{
	// Only 12 bits of the length survive, so callers must stay at or below 4095.
	out.push_back(static_cast<std::uint8_t>(high_bits | ((length >> 8) & 0x0F)));
	out.push_back(static_cast<std::uint8_t>(length));
}

void put_text(std::vector<std::uint8_t> &out, const std::string &text)
{
	// The length prefix is a single byte, so longer text is cut to 255 bytes.
	const std::size_t n = std::min<std::size_t>(text.size(), 255);
	out.push_back(static_cast<std::uint8_t>(n));
	out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
}

// A long-form section: table_id, the length field (under `flags`), the 16-bit table id
// extension, version 0 current, section 0 of 0, then `body` and the CRC.
std::vector<std::uint8_t> section(std::uint8_t table_id, std::uint8_t flags, std::uint16_t extension,
				  const std::vector<std::uint8_t> &body)
{
	std::vector<std::uint8_t> s;
	s.push_back(table_id);
	// The table id and the two length bytes are not counted. A PAT with one service has a 4-byte
	// body, so the field says 13 and the whole section is 16 bytes.
	put_length12(s, flags, 5 + body.size() + 4); // extension to section numbers, body, CRC
	put16(s, extension);
	s.push_back(0xC1); // reserved bits, version 0, current_next_indicator
	s.push_back(0);    // section_number
	s.push_back(0);    // last_section_number
	s.insert(s.end(), body.begin(), body.end());
	// Taken over everything from the table id on, so it has to come after the last body byte and
	// before its own four bytes are appended.
	const std::uint32_t crc = crc32_mpeg2(s);
	for (int shift = 24; shift >= 0; shift -= 8)
		s.push_back(static_cast<std::uint8_t>(crc >> shift));
	return s;
}

// section_syntax_indicator '1', then '0' (PSI tables) or reserved_future_use '1' (DVB SI tables),
// then two reserved ones.
constexpr std::uint8_t psi_flags = 0xB0;
constexpr std::uint8_t si_flags = 0xF0;

} // namespace

std::uint32_t crc32_mpeg2(std::span<const std::uint8_t> bytes)
{
	std::uint32_t crc = 0xFFFFFFFF;
	for (std::uint8_t b : bytes) {
		// The byte enters at the top because bits are consumed from the most significant end.
		crc ^= std::uint32_t{b} << 24;
		for (int i = 0; i < 8; ++i)
			crc = (crc & 0x80000000) ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
	}
	return crc;
}

std::vector<std::uint8_t> pat_section(const Transport &t)
{
	std::vector<std::uint8_t> body;
	for (const Service &s : t.services) {
		put16(body, s.service_id);
		// A PID has 13 bits; 0xE000 sets the three reserved bits above it.
		put16(body, 0xE000 | s.pmt_pid);
	}
	return section(pat_table_id, psi_flags, t.transport_stream_id, body);
}

std::vector<std::uint8_t> pmt_section(const Service &s)
{
	std::vector<std::uint8_t> body;
	// A service without streams gets 0x1FFF, the value that means no PCR.
	put16(body, 0xE000 | (s.streams.empty() ? 0x1FFF : s.streams.front().pid)); // PCR PID
	put_length12(body, 0xF0, 0);                                                // program info
	for (const Stream &es : s.streams) {
		body.push_back(es.type);
		put16(body, 0xE000 | es.pid);
		put_length12(body, 0xF0, 0); // ES info
	}
	return section(pmt_table_id, psi_flags, s.service_id, body);
}

std::vector<std::uint8_t> sdt_section(const Transport &t)
{
	std::vector<std::uint8_t> body;
	put16(body, t.original_network_id);
	body.push_back(0xFF); // reserved_future_use
	for (const Service &s : t.services) {
		std::vector<std::uint8_t> desc;
		desc.push_back(digital_television_service);
		put_text(desc, s.provider);
		put_text(desc, s.name);
		put16(body, s.service_id);
		body.push_back(0xFC); // reserved, no EIT schedule or present/following
		// Counts the descriptor's tag and length bytes too. With one-letter provider and name,
		// desc is 5 bytes and the loop 7, written as 0x80 0x07 with the running status in the top
		// three bits.
		const std::size_t loop_length = 2 + desc.size();
		body.push_back(static_cast<std::uint8_t>((running << 5) | ((loop_length >> 8) & 0x0F)));
		body.push_back(static_cast<std::uint8_t>(loop_length));
		body.push_back(service_descriptor);
		body.push_back(static_cast<std::uint8_t>(desc.size()));
		body.insert(body.end(), desc.begin(), desc.end());
	}
	return section(sdt_actual_table_id, si_flags, t.transport_stream_id, body);
}

std::vector<std::uint8_t> nit_section(const Transport &t)
{
	std::vector<std::uint8_t> name;
	put_text(name, t.network_name); // length byte, then the text
	std::vector<std::uint8_t> body;
	// name already holds its length byte, so only the tag is added: "Net" gives 4 + 1 = 5.
	put_length12(body, 0xF0, name.size() + 1);
	body.push_back(network_name_descriptor);
	body.insert(body.end(), name.begin(), name.end());
	// Two 16-bit ids and an empty descriptor length make the 6 bytes.
	put_length12(body, 0xF0, 6); // one transport stream, no descriptors
	put16(body, t.transport_stream_id);
	put16(body, t.original_network_id);
	put_length12(body, 0xF0, 0);
	return section(nit_actual_table_id, si_flags, t.original_network_id, body);
}

void Packetizer::add(std::uint16_t pid, std::span<const std::uint8_t> sec, std::vector<Packet> &out)
{
	std::size_t done = 0;
	bool first = true;
	// Testing first makes even an empty section produce one packet.
	while (first || done < sec.size()) {
		Packet p;
		p.fill(0xFF);
		// A reference into the map, so the increment below carries over to the next packet and to
		// later calls; a new PID starts at 0.
		std::uint8_t &cc = continuity_[pid];
		p[0] = 0x47;
		p[1] = static_cast<std::uint8_t>((first ? 0x40 : 0x00) | ((pid >> 8) & 0x1F));
		p[2] = static_cast<std::uint8_t>(pid);
		p[3] = static_cast<std::uint8_t>(0x10 | cc); // payload only
		cc = (cc + 1) & 0x0F;
		std::size_t at = 4;
		if (first)
			p[at++] = 0; // pointer_field: the section starts right after it
		// The pointer byte leaves 183 bytes in the first packet and 184 in later ones. A 200-byte
		// section splits into 183 and 17, and the 0xFF fill stays behind it as stuffing.
		const std::size_t n = std::min(sec.size() - done, p.size() - at);
		std::copy_n(sec.begin() + static_cast<std::ptrdiff_t>(done), n, p.begin() + static_cast<std::ptrdiff_t>(at));
		done += n;
		first = false;
		out.push_back(p);
	}
}

std::vector<Packet> table_burst(const Transport &t, Packetizer &packetizer)
{
	std::vector<Packet> out;
	packetizer.add(pat_pid, pat_section(t), out);
	for (const Service &s : t.services)
		packetizer.add(s.pmt_pid, pmt_section(s), out);
	packetizer.add(sdt_pid, sdt_section(t), out);
	packetizer.add(nit_pid, nit_section(t), out);
	return out;
}

} // namespace zarn::ts

// SPDX-License-Identifier: GPL-2.0
// The service information a locked demodulator's transport stream carries, as MPEG-2 TS packets.
//
// The simulated chips carry no picture or sound, but the tools that scan for channels read the
// tables of the stream: the program association table (PAT) lists the programs, each program's
// map (PMT) its elementary streams, the service description table (SDT) the services' names and
// the network information table (NIT) the network. The bus server makes these for the channel
// the demodulator is locked on and feeds them to the board's demultiplexer.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace zarn::ts {

using Packet = std::array<std::uint8_t, 188>;

// CRC-32 of MPEG-2 sections: polynomial 0x04C11DB7, initial value all ones, no reflection.
std::uint32_t crc32_mpeg2(std::span<const std::uint8_t> bytes);

struct Stream {
	std::uint8_t type = 0; // stream_type: 0x02 MPEG-2 video, 0x03 MPEG-1 audio, 0x1B H.264 video
	std::uint16_t pid = 0;
};

struct Service {
	std::uint16_t service_id = 0; // also the PAT's program number
	std::uint16_t pmt_pid = 0;
	std::string name;
	std::string provider;
	std::vector<Stream> streams; // the first is the PCR stream
};

struct Transport {
	std::uint16_t transport_stream_id = 0;
	std::uint16_t original_network_id = 0;
	std::string network_name;
	std::vector<Service> services;
};

// Sections (table header to CRC) of the four tables, version 0, one section each.
std::vector<std::uint8_t> pat_section(const Transport &t);
std::vector<std::uint8_t> pmt_section(const Service &s);
std::vector<std::uint8_t> sdt_section(const Transport &t);
std::vector<std::uint8_t> nit_section(const Transport &t);

// Splits sections into TS packets on one PID, with the continuity counter kept per PID.
class Packetizer {
public:
	void add(std::uint16_t pid, std::span<const std::uint8_t> section, std::vector<Packet> &out);

private:
	std::map<std::uint16_t, std::uint8_t> continuity_;
};

// One repetition of all tables of the transport stream: PAT, the PMTs, SDT and NIT.
std::vector<Packet> table_burst(const Transport &t, Packetizer &packetizer);

} // namespace zarn::ts

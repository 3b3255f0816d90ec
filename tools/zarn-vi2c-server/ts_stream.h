// SPDX-License-Identifier: GPL-2.0
// A transport stream at a fixed bit rate, as a locked demodulator's output carries it: the service
// tables, and one programme of video and audio whose packets carry no picture or sound but the
// structure a receiver looks at (continuity counters, PES packet starts, the programme clock).
//
//     zarn::ts::ProgramStream stream(transport, 40212000); // bits per second
//     std::vector<zarn::ts::Packet> packets(n);
//     stream.fill(packets);                                  // the stream's next n packets
//
// Timing is the stream's own: packet n starts n × 1504 / rate seconds after the stream's first,
// and every time in it (PCR, PTS, the spacing of tables and PES packets) is counted that way, on
// a 27 MHz clock kept exactly (no rounding builds up). In each slot, in this order of priority:
//   - the tables (PAT, PMTs, SDT, NIT), all of them every 100 ms;
//   - audio, at min(192 kbit/s, rate / 10), in PES packets of 4 TS packets (PES length 730), each
//     with a PTS;
//   - video, on the PCR PID: a PES packet (unbounded length) starts with the first video packet
//     of every 40 ms, with a PTS, and the first video packet of every 20 ms carries the PCR in
//     its adaptation field.
// PTS values run 100 ms ahead of the PCR. Packets are copied from templates made once; each
// packet costs its header, and the PCR or PTS where it has one.
#pragma once

#include "ts_tables.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace zarn::ts {

constexpr std::uint64_t clock_hz = 27000000; // the programme clock
constexpr std::uint64_t packet_bits = std::uint64_t{188} * 8;

// The PCR (27 MHz ticks, modulo 2^33 × 300) of a packet's adaptation field; nullopt without one.
std::optional<std::uint64_t> packet_pcr(const Packet &p);

class ProgramStream {
public:
	// The transport's tables; its first service's first stream is the video (and PCR) stream,
	// its second the audio stream. bit_rate in bits per second, above 0.
	ProgramStream(const Transport &transport, std::uint32_t bit_rate);

	std::uint32_t bit_rate() const { return bit_rate_; }
	std::uint16_t video_pid() const { return video_pid_; }
	std::uint16_t audio_pid() const { return audio_pid_; }

	// Writes the stream's next packets, one per element of out.
	void fill(std::span<Packet> out);

	std::uint64_t packets() const { return packets_; } // made so far
	std::uint64_t clock() const { return clock_; }     // 27 MHz time of the next packet

private:
	void next_slot();
	void table_packet(Packet &p);
	void audio_packet(Packet &p);
	void video_packet(Packet &p);
	static void set_cc(Packet &p, std::uint8_t &cc);

	std::uint32_t bit_rate_;
	std::uint32_t audio_bit_rate_;
	std::uint16_t video_pid_ = 0x1FFF;
	std::uint16_t audio_pid_ = 0x1FFF;

	// The packet's duration on the 27 MHz clock: tick_ ticks and tick_rest_ / bit_rate_ of one.
	std::uint64_t tick_ = 0;
	std::uint64_t tick_rest_ = 0;
	std::uint64_t rest_ = 0;
	std::uint64_t clock_ = 0;
	std::uint64_t packets_ = 0;

	// Tables: one repetition, its continuity counters per PID.
	std::vector<Packet> tables_;
	std::map<std::uint16_t, std::uint8_t> table_cc_;
	std::size_t tables_sent_ = 0; // of the repetition under way
	std::uint64_t next_tables_ = 0;

	// Audio: credit of the slots owed to audio (Bresenham), the PES under way.
	std::uint64_t audio_credit_ = 0;
	std::uint64_t audio_owed_ = 0;
	unsigned audio_in_pes_ = 0;
	std::uint8_t audio_cc_ = 0;

	// Video.
	std::uint64_t next_frame_ = 0;
	std::uint64_t next_pcr_ = 0;
	std::uint8_t video_cc_ = 0;

	// Templates: header bytes 0 to 2 set, byte 3 without the continuity counter.
	Packet video_start_{}, video_{}, video_pcr_{}, audio_start_{}, audio_{};
};

} // namespace zarn::ts

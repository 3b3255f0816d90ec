// SPDX-License-Identifier: GPL-2.0
// A programme's transport stream at a fixed rate, from packet templates.
#include "ts_stream.h"

#include <algorithm>
#include <stdexcept>

namespace zarn::ts {
namespace {

constexpr std::uint64_t ms = clock_hz / 1000;
constexpr std::uint64_t table_period = 100 * ms;
constexpr std::uint64_t frame_period = 40 * ms;
constexpr std::uint64_t pcr_period = 20 * ms;
constexpr std::uint64_t pts_ahead = 9000; // 100 ms on the 90 kHz clock
constexpr std::uint64_t pcr_wrap = (std::uint64_t{1} << 33) * 300;
constexpr std::uint32_t audio_max_bit_rate = 192000;
constexpr unsigned audio_pes_packets = 4;

// Where the variable parts of the templates sit.
constexpr std::size_t pcr_at = 6;        // in the adaptation field after its length and flags
constexpr std::size_t pes_after_af = 12; // payload start behind a PCR-only adaptation field
constexpr std::size_t pts_in_pes = 9;    // PTS after start code, length and the two flag bytes

Packet blank(std::uint16_t pid, bool unit_start, bool adaptation)
{
	Packet p;
	p.fill(0xFF);
	p[0] = 0x47;
	p[1] = static_cast<std::uint8_t>((unit_start ? 0x40 : 0x00) | ((pid >> 8) & 0x1F));
	p[2] = static_cast<std::uint8_t>(pid);
	p[3] = adaptation ? 0x30 : 0x10; // adaptation field and payload, or payload only
	if (adaptation) {
		p[4] = 7;                        // flags and PCR
		p[5] = unit_start ? 0x50 : 0x10; // random access at a frame start; PCR
	}
	return p;
}

// A PES header with a PTS (its bytes left for the packet) at `at`; length 0: unbounded.
void pes_header(Packet &p, std::size_t at, std::uint8_t stream_id, std::uint16_t length)
{
	const std::uint8_t head[] = {
		0x00, 0x00, 0x01, stream_id, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length),
		0x80, 0x80, 0x05};
	std::copy(std::begin(head), std::end(head), p.begin() + static_cast<std::ptrdiff_t>(at));
}

void put_pcr(Packet &p, std::uint64_t clock)
{
	const std::uint64_t value = clock % pcr_wrap;
	const std::uint64_t base = value / 300;
	const std::uint64_t ext = value % 300;
	p[pcr_at + 0] = static_cast<std::uint8_t>(base >> 25);
	p[pcr_at + 1] = static_cast<std::uint8_t>(base >> 17);
	p[pcr_at + 2] = static_cast<std::uint8_t>(base >> 9);
	p[pcr_at + 3] = static_cast<std::uint8_t>(base >> 1);
	p[pcr_at + 4] = static_cast<std::uint8_t>(((base & 1) << 7) | 0x7E | (ext >> 8));
	p[pcr_at + 5] = static_cast<std::uint8_t>(ext);
}

void put_pts(Packet &p, std::size_t at, std::uint64_t clock)
{
	const std::uint64_t pts = (clock / 300 + pts_ahead) & ((std::uint64_t{1} << 33) - 1);
	p[at + 0] = static_cast<std::uint8_t>(0x21 | ((pts >> 29) & 0x0E)); // '0010': PTS only
	p[at + 1] = static_cast<std::uint8_t>(pts >> 22);
	p[at + 2] = static_cast<std::uint8_t>(((pts >> 14) & 0xFE) | 1);
	p[at + 3] = static_cast<std::uint8_t>(pts >> 7);
	p[at + 4] = static_cast<std::uint8_t>(((pts << 1) & 0xFE) | 1);
}

} // namespace

std::optional<std::uint64_t> packet_pcr(const Packet &p)
{
	if ((p[3] & 0x20) == 0 || p[4] < 7 || (p[5] & 0x10) == 0)
		return std::nullopt;
	const std::uint64_t base = (std::uint64_t{p[6]} << 25) | (std::uint64_t{p[7]} << 17) | (std::uint64_t{p[8]} << 9) |
				   (std::uint64_t{p[9]} << 1) | (p[10] >> 7);
	const std::uint64_t ext = (std::uint64_t{p[10] & 1u} << 8) | p[11];
	return base * 300 + ext;
}

ProgramStream::ProgramStream(const Transport &transport, std::uint32_t bit_rate)
    : bit_rate_(bit_rate), audio_bit_rate_(std::min(audio_max_bit_rate, bit_rate / 10))
{
	if (bit_rate == 0)
		throw std::invalid_argument("a transport stream needs a bit rate above 0");
	if (!transport.services.empty()) {
		const auto &streams = transport.services.front().streams;
		if (!streams.empty())
			video_pid_ = streams[0].pid;
		if (streams.size() > 1)
			audio_pid_ = streams[1].pid;
	}
	tick_ = packet_bits * clock_hz / bit_rate;
	tick_rest_ = packet_bits * clock_hz % bit_rate;

	Packetizer packetizer;
	tables_ = table_burst(transport, packetizer);
	tables_sent_ = tables_.size();

	video_start_ = blank(video_pid_, true, true);
	pes_header(video_start_, pes_after_af, 0xE0, 0);
	// A picture start code after the PES header, so that the payload looks like video.
	const std::uint8_t picture[] = {0x00, 0x00, 0x01, 0x00};
	std::copy(std::begin(picture), std::end(picture), video_start_.begin() + pes_after_af + pts_in_pes + 5);
	video_ = blank(video_pid_, false, false);
	video_pcr_ = blank(video_pid_, false, true);
	audio_start_ = blank(audio_pid_, true, false);
	pes_header(audio_start_, 4, 0xC0, static_cast<std::uint16_t>(audio_pes_packets * 184 - 6));
	audio_ = blank(audio_pid_, false, false);
}

void ProgramStream::set_cc(Packet &p, std::uint8_t &cc)
{
	p[3] = static_cast<std::uint8_t>((p[3] & 0xF0) | cc);
	cc = (cc + 1) & 0x0F;
}

void ProgramStream::table_packet(Packet &p)
{
	p = tables_[tables_sent_++];
	const auto pid = static_cast<std::uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
	set_cc(p, table_cc_[pid]);
}

void ProgramStream::audio_packet(Packet &p)
{
	if (audio_in_pes_ == 0) {
		p = audio_start_;
		put_pts(p, 4 + pts_in_pes, clock_);
	} else {
		p = audio_;
	}
	audio_in_pes_ = (audio_in_pes_ + 1) % audio_pes_packets;
	set_cc(p, audio_cc_);
}

void ProgramStream::video_packet(Packet &p)
{
	// Both periods count from 0 and the frame's is a multiple of the PCR's: a frame start is
	// always the first video packet of a PCR period too.
	static_assert(frame_period % pcr_period == 0);
	const bool frame = clock_ >= next_frame_;
	const bool pcr = clock_ >= next_pcr_;
	while (next_frame_ <= clock_)
		next_frame_ += frame_period;
	while (next_pcr_ <= clock_)
		next_pcr_ += pcr_period;
	if (frame) {
		p = video_start_;
		put_pts(p, pes_after_af + pts_in_pes, clock_);
	} else {
		p = pcr ? video_pcr_ : video_;
	}
	if (pcr)
		put_pcr(p, clock_);
	set_cc(p, video_cc_);
}

void ProgramStream::next_slot()
{
	clock_ += tick_;
	rest_ += tick_rest_;
	if (rest_ >= bit_rate_) {
		rest_ -= bit_rate_;
		clock_++;
	}
	packets_++;
}

void ProgramStream::fill(std::span<Packet> out)
{
	for (Packet &p : out) {
		if (clock_ >= next_tables_) {
			if (tables_sent_ == tables_.size())
				tables_sent_ = 0;
			next_tables_ += table_period;
		}
		audio_credit_ += audio_bit_rate_;
		if (audio_credit_ >= bit_rate_) {
			audio_credit_ -= bit_rate_;
			audio_owed_++;
		}
		if (tables_sent_ < tables_.size()) {
			table_packet(p);
		} else if (audio_owed_ > 0) {
			audio_owed_--;
			audio_packet(p);
		} else {
			video_packet(p);
		}
		next_slot();
	}
}

} // namespace zarn::ts

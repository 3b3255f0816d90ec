// SPDX-License-Identifier: GPL-2.0
// The two chips' protocol as the rest of the project sees it: the commands of the demodulator and
// the tuner (how a frame is recognised, its length, the reply length read for it, its name, how its
// arguments read in a trace), the bus addresses, the status byte, the poll and wait times, and the
// shapes of the firmware images each revision is given.
//
// The simulator, the tools, the cost report, the fuzzer and the tests name commands through this
// header. The core (v4l/) does not include it: it writes its frames itself, so that a wrong row
// here cannot make a wrong frame of the core look right; tests/test_protocol_frames.cpp holds the
// core's frames against these rows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zarn::protocol {

using Byte = std::uint8_t;

enum class Chip : std::uint8_t { demod, tuner };

// 7-bit bus addresses. The tuner answers only while the demodulator's gate is open.
inline constexpr Byte demod_address = 0x64;
inline constexpr Byte tuner_address = 0x60;

constexpr Byte address_of(Chip chip)
{
	return chip == Chip::demod ? demod_address : tuner_address;
}

// "demod", "tuner": the words traces and reports use.
constexpr std::string_view chip_name(Chip chip)
{
	return chip == Chip::demod ? "demod" : "tuner";
}

// ---- The status byte: byte 0 of every reply

inline constexpr Byte status_cts = 0x80;   // clear-to-send: the reply is valid
inline constexpr Byte status_error = 0x40; // the chip rejected the command
// Interrupt flags of the tuner's status byte.
inline constexpr Byte tuner_tunint = 0x01; // tuning done
inline constexpr Byte tuner_atvint = 0x02;
inline constexpr Byte tuner_dtvint = 0x04;
// Interrupt flags of the demodulator's status byte.
inline constexpr Byte demod_ddint = 0x01;
inline constexpr Byte demod_scanint = 0x02;
// Flags of the DD status reply, the same in byte 1 (latched until acknowledged) and byte 2
// (current): pcl (the demodulator found a carrier), dl (locked), rsq (an early "nothing here"
// of a terrestrial acquisition).
inline constexpr Byte dd_pcl = 0x02;
inline constexpr Byte dd_dl = 0x04;
inline constexpr Byte dd_rsq = 0x20;

// ---- Polls and waits

// A reply is polled with at most poll_reads reads, poll_sleep_ms apart while it shows no
// clear-to-send: an exchange whose chip never shows it costs poll_limit_ms of sleep.
inline constexpr unsigned int poll_reads = 51;
inline constexpr unsigned int poll_sleep_ms = 20;
inline constexpr unsigned int poll_limit_ms = poll_reads * poll_sleep_ms;
// After a tune command: up to tunint_attempts waits for tuning done, then up to dtvint_attempts
// for the digital TV flag.
inline constexpr unsigned int tunint_attempts = 4;
inline constexpr unsigned int tunint_sleep_ms = 50;
inline constexpr unsigned int dtvint_attempts = 3;
inline constexpr unsigned int dtvint_sleep_ms = 10;
// After the demodulator's restart: the settling time before the lock wait.
inline constexpr unsigned int restart_settle_ms = 100;
inline constexpr unsigned int restart_settle_cable_ms = 80;
// The lock wait: a DD status poll every lock_poll_sleep_ms, at most this many polls.
inline constexpr unsigned int lock_poll_sleep_ms = 10;
inline constexpr unsigned int lock_polls_terrestrial = 500;
inline constexpr unsigned int lock_polls_cable = 200;
// A DVB-T tune that found DVB-T2: the PLP choice again, then this long for it to take.
inline constexpr unsigned int t2_in_t_sleep_ms = 340;

// The longest frame or reply a transfer carries.
inline constexpr std::size_t max_transfer = 64;

// ---- Commands

// Puts a frame's arguments in words for a trace: "0x0711 = 3", "474.000 MHz". The frame is one
// the command matches (its length checked).
using Describer = std::string (*)(std::span<const Byte> frame);

struct Command {
	std::string_view name; // "property", "DD status": as traces show it
	Chip chip;
	std::array<Byte, 2> prefix;
	std::uint8_t prefix_len; // 1 or 2 bytes that identify the command
	std::uint8_t frame_len;  // exact frame length; 0 = any length
	std::uint8_t reply_len;  // bytes read for the reply, status byte included; 0 = no reply read
	Describer describe;      // null: the frame has no arguments worth a word

	constexpr bool matches(std::span<const Byte> frame) const
	{
		if (frame.size() < prefix_len || (frame_len != 0 && frame.size() != frame_len))
			return false;
		for (std::size_t i = 0; i < prefix_len; i++)
			if (frame[i] != prefix[i])
				return false;
		return true;
	}
	// The trace's words for the frame's arguments; empty when it has none.
	std::string arguments(std::span<const Byte> frame) const { return describe ? describe(frame) : std::string{}; }
};

// The describers, shared by the commands that take the same arguments.
std::string describe_property(std::span<const Byte> frame); // "0x0711 = 3"
std::string describe_gate(std::span<const Byte> frame);     // "open", "close"
std::string describe_wake2(std::span<const Byte> frame);    // "reset 0x01 func 0"
std::string describe_mp(std::span<const Byte> frame);       // "1 2 3 4"
std::string describe_agc(std::span<const Byte> frame);      // "agc1 mode 0 kloop 18, agc2 mode ..."
std::string describe_byte1(std::span<const Byte> frame);    // byte 1 as a number
std::string describe_gpio(std::span<const Byte> frame);     // "gp0 mode 0 gp1 mode 0"
std::string describe_plp(std::span<const Byte> frame);      // "PLP 1", "automatic"
std::string describe_intack(std::span<const Byte> frame);   // "intack 1"
std::string describe_xout(std::span<const Byte> frame);     // "on", "off"
std::string describe_tune(std::span<const Byte> frame);     // "474.000 MHz"

namespace demod {
inline constexpr Chip chip = Chip::demod;
inline constexpr Command property{"property", chip, {0x14, 0x00}, 2, 6, 4, describe_property};
inline constexpr Command gate{"gate", chip, {0xC0, 0x0D}, 2, 3, 0, describe_gate};
inline constexpr Command part_info{"part info", chip, {0x02, 0x00}, 1, 1, 13, nullptr};
inline constexpr Command start_firmware{"start firmware", chip, {0x01, 0x01}, 2, 2, 1, nullptr};
inline constexpr Command wake_1{"wake-up 1", chip, {0xC0, 0x12}, 2, 13, 0, nullptr};
inline constexpr Command wake_2{"wake-up 2", chip, {0xC0, 0x06}, 2, 8, 1, describe_wake2};
inline constexpr Command mp{"MP", chip, {0x88, 0x00}, 1, 5, 5, describe_mp};
inline constexpr Command ext_agc{"external AGC", chip, {0x89, 0x00}, 1, 6, 3, describe_agc};
inline constexpr Command dvbt2_fef{"DVB-T2 FEF", chip, {0x51, 0x00}, 1, 2, 12, describe_byte1};
inline constexpr Command gpio{"GPIO", chip, {0x12, 0x00}, 1, 3, 3, describe_gpio};
inline constexpr Command power_down{"power-down", chip, {0x13, 0x00}, 1, 1, 0, nullptr};
inline constexpr Command restart{"restart", chip, {0x85, 0x00}, 1, 1, 1, nullptr};
inline constexpr Command plp_select{"PLP select", chip, {0x52, 0x00}, 1, 3, 1, describe_plp};
inline constexpr Command dd_status{"DD status", chip, {0x87, 0x00}, 1, 2, 8, describe_intack};
inline constexpr Command dvbt_status{"DVB-T status", chip, {0xA0, 0x00}, 1, 2, 13, describe_intack};
inline constexpr Command dvbt2_status{"DVB-T2 status", chip, {0x50, 0x00}, 1, 2, 14, describe_intack};
inline constexpr Command dvbc_status{"DVB-C status", chip, {0x90, 0x00}, 1, 2, 9, describe_intack};
inline constexpr Command ber{"BER", chip, {0x82, 0x00}, 1, 2, 3, describe_byte1};
inline constexpr Command uncor{"uncorrected blocks", chip, {0x84, 0x00}, 1, 2, 3, describe_byte1};

// In the order a lookup tries them.
inline constexpr std::array<const Command *, 19> commands = {
	&property,    &gate, &part_info,  &start_firmware, &wake_1,     &wake_2,    &mp,          &ext_agc,
	&dvbt2_fef,   &gpio, &power_down, &restart,        &plp_select, &dd_status, &dvbt_status, &dvbt2_status,
	&dvbc_status, &ber,  &uncor,
};

// The standard codes the DD status reply names in byte 3 (low nibble).
inline constexpr Byte standard_dvbt = 2;
inline constexpr Byte standard_dvbc = 3;
inline constexpr Byte standard_dvbt2 = 7;
} // namespace demod

namespace tuner {
inline constexpr Chip chip = Chip::tuner;
inline constexpr Command property{"property", chip, {0x14, 0x00}, 2, 6, 4, describe_property};
inline constexpr Command part_info{"part info", chip, {0x02, 0x00}, 1, 1, 13, nullptr};
inline constexpr Command start_firmware{"start firmware", chip, {0x01, 0x01}, 2, 2, 1, nullptr};
// Power-up and xout share their two bytes: the frame length tells them apart.
inline constexpr Command power_up{"power-up", chip, {0xC0, 0x00}, 2, 15, 1, nullptr};
inline constexpr Command xout{"xout", chip, {0xC0, 0x00}, 2, 3, 1, describe_xout};
inline constexpr Command standby{"standby", chip, {0x16, 0x00}, 2, 2, 1, nullptr};
inline constexpr Command fef_setup{"FEF set-up", chip, {0x12, 0x01}, 2, 6, 6, nullptr};
inline constexpr Command tune{"tune", chip, {0x41, 0x00}, 2, 8, 1, describe_tune};
inline constexpr Command status{"tuner status", chip, {0x42, 0x00}, 1, 2, 12, describe_intack};

inline constexpr std::array<const Command *, 9> commands = {
	&property, &part_info, &start_firmware, &power_up, &xout, &standby, &fef_setup, &tune, &status,
};
} // namespace tuner

constexpr std::span<const Command *const> commands(Chip chip)
{
	return chip == Chip::demod ? std::span<const Command *const>(demod::commands)
				   : std::span<const Command *const>(tuner::commands);
}

// The command of `chip` that `frame` is; null when it is none (a firmware piece, or a wrong frame).
constexpr const Command *find(Chip chip, std::span<const Byte> frame)
{
	for (const Command *c : commands(chip))
		if (c->matches(frame))
			return c;
	return nullptr;
}

// ---- Firmware images

// A line-framed image is a table of lines of line_bytes each: a length byte (0 to
// line_payload_max) and the payload; each non-empty line is sent as one frame of its payload.
// A record-framed image is plain bytes sent record_bytes at a time, the last frame holding what is
// left. Every piece is acknowledged by a reply of piece_reply_len (the status byte).
enum class Framing : std::uint8_t { lines, records };

inline constexpr std::size_t line_payload_max = 16;
inline constexpr std::size_t line_bytes = 1 + line_payload_max;
inline constexpr std::size_t record_bytes = 8;
inline constexpr std::size_t piece_reply_len = 1;

struct Image {
	std::string_view name; // "tuner_A20_FW": the image's name in traces and in the core
	Chip chip;
	Byte revision; // the revision code (part info reply byte 3) that calls for the image
	Framing framing;
	std::uint32_t count; // lines of a line-framed image, bytes of a record-framed one

	// The image's size in bytes, as its file and the core's table hold it.
	constexpr std::size_t bytes() const { return framing == Framing::lines ? count * line_bytes : count; }
	// Frames a download of a record-framed image takes (line-framed: one per non-empty line).
	constexpr std::size_t records() const { return (count + record_bytes - 1) / record_bytes; }
};

inline constexpr Image tuner_a20{"tuner_A20_FW", Chip::tuner, '2', Framing::lines, 295};
inline constexpr Image patch_a20{"patch_A20", Chip::demod, '2', Framing::records, 6424};
inline constexpr Image patch_a30{"patch_A30", Chip::demod, '3', Framing::records, 10696};
inline constexpr Image patch_b40{"patch_B40", Chip::demod, '4', Framing::lines, 931};

inline constexpr std::array<const Image *, 4> images = {&tuner_a20, &patch_a20, &patch_a30, &patch_b40};

// What the core carries of firmware, all images together.
constexpr std::size_t firmware_bytes()
{
	std::size_t n = 0;
	for (const Image *i : images)
		n += i->bytes();
	return n;
}

// The image `chip` is given when it reports `revision`; null: it runs its ROM firmware.
constexpr const Image *image_for(Chip chip, Byte revision)
{
	for (const Image *i : images)
		if (i->chip == chip && i->revision == revision)
			return i;
	return nullptr;
}

} // namespace zarn::protocol

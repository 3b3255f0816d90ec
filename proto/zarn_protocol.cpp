// SPDX-License-Identifier: GPL-2.0
// The describers of the chips' commands: a frame's arguments as a trace shows them.
#include "zarn_protocol.h"

#include <fmt/format.h>

namespace zarn::protocol {

namespace {

// Reads two bytes low byte first, so 11 07 gives 0x0711. Nothing here checks bounds: callers rely
// on Command::matches having fixed the frame length.
std::uint16_t le16(std::span<const Byte> f, std::size_t at)
{
	return static_cast<std::uint16_t>(f[at] | (f[at + 1] << 8));
}

std::uint32_t le32(std::span<const Byte> f, std::size_t at)
{
	// Each byte is widened before its shift; a plain byte promotes to signed int, where a top byte
	// of 0x80 or more would reach the sign bit.
	return static_cast<std::uint32_t>(f[at]) | (static_cast<std::uint32_t>(f[at + 1]) << 8) |
	       (static_cast<std::uint32_t>(f[at + 2]) << 16) | (static_cast<std::uint32_t>(f[at + 3]) << 24);
}

// Small values read best in decimal, property values and masks in hexadecimal.
std::string hex_value(unsigned int v)
{
	// 9 prints as "9", 10 as "0x000A".
	return v < 10 ? fmt::format("{}", v) : fmt::format("0x{:04X}", v);
}

} // namespace

std::string describe_property(std::span<const Byte> f)
{
	return fmt::format("0x{:04X} = {}", le16(f, 2), hex_value(le16(f, 4)));
}

std::string describe_gate(std::span<const Byte> f)
{
	return f[2] != 0 ? "open" : "close";
}

std::string describe_wake2(std::span<const Byte> f)
{
	// Only the low nibble of byte 6 is shown.
	return fmt::format("reset 0x{:02X} func {}", f[2], f[6] & 0x0F);
}

std::string describe_mp(std::span<const Byte> f)
{
	return fmt::format("{} {} {} {}", f[1], f[2], f[3], f[4]);
}

std::string describe_agc(std::span<const Byte> f)
{
	// Byte 1 packs both modes, agc1 in the low nibble: 0x21 reads as agc1 mode 1, agc2 mode 2.
	return fmt::format("agc1 mode {} kloop {}, agc2 mode {} kloop {}", f[1] & 0x0F, f[2], f[1] >> 4, f[3]);
}

std::string describe_byte1(std::span<const Byte> f)
{
	return fmt::format("{}", f[1]);
}

std::string describe_gpio(std::span<const Byte> f)
{
	return fmt::format("gp0 mode {} gp1 mode {}", f[1], f[2]);
}

std::string describe_plp(std::span<const Byte> f)
{
	// Byte 2 decides; when it is 0 the id in byte 1 is ignored.
	return f[2] != 0 ? fmt::format("PLP {}", f[1]) : std::string("automatic");
}

std::string describe_intack(std::span<const Byte> f)
{
	return fmt::format("intack {}", f[1]);
}

std::string describe_xout(std::span<const Byte> f)
{
	return f[2] != 0 ? "on" : "off";
}

std::string describe_tune(std::span<const Byte> f)
{
	// Bytes 4 to 7 hold Hz: 474000000 prints as "474.000 MHz", rounded to the kHz.
	return fmt::format("{:.3f} MHz", le32(f, 4) / 1e6);
}

} // namespace zarn::protocol

// SPDX-License-Identifier: GPL-2.0
// Made-up vendor firmware files of the shape the driver expects, for the firmware tool's tests.
// The bytes follow a fixed seed, so every run makes the same files; they differ from the
// placeholder images, so a build that embeds them can be told apart.
#pragma once

#include "fwtables.h"

#include <cstdint>
#include <vector>

namespace zarn::test {

inline std::vector<std::uint8_t> sample_file(const fwtables::ImageSpec &shape, std::uint32_t seed)
{
	std::uint32_t x = seed;
	auto next = [&x]() {
		x = x * 1664525U + 1013904223U;
		return static_cast<std::uint8_t>(x >> 24);
	};
	std::vector<std::uint8_t> out;
	if (shape.framing == fwtables::Framing::Records) {
		for (std::size_t i = 0; i < shape.count; i++)
			out.push_back(next());
		return out;
	}
	for (std::size_t line = 0; line < shape.count; line++) {
		// Lengths 2 to 16 in turn, with 16 and 8 the most frequent as in the shipped files.
		const std::uint8_t len = line % 3 == 0 ? 16 : line % 3 == 1 ? 8 : static_cast<std::uint8_t>(2 + line / 3 % 15);
		out.push_back(len);
		for (std::size_t k = 0; k < fwtables::payload_bytes; k++)
			out.push_back(k < len ? next() : 0);
	}
	return out;
}

inline std::uint32_t sample_seed(std::size_t image_index)
{
	return 0x5A3C0000U + static_cast<std::uint32_t>(image_index);
}

} // namespace zarn::test

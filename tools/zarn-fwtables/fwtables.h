// SPDX-License-Identifier: GPL-2.0
// zarn-fwtables: turns the chip makers' firmware files into the core's four image tables.
//
// A line-framed file is a row of 17-byte lines: a length byte (0 to 16), then 16 payload bytes of
// which only the first `length` are sent and the rest are zero. A record-framed file is the image's
// plain bytes. Each file is checked against the shape the driver expects before anything is
// written; the output is a C++ include file that defines the four arrays as v4l/zarn_fw.cpp
// declares them, compiled in with ZARN_FIRMWARE_TABLES.
#pragma once

#include "zarn_protocol.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::fwtables {

enum class Framing : std::uint8_t { Lines, Records };

// The images' framing, as the protocol description has it.
inline constexpr std::size_t line_bytes = protocol::line_bytes; // length byte and 16 payload bytes
inline constexpr std::size_t payload_bytes = protocol::line_payload_max;
inline constexpr std::size_t record_bytes = protocol::record_bytes; // the record size the driver sends

constexpr Framing framing_of(const protocol::Image &image)
{
	return image.framing == protocol::Framing::lines ? Framing::Lines : Framing::Records;
}

// One of the four images, as the driver expects it.
struct ImageSpec {
	std::string_view array;      // the array's name in the core
	std::string_view count_name; // the constant that gives its element count
	std::string_view option;     // command-line option naming its file
	std::string_view file;       // file name in a firmware directory
	std::string_view chip;
	Framing framing;
	std::size_t count; // lines or bytes

	std::size_t file_size() const { return framing == Framing::Lines ? count * line_bytes : count; }
	// "295 lines of 17 bytes (length byte, 16 payload bytes)" / "6424 bytes (803 records of 8)"
	std::string shape() const;
};

extern const std::array<ImageSpec, 4> images;

// Problems that keep a file from being used, each naming the file, the line or offset, what was
// expected and what was found. Empty: the file has the expected shape.
std::vector<std::string> check_image(const ImageSpec &shape, std::span<const std::uint8_t> data, std::string_view file);

// A checked file, ready to be written into the tables.
struct LoadedImage {
	const ImageSpec *shape;
	std::string path;
	std::vector<std::uint8_t> bytes;
};

// The include file: the four arrays, in the order of `images`. Every image must be present.
std::string tables_source(std::span<const LoadedImage> loaded);

// Reads a whole file; on failure returns a message naming the file and the reason.
std::optional<std::string> read_file(const std::string &path, std::vector<std::uint8_t> &bytes);

// Writes `text` to a temporary file beside `path` and renames it over `path`, so that `path` is
// either left as it was or holds the whole text. Returns a message on failure.
std::optional<std::string> write_file_atomically(const std::string &path, std::string_view text);

} // namespace zarn::fwtables

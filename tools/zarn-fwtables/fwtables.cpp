// SPDX-License-Identifier: GPL-2.0
// zarn-fwtables: checks of the vendor files and the writer of the image tables.
#include "fwtables.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zarn::fwtables {

// Each image's framing and size come from the protocol description; the names are the core's.
namespace {
constexpr ImageSpec image_row(const protocol::Image &i, std::string_view array, std::string_view count_name,
			      std::string_view option, std::string_view file)
{
	return {array,         count_name, option, file, i.chip == protocol::Chip::tuner ? "tuner" : "demodulator",
		framing_of(i), i.count};
}
} // namespace

const std::array<ImageSpec, 4> images = {{
	image_row(protocol::tuner_a20, "zarn_tuner_A20_FW", "ZARN_TUNER_A20_LINES", "tuner-a20", "tuner_A20_FW.bin"),
	image_row(protocol::patch_a20, "zarn_patch_A20", "ZARN_PATCH_A20_BYTES", "patch-a20", "patch_A20.bin"),
	image_row(protocol::patch_a30, "zarn_patch_A30", "ZARN_PATCH_A30_BYTES", "patch-a30", "patch_A30.bin"),
	image_row(protocol::patch_b40, "zarn_patch_B40", "ZARN_PATCH_B40_LINES", "patch-b40", "patch_B40.bin"),
}};

std::string ImageSpec::shape() const
{
	if (framing == Framing::Lines)
		return fmt::format("{} bytes: {} lines of {} bytes (length byte, {} payload bytes)", file_size(), count,
				   line_bytes, payload_bytes);
	return fmt::format("{} bytes: {} records of {}", count, count / record_bytes, record_bytes);
}

std::vector<std::string> check_image(const ImageSpec &shape, std::span<const std::uint8_t> data, std::string_view file)
{
	std::vector<std::string> problems;
	const std::size_t want = shape.file_size();
	if (data.size() != want) {
		std::string found = fmt::format("{} bytes", data.size());
		if (shape.framing == Framing::Lines)
			found += data.size() % line_bytes == 0
					 ? fmt::format(" ({} lines)", data.size() / line_bytes)
					 : fmt::format(" ({} whole lines and {} bytes over)", data.size() / line_bytes,
						       data.size() % line_bytes);
		problems.push_back(
			fmt::format("{}: size: expected {} for {}, found {}", file, shape.shape(), shape.array, found));
	}
	if (shape.framing == Framing::Records)
		return problems;

	// Every whole line, even in a file of the wrong size: the reasons help to tell a wrong file
	// from a damaged one.
	for (std::size_t line = 0; (line + 1) * line_bytes <= data.size(); line++) {
		const std::size_t at = line * line_bytes;
		const std::uint8_t len = data[at];
		if (len > payload_bytes) {
			problems.push_back(fmt::format("{}: line {} (offset {}): length byte: expected 0 to {}, found {}", file,
						       line + 1, at, payload_bytes, len));
			continue;
		}
		for (std::size_t k = len; k < payload_bytes; k++) {
			const std::uint8_t b = data[at + 1 + k];
			if (b != 0) {
				problems.push_back(
					fmt::format("{}: line {} (offset {}): payload byte {} past the line's length {}: "
						    "expected 0, found 0x{:02X}",
						    file, line + 1, at + 1 + k, k, len, b));
				break;
			}
		}
	}
	return problems;
}

namespace {

// A path in a comment must not end the comment.
std::string comment_safe(std::string_view text)
{
	std::string out(text);
	for (std::size_t at = out.find("*/"); at != std::string::npos; at = out.find("*/", at))
		out.replace(at, 2, "* /");
	return out;
}

void append_bytes(std::string &out, std::span<const std::uint8_t> bytes)
{
	for (std::size_t i = 0; i < bytes.size(); i++)
		out += fmt::format("{}0x{:02X}", i == 0 ? "" : ", ", bytes[i]);
}

} // namespace

std::string tables_source(std::span<const LoadedImage> loaded)
{
	std::string out = "/*\n"
			  " * The core's firmware images, made by zarn-fwtables from the chip makers' files:\n";
	for (const LoadedImage &img : loaded)
		out += fmt::format(" *   {:<18} {}\n", img.shape->array, comment_safe(img.path));
	out += " * Included by v4l/zarn_fw.cpp in place of the placeholder images (ZARN_FIRMWARE_TABLES).\n"
	       " * Generated; do not edit. The bytes are the chip makers': do not commit this file.\n"
	       " */\n";
	for (const LoadedImage &img : loaded) {
		const ImageSpec &shape = *img.shape;
		out += "\n";
		if (shape.framing == Framing::Lines) {
			out += fmt::format("constinit const firmware_struct {}[{}] = {{\n", shape.array, shape.count_name);
			for (std::size_t line = 0; line < shape.count; line++) {
				const std::span<const std::uint8_t> l(img.bytes.data() + line * line_bytes, line_bytes);
				out += fmt::format("\t{{{}, {{", l[0]);
				append_bytes(out, l.subspan(1));
				out += "}},\n";
			}
		} else {
			out += fmt::format("constinit const u8 {}[{}] = {{\n", shape.array, shape.count_name);
			for (std::size_t at = 0; at < shape.count; at += 16) {
				out += "\t";
				append_bytes(out,
					     std::span(img.bytes).subspan(at, std::min<std::size_t>(16, shape.count - at)));
				out += ",\n";
			}
		}
		out += "};\n";
	}
	return out;
}

std::optional<std::string> read_file(const std::string &path, std::vector<std::uint8_t> &bytes)
{
	// Plain reads: a stream would throw on a read error (a directory given as a file, say).
	const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return fmt::format("{}: cannot open: {}", path, std::strerror(errno));
	bytes.clear();
	std::uint8_t chunk[1 << 16];
	for (;;) {
		const ssize_t n = ::read(fd, chunk, sizeof chunk);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			const std::string reason = std::strerror(errno);
			::close(fd);
			bytes.clear();
			return fmt::format("{}: cannot read: {}", path, reason);
		}
		if (n == 0)
			break;
		bytes.insert(bytes.end(), chunk, chunk + n);
	}
	::close(fd);
	return std::nullopt;
}

std::optional<std::string> write_file_atomically(const std::string &path, std::string_view text)
{
	std::string tmp = path + ".tmp-XXXXXX";
	const int fd = mkstemp(tmp.data());
	if (fd < 0)
		return fmt::format("{}: cannot create a temporary file beside it: {}", path, std::strerror(errno));
	std::size_t done = 0;
	while (done < text.size()) {
		const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			const std::string reason = std::strerror(errno);
			::close(fd);
			std::remove(tmp.c_str());
			return fmt::format("{}: write failed: {}", tmp, reason);
		}
		done += static_cast<std::size_t>(n);
	}
	// mkstemp makes the file private; the tables are ordinary build output.
	const bool chmod_ok = ::fchmod(fd, 0644) == 0;
	const int chmod_errno = errno;
	if (::close(fd) != 0 || !chmod_ok) {
		const std::string reason = std::strerror(chmod_ok ? errno : chmod_errno);
		std::remove(tmp.c_str());
		return fmt::format("{}: cannot finish the file: {}", tmp, reason);
	}
	if (std::rename(tmp.c_str(), path.c_str()) != 0) {
		const std::string reason = std::strerror(errno);
		std::remove(tmp.c_str());
		return fmt::format("{}: cannot rename {} to it: {}", path, tmp, reason);
	}
	return std::nullopt;
}

} // namespace zarn::fwtables

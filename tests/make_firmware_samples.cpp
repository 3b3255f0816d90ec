// SPDX-License-Identifier: GPL-2.0
// zarn_fw_samples DIR: writes made-up vendor firmware files of the expected shape into DIR under
// the names zarn-fwtables looks for, for the test build with ZARN_FIRMWARE_DIR.
// zarn_fw_samples --core-images DIR: writes instead the four images this build's core carries, as
// files of those shapes: a module built from them downloads exactly the bytes that a simulator
// built from the same core expects (the real-kernel test loads such a module, built by dkms).
#include "firmware_samples.h"
#include "zarn_priv.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The core's image of a shape, as the file that holds it: line-framed images are their
// firmware_struct lines as they lie in memory (length byte, 16 payload bytes).
std::vector<std::uint8_t> core_image(std::string_view array)
{
	const auto bytes_of = [](const void *p, std::size_t n) {
		const auto *b = static_cast<const std::uint8_t *>(p);
		return std::vector<std::uint8_t>(b, b + n);
	};
	static_assert(sizeof(firmware_struct) == zarn::fwtables::line_bytes, "a line is 17 bytes in memory");
	if (array == "zarn_tuner_A20_FW")
		return bytes_of(zarn_tuner_A20_FW, sizeof(zarn_tuner_A20_FW));
	if (array == "zarn_patch_A20")
		return bytes_of(zarn_patch_A20, sizeof(zarn_patch_A20));
	if (array == "zarn_patch_A30")
		return bytes_of(zarn_patch_A30, sizeof(zarn_patch_A30));
	return bytes_of(zarn_patch_B40, sizeof(zarn_patch_B40));
}

} // namespace

int main(int argc, char **argv)
{
	const bool core = argc == 3 && std::strcmp(argv[1], "--core-images") == 0;
	if (argc != 2 && !core) {
		std::fprintf(stderr, "usage: zarn_fw_samples [--core-images] DIR (an existing directory)\n");
		return 2;
	}
	const char *dir = argv[argc - 1];
	for (std::size_t i = 0; i < zarn::fwtables::images.size(); i++) {
		const auto &shape = zarn::fwtables::images[i];
		const std::vector<std::uint8_t> bytes =
			core ? core_image(shape.array) : zarn::test::sample_file(shape, zarn::test::sample_seed(i));
		const std::string path = std::string(dir) + "/" + std::string(shape.file);
		std::FILE *f = std::fopen(path.c_str(), "wb");
		if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
			std::fprintf(stderr, "zarn_fw_samples: cannot write %s\n", path.c_str());
			return 1;
		}
	}
	return 0;
}

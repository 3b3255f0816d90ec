// SPDX-License-Identifier: GPL-2.0
// Linked with a core built with ZARN_FIRMWARE_DIR: checks that the four image arrays hold exactly
// the bytes of the vendor files in DIR (a line-framed file is the array of 17-byte lines as it
// lies in memory).
#include "zarn_priv.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

static_assert(sizeof(firmware_struct) == 17, "a line is the length byte and 16 payload bytes, no gap");

namespace {

bool same_as_file(const std::string &path, const void *image, std::size_t size)
{
	std::vector<unsigned char> bytes(size + 1);
	std::FILE *f = std::fopen(path.c_str(), "rb");
	if (f == nullptr) {
		std::fprintf(stderr, "%s: cannot open\n", path.c_str());
		return false;
	}
	const std::size_t n = std::fread(bytes.data(), 1, bytes.size(), f);
	std::fclose(f);
	if (n != size) {
		std::fprintf(stderr, "%s: %zu bytes, the image has %zu\n", path.c_str(), n, size);
		return false;
	}
	if (std::memcmp(bytes.data(), image, size) != 0) {
		std::size_t at = 0;
		while (bytes[at] == static_cast<const unsigned char *>(image)[at])
			at++;
		std::fprintf(stderr, "%s: the built image differs at offset %zu\n", path.c_str(), at);
		return false;
	}
	std::printf("%s: %zu bytes, same as the built image\n", path.c_str(), size);
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2) {
		std::fprintf(stderr, "usage: firmware_embed_check DIR\n");
		return 2;
	}
	const std::string dir = argv[1];
	bool ok = same_as_file(dir + "/tuner_A20_FW.bin", zarn_tuner_A20_FW, sizeof zarn_tuner_A20_FW);
	ok &= same_as_file(dir + "/patch_A20.bin", zarn_patch_A20, sizeof zarn_patch_A20);
	ok &= same_as_file(dir + "/patch_A30.bin", zarn_patch_A30, sizeof zarn_patch_A30);
	ok &= same_as_file(dir + "/patch_B40.bin", zarn_patch_B40, sizeof zarn_patch_B40);
	return ok ? 0 : 1;
}

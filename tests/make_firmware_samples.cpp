// zarn_fw_samples DIR: writes made-up vendor firmware files of the expected shape into DIR under
// the names zarn-fwtables looks for, for the test build with ZARN_FIRMWARE_DIR.
#include "firmware_samples.h"

#include <cstdio>
#include <string>

int main(int argc, char **argv)
{
	if (argc != 2) {
		std::fprintf(stderr, "usage: zarn_fw_samples DIR (an existing directory)\n");
		return 2;
	}
	for (std::size_t i = 0; i < zarn::fwtables::images.size(); i++) {
		const auto &shape = zarn::fwtables::images[i];
		const std::vector<std::uint8_t> bytes = zarn::test::sample_file(shape, zarn::test::sample_seed(i));
		const std::string path = std::string(argv[1]) + "/" + std::string(shape.file);
		std::FILE *f = std::fopen(path.c_str(), "wb");
		if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
			std::fprintf(stderr, "zarn_fw_samples: cannot write %s\n", path.c_str());
			return 1;
		}
	}
	return 0;
}

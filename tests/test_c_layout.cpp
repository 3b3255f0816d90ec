// The public header seen from C and from C++ on this target: every record's size and alignment
// and every field's offset and size agree, for the project's C compiler and, when the build has
// one, a second C compiler (clang beside gcc, gcc beside clang).
#include "zarn_op.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "zarn_layout.h"

extern "C" {
extern const zarn_layout_row zarn_c_layout[];
extern const char zarn_c_layout_compiler[];
#ifdef ZARN_SECOND_C_LAYOUT
extern const zarn_layout_row zarn_c2_layout[];
extern const char zarn_c2_layout_compiler[];
#endif
}

namespace zarn::test {
namespace {

// NOLINTBEGIN(bugprone-sizeof-expression): the size of the bus pointer field is meant.
constexpr zarn_layout_row cxx_layout[] = {
	ZARN_LAYOUT_RECORDS(ZARN_LAYOUT_RECORD_ROW) ZARN_LAYOUT_FIELDS(ZARN_LAYOUT_FIELD_ROW)};
// NOLINTEND(bugprone-sizeof-expression)

struct CLayout {
	const char *compiler;
	const zarn_layout_row *rows;
};

std::vector<CLayout> c_layouts()
{
	std::vector<CLayout> layouts{{zarn_c_layout_compiler, zarn_c_layout}};
#ifdef ZARN_SECOND_C_LAYOUT
	layouts.push_back({zarn_c2_layout_compiler, zarn_c2_layout});
#endif
	return layouts;
}

TEST(CHeader, LayoutAgreesBetweenCAndCxx)
{
	for (const CLayout &c : c_layouts()) {
		SCOPED_TRACE(std::string("C compiler ") + c.compiler);
		std::size_t n = 0;
		for (; n < std::size(cxx_layout) && c.rows[n].name != nullptr; n++) {
			const zarn_layout_row &cr = c.rows[n];
			const zarn_layout_row &xr = cxx_layout[n];
			ASSERT_STREQ(cr.name, xr.name) << "row " << n;
			const bool record = std::string(xr.name).find('.') == std::string::npos;
			EXPECT_EQ(cr.offset, xr.offset) << xr.name << (record ? ": alignment" : ": offset");
			EXPECT_EQ(cr.size, xr.size) << xr.name << ": size";
		}
		EXPECT_EQ(c.rows[n].name, nullptr) << "the C table has more rows";
		EXPECT_EQ(n, std::size(cxx_layout)) << "the C table has fewer rows";
	}
}

} // namespace
} // namespace zarn::test

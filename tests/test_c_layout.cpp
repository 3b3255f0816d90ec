// SPDX-License-Identifier: GPL-2.0
// The public header seen from C and from C++ on this target: every record's size and alignment
// and every field's offset and size agree, for the project's C compiler and, when the build has
// one, a second C compiler (clang beside gcc, gcc beside clang).
#include "zarn_op.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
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
constexpr zarn_layout_row cxx_layout[] = {ZARN_LAYOUT_RECORDS(ZARN_LAYOUT_RECORD_ROW)
						  ZARN_LAYOUT_FIELDS(ZARN_LAYOUT_FIELD_ROW)};
// NOLINTEND(bugprone-sizeof-expression)

// The list against the records themselves: in each record, every listed field starts where the
// one listed before it ends (or at the next offset its alignment allows), and the last one ends
// where the record does, but for its tail padding. A field missing from the list, listed twice
// or out of order leaves a gap or an overlap and stops the build.
struct FieldShape {
	std::string_view record;
	std::size_t offset, size, align;
};
#define ZARN_LAYOUT_FIELD_SHAPE(rec, field)                                                                                    \
	FieldShape{#rec, offsetof(rec, field), sizeof(rec::field), alignof(decltype(rec::field))},
// NOLINTBEGIN(bugprone-sizeof-expression): the size of the bus pointer field is meant.
constexpr FieldShape field_shapes[] = {ZARN_LAYOUT_FIELDS(ZARN_LAYOUT_FIELD_SHAPE)};
// NOLINTEND(bugprone-sizeof-expression)
#undef ZARN_LAYOUT_FIELD_SHAPE

constexpr std::size_t align_up(std::size_t at, std::size_t align)
{
	return (at + align - 1) / align * align;
}

constexpr bool fields_fill(std::string_view record, std::size_t record_size, std::size_t record_align)
{
	std::size_t end = 0;
	for (const FieldShape &f : field_shapes) {
		if (f.record != record)
			continue;
		if (f.offset != align_up(end, f.align))
			return false;
		end = f.offset + f.size;
	}
	return end != 0 && align_up(end, record_align) == record_size;
}
// NOLINTNEXTLINE(bugprone-macro-parentheses): rec names a type
#define ZARN_LAYOUT_RECORD_FILLED(rec)                                                                                         \
	static_assert(fields_fill(#rec, sizeof(rec), alignof(rec)),                                                            \
		      "zarn_layout.h: the fields of " #rec " as listed do not make up the record");
ZARN_LAYOUT_RECORDS(ZARN_LAYOUT_RECORD_FILLED)
#undef ZARN_LAYOUT_RECORD_FILLED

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

# SPDX-License-Identifier: GPL-2.0
# Every test carries one of two labels: "fast" (about a second or less; the quick loop
# `ctest --preset gcc -L fast`) or "slow" (nested builds, the core-object checks, the long fault
# sweeps). A test is fast unless it is marked slow where it is registered; scripts/check-test-labels.sh
# (the test every_test_fast_or_slow) fails for a test with neither label or both.
#
#   zarn_discover_tests(TARGET [SLOW FILTER...] [PROPERTIES ...] [other gtest_discover_tests options])
#       GoogleTest suites: the tests that match a SLOW filter (GoogleTest filter patterns, such as
#       "Suite.Test" or "Prefix/Suite.*") are slow, every other test of the target is fast.
#   zarn_label_tests()
#       At the end of a directory that registers tests with add_test(): each of them not marked
#       slow (set_tests_properties(NAME PROPERTIES LABELS slow)) is labelled fast.
include(GoogleTest)

function(zarn_discover_tests target)
	cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SLOW;PROPERTIES")
	if(NOT arg_SLOW)
		gtest_discover_tests(${target} ${arg_UNPARSED_ARGUMENTS} PROPERTIES ${arg_PROPERTIES} LABELS fast)
		return()
	endif()
	# Two discoveries of one target, each with its half of the tests and its label.
	list(JOIN arg_SLOW ":" slow)
	gtest_discover_tests(${target} ${arg_UNPARSED_ARGUMENTS} TEST_FILTER "-${slow}"
		PROPERTIES ${arg_PROPERTIES} LABELS fast)
	gtest_discover_tests(${target} ${arg_UNPARSED_ARGUMENTS} TEST_FILTER "${slow}"
		PROPERTIES ${arg_PROPERTIES} LABELS slow)
endfunction()

function(zarn_label_tests)
	get_property(tests DIRECTORY PROPERTY TESTS)
	foreach(test IN LISTS tests)
		get_test_property(${test} LABELS labels)
		if(NOT labels)
			set_tests_properties(${test} PROPERTIES LABELS fast)
		endif()
	endforeach()
endfunction()

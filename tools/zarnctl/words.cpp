// SPDX-License-Identifier: GPL-2.0
#include "words.h"

#include <fmt/format.h>

namespace zarn::ctl {

namespace {

// Fallback shared by the word functions below, for a value they have no case for. The cast gives
// the plain number whichever enum type T is, so a value of 99 reads "unknown (99)" and the caller
// still gets a printable string.
template <typename T>
std::string unknown(T v)
{
	return fmt::format("unknown ({})", static_cast<int>(v));
}

} // namespace

std::string modulation_word(fe_modulation_t v)
{
	switch (v) {
	case QPSK:
		return "QPSK";
	case QAM_16:
		return "QAM-16";
	case QAM_32:
		return "QAM-32";
	case QAM_64:
		return "QAM-64";
	case QAM_128:
		return "QAM-128";
	case QAM_256:
		return "QAM-256";
	case QAM_AUTO:
		return "auto";
	case VSB_8:
		return "8-VSB";
	case VSB_16:
		return "16-VSB";
	case PSK_8:
		return "8PSK";
	case APSK_16:
		return "16APSK";
	case APSK_32:
		return "32APSK";
	case DQPSK:
		return "DQPSK";
	case QAM_4_NR:
		return "QAM-4-NR";
	// With a default here, the compiler's switch warning stays quiet about an enumerator that has
	// no case; it shows up only at run time, as its number.
	default:
		return unknown(v);
	}
}

std::string transmit_mode_word(fe_transmit_mode_t v)
{
	switch (v) {
	case TRANSMISSION_MODE_1K:
		return "1K";
	case TRANSMISSION_MODE_2K:
		return "2K";
	case TRANSMISSION_MODE_4K:
		return "4K";
	case TRANSMISSION_MODE_8K:
		return "8K";
	case TRANSMISSION_MODE_16K:
		return "16K";
	case TRANSMISSION_MODE_32K:
		return "32K";
	case TRANSMISSION_MODE_AUTO:
		return "auto";
	default:
		return unknown(v);
	}
}

std::string guard_interval_word(fe_guard_interval_t v)
{
	switch (v) {
	case GUARD_INTERVAL_1_32:
		return "1/32";
	case GUARD_INTERVAL_1_16:
		return "1/16";
	case GUARD_INTERVAL_1_8:
		return "1/8";
	case GUARD_INTERVAL_1_4:
		return "1/4";
	case GUARD_INTERVAL_1_128:
		return "1/128";
	case GUARD_INTERVAL_19_128:
		return "19/128";
	case GUARD_INTERVAL_19_256:
		return "19/256";
	case GUARD_INTERVAL_AUTO:
		return "auto";
	default:
		return unknown(v);
	}
}

std::string hierarchy_word(fe_hierarchy_t v)
{
	switch (v) {
	case HIERARCHY_NONE:
		return "none";
	case HIERARCHY_1:
		return "1";
	case HIERARCHY_2:
		return "2";
	case HIERARCHY_4:
		return "4";
	case HIERARCHY_AUTO:
		return "auto";
	default:
		return unknown(v);
	}
}

std::string code_rate_word(fe_code_rate_t v)
{
	switch (v) {
	case FEC_NONE:
		return "none";
	case FEC_1_2:
		return "1/2";
	case FEC_2_3:
		return "2/3";
	case FEC_3_4:
		return "3/4";
	case FEC_4_5:
		return "4/5";
	case FEC_5_6:
		return "5/6";
	case FEC_6_7:
		return "6/7";
	case FEC_7_8:
		return "7/8";
	case FEC_8_9:
		return "8/9";
	case FEC_AUTO:
		return "auto";
	case FEC_3_5:
		return "3/5";
	case FEC_9_10:
		return "9/10";
	case FEC_2_5:
		return "2/5";
	default:
		return unknown(v);
	}
}

std::string inversion_word(fe_spectral_inversion_t v)
{
	switch (v) {
	case INVERSION_OFF:
		return "off";
	case INVERSION_ON:
		return "on";
	case INVERSION_AUTO:
		return "auto";
	}
	// The switch has no default, so a compiler can warn when an enumerator lacks a case. A value
	// outside the three still lands here.
	return unknown(v);
}

namespace {

struct Flag {
	unsigned int bit;
	const char *word;
	char letter;
};

// Row order is output order for both functions below, so keep the rows in ascending bit order;
// moving one shifts the letter columns.
constexpr Flag flags[] = {
	{FE_HAS_SIGNAL, "SIGNAL", 'S'}, {FE_HAS_CARRIER, "CARRIER", 'C'}, {FE_HAS_VITERBI, "VITERBI", 'V'},
	{FE_HAS_SYNC, "SYNC", 'Y'},     {FE_HAS_LOCK, "LOCK", 'L'},       {FE_TIMEDOUT, "TIMEDOUT", 'T'},
	{FE_REINIT, "REINIT", 'R'},
};

} // namespace

// Bits without a row are dropped, and a status of 0 gives an empty list. 0x13 gives SIGNAL,
// CARRIER, LOCK.
std::vector<std::string> status_flags(unsigned int status)
{
	std::vector<std::string> out;
	for (const Flag &f : flags)
		if (status & f.bit)
			out.emplace_back(f.word);
	return out;
}

std::string status_letters(unsigned int status)
{
	std::string out;
	// The comparison is on bit values: TIMEDOUT and REINIT lie above FE_HAS_LOCK and are skipped,
	// which keeps the string at five characters. 0x0B gives "SC-Y-".
	for (const Flag &f : flags)
		if (f.bit <= FE_HAS_LOCK)
			out += (status & f.bit) ? f.letter : '-';
	return out;
}

// The strongest flag is tested first, because a locked report normally carries the lower flags
// too: 0x1F is "locked", not "signal". Carrier and Viterbi have no word of their own, so 0x07 is
// "signal".
std::string status_state(unsigned int status)
{
	if (status & FE_HAS_LOCK)
		return "locked";
	if (status & FE_HAS_SYNC)
		return "synced";
	if (status & FE_HAS_SIGNAL)
		return "signal";
	return "no signal";
}

} // namespace zarn::ctl

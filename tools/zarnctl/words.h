// SPDX-License-Identifier: GPL-2.0
// Words for the values of the DVB frontend API that the front end reports: "QAM-256", "32K",
// "19/256", "3/5", and the lock flags.
#pragma once

#include <linux/dvb/frontend.h>

#include <string>
#include <vector>

namespace zarn::ctl {

std::string modulation_word(fe_modulation_t v);         // "QAM-256", "QPSK", "auto"
std::string transmit_mode_word(fe_transmit_mode_t v);   // "32K", "auto"
std::string guard_interval_word(fe_guard_interval_t v); // "19/256", "auto"
std::string hierarchy_word(fe_hierarchy_t v);           // "none", "1", "2", "4", "auto"
std::string code_rate_word(fe_code_rate_t v);           // "3/5", "none", "auto"
std::string inversion_word(fe_spectral_inversion_t v);  // "off", "on", "auto"

// The flags set in a lock report, in bit order: "SIGNAL", "CARRIER", "VITERBI", "SYNC", "LOCK",
// "TIMEDOUT", "REINIT".
std::vector<std::string> status_flags(unsigned int status);
// The five lock flags as letters, '-' where clear: "SCVYL", "SC---".
std::string status_letters(unsigned int status);
// One word for the state: "locked", "synced", "signal", "no signal".
std::string status_state(unsigned int status);

} // namespace zarn::ctl

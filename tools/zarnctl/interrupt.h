// The run's interrupt flag, set from the SIGINT handler: long commands stop at their next step
// and a real bus stops transferring.
#pragma once

#include <atomic>

namespace zarn::ctl {

std::atomic<bool> &interrupt_flag();

} // namespace zarn::ctl

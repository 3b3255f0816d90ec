// The run's interrupt flag, set from the SIGINT and SIGTERM handlers: long commands stop at their
// next step and a real bus stops transferring. The signal that set it is kept beside it.
#pragma once

#include <atomic>

namespace zarn::ctl {

std::atomic<bool> &interrupt_flag();
// The signal that raised the flag (SIGINT when none was recorded).
std::atomic<int> &interrupt_signal();

} // namespace zarn::ctl

#pragma once
// The number of hardware threads, read once while the module loads; every
// evaluation built later takes its thread count from here.
#include <thread>

namespace calib {

// 0 when the platform cannot tell (the evaluation reports that and falls back
// to one thread per batch).
inline const int hardware_thread_count = static_cast<int>(std::thread::hardware_concurrency());

}  // namespace calib

#pragma once

#include <cstddef>
#include <functional>

// Work split over the processors this thread may run on. Plain C++20.
namespace imaging::detail {

// How many processors the calling thread may use (its affinity), at least 1.
[[nodiscard]] std::size_t usable_processors();

// Runs work(0) .. work(count - 1), each on its own thread but the first, which runs on the caller's;
// returns when all have finished. The first exception a part throws is thrown again then.
void run_parallel(std::size_t count, const std::function<void(std::size_t)>& work);

} // namespace imaging::detail

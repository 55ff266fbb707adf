// The top of a thread of ours. Whatever its work throws, an allocation failure
// included, ends that thread's work and nothing else: an exception that left a thread
// would end the process, and with it every slot and the line's other work.
#pragma once

#include <exception>
#include <utility>

namespace vesk {

// Runs `work`; when it throws, `ended` hears once what ended it (the exception's text,
// or "an unknown exception"), while the exception is still alive. A throw from `ended`
// itself (no memory left even for the line that says so) is dropped: the thread ends
// quietly rather than take the process with it.
template <class Work, class Ended>
void thread_top(Work&& work, Ended&& ended) noexcept
{
    try {
        std::forward<Work>(work)();
    } catch (const std::exception& e) {
        try {
            ended(e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            ended("an unknown exception");
        } catch (...) {
        }
    }
}

} // namespace vesk

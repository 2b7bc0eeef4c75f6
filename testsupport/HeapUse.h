// The heap the test program holds: now, and under the address sanitizer the most it held
// since Track() (every allocation of any thread looks), for tests of what a listing takes.
#pragma once

#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
#else
#include <malloc.h>
#endif

namespace testsupport {

class Heap {
  public:
    // Bytes allocated and not freed.
    static size_t InUse() {
#if defined(__SANITIZE_ADDRESS__)
        return __sanitizer_get_current_allocated_bytes();
#else
        const auto info = mallinfo2();
        return info.uordblks + info.hblkhd;
#endif
    }
    static bool PeakKnown() {
#if defined(__SANITIZE_ADDRESS__)
        return true;
#else
        return false;
#endif
    }
    static void Track() {
#if defined(__SANITIZE_ADDRESS__)
        static const int installed = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
        (void)installed;
#endif
        peak_ = InUse();
        tracking_ = true;
    }
    // The most held since Track(); ends the tracking.
    static size_t Peak() {
        tracking_ = false;
        return peak_;
    }

  private:
    static void OnMalloc(const volatile void*, size_t) {
        if (!tracking_) return;
        const size_t now = InUse();
        size_t seen = peak_.load();
        while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
        }
    }
    static void OnFree(const volatile void*) {}
    static inline std::atomic<bool> tracking_{false};
    static inline std::atomic<size_t> peak_{0};
};

}  // namespace testsupport

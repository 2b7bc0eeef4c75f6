// An alternate signal stack for the calling thread, so that a crash handler still runs
// when the thread's own stack is used up (a stack overflow).
#pragma once

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

namespace platform {

// Call at the start of every thread we create (and once for the main thread). A stack
// that is already in place and large enough (a sanitizer's) is kept. The stack is given
// up and freed when the thread ends.
inline void InstallThreadSignalStack() {
    constexpr size_t kMinimum = 16 * 1024;
    struct Holder {
        void* memory = nullptr;
        size_t size = 0;
        ~Holder() {
            if (!memory) return;
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
            munmap(memory, size);
        }
    };
    thread_local Holder holder;
    if (holder.memory) return;

    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
        current.ss_size >= kMinimum)
        return;
    const long dynamic = sysconf(_SC_SIGSTKSZ);
    const size_t size = std::max<size_t>(64 * 1024, dynamic > 0 ? static_cast<size_t>(dynamic) * 4 : 0);
    void* memory =
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = size;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(memory, size);
        return;
    }
    holder.memory = memory;
    holder.size = size;
}

}  // namespace platform

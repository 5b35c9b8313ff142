/* lock.cpp - the spinlock, the memory barrier and simple_strtoul. */
#include "context_internal.hpp"
#include "internal.hpp"

#include "host_kernel/host_kernel.hpp"

#include <cstdint>
#include <thread>

namespace host_kernel {
namespace {

/* Layout in spinlock_t: byte 0 of word 0 is the test-and-set flag, word 1
 * the holder's token (0 when free), for the self-deadlock check. */
unsigned char *flag_of(spinlock_t *lock) {
    return reinterpret_cast<unsigned char *>(&lock->opaque[0]);
}
u64 *owner_of(spinlock_t *lock) {
    return &lock->opaque[1];
}

/* A nonzero token unique to each live thread. */
u64 this_thread_token() {
    thread_local const char anchor = 0;
    return static_cast<u64>(reinterpret_cast<std::uintptr_t>(&anchor));
}

constexpr int kSpinsBeforeYield = 64;

} // namespace

bool spin_is_locked(const spinlock_t *lock) {
    auto *flag = reinterpret_cast<const unsigned char *>(&lock->opaque[0]);
    return __atomic_load_n(flag, __ATOMIC_RELAXED) != 0;
}

} // namespace host_kernel

using namespace host_kernel;

void spin_lock_init(spinlock_t *lock) {
    __atomic_store_n(flag_of(lock), 0, __ATOMIC_RELAXED);
    __atomic_store_n(owner_of(lock), 0, __ATOMIC_RELAXED);
}

unsigned long platform_spin_lock_irqsave(spinlock_t *lock) {
    detail::hold_point(HoldAt::SpinLock);
    const u64 me = this_thread_token();
    unsigned char *flag = flag_of(lock);
    int spins = 0;
    while (__atomic_test_and_set(flag, __ATOMIC_ACQUIRE)) {
        if (__atomic_load_n(owner_of(lock), __ATOMIC_RELAXED) == me)
            detail::kernel_bug("spinlock %p taken again by the thread holding it",
                               static_cast<void *>(lock));
        while (__atomic_load_n(flag, __ATOMIC_RELAXED)) {
            if (++spins >= kSpinsBeforeYield) {
                spins = 0;
                std::this_thread::yield();
            }
        }
    }
    __atomic_store_n(owner_of(lock), me, __ATOMIC_RELAXED);
    detail::lock_taken();
    return 0; /* no interrupt state to restore on the host */
}

void spin_unlock_irqrestore(spinlock_t *lock, unsigned long) {
    const u64 owner = __atomic_load_n(owner_of(lock), __ATOMIC_RELAXED);
    if (!__atomic_load_n(flag_of(lock), __ATOMIC_RELAXED))
        detail::report_misuse(Misuse::Lock, "unlock of spinlock %p, which is not held",
                              static_cast<void *>(lock));
    else if (owner != this_thread_token())
        detail::report_misuse(Misuse::Lock, "unlock of spinlock %p held by another thread",
                              static_cast<void *>(lock));
    else
        detail::lock_released();
    __atomic_store_n(owner_of(lock), 0, __ATOMIC_RELAXED);
    __atomic_clear(flag_of(lock), __ATOMIC_RELEASE);
}

/* ThreadSanitizer does not model a lone fence (GCC warns); the fence stays,
 * as the module's ordering must hold without a lock. */
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#endif
void smp_mb(void) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base) {
    auto lower = [](char c) { return static_cast<char>(c | 0x20); };
    auto is_xdigit = [&](char c) {
        return (c >= '0' && c <= '9') || (lower(c) >= 'a' && lower(c) <= 'f');
    };
    if (base == 0) {
        if (cp[0] == '0') {
            base = (lower(cp[1]) == 'x' && is_xdigit(cp[2])) ? 16 : 8;
        } else {
            base = 10;
        }
    }
    if (base == 16 && cp[0] == '0' && lower(cp[1]) == 'x')
        cp += 2;

    unsigned long long result = 0;
    for (;; ++cp) {
        unsigned digit;
        const char c = *cp;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (lower(c) >= 'a' && lower(c) <= 'f')
            digit = static_cast<unsigned>(lower(c) - 'a' + 10);
        else
            break;
        if (digit >= base)
            break;
        result = result * base + digit; /* wraps like the kernel's on overflow */
    }
    if (endp != nullptr)
        *endp = const_cast<char *>(cp);
    return static_cast<u32>(result); /* unsigned long is 32 bits on the gateway */
}

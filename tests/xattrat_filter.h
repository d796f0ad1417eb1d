// A seccomp filter that makes this process and everything it starts see a
// kernel older than Linux 6.13: the extended-attribute calls relative to a
// descriptor answer ENOSYS, however they are made. It may also refuse
// unshare, as some sandboxes do.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

namespace test {

/// The calls of Linux 6.13 that name an item relative to a descriptor.
constexpr uint32_t k_setxattrat = 463;
constexpr uint32_t k_getxattrat = 464;
constexpr uint32_t k_listxattrat = 465;
constexpr uint32_t k_removexattrat = 466;

/// Installs the filter; false, with errno set, when it cannot be.
inline bool install_xattrat_filter(bool refuse_unshare) {
#if defined(__x86_64__)
    constexpr uint32_t arch = AUDIT_ARCH_X86_64;
    // x32 calls arrive with this bit set and the same numbers below it.
    constexpr uint32_t number_mask = ~0x40000000u;
#elif defined(__aarch64__)
    constexpr uint32_t arch = AUDIT_ARCH_AARCH64;
    constexpr uint32_t number_mask = ~0u;
#else
    errno = ENOTSUP;
    return false;
#endif
    const uint32_t unshare_number = refuse_unshare ? static_cast<uint32_t>(__NR_unshare) : ~0u;
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        // Calls of another ABI (32-bit ones) are left alone.
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, number_mask),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k_setxattrat, 5, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k_getxattrat, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k_listxattrat, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k_removexattrat, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, unshare_number, 2, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
    };
    const sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    // Without privileges a filter needs no_new_privs: a set-user-ID
    // program started under it gains nothing.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

}  // namespace test

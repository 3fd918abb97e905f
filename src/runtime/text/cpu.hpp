#pragma once
// What the processor runs, for the text loops that pick their widest form at run time.
namespace runtime::text {

#if defined(__x86_64__)
// Whether AVX2 code may run here; asked of the processor once.
inline bool has_avx2() noexcept {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

}  // namespace runtime::text

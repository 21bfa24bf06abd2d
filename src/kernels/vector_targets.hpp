// Where the kernels may use x86 vector code. Every kernel builds on any processor: x86 intrinsics and
// x86 target attributes only where the compiler targets x86, the scalar path everywhere else. The
// scalar path gives the same results; defining ORVA_SCALAR_KERNELS builds it on x86 too, which is
// how the kernel tests check it.
#pragma once

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && !defined(ORVA_SCALAR_KERNELS)
#define ORVA_X86_VECTORS 1
#else
#define ORVA_X86_VECTORS 0
#endif

// A function compiled once per listed x86 target, the best the processor has chosen at load time
// (the last, "default", is the scalar build); a plain function elsewhere.
#if ORVA_X86_VECTORS
#define ORVA_X86_CLONES(...) __attribute__((target_clones(__VA_ARGS__)))
#else
#define ORVA_X86_CLONES(...)
#endif

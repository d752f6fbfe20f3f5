// For a function whose loops the compiler runs in vector lanes: on x86-64
// a second copy is built for AVX2 and picked at load time when the
// processor has it; elsewhere the one build the target's flags give.
#pragma once

#if defined(__x86_64__)
#define VEXA_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VEXA_VECTOR_CLONES
#endif

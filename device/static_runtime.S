// Device runtime, linked into every tile image. The start routine is control code; every routine
// that generated code calls is a model call, which the simulated card runs natively before it
// returns to the caller (docs/model-calls.md). Each routine has a section of its own, so the link
// keeps only the routines a package roots.

#define ROUTINE(name) \
    .section .text.name, "ax", @progbits; \
    .globl name; \
    .type name, @function; \
    .p2align 2; \
name:

// The supervisor stack grows down from the end of the runtime-state area (0x586E0).
#define SUPERVISOR_STACK_OFFSET 0x600
// Runtime scratch word holding the pseudo-random generator's state.
#define PRNG_STATE_WORD 0x5800C

ROUTINE(corvane_static_start)
    setzi r11, corvane_static_worker_stack_base + SUPERVISOR_STACK_OFFSET
    // Initial synchronisation: every tile joins before any tile program runs.
    .word 0x40C00000
    .word 0x41800001
    // The tile's program is at a per-tile address, set by the link.
    jump corvane_static_program

// Stores 1 into the completion word and halts the tile.
ROUTINE(corvane_static_complete)
    .model complete, corvane_static_completion

ROUTINE(corvane_static_worker_barrier)
    .model worker_barrier, corvane_static_worker_sync_context

// r2 row address, r3 byte-offset list, r4 value list, r5 entry count.
ROUTINE(corvane_static_patch_row)
    .model patch_row

// r2 row word, r3 value table, r4 remaining iterations, r5 repeat count.
ROUTINE(corvane_static_patch_word)
    .model patch_word

// r2 address of the word that receives the cycle counter.
ROUTINE(corvane_static_sample_cycle)
    .model sample_cycle

// r2 phase count, r3 run table, r4 parameter.
ROUTINE(corvane_static_host_run)
    .model host_run, corvane_static_host_staging

// r2 phase count, r3 parameter.
ROUTINE(corvane_static_repeat_call)
    .model repeat_call, corvane_static_host_staging

// Plain form: r2 destination, r3 source, r4 halfword count. Table form: r4 entry count, the
// entries after the call word; docs/runtime-routines.md says how the two are told apart.
ROUTINE(corvane_static_copy_u16)
    .model copy_u16

// r2 destination, r3 source, r4 word count.
ROUTINE(corvane_static_copy_u32)
    .model copy_u32

// r2 destination, r3 source, r4 48-byte blocks, r5 remaining 8-byte words.
ROUTINE(corvane_copy_u64)
    .model copy_u64

// r2 destination, r3 source, r4 row length in 8-byte words, r5 rows, r6 source stride,
// r7 destination stride (bytes).
ROUTINE(corvane_copy_strided_u64)
    .model copy_strided_u64

// r2 output, r3 operand address, r4 delay count: a pseudo-random compute delay.
ROUTINE(corvane_static_worker_delay)
    .model worker_delay, corvane_static_prng_seed, PRNG_STATE_WORD

// r2 output, r3 received words, r4 expected words, r5 word count: a mismatch stops the tile.
ROUTINE(corvane_static_assert_equal_u32)
    .model assert_equal_u32

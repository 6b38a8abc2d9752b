// F32 AMP block product: output (rows x GEMM_OUTPUT_COLUMNS, Output order) = left (rows x inner
// block, Left) x right (inner block x output columns, Right), initialised or accumulated. One
// compilation serves a pair of row counts; r2 output, r3 left, r4 right.

#if !defined(GEMM_SMALL_ROWS) || !defined(GEMM_LARGE_ROWS) || !defined(GEMM_OUTPUT_COLUMNS) || \
    !defined(GEMM_INNER_BLOCK_DIMENSION)
#error "GEMM_SMALL_ROWS, GEMM_LARGE_ROWS, GEMM_OUTPUT_COLUMNS and GEMM_INNER_BLOCK_DIMENSION are required"
#endif
#if !defined(GEMM_INIT_SMALL_SYMBOL) || !defined(GEMM_INIT_LARGE_SYMBOL) || \
    !defined(GEMM_ACCUMULATE_SMALL_SYMBOL) || !defined(GEMM_ACCUMULATE_LARGE_SYMBOL)
#error "the four GEMM entry symbols are required"
#endif
#ifndef GEMM_ACCUMULATION_BITS
#error "GEMM_ACCUMULATION_BITS (16 or 32) is required"
#endif

// Model parameters: mode (0 initialise, 1 accumulate), rows, inner block, output columns,
// accumulation precision in bits.
#define GEMM_ENTRY(name, mode, rows) \
    .section .text.name, "ax", @progbits; \
    .globl name; \
    .type name, @function; \
    .p2align 2; \
name:; \
    .model gemm_f32, mode, rows, GEMM_INNER_BLOCK_DIMENSION, GEMM_OUTPUT_COLUMNS, \
        GEMM_ACCUMULATION_BITS

GEMM_ENTRY(GEMM_INIT_SMALL_SYMBOL, 0, GEMM_SMALL_ROWS)
GEMM_ENTRY(GEMM_ACCUMULATE_SMALL_SYMBOL, 1, GEMM_SMALL_ROWS)
#ifndef GEMM_SINGLE_ROWS
GEMM_ENTRY(GEMM_INIT_LARGE_SYMBOL, 0, GEMM_LARGE_ROWS)
GEMM_ENTRY(GEMM_ACCUMULATE_LARGE_SYMBOL, 1, GEMM_LARGE_ROWS)
#endif

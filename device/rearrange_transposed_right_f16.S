// Row-major to TransposedRight of one full 64 x 16 F16 block: r2 output, r3 input.

#ifndef REARRANGE_CALL_SYMBOL
#error "REARRANGE_CALL_SYMBOL is required"
#endif

    .section .text.REARRANGE_CALL_SYMBOL, "ax", @progbits
    .globl REARRANGE_CALL_SYMBOL
    .type REARRANGE_CALL_SYMBOL, @function
    .p2align 2
REARRANGE_CALL_SYMBOL:
    // The parameters of the worklet model: TransposedRight, 64 rows, 16 columns, inner dimension
    // 16, one matrix, no block.
    .model row_major_to_amp_f16, 1, 64, 64, 16, 16, 16, 1, 0

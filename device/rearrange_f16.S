// Entry of a row-major to AMP rearrangement: runs its worklet. r2 output, r3 input, r4 to r8 the
// logical rows, physical rows, target order, logical columns and physical columns.

#if !defined(REARRANGE_CALL_SYMBOL) || !defined(REARRANGE_WORKLET_SYMBOL)
#error "REARRANGE_CALL_SYMBOL and REARRANGE_WORKLET_SYMBOL are required"
#endif

    .section .text.REARRANGE_CALL_SYMBOL, "ax", @progbits
    .globl REARRANGE_CALL_SYMBOL
    .type REARRANGE_CALL_SYMBOL, @function
    .p2align 2
REARRANGE_CALL_SYMBOL:
    .model worklet_call, REARRANGE_WORKLET_SYMBOL, corvane_worker_support

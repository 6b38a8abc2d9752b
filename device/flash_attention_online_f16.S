// Entry of whole attention: runs its worklet. r2 output, r3 query, r4 key, r5 value.

#if !defined(ATTENTION_CALL_SYMBOL) || !defined(ATTENTION_WORKLET_SYMBOL)
#error "ATTENTION_CALL_SYMBOL and ATTENTION_WORKLET_SYMBOL are required"
#endif

    .section .text.ATTENTION_CALL_SYMBOL, "ax", @progbits
    .globl ATTENTION_CALL_SYMBOL
    .type ATTENTION_CALL_SYMBOL, @function
    .p2align 2
ATTENTION_CALL_SYMBOL:
    .model worklet_call, ATTENTION_WORKLET_SYMBOL, corvane_worker_support

// Entries of the blocked-attention kernels; each runs the program's one blocked-attention worklet
// with its selection. Softmax: r2 probabilities, r3 scores. Merge: r2 output, r3 partial output,
// r4 probabilities, r5 initial block, r6 final block.

// Worklet-call parameters after the worklet and the worker pool: kernel (0 softmax, 1 merge),
// query rows (0 small, 1 large), key rows (0 small, 1 large; 0 for a merge).
#define ATTENTION_ENTRY(name, kernel, query, key) \
    .section .text.name, "ax", @progbits; \
    .globl name; \
    .type name, @function; \
    .p2align 2; \
name:; \
    .model worklet_call, __runWorklet_FlashAttentionBlocksF16, corvane_worker_support, kernel, query, key

ATTENTION_ENTRY(corvane_attention_softmax_small_query_small_key_f16, 0, 0, 0)
ATTENTION_ENTRY(corvane_attention_softmax_small_query_large_key_f16, 0, 0, 1)
ATTENTION_ENTRY(corvane_attention_softmax_large_query_small_key_f16, 0, 1, 0)
ATTENTION_ENTRY(corvane_attention_softmax_large_query_large_key_f16, 0, 1, 1)
ATTENTION_ENTRY(corvane_attention_merge_small_query_f16, 1, 0, 0)
ATTENTION_ENTRY(corvane_attention_merge_large_query_f16, 1, 1, 0)

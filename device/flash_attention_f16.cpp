// Worklet of the blocked-attention kernels of one program: the softmax of one key block and the
// merge of a block's partial output. Its body is a model call in the stand-in compiler's
// assembly, like every device source here; the entries in flash_attention_f16.S select the kernel.

#if !defined(ATTENTION_HEAD_DIMENSION) || !defined(ATTENTION_PADDED_HEAD_DIMENSION) || \
    !defined(ATTENTION_VALUE_DIMENSION) || !defined(ATTENTION_PADDED_VALUE_DIMENSION) || \
    !defined(ATTENTION_KEY_BLOCK_COLUMNS) || !defined(ATTENTION_SMALL_QUERY_ROWS) || \
    !defined(ATTENTION_LARGE_QUERY_ROWS) || !defined(ATTENTION_SMALL_KEY_ROWS) || \
    !defined(ATTENTION_LARGE_KEY_ROWS)
#error "the attention block defines are required"
#endif

    .section .text.__runWorklet_FlashAttentionBlocksF16, "ax", @progbits
    .globl __runWorklet_FlashAttentionBlocksF16
    .type __runWorklet_FlashAttentionBlocksF16, @function
    .p2align 2
__runWorklet_FlashAttentionBlocksF16:
    // Parameters: head dimension, padded head dimension, value dimension, padded value dimension,
    // key block columns, small and large query rows, small and large key rows.
    .model attention_blocks_f16, ATTENTION_HEAD_DIMENSION, ATTENTION_PADDED_HEAD_DIMENSION, \
        ATTENTION_VALUE_DIMENSION, ATTENTION_PADDED_VALUE_DIMENSION, ATTENTION_KEY_BLOCK_COLUMNS, \
        ATTENTION_SMALL_QUERY_ROWS, ATTENTION_LARGE_QUERY_ROWS, ATTENTION_SMALL_KEY_ROWS, \
        ATTENTION_LARGE_KEY_ROWS

// Worklet of whole attention on tile-local row-major operands with an online softmax over key
// blocks of 64: output F32 [matrices, query rows, value dimension], query, key and value F16.
// Its body is a model call in the stand-in compiler's assembly, like every device source here.

#if !defined(ATTENTION_MATRICES) || !defined(ATTENTION_QUERY_ROWS) || !defined(ATTENTION_KEY_ROWS) || \
    !defined(ATTENTION_QUERY_DIMENSION) || !defined(ATTENTION_VALUE_DIMENSION) || \
    !defined(ATTENTION_SCALE) || !defined(ATTENTION_VERTEX_NAME)
#error "the attention shape defines, ATTENTION_SCALE and ATTENTION_VERTEX_NAME are required"
#endif

#define PASTE_(a, b) a##b
#define PASTE(a, b) PASTE_(a, b)
#define WORKLET PASTE(__runWorklet_, ATTENTION_VERTEX_NAME)

    .section .text.WORKLET, "ax", @progbits
    .globl WORKLET
    .type WORKLET, @function
    .p2align 2
WORKLET:
    // Parameters: matrices, query rows, key rows, query dimension, value dimension; the scale is
    // the define ATTENTION_SCALE (a decimal text).
    .model flash_attention_online_f16, ATTENTION_MATRICES, ATTENTION_QUERY_ROWS, ATTENTION_KEY_ROWS, \
        ATTENTION_QUERY_DIMENSION, ATTENTION_VALUE_DIMENSION

// Worklet of the row-major to AMP rearrangement of one key (F16, raw bits moved): source dense
// row-major, destination Left, TransposedRight or RightBlocked. Its body is a model call in the
// stand-in compiler's assembly, like every device source here.

#if !defined(REARRANGE_TARGET_ORDER) || !defined(REARRANGE_LOGICAL_ROWS) || \
    !defined(REARRANGE_PHYSICAL_ROWS) || !defined(REARRANGE_LOGICAL_COLUMNS) || \
    !defined(REARRANGE_PHYSICAL_COLUMNS) || !defined(REARRANGE_INNER_DIMENSION) || \
    !defined(REARRANGE_MATRICES) || !defined(REARRANGE_BLOCK_ROWS) || !defined(REARRANGE_VERTEX_NAME)
#error "the rearrangement key defines and REARRANGE_VERTEX_NAME are required"
#endif

#define PASTE_(a, b) a##b
#define PASTE(a, b) PASTE_(a, b)
#define WORKLET PASTE(__runWorklet_, REARRANGE_VERTEX_NAME)

    .section .text.WORKLET, "ax", @progbits
    .globl WORKLET
    .type WORKLET, @function
    .p2align 2
WORKLET:
    // Parameters: target order (0 Left, 1 TransposedRight, 2 RightBlocked), logical rows,
    // physical rows, logical columns, physical columns, inner dimension, matrix count, RightBlocked
    // block rows (0 for the other orders).
    .model row_major_to_amp_f16, REARRANGE_TARGET_ORDER, REARRANGE_LOGICAL_ROWS, \
        REARRANGE_PHYSICAL_ROWS, REARRANGE_LOGICAL_COLUMNS, REARRANGE_PHYSICAL_COLUMNS, \
        REARRANGE_INNER_DIMENSION, REARRANGE_MATRICES, REARRANGE_BLOCK_ROWS

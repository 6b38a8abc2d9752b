// F16 sums of two to four operands: r2 output, r3 onward the operands, then the element count.

// Model parameter: the operand count.
#define REDUCE_ENTRY(name, inputs) \
    .section .text.name, "ax", @progbits; \
    .globl name; \
    .type name, @function; \
    .p2align 2; \
name:; \
    .model reduce_sum_f16, inputs

REDUCE_ENTRY(corvane_reduce_sum_2_f16, 2)
REDUCE_ENTRY(corvane_reduce_sum_3_f16, 3)
REDUCE_ENTRY(corvane_reduce_sum_4_f16, 4)

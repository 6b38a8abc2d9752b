// F16 GeLU: r2 output, r3 input, r4 element count.

    .section .text.corvane_gelu_exact_f16, "ax", @progbits
    .globl corvane_gelu_exact_f16
    .type corvane_gelu_exact_f16, @function
    .p2align 2
corvane_gelu_exact_f16:
    .model gelu_exact_f16

    // Output order in, Left order out.
    .section .text.corvane_gelu_output_to_left_f16, "ax", @progbits
    .globl corvane_gelu_output_to_left_f16
    .type corvane_gelu_output_to_left_f16, @function
    .p2align 2
corvane_gelu_output_to_left_f16:
    .model gelu_output_to_left_f16

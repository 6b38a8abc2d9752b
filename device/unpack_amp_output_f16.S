// F16 AMP output to row-major: r2 destination, r3 source (Output order), r4 flat physical rows.

#if !defined(UNPACK_CALL_SYMBOL) || !defined(UNPACK_COLUMNS)
#error "UNPACK_CALL_SYMBOL and UNPACK_COLUMNS are required"
#endif

    .section .text.UNPACK_CALL_SYMBOL, "ax", @progbits
    .globl UNPACK_CALL_SYMBOL
    .type UNPACK_CALL_SYMBOL, @function
    .p2align 2
UNPACK_CALL_SYMBOL:
    // Parameter: the column count.
    .model amp_output_to_row_major_f16, UNPACK_COLUMNS

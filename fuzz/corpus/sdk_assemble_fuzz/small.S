    .section .text.f, "ax", @progbits
    .globl f
    .type f, @function
f:
    setzi r11, base + 0x600
    call g
    jump h
l:  .insn 9, 0, t + 4
    .word l, f + 8
    .model m, 1, f
    .bss
    .space 8

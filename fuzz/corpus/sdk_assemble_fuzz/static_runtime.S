# 0 "device/static_runtime.S"
# 0 "<built-in>"
# 0 "<command-line>"
# 1 "device/static_runtime.S"
# 18 "device/static_runtime.S"
.section .text.corvane_static_start, "ax", @progbits; .globl corvane_static_start; .type corvane_static_start, @function; .p2align 2; corvane_static_start:
    setzi r11, corvane_static_worker_stack_base + 0x600

    .word 0x40C00000
    .word 0x41800001

    jump corvane_static_program


.section .text.corvane_static_complete, "ax", @progbits; .globl corvane_static_complete; .type corvane_static_complete, @function; .p2align 2; corvane_static_complete:
    .model complete, corvane_static_completion

.section .text.corvane_static_worker_barrier, "ax", @progbits; .globl corvane_static_worker_barrier; .type corvane_static_worker_barrier, @function; .p2align 2; corvane_static_worker_barrier:
    .model worker_barrier, corvane_static_worker_sync_context


.section .text.corvane_static_patch_row, "ax", @progbits; .globl corvane_static_patch_row; .type corvane_static_patch_row, @function; .p2align 2; corvane_static_patch_row:
    .model patch_row


.section .text.corvane_static_patch_word, "ax", @progbits; .globl corvane_static_patch_word; .type corvane_static_patch_word, @function; .p2align 2; corvane_static_patch_word:
    .model patch_word


.section .text.corvane_static_sample_cycle, "ax", @progbits; .globl corvane_static_sample_cycle; .type corvane_static_sample_cycle, @function; .p2align 2; corvane_static_sample_cycle:
    .model sample_cycle


.section .text.corvane_static_host_run, "ax", @progbits; .globl corvane_static_host_run; .type corvane_static_host_run, @function; .p2align 2; corvane_static_host_run:
    .model host_run, corvane_static_host_staging


.section .text.corvane_static_repeat_call, "ax", @progbits; .globl corvane_static_repeat_call; .type corvane_static_repeat_call, @function; .p2align 2; corvane_static_repeat_call:
    .model repeat_call, corvane_static_host_staging



.section .text.corvane_static_copy_u16, "ax", @progbits; .globl corvane_static_copy_u16; .type corvane_static_copy_u16, @function; .p2align 2; corvane_static_copy_u16:
    .model copy_u16


.section .text.corvane_static_copy_u32, "ax", @progbits; .globl corvane_static_copy_u32; .type corvane_static_copy_u32, @function; .p2align 2; corvane_static_copy_u32:
    .model copy_u32


.section .text.corvane_copy_u64, "ax", @progbits; .globl corvane_copy_u64; .type corvane_copy_u64, @function; .p2align 2; corvane_copy_u64:
    .model copy_u64



.section .text.corvane_copy_strided_u64, "ax", @progbits; .globl corvane_copy_strided_u64; .type corvane_copy_strided_u64, @function; .p2align 2; corvane_copy_strided_u64:
    .model copy_strided_u64


.section .text.corvane_static_worker_delay, "ax", @progbits; .globl corvane_static_worker_delay; .type corvane_static_worker_delay, @function; .p2align 2; corvane_static_worker_delay:
    .model worker_delay, corvane_static_prng_seed, 0x5800C


.section .text.corvane_static_assert_equal_u32, "ax", @progbits; .globl corvane_static_assert_equal_u32; .type corvane_static_assert_equal_u32, @function; .p2align 2; corvane_static_assert_equal_u32:
    .model assert_equal_u32

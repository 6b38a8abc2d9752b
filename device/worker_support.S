// The worker pool that worklets run on. Worklet wrappers name it, so it is linked exactly when a
// worklet is; its model parameters are the tile's worker stacks and synchronisation value.

    .section .text.corvane_worker_support, "ax", @progbits
    .globl corvane_worker_support
    .type corvane_worker_support, @object
    .p2align 2
corvane_worker_support:
    .model worker_support, corvane_static_worker_stack_base, corvane_static_worker_sync_context

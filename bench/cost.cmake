vez_benchmark(cost_bench DEPS vez_codegen)

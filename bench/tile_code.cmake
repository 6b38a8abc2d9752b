vez_benchmark(tile_code_bench DEPS vez_codegen)

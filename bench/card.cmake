vez_benchmark(card_load_bench DEPS vez_sim vez_runtime)

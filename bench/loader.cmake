vez_benchmark(loader_bench DEPS vez_driver)

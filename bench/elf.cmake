vez_benchmark(link_bench DEPS vez_elf)
# The benchmark links the device runtime and kernels as the stand-in SDK compiles them.
target_compile_definitions(link_bench PRIVATE VEZ_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VEZ_BINARY_DIR="${CMAKE_BINARY_DIR}")
if(EXISTS ${CMAKE_SOURCE_DIR}/sim/sdk/CMakeLists.txt)
  add_dependencies(link_bench sdk_folder)
endif()

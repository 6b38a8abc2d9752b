vez_benchmark(end_to_end_bench DEPS tovarin_lib vez_codegen)
# The runs compile the device runtime and kernels with the stand-in SDK and load its bootloader.
target_compile_definitions(end_to_end_bench PRIVATE VEZ_BINARY_DIR="${CMAKE_BINARY_DIR}")
if(EXISTS ${CMAKE_SOURCE_DIR}/sim/sdk/CMakeLists.txt)
  add_dependencies(end_to_end_bench sdk_folder)
endif()

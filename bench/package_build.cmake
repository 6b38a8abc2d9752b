vez_benchmark(package_build_bench DEPS tovarin_lib vez_codegen)
# The build compiles the device runtime and kernels with the stand-in SDK folder.
target_compile_definitions(package_build_bench PRIVATE VEZ_BINARY_DIR="${CMAKE_BINARY_DIR}")
if(EXISTS ${CMAKE_SOURCE_DIR}/sim/sdk/CMakeLists.txt)
  add_dependencies(package_build_bench sdk_folder)
endif()

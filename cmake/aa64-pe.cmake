# Cross toolchain for the AArch64 PE32+ image: clang compiles for the MinGW target (whose stack
# protector uses __stack_chk_guard/__stack_chk_fail) and lld-link links the EFI application.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
find_program(ZL_CLANGXX NAMES clang++ clang++-19 clang++-16 clang++-15 clang++-14 REQUIRED)
find_program(ZL_LLD_LINK NAMES lld-link lld-link-19 lld-link-16 lld-link-15 lld-link-14 REQUIRED)
set(CMAKE_CXX_COMPILER ${ZL_CLANGXX})
set(CMAKE_CXX_COMPILER_TARGET aarch64-w64-windows-gnu)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(ZL_IMAGE_BUILD ON)

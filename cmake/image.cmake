# The AArch64 PE32+ EFI application.
add_library(zl_image_objs OBJECT ${ZL_SOURCES}
  ${CMAKE_SOURCE_DIR}/src/boot/image-sections.cc
  ${CMAKE_SOURCE_DIR}/src/boot/arch-aa64.cc)
target_compile_definitions(zl_image_objs PRIVATE ZL_IMAGE=1 ${ZL_COMMON_DEFINES})
target_include_directories(zl_image_objs PRIVATE ${CMAKE_SOURCE_DIR}/src)
# Freestanding code for the firmware: shared by the stub and the test applications.
set(ZL_IMAGE_FLAGS ${ZL_COMMON_FLAGS}
  -ffreestanding -fno-exceptions -fno-rtti -mno-stack-arg-probe -fno-threadsafe-statics
  -fno-unwind-tables -fno-asynchronous-unwind-tables -Werror=global-constructors
  -fstack-protector-strong -fno-builtin -Os -g0 -fno-ident)
target_compile_options(zl_image_objs PRIVATE ${ZL_IMAGE_FLAGS})

set(ZL_EFI ${CMAKE_BINARY_DIR}/zelmora-stub.efi)
add_custom_command(
  OUTPUT ${ZL_EFI}
  COMMAND ${ZL_LLD_LINK} /machine:arm64 /subsystem:efi_application /entry:stub_entry
          /nodefaultlib /dynamicbase /nxcompat /highentropyva /tsaware:no
          /version:${ZL_VERSION_MAJOR}.${ZL_VERSION_MINOR} /filealign:512 /timestamp:0
          /opt:ref /merge:.bss=.data /include:sbat_section /include:magic_section
          /out:${CMAKE_BINARY_DIR}/zelmora-stub.linked.efi $<TARGET_OBJECTS:zl_image_objs>
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/pe-rename-section
          ${CMAKE_BINARY_DIR}/zelmora-stub.linked.efi ${ZL_EFI} .rdata .rodata
  DEPENDS zl_image_objs $<TARGET_OBJECTS:zl_image_objs> ${CMAKE_SOURCE_DIR}/tools/pe-rename-section
  COMMAND_EXPAND_LISTS
  VERBATIM)

# The base image of addons, beside the stub: no kernel, an entry that only refuses to run.
add_library(zl_addon_objs OBJECT ${CMAKE_SOURCE_DIR}/src/addon/addon-base.cc)
target_compile_definitions(zl_addon_objs PRIVATE ZL_IMAGE=1 ${ZL_COMMON_DEFINES})
target_include_directories(zl_addon_objs PRIVATE ${CMAKE_SOURCE_DIR}/src)
# Its one function needs no stack guard, and the guard word is not linked in.
target_compile_options(zl_addon_objs PRIVATE ${ZL_IMAGE_FLAGS} -fno-stack-protector)

set(ZL_ADDON_EFI ${CMAKE_BINARY_DIR}/zelmora-addon.efi)
add_custom_command(
  OUTPUT ${ZL_ADDON_EFI}
  COMMAND ${ZL_LLD_LINK} /machine:arm64 /subsystem:efi_application /entry:addon_entry
          /nodefaultlib /dynamicbase /nxcompat /highentropyva /tsaware:no
          /version:${ZL_VERSION_MAJOR}.${ZL_VERSION_MINOR} /filealign:512 /timestamp:0
          /opt:ref /merge:.bss=.data /include:addon_sbat_section
          /out:${ZL_ADDON_EFI} $<TARGET_OBJECTS:zl_addon_objs>
  DEPENDS zl_addon_objs $<TARGET_OBJECTS:zl_addon_objs>
  COMMAND_EXPAND_LISTS
  VERBATIM)

add_custom_target(stub ALL DEPENDS ${ZL_EFI} ${ZL_ADDON_EFI})

# A test application built from the same library: the Secure Boot key enrolment of a keys
# directory on its volume, for the emulator bench. Not shipped.
add_library(zl_enroll_keys_obj OBJECT ${CMAKE_SOURCE_DIR}/tests/enroll-keys/enroll-keys.cc)
target_compile_definitions(zl_enroll_keys_obj PRIVATE ZL_IMAGE=1 ${ZL_COMMON_DEFINES})
target_include_directories(zl_enroll_keys_obj PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_compile_options(zl_enroll_keys_obj PRIVATE ${ZL_IMAGE_FLAGS})

set(ZL_ENROLL_EFI ${CMAKE_BINARY_DIR}/test-enroll-keys.efi)
add_custom_command(
  OUTPUT ${ZL_ENROLL_EFI}
  COMMAND ${ZL_LLD_LINK} /machine:arm64 /subsystem:efi_application /entry:enroll_keys_entry
          /nodefaultlib /dynamicbase /nxcompat /highentropyva /tsaware:no /filealign:512
          /timestamp:0 /opt:ref /merge:.bss=.data
          /out:${ZL_ENROLL_EFI} $<TARGET_OBJECTS:zl_enroll_keys_obj> $<TARGET_OBJECTS:zl_image_objs>
  DEPENDS zl_enroll_keys_obj zl_image_objs $<TARGET_OBJECTS:zl_enroll_keys_obj>
          $<TARGET_OBJECTS:zl_image_objs>
  COMMAND_EXPAND_LISTS
  VERBATIM)
add_custom_target(test-enroll-keys ALL DEPENDS ${ZL_ENROLL_EFI})

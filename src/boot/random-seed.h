/* The random-seed refresh: every boot mixes what entropy the firmware and the disk offer into
 * one hash, keeps a new seed in "\loader\random-seed" on the EFI system partition for the next
 * boot and hands another to the kernel in the Linux random-seed configuration table. */
#pragma once

#include "efi.h"
#include "fundamental/sha256.h"

namespace zl {

/* The configuration table the kernel reads its seed from at start. */
constexpr EFI_GUID LINUX_RANDOM_SEED_TABLE_GUID = {
        0x1ce1e5bc, 0x7ceb, 0x42f2, { 0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b } };

struct LinuxRandomSeedTable {
        uint32_t size; /* seed bytes that follow */
        uint8_t seed[];
};
static_assert(offsetof(LinuxRandomSeedTable, seed) == 4);

/* Bit of LoaderFeatures by which a boot loader announces that it refreshed the seed itself. */
constexpr uint64_t EFI_LOADER_FEATURE_RANDOM_SEED = UINT64_C(1) << 6;

/* Limits of the seed file and the firmware's RNG request. */
constexpr size_t RANDOM_SEED_SIZE = SHA256_DIGEST_SIZE;
constexpr uint64_t RANDOM_SEED_FILE_SIZE_MAX = 0x8000;

/* Refreshes the seed file under root_dir (the ESP's root, owned by the caller) and replaces
 * the configuration table. Success also when it decided to write nothing (read-only volume or
 * seed file, a short system token without firmware randomness); EFI_NOT_FOUND without a word
 * when there is no firmware randomness under Secure Boot. The table is replaced only after
 * the file seed reached the disk. */
EFI_STATUS process_random_seed(EFI_FILE_PROTOCOL *root_dir);

} /* namespace zl */

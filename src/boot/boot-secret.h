/* The boot secret: 32 bytes that stay the same from boot to boot as long as two stored
 * secrets and the operating system's id do, derived from the non-volatile, boot-service-only
 * variable LoaderBootSecret, the file "\loader\boot-secret-mixin" on the image's own volume
 * and the id from .osrel. Both stored secrets are made once, from the Linux random-seed table,
 * which each making evolves. Every message is at debug level. */
#pragma once

#include "efi.h"
#include "fundamental/sha256.h"
#include "pe.h"
#include "random-seed.h"

namespace zl {

constexpr size_t BOOT_SECRET_SIZE = SHA256_DIGEST_SIZE;

/* Derives the boot secret into ret (written only on success). Without a device handle it
 * succeeds and does nothing; without a random-seed table of at least 32 bytes it gives
 * EFI_NOT_FOUND; a stored secret of the wrong shape gives EFI_PROTOCOL_ERROR and is left as
 * it is. osrel may be NULL. */
EFI_STATUS prepare_boot_secret(EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                               const PeSectionLocation *osrel, uint8_t ret[BOOT_SECRET_SIZE]);

/* A new secret from the table's seed into ret, after which the table's first 32 seed bytes
 * are replaced by a digest of the old seed, so that the same seed never makes two secrets.
 * The table must hold at least 32 seed bytes. */
void random_seed_make_secret(LinuxRandomSeedTable *seed_table, uint8_t ret[BOOT_SECRET_SIZE]);

} /* namespace zl */

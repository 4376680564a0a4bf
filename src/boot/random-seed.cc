#include "random-seed.h"

#include "efi-efivars.h"
#include "efi-log.h"
#include "efi-string.h"
#include "secure-boot.h"
#include "util.h"

namespace zl {

/* Names the boot loader, the purpose and version 1 of this hash; exactly 33 bytes. */
static constexpr char random_seed_label[] = "zelmora-boot random seed label v1";
static_assert(sizeof(random_seed_label) - 1 == 33);

static constexpr const CHAR16 *random_seed_path = u"\\loader\\random-seed";

/* Each hash input is its length as 8 little-endian bytes, then its bytes. */
static void hash_input(Sha256Context *hash, const void *data, uint64_t size) {
        uint8_t le[8];
        for (size_t i = 0; i < 8; i++)
                le[i] = (uint8_t) (size >> (8 * i));
        sha256_process_bytes(le, sizeof(le), hash);
        if (size > 0)
                sha256_process_bytes(data, size, hash);
}

/* File failures that a firmware reports for a medium it will not or cannot write are
 * expected on some machines and logged at debug level; anything else is an error. */
static LogLevel file_error_level(EFI_STATUS err, bool not_found_is_debug) {
        if (IN_SET(err, EFI_DEVICE_ERROR, EFI_WRITE_PROTECTED, EFI_ACCESS_DENIED) ||
            (not_found_is_debug && err == EFI_NOT_FOUND))
                return LOG_DEBUG;
        return LOG_ERR;
}

static bool random_seed_file_read_only(EFI_FILE_PROTOCOL *root_dir) {
        FileHandle f;
        EFI_STATUS err = root_dir->Open(root_dir, f.out(), random_seed_path, EFI_FILE_MODE_READ, 0);
        if (err == EFI_NOT_FOUND)
                return false;
        if (err != EFI_SUCCESS) {
                log_debug_status(err, "Failed to open random seed file for reading, ignoring: %m");
                return false;
        }

        PoolPtr<EFI_FILE_INFO> info;
        err = get_file_info(f, info.out(), nullptr);
        if (err != EFI_SUCCESS) {
                log_debug_status(err, "Failed to get file info of random seed file, ignoring: %m");
                return false;
        }
        return info->Attribute & EFI_FILE_READ_ONLY;
}

/* 32 bytes from the firmware's RNG; false without them. */
static bool acquire_rng(uint8_t ret[RANDOM_SEED_SIZE]) {
        EFI_RNG_PROTOCOL *rng;
        if (locate_protocol(&rng) != EFI_SUCCESS)
                return false;
        EFI_STATUS err = rng->GetRNG(rng, nullptr, RANDOM_SEED_SIZE, ret);
        if (err == EFI_NOT_READY)
                return false;
        if (err != EFI_SUCCESS) {
                log_warning_status(err, "Failed to acquire RNG data, proceeding without: %m");
                return false;
        }
        return true;
}

/* Hashes the system token. *ret_stop tells the caller to return the status: without firmware
 * randomness the token is the only secret input, and one that is missing or too short ends
 * the refresh. */
static EFI_STATUS acquire_system_token(Sha256Context *hash, bool have_firmware_randomness,
                                       bool *ret_stop) {
        *ret_stop = false;
        SecretPool<char> token;
        size_t size = 0;
        EFI_STATUS err = efivar_get_raw_full(&LOADER_VENDOR_GUID, u"LoaderSystemToken", nullptr,
                                             &token, &size);

        if (err != EFI_SUCCESS) {
                if (err != EFI_NOT_FOUND)
                        log_error_status(err, "Failed to read LoaderSystemToken EFI variable: %m");
                if (!have_firmware_randomness) {
                        *ret_stop = true;
                        return err;
                }
                hash_input(hash, nullptr, 0);
                return EFI_SUCCESS;
        }
        if (size == 0) {
                log_error("System token too short, ignoring.");
                if (!have_firmware_randomness) {
                        *ret_stop = true;
                        return EFI_NOT_FOUND;
                }
                hash_input(hash, nullptr, 0);
                return EFI_SUCCESS;
        }
        if (size < RANDOM_SEED_SIZE && !have_firmware_randomness) {
                *ret_stop = true;
                return EFI_SUCCESS;
        }
        hash_input(hash, token.get(), size);
        return EFI_SUCCESS;
}

/* Opens "\loader\random-seed" for writing, creating "\loader" and the file when it has to. */
static EFI_STATUS create_seed_file(EFI_FILE_PROTOCOL *root_dir, EFI_FILE_PROTOCOL **ret) {
        FileHandle dir;
        EFI_STATUS err = root_dir->Open(root_dir, dir.out(), u"\\loader", EFI_FILE_MODE_READ, 0);
        if (err == EFI_NOT_FOUND)
                err = root_dir->Open(root_dir, dir.out(), u"\\loader",
                                     EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE,
                                     EFI_FILE_DIRECTORY);
        if (err != EFI_SUCCESS)
                return log_full(err, file_error_level(err, false),
                                "Failed to open or create loader directory: %m");

        err = dir->Open(dir, ret, u"random-seed",
                             EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
        if (err != EFI_SUCCESS)
                return log_full(err, file_error_level(err, false), "Failed to open random seed file: %m");
        return EFI_SUCCESS;
}

/* Writes size bytes at the current position and flushes them. */
static EFI_STATUS write_and_flush(EFI_FILE_PROTOCOL *file, const void *buf, size_t size) {
        size_t n = size;
        EFI_STATUS err = file->Write(file, &n, buf);
        if (err != EFI_SUCCESS)
                return log_full(err, file_error_level(err, false), "Failed to write random seed file: %m");
        if (n < size)
                return log_error_status(EFI_PROTOCOL_ERROR, "Short write on random seed file.");
        err = file->Flush(file);
        if (err != EFI_SUCCESS)
                return log_full(err, file_error_level(err, false), "Failed to flush random seed file: %m");
        return EFI_SUCCESS;
}

EFI_STATUS process_random_seed(EFI_FILE_PROTOCOL *root_dir) {
        assert(root_dir);

        bool read_only = false;
        EFI_STATUS err = get_volume_ro(root_dir, &read_only);
        if (err != EFI_SUCCESS)
                log_debug_status(err, "Failed to determine if volume is read-only, assuming not: %m");
        else if (read_only) {
                log_debug("Volume is read-only, not updating random seed.");
                return EFI_SUCCESS;
        }

        if (random_seed_file_read_only(root_dir)) {
                log_debug("Random seed file is read-only, not updating random seed.");
                return EFI_SUCCESS;
        }

        Secret<Sha256Context> hash;
        Secret<uint8_t[RANDOM_SEED_SIZE]> rng;
        Secret<uint8_t[SHA256_DIGEST_SIZE]> h, file_seed;
        sha256_init_ctx(&hash.value);
        sha256_process_bytes(random_seed_label, sizeof(random_seed_label) - 1, &hash.value);

        bool have_firmware_randomness = false;
        LinuxRandomSeedTable *old_table =
                static_cast<LinuxRandomSeedTable *>(get_configuration_table(&LINUX_RANDOM_SEED_TABLE_GUID));
        if (old_table) {
                hash_input(&hash.value, old_table->seed, old_table->size);
                have_firmware_randomness = old_table->size >= RANDOM_SEED_SIZE;
        } else
                hash_input(&hash.value, nullptr, 0);

        if (acquire_rng(rng.value)) {
                have_firmware_randomness = true;
                hash_input(&hash.value, rng.value, sizeof(rng.value));
        } else {
                /* Under Secure Boot a seed made without firmware randomness is refused: the
                 * disk alone cannot be trusted to hold a secret there. */
                if (!have_firmware_randomness && secure_boot_is_enabled())
                        return EFI_NOT_FOUND;
                hash_input(&hash.value, nullptr, 0);
        }

        bool stop;
        err = acquire_system_token(&hash.value, have_firmware_randomness, &stop);
        if (stop)
                return err;

        FileHandle file;
        SecretPool<uint8_t> contents; /* the old file, when it is mixed in and its tail cleared */
        err = root_dir->Open(root_dir, file.out(), random_seed_path,
                             EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
        if (err == EFI_SUCCESS) {
                PoolPtr<EFI_FILE_INFO> info;
                err = get_file_info(file, info.out(), nullptr);
                if (err != EFI_SUCCESS)
                        return log_error_status(err, "Failed to get file info for random seed: %m");
                if (info->Attribute & EFI_FILE_READ_ONLY) {
                        log_debug("Random seed file is read-only, not updating random seed.");
                        return EFI_SUCCESS;
                }
                if (info->FileSize > RANDOM_SEED_FILE_SIZE_MAX)
                        return log_error_status(EFI_INVALID_PARAMETER, "Random seed file is too large.");

                if (info->FileSize < RANDOM_SEED_SIZE)
                        /* Too short to have been written by us: as good as new. */
                        hash_input(&hash.value, nullptr, 0);
                else {
                        contents = SecretPool<uint8_t>::xalloc(info->FileSize);
                        size_t n = contents.size;
                        err = file->Read(file, &n, contents.get());
                        if (err != EFI_SUCCESS)
                                return log_error_status(err, "Failed to read random seed file: %m");
                        /* A driver that reports more than it was asked for is treated like a
                         * short read: the count cannot be trusted. */
                        if (n != contents.size)
                                return log_error_status(EFI_PROTOCOL_ERROR, "Short read on random seed file.");
                        hash_input(&hash.value, contents.get(), contents.size);
                        /* Zeroed, the buffer is what clears the tail below. */
                        contents.wipe();

                        err = file->SetPosition(file, 0);
                        if (err != EFI_SUCCESS)
                                return log_error_status(err, "Failed to seek to beginning of random seed file: %m");
                }
        } else if (err == EFI_NOT_FOUND && have_firmware_randomness) {
                err = create_seed_file(root_dir, file.out());
                if (err != EFI_SUCCESS)
                        return err;
                hash_input(&hash.value, nullptr, 0);
        } else {
                return log_full(err, file_error_level(err, true), "Failed to open random seed file: %m");
        }

        uint64_t count = 0;
        err = BS->GetNextMonotonicCount(&count);
        if (err != EFI_SUCCESS && !have_firmware_randomness)
                return log_error_status(err, "Failed to acquire UEFI monotonic counter: %m");
        hash_input(&hash.value, &count, sizeof(count));

        EFI_TIME now;
        err = RT->GetTime(&now, nullptr);
        if (err == EFI_SUCCESS)
                hash_input(&hash.value, &now, sizeof(now));
        else
                hash_input(&hash.value, nullptr, 0);

        /* H, and from it the two seeds, told apart by their last byte. */
        sha256_complete(&hash.value, h.value);
        static const uint8_t file_tag = 0x00, table_tag = 0x01;
        sha256_init_ctx(&hash.value);
        sha256_process_bytes(h.value, sizeof(h.value), &hash.value);
        sha256_process_bytes(&file_tag, 1, &hash.value);
        sha256_complete(&hash.value, file_seed.value);

        if (contents.size > RANDOM_SEED_SIZE) {
                /* Only the first 32 bytes are a seed: clear what an older, longer file held
                 * behind them. */
                err = file->SetPosition(file, RANDOM_SEED_SIZE);
                if (err != EFI_SUCCESS)
                        return log_error_status(err, "Failed to seek to offset of random seed file: %m");
                err = write_and_flush(file, contents.get(), contents.size - RANDOM_SEED_SIZE);
                if (err != EFI_SUCCESS)
                        return err;
                err = file->SetPosition(file, 0);
                if (err != EFI_SUCCESS)
                        return log_error_status(err, "Failed to seek to beginning of random seed file: %m");
        }
        err = write_and_flush(file, file_seed.value, sizeof(file_seed.value));
        if (err != EFI_SUCCESS)
                return err;

        SecretPool<LinuxRandomSeedTable> new_table;
        err = pool_alloc(EfiACPIReclaimMemory, offsetof(LinuxRandomSeedTable, seed) + RANDOM_SEED_SIZE,
                         &new_table);
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Failed to allocate EFI table for random seed: %m");
        new_table->size = RANDOM_SEED_SIZE;
        sha256_init_ctx(&hash.value);
        sha256_process_bytes(h.value, sizeof(h.value), &hash.value);
        sha256_process_bytes(&table_tag, 1, &hash.value);
        sha256_complete(&hash.value, new_table->seed);

        err = BS->InstallConfigurationTable(&LINUX_RANDOM_SEED_TABLE_GUID, new_table);
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Failed to install EFI table for random seed: %m");

        /* The firmware owns the new table now; the old one's seed must not outlive it. */
        (void) new_table.take();
        if (old_table)
                SecretPool<LinuxRandomSeedTable>(old_table, offsetof(LinuxRandomSeedTable, seed) + old_table->size)
                        .reset();
        return EFI_SUCCESS;
}

} /* namespace zl */

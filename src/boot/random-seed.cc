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

/* The two seeds are told apart by the last byte hashed after H. */
static constexpr uint8_t FILE_SEED_TAG = 0x00, TABLE_SEED_TAG = 0x01;
static constexpr size_t RANDOM_SEED_TABLE_SIZE = offsetof(LinuxRandomSeedTable, seed) + RANDOM_SEED_SIZE;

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

/* Starts the hash with the label, then mixes in the secret inputs: the old table's seed
 * (*ret_old_table, NULL without one) and 32 bytes of the firmware's RNG, each an empty input
 * when missing, then the system token. *ret_have: firmware randomness, an old seed of at least
 * 32 bytes or the RNG's. *ret_stop tells the caller to return the status: EFI_NOT_FOUND
 * without firmware randomness under Secure Boot, as the disk alone cannot be trusted to hold
 * a secret there, or what acquire_system_token() decided. */
static EFI_STATUS hash_secret_inputs(Sha256Context *hash, LinuxRandomSeedTable **ret_old_table,
                                     bool *ret_have, bool *ret_stop) {
        sha256_init_ctx(hash);
        sha256_process_bytes(random_seed_label, sizeof(random_seed_label) - 1, hash);

        bool have = false;
        auto *old_table = static_cast<LinuxRandomSeedTable *>(get_configuration_table(&LINUX_RANDOM_SEED_TABLE_GUID));
        if (old_table) {
                hash_input(hash, old_table->seed, old_table->size);
                have = old_table->size >= RANDOM_SEED_SIZE;
        } else
                hash_input(hash, nullptr, 0);

        Secret<uint8_t[RANDOM_SEED_SIZE]> rng;
        if (acquire_rng(rng.value)) {
                have = true;
                hash_input(hash, rng.value, sizeof(rng.value));
        } else {
                if (!have && secure_boot_is_enabled()) {
                        *ret_stop = true;
                        return EFI_NOT_FOUND;
                }
                hash_input(hash, nullptr, 0);
        }

        *ret_old_table = old_table;
        *ret_have = have;
        return acquire_system_token(hash, have, ret_stop);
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

/* Opens "\loader\random-seed" for reading and writing and reads its information record.
 * On failure the file is open only when the record was what failed. */
static EFI_STATUS open_seed_file(EFI_FILE_PROTOCOL *root_dir, EFI_FILE_PROTOCOL **ret_file,
                                 EFI_FILE_INFO **ret_info) {
        FileHandle file;
        EFI_STATUS err = root_dir->Open(root_dir, file.out(), random_seed_path,
                                        EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
        if (err != EFI_SUCCESS)
                return err;
        err = get_file_info(file, ret_info, nullptr);
        *ret_file = file.take();
        return err;
}

/* size bytes of the file from its current position in a new block, and the number of bytes
 * the driver reported: a count other than size, more as well as fewer, is a short read, as
 * the count cannot be trusted. */
static EFI_STATUS read_seed_file(EFI_FILE_PROTOCOL *file, size_t size, SecretPool<uint8_t> *ret,
                                 size_t *ret_n) {
        SecretPool<uint8_t> contents = SecretPool<uint8_t>::xalloc(size);
        size_t n = size;
        EFI_STATUS err = file->Read(file, &n, contents.get());
        if (err != EFI_SUCCESS)
                return err;
        *ret = move(contents);
        *ret_n = n;
        return EFI_SUCCESS;
}

/* Mixes in the last inputs, the monotonic count (0 when it cannot be had) and the time (an
 * empty input when it cannot be had), and completes H. With count_needed a failed count is
 * returned at once instead. */
static EFI_STATUS hash_complete(Sha256Context *hash, bool count_needed, uint8_t ret_h[SHA256_DIGEST_SIZE]) {
        uint64_t count = 0;
        EFI_STATUS err = BS->GetNextMonotonicCount(&count);
        if (err != EFI_SUCCESS && count_needed)
                return err;
        hash_input(hash, &count, sizeof(count));

        EFI_TIME now;
        if (RT->GetTime(&now, nullptr) == EFI_SUCCESS)
                hash_input(hash, &now, sizeof(now));
        else
                hash_input(hash, nullptr, 0);
        sha256_complete(hash, ret_h);
        return EFI_SUCCESS;
}

/* One of the two seeds: the digest of H and the seed's tag. */
static void derive_seed(const uint8_t h[SHA256_DIGEST_SIZE], uint8_t tag, uint8_t ret[SHA256_DIGEST_SIZE]) {
        Secret<Sha256Context> hash;
        sha256_init_ctx(&hash.value);
        sha256_process_bytes(h, SHA256_DIGEST_SIZE, &hash.value);
        sha256_process_bytes(&tag, 1, &hash.value);
        sha256_complete(&hash.value, ret);
}

/* Fills the new table with the table seed from H and installs it; the firmware owns it from
 * then on. Then the old table (NULL: none), whose seed must not outlive it, is wiped and
 * released. On failure the new table stays the caller's. */
static EFI_STATUS install_seed_table(const uint8_t h[SHA256_DIGEST_SIZE],
                                     SecretPool<LinuxRandomSeedTable> *table,
                                     LinuxRandomSeedTable *old_table) {
        table->get()->size = RANDOM_SEED_SIZE;
        derive_seed(h, TABLE_SEED_TAG, table->get()->seed);
        EFI_STATUS err = BS->InstallConfigurationTable(&LINUX_RANDOM_SEED_TABLE_GUID, table->get());
        if (err != EFI_SUCCESS)
                return err;
        (void) table->take();

        if (old_table)
                SecretPool<LinuxRandomSeedTable>(old_table, offsetof(LinuxRandomSeedTable, seed) + old_table->size)
                        .reset();
        return EFI_SUCCESS;
}

EFI_STATUS process_random_seed(EFI_FILE_PROTOCOL *root_dir) {
        assert(root_dir);

        bool read_only = false;
        EFI_STATUS err = get_volume_ro(root_dir, &read_only);
        if (err != EFI_SUCCESS)
                log_debug_status(err, "Failed to determine if volume is read-only, assuming not: %m");
        else if (read_only)
                return log_debug("Volume is read-only, not updating random seed.");
        if (random_seed_file_read_only(root_dir))
                return log_debug("Random seed file is read-only, not updating random seed.");

        Secret<Sha256Context> hash;
        LinuxRandomSeedTable *old_table;
        bool have_firmware_randomness, stop;
        err = hash_secret_inputs(&hash.value, &old_table, &have_firmware_randomness, &stop);
        if (stop)
                return err;

        FileHandle file;
        PoolPtr<EFI_FILE_INFO> info;
        SecretPool<uint8_t> old_file;
        err = open_seed_file(root_dir, file.out(), info.out());
        if (err == EFI_NOT_FOUND && !file && have_firmware_randomness) {
                err = create_seed_file(root_dir, file.out());
                if (err != EFI_SUCCESS)
                        return err;
        } else if (err != EFI_SUCCESS && !file)
                return log_full(err, file_error_level(err, true), "Failed to open random seed file: %m");
        else if (err != EFI_SUCCESS)
                return log_error_status(err, "Failed to get file info for random seed: %m");
        else if (info->Attribute & EFI_FILE_READ_ONLY)
                return log_debug("Random seed file is read-only, not updating random seed.");
        else if (info->FileSize > RANDOM_SEED_FILE_SIZE_MAX)
                return log_error_status(EFI_INVALID_PARAMETER, "Random seed file is too large.");
        else if (info->FileSize >= RANDOM_SEED_SIZE) { /* shorter: not ours, as good as new */
                size_t n;
                err = read_seed_file(file, info->FileSize, &old_file, &n);
                if (err != EFI_SUCCESS)
                        return log_error_status(err, "Failed to read random seed file: %m");
                if (n != old_file.size)
                        return log_error_status(EFI_PROTOCOL_ERROR, "Short read on random seed file.");
        }

        /* The old file's length and content (a new one's length 0 alone), wiped as soon as
         * they were hashed; the zeros clear the file's tail later. Then back to its start. */
        hash_input(&hash.value, old_file.get(), old_file.size);
        old_file.wipe();
        if (old_file) {
                err = file->SetPosition(file, 0);
                if (err != EFI_SUCCESS)
                        return log_error_status(err, "Failed to seek to beginning of random seed file: %m");
        }

        /* H, and from it the two seeds. */
        Secret<uint8_t[SHA256_DIGEST_SIZE]> h, file_seed;
        err = hash_complete(&hash.value, /* count_needed= */ !have_firmware_randomness, h.value);
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Failed to acquire UEFI monotonic counter: %m");
        derive_seed(h.value, FILE_SEED_TAG, file_seed.value);

        /* Only the first 32 bytes are a seed: an older, longer file's tail is cleared. */
        if (old_file.size > RANDOM_SEED_SIZE) {
                err = file->SetPosition(file, RANDOM_SEED_SIZE);
                if (err != EFI_SUCCESS)
                        return log_error_status(err, "Failed to seek to offset of random seed file: %m");
                err = write_and_flush(file, old_file.get(), old_file.size - RANDOM_SEED_SIZE);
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
        err = pool_alloc(EfiACPIReclaimMemory, RANDOM_SEED_TABLE_SIZE, &new_table);
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Failed to allocate EFI table for random seed: %m");
        err = install_seed_table(h.value, &new_table, old_table);
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Failed to install EFI table for random seed: %m");
        return EFI_SUCCESS;
}

} /* namespace zl */

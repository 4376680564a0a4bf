/*
 * Mixes two stored 32-byte secrets and an operating system id into one SHA-256 digest.
 * prepare_boot_secret drives it all: it opens the image's volume, finds the random-seed table,
 * settles the variable, then the file, then picks the id and derives the result. Each stored
 * secret is read if present and otherwise made by random_seed_make_secret, which rewrites the
 * shared table in place, so the second secret made in a boot comes from a different seed than the
 * first. Helpers fill their output only after their last check, and the first failure ends the
 * whole derivation.
 */
#include "boot-secret.h"

#include "efi-efivars.h"
#include "efi-log.h"
#include "efi-string.h"
#include "util.h"

namespace zl {

/* Domain labels, hashed first, each naming the stub, what the digest is for and version 1. */
static constexpr char make_secret_label[] = "zelmora-stub random seed make secret label v1";
static constexpr char evolve_label[] = "zelmora-stub random seed evolve label v1";
static constexpr char derive_label[] = "zelmora-stub derive secret label v1";
// Label lengths without the terminating NUL, which is never hashed. Changing the derive label
// would change the boot secret of every machine, even with both stored secrets intact.
static_assert(sizeof(make_secret_label) - 1 == 45);
static_assert(sizeof(evolve_label) - 1 == 40);
static_assert(sizeof(derive_label) - 1 == 35);

static constexpr const CHAR16 *mixin_path = u"\\loader\\boot-secret-mixin";
// Used both to create the variable and to check it on later boots, so the two must stay the same
// value: a variable stored with other attributes would be refused at the next read.
static constexpr uint32_t boot_secret_attributes =
        EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

/* One secret of the boot secret's size. */
using SecretBytes = Secret<uint8_t[BOOT_SECRET_SIZE]>;

/* The digest of the label, the table's size field as stored and its seed bytes. */
static void hash_seed_table(const char *label, size_t label_size, const LinuxRandomSeedTable *t,
                            uint8_t ret[SHA256_DIGEST_SIZE]) {
        Secret<Sha256Context> h;
        sha256_init_ctx(&h.value);
        sha256_process_bytes(label, label_size, &h.value);
        // With the size hashed ahead of the seed, tables of different seed lengths give different
        // input even where their bytes agree.
        sha256_process_bytes(&t->size, sizeof(t->size), &h.value);
        sha256_process_bytes(t->seed, t->size, &h.value);
        sha256_complete(&h.value, ret);
}

void random_seed_make_secret(LinuxRandomSeedTable *seed_table, uint8_t ret[BOOT_SECRET_SIZE]) {
        assert(seed_table);
        // The evolving step writes a 32-byte digest over the start of the seed, so a shorter seed
        // would be overrun. random_seed_find_table refuses such tables before any caller here gets
        // this far.
        assert(seed_table->size >= SHA256_DIGEST_SIZE);
        assert(ret);

        // The secret must be taken before the seed is evolved. The two labels keep the digests
        // apart: with one label for both, the new seed bytes left in the table would equal the
        // secret just made.
        hash_seed_table(make_secret_label, sizeof(make_secret_label) - 1, seed_table, ret);
        /* The whole seed is hashed before the digest lands on its first 32 bytes. */
        hash_seed_table(evolve_label, sizeof(evolve_label) - 1, seed_table, seed_table->seed);
}

// Gives a pointer to the installed table itself, not a copy, so that evolving the seed is seen by
// whoever reads the table later.
static EFI_STATUS random_seed_find_table(LinuxRandomSeedTable **ret) {
        auto *t = static_cast<LinuxRandomSeedTable *>(get_configuration_table(&LINUX_RANDOM_SEED_TABLE_GUID));
        if (!t)
                return log_debug_status(EFI_NOT_FOUND, "No random seed available, not creating a boot secret.");
        if (t->size < SHA256_DIGEST_SIZE)
                return log_debug_status(EFI_NOT_FOUND, "Random seed is available, but too short.");
        *ret = t;
        return EFI_SUCCESS;
}

static EFI_STATUS read_efivar_secret(uint8_t ret[BOOT_SECRET_SIZE]) {
        uint32_t attr = 0;
        SecretPool<char> value;
        size_t size = 0;
        EFI_STATUS err = efivar_get_raw_full(&LOADER_VENDOR_GUID, u"LoaderBootSecret", &attr, &value, &size);
        if (err != EFI_SUCCESS)
                return log_debug_status(err, "Failed to read LoaderBootSecret EFI variable: %m");

        if (size != BOOT_SECRET_SIZE)
                return log_debug_status(EFI_PROTOCOL_ERROR, "Unexpected size of BootSecret EFI variable, ignoring.");
        /* Runtime access would show the secret to the running system. */
        if ((attr & (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                     EFI_VARIABLE_RUNTIME_ACCESS)) != boot_secret_attributes)
                return log_debug_status(EFI_PROTOCOL_ERROR, "Unexpected attributes of BootSecret EFI variable, ignoring.");

        // Reached only once both size and attributes fit, so a refused variable leaves ret
        // untouched.
        memcpy(ret, value.get(), BOOT_SECRET_SIZE);
        return EFI_SUCCESS;
}

static EFI_STATUS setup_efivar_secret(LinuxRandomSeedTable *table, uint8_t ret[BOOT_SECRET_SIZE]) {
        SecretBytes fresh;
        // The seed is evolved here even if storing the secret then fails; ret gets the secret only
        // once the firmware has accepted the variable.
        random_seed_make_secret(table, fresh.value);
        EFI_STATUS err = RT->SetVariable(u"LoaderBootSecret", &LOADER_VENDOR_GUID, boot_secret_attributes,
                                         sizeof(fresh.value), fresh.value);
        if (err != EFI_SUCCESS)
                return log_debug_status(err, "Failed to set boot secret EFI variable: %m");
        memcpy(ret, fresh.value, sizeof(fresh.value));
        return EFI_SUCCESS;
}

static EFI_STATUS acquire_efivar_secret(LinuxRandomSeedTable *table, uint8_t ret[BOOT_SECRET_SIZE]) {
        EFI_STATUS err = read_efivar_secret(ret);
        // Only a missing variable is created. Any other failure, a wrong size or wrong attributes
        // included, is passed on, so an existing variable is never overwritten.
        if (err == EFI_NOT_FOUND)
                return setup_efivar_secret(table, ret);
        return err;
}

static EFI_STATUS setup_secret_mixin(EFI_FILE_PROTOCOL *file, LinuxRandomSeedTable *table,
                                     uint8_t ret[BOOT_SECRET_SIZE]) {
        SecretBytes fresh;
        random_seed_make_secret(table, fresh.value);

        // Write takes the wanted byte count in n and puts the written count there, hence the
        // second check for a short write.
        size_t n = sizeof(fresh.value);
        EFI_STATUS err = file->Write(file, &n, fresh.value);
        if (err != EFI_SUCCESS)
                return log_debug_status(err, "Failed to write secret mixin file: %m");
        if (n < sizeof(fresh.value))
                return log_debug_status(EFI_LOAD_ERROR, "Short write while writing secret mixin file: %m");
        // The secret is handed back only after the flush succeeds; otherwise this boot could use a
        // secret that the next one does not find on the volume.
        err = file->Flush(file);
        if (err != EFI_SUCCESS)
                return log_debug_status(err, "Failed to flush secret mixin file: %m");

        memcpy(ret, fresh.value, sizeof(fresh.value));
        return EFI_SUCCESS;
}

static EFI_STATUS acquire_secret_mixin(EFI_FILE_PROTOCOL *root, LinuxRandomSeedTable *table,
                                       uint8_t ret[BOOT_SECRET_SIZE]) {
        /* Opening for writing creates the file when it is missing. */
        FileHandle file;
        bool writable = true;
        EFI_STATUS err = root->Open(root, file.out(), mixin_path,
                                    EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
        // These errors can mean that the volume or file cannot be written, while a secret stored
        // earlier may still be readable. A missing file cannot be created this way, so the second
        // open then fails and ends the attempt.
        if (IN_SET(err, EFI_WRITE_PROTECTED, EFI_DEVICE_ERROR, EFI_ACCESS_DENIED)) {
                err = root->Open(root, file.out(), mixin_path, EFI_FILE_MODE_READ, 0);
                if (err != EFI_SUCCESS)
                        return log_debug_status(err, "Failed to read the boot secret mixin file '%ls': %m", mixin_path);
                writable = false;
        } else if (err != EFI_SUCCESS)
                return log_debug_status(err, "Failed to access the boot secret mixin file '%ls': %m", mixin_path);

        PoolPtr<EFI_FILE_INFO> info;
        err = get_file_info(file, info.out(), nullptr);
        if (err != EFI_SUCCESS)
                return log_debug_status(err, "Failed to get boot secret mixin file '%ls' info: %m", mixin_path);

        // A longer file is accepted, but only its first 32 bytes count: a file of 100 bytes gives
        // the same secret as its first 32 alone.
        if (info->FileSize >= BOOT_SECRET_SIZE) {
                SecretBytes read;
                size_t n = sizeof(read.value);
                err = file->Read(file, &n, read.value);
                if (err != EFI_SUCCESS)
                        return log_debug_status(err, "Failed to read boot secret mixin file '%ls': %m", mixin_path);
                if (n != sizeof(read.value))
                        return log_debug_status(EFI_PROTOCOL_ERROR, "Unexpected size from Read(): %zu != %zu", n,
                                                sizeof(read.value));
                memcpy(ret, read.value, sizeof(read.value));
                return EFI_SUCCESS;
        }

        // Size 0 means the file was just created or never filled. A file of 1 to 31 bytes is not
        // topped up but refused below, as is an empty one opened read-only.
        if (info->FileSize == 0 && writable) {
                if (info->Attribute & EFI_FILE_READ_ONLY)
                        return log_debug_status(EFI_WRITE_PROTECTED,
                                                "Boot secret mixin file '%ls' is marked read-only, not initializing it.",
                                                mixin_path);
                return setup_secret_mixin(file, table, ret);
        }

        return log_debug_status(EFI_PROTOCOL_ERROR, "Boot secret mixin file '%ls' is too short %lu < %u", mixin_path,
                                info->FileSize, (unsigned) BOOT_SECRET_SIZE);
}

/* The operating system's id: the first IMAGE_ID= of .osrel, else its last ID=, else "linux". */
static char *pick_id(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const PeSectionLocation *osrel) {
        size_t size = osrel ? osrel->memory_size : 0;
        // One byte more than the section, for the NUL that ends the text; without .osrel this
        // leaves an empty string and the id "linux".
        PoolPtr<char> text(static_cast<char *>(xmalloc(size + 1)));
        if (size > 0)
                memcpy(text.get(), static_cast<const uint8_t *>(loaded_image->ImageBase) + osrel->memory_offset, size);
        text.get()[size] = 0;

        const char *id = nullptr;
        size_t pos = 0;
        char *key, *value;
        while (line_get_key_value(text.get(), "=", &pos, &key, &value)) {
                // The whole key is compared, so ID_LIKE does not pass for ID. With ID=a, ID=b the
                // result is b; an IMAGE_ID=c anywhere ends the search with c.
                if (strncmp8(key, "IMAGE_ID", SIZE_MAX) == 0) {
                        id = value;
                        break;
                }
                if (strncmp8(key, "ID", SIZE_MAX) == 0)
                        id = value;
        }
        // Duplicated before text is released on return, as id may point into it. The caller frees
        // the result.
        return xstrdup8(id ? id : "linux");
}

static void derive_secret(const uint8_t efivar_secret[BOOT_SECRET_SIZE],
                          const uint8_t mixin_secret[BOOT_SECRET_SIZE], const char *id,
                          uint8_t ret[BOOT_SECRET_SIZE]) {
        uint64_t id_size = strnlen8(id, SIZE_MAX);
        uint8_t le[8];
        // Least significant byte first, whatever the host's byte order. For "linux" the length 5
        // becomes 05 followed by seven zero bytes, and the digest covers 35 + 32 + 32 + 8 + 5 =
        // 112 bytes.
        for (size_t i = 0; i < 8; i++)
                le[i] = (uint8_t) (id_size >> (8 * i));

        Secret<Sha256Context> h;
        sha256_init_ctx(&h.value);
        sha256_process_bytes(derive_label, sizeof(derive_label) - 1, &h.value);
        sha256_process_bytes(efivar_secret, BOOT_SECRET_SIZE, &h.value);
        sha256_process_bytes(mixin_secret, BOOT_SECRET_SIZE, &h.value);
        sha256_process_bytes(le, sizeof(le), &h.value);
        sha256_process_bytes(id, id_size, &h.value);
        sha256_complete(&h.value, ret);
}

EFI_STATUS prepare_boot_secret(EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                               const PeSectionLocation *osrel, uint8_t ret[BOOT_SECRET_SIZE]) {
        assert(loaded_image);
        assert(ret);

        // The status is success, yet ret keeps whatever the caller had in it.
        if (!loaded_image->DeviceHandle)
                return EFI_SUCCESS;

        FileHandle root;
        EFI_STATUS err = open_volume(loaded_image->DeviceHandle, root.out());
        if (err != EFI_SUCCESS)
                return err;

        LinuxRandomSeedTable *table;
        // The table is required on every boot, even when both secrets are already stored and
        // nothing has to be made from it.
        err = random_seed_find_table(&table);
        if (err != EFI_SUCCESS)
                return err;

        /* The variable is settled before the file is touched. */
        SecretBytes efivar_secret, mixin_secret;
        err = acquire_efivar_secret(table, efivar_secret.value);
        if (err != EFI_SUCCESS)
                return err;
        err = acquire_secret_mixin(root, table, mixin_secret.value);
        if (err != EFI_SUCCESS)
                return err;

        PoolPtr<char> id(pick_id(loaded_image, osrel));
        derive_secret(efivar_secret.value, mixin_secret.value, id, ret);
        return EFI_SUCCESS;
}

} /* namespace zl */

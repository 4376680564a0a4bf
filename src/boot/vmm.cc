#include "vmm.h"

#include "arch.h"
#include "device-path-util.h"
#include "drivers.h"
#include "efi-efivars.h"
#include "efi-log.h"
#include "efi-string.h"
#include "smbios.h"
#include "util.h"

namespace zl {

bool running_in_confidential_vm(void) {
        return arch_confidential_guest();
}

/* ---- Whether this is a virtual machine ---- */

constinit int running_in_virtual_machine_cached = -1;

bool running_in_virtual_machine(void) {
        if (running_in_virtual_machine_cached < 0)
                running_in_virtual_machine_cached = smbios_declares_virtual_machine();
        return running_in_virtual_machine_cached != 0;
}

/* ---- The boot volume of the virtual machine's boot order ---- */

/* The first of the volumes whose path begins with prefix (NULL: any) and whose root holds
 * "\EFI". *found tells whether one did; the status is an error only when a volume has no
 * device path, which ends the whole search. */
static EFI_STATUS vmm_find_volume(const EFI_HANDLE *handles, size_t n_handles,
                                  const EFI_DEVICE_PATH *prefix, bool *found,
                                  EFI_HANDLE *ret_vmm_dev, EFI_FILE_PROTOCOL **ret_vmm_dir) {
        *found = false;
        for (size_t i = 0; i < n_handles; i++) {
                EFI_DEVICE_PATH *dp;
                EFI_STATUS err = handle_protocol(handles[i], &dp);
                if (err != EFI_SUCCESS)
                        return err;
                if (prefix && !device_path_has_prefix(dp, prefix))
                        continue;

                FileHandle root;
                if (open_volume(handles[i], root.out()) != EFI_SUCCESS)
                        continue;

                FileHandle efi_dir;
                if (root->Open(root, efi_dir.out(), u"\\EFI", EFI_FILE_MODE_READ,
                               EFI_FILE_READ_ONLY | EFI_FILE_DIRECTORY) != EFI_SUCCESS)
                        continue;

                *ret_vmm_dev = handles[i];
                *ret_vmm_dir = root.take();
                *found = true;
                return EFI_SUCCESS;
        }
        return EFI_SUCCESS;
}

EFI_STATUS vmm_open(EFI_HANDLE *ret_vmm_dev, EFI_FILE_PROTOCOL **ret_vmm_dir) {
        assert(ret_vmm_dev);
        assert(ret_vmm_dir);

        /* Volumes behind drivers that nobody connected yet show up only now. */
        (void) reconnect_all_drivers();

        size_t n_handles = 0;
        PoolPtr<EFI_HANDLE> handles;
        EFI_STATUS err = BS->LocateHandleBuffer(ByProtocol, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                                nullptr, &n_handles, handles.out());
        if (err != EFI_SUCCESS)
                return err;

        for (size_t order = 0;; order++) {
                PoolPtr<CHAR16> name(xformat(EFI_SUCCESS, "VMMBootOrder%04zx", order));
                SecretPool<char> data;
                size_t size = 0;
                bool valid = efivar_get_raw_full(&VMM_BOOT_ORDER_GUID, name, nullptr, &data,
                                                 &size) == EFI_SUCCESS &&
                             data.get() &&
                             device_path_is_valid(reinterpret_cast<const EFI_DEVICE_PATH *>(data.get()),
                                                  size);

                /* Past the last usable entry any volume will do, and no later entry is read. */
                const EFI_DEVICE_PATH *prefix =
                                valid ? reinterpret_cast<const EFI_DEVICE_PATH *>(data.get()) : nullptr;
                bool found;
                err = vmm_find_volume(handles, n_handles, prefix, &found, ret_vmm_dev, ret_vmm_dir);
                if (err != EFI_SUCCESS)
                        return err;
                if (found)
                        return EFI_SUCCESS;
                if (!valid)
                        return EFI_NOT_FOUND;
        }
}

} /* namespace zl */

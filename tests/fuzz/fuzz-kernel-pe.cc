/* Arbitrary bytes as the kernel image that .linux carries: the header checks, the .compat
 * walk, the relocation and NX tests, and then the own loader's section checks through a whole
 * kernel start against the fake firmware. The input sits in a heap buffer of exactly its
 * size, so that any read behind it is a sanitizer report. */
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fake-firmware.h"
#include "fake-memory-attribute.h"

#include "boot/linux.h"
#include "boot/pe.h"
#include "boot/util.h"
#include "fuzz-check.h"

using namespace zl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size == 0)
                return 0;
        std::unique_ptr<uint8_t[]> buf(new uint8_t[size]);
        std::memcpy(buf.get(), data, size);

        /* A fresh firmware per input: its page arenas live as long as it does. */
        fake::Firmware fw;
        fw.install_globals();

        uint32_t entry = 0, compat = 0, alignment = 0;
        size_t in_memory = 0;
        EFI_STATUS err = pe_kernel_info(buf.get(), size, &entry, &compat, &in_memory, &alignment);
        if (err != EFI_SUCCESS) {
                check(fw.live_pool_blocks() == 0 && fw.live_pages() == 0);
                return 0;
        }

        /* Exactly one entry point is meaningful, and it lies inside the image. */
        check(compat == 0 || entry == 0);
        check(compat < in_memory && entry < in_memory);
        check(in_memory > 0 && ISPOWEROF2(alignment));

        /* Accepted headers are what these two may read. */
        EFI_STATUS reloc = pe_kernel_check_no_relocation(buf.get());
        check(reloc == EFI_SUCCESS || reloc == EFI_LOAD_ERROR);
        (void) pe_kernel_check_nx_compat(buf.get());

        /* The own loader, within what a test machine can allocate. */
        if (in_memory > (UINT32_C(64) << 20) || alignment > (UINT32_C(1) << 20))
                return 0;
        static uint8_t stub[4096];
        fw.set_loaded_image(stub, sizeof(stub));
        fake::memory_attribute(fw).install();
        EFI_LOADED_IMAGE_PROTOCOL before = fw.loaded_image;
        iovec kernel = { buf.get(), size };
        uint8_t rd[3] = { 1, 2, 3 };
        iovec initrd = { rd, sizeof(rd) };
        (void) linux_exec(fw.image_handle, u"quiet", &kernel, &initrd);

        /* Whatever happened, everything is put back. An entry point of arbitrary bytes holds
         * no fake kernel; that is recorded, and is the only complaint allowed. */
        check(std::memcmp(&fw.loaded_image, &before, sizeof(before)) == 0);
        check(fw.live_pool_blocks() == 0 && fw.live_pages() == 0);
        for (auto &e : fw.memory_errors)
                check(e.find("holds no fake kernel") != std::string::npos);
        size_t set_xp = 0, set_ro = 0;
        for (auto &c : fake::memory_attribute(fw).calls) {
                set_ro += c.op == "Set" && c.attributes == EFI_MEMORY_RO;
                set_xp += c.op == "Set" && c.attributes == EFI_MEMORY_XP;
        }
        check(set_ro == set_xp);
        return 0;
}

/* Throughput of the boot sequence's two bulk copies beside memcpy of the same sizes: the
 * initrd join (combine_initrds of an 8 MiB microcode archive and a 32 MiB initrd) and the own
 * loader's kernel copy (linux_exec of a 32 MiB kernel whose sections are copied into fresh
 * pages, its bss zeroed, then started and come back). Built optimized and unsanitized (make
 * bench); not part of make check.
 *
 * The fake firmware's page services poison and keep every arena for leak reports, which no
 * firmware does: here AllocatePages hands out one arena touched in advance, as a firmware
 * hands out mapped memory, and FreePages releases nothing. CopyMem is the fake's, a memmove,
 * as on the image the firmware's own copy serves the stub's memcpy. */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "fake-firmware.h"
#include "helpers/kernel-image.h"
#include "helpers/pe-builder.h"

#include "boot/efi-log.h"
#include "boot/initrd.h"
#include "boot/linux.h"
#include "boot/util.h"

using namespace zl;

namespace {

constexpr size_t MiB = 1024 * 1024;
constexpr size_t ARENA = 96 * MiB;

uint8_t *arena() {
        static uint8_t *a = [] {
                auto *p = static_cast<uint8_t *>(std::aligned_alloc(2 * MiB, ARENA));
                std::memset(p, 0x5a, ARENA);
                return p;
        }();
        return a;
}

EFI_STATUS arena_allocate_pages(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, size_t n,
                                EFI_PHYSICAL_ADDRESS *memory) {
        if (n * EFI_PAGE_SIZE > ARENA)
                return EFI_OUT_OF_RESOURCES;
        *memory = EFI_PHYSICAL_ADDRESS(uintptr_t(arena()));
        return EFI_SUCCESS;
}

EFI_STATUS arena_free_pages(EFI_PHYSICAL_ADDRESS, size_t) {
        return EFI_SUCCESS;
}

fake::Firmware &firmware() {
        static fake::Firmware *fw = [] {
                auto *f = new fake::Firmware();
                f->install_globals();
                f->bs.AllocatePages = arena_allocate_pages;
                f->bs.FreePages = arena_free_pages;
                log_max_level = LOG_EMERG;
                return f;
        }();
        return *fw;
}

std::vector<uint8_t> filled(size_t n, uint8_t seed) {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; i++)
                v[i] = uint8_t(i * 131 + seed);
        return v;
}

const size_t UCODE = 8 * MiB, INITRD = 32 * MiB + 3, KERNEL = 32 * MiB;

void BM_Join(benchmark::State &state) {
        firmware();
        static const std::vector<uint8_t> ucode = filled(UCODE, 1), initrd = filled(INITRD, 2);
        iovec parts[] = { { (void *) ucode.data(), ucode.size() }, { (void *) initrd.data(), initrd.size() } };
        for (auto _ : state) {
                PageAllocation pages{};
                size_t size = 0;
                if (combine_initrds(parts, 2, &pages, &size) != EFI_SUCCESS)
                        state.SkipWithError("join failed");
                benchmark::DoNotOptimize(size);
                benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(UCODE + INITRD));
}
BENCHMARK(BM_Join)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_JoinMemcpy(benchmark::State &state) {
        static const std::vector<uint8_t> ucode = filled(UCODE, 1), initrd = filled(INITRD, 2);
        for (auto _ : state) {
                uint8_t *p = arena();
                std::memcpy(p, ucode.data(), ucode.size());
                std::memcpy(p + ucode.size(), initrd.data(), initrd.size());
                benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(UCODE + INITRD));
}
BENCHMARK(BM_JoinMemcpy)->Unit(benchmark::kMillisecond)->MinTime(1.0);

/* A kernel of KERNEL bytes of .text (the fake kernel's marker at its entry) and a small .data
 * with bss, as the arm64 Linux image is laid out. */
const pe::Bytes &kernel_file() {
        static const pe::Bytes file = [] {
                pe::Bytes marker = firmware().register_kernel(
                        [](EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; });
                pe::Bytes text = filled(KERNEL, 3);
                std::memcpy(text.data() + testhelp::KERNEL_ENTRY_OFFSET, marker.data(), marker.size());
                pe::Section t;
                t.name = ".text";
                t.data = text;
                t.virtual_address = 0x10000;
                t.characteristics = testhelp::SCN_CODE;
                pe::Section d;
                d.name = ".data";
                d.data = pe::Bytes(0x1000, 0xda);
                d.virtual_address = uint32_t(0x10000 + KERNEL);
                d.virtual_size = 0x10000;
                d.characteristics = testhelp::SCN_DATA;
                return pe::Builder()
                        .image_version(1, 0)
                        .entry_point(0x10000 + testhelp::KERNEL_ENTRY_OFFSET)
                        .dll_characteristics(IMAGE_DLLCHARACTERISTICS_NX_COMPAT)
                        .section(t)
                        .section(d)
                        .file();
        }();
        return file;
}

void BM_KernelCopy(benchmark::State &state) {
        fake::Firmware &fw = firmware();
        const pe::Bytes &file = kernel_file();
        static std::vector<uint8_t> self(4096, 0);
        fw.set_loaded_image(self.data(), self.size());
        for (auto _ : state) {
                iovec kernel = { (void *) file.data(), file.size() };
                iovec initrd = {};
                bool kept = false;
                EFI_STATUS err = linux_exec(fw.image_handle, u"quiet", &kernel, &initrd, &kept);
                if (err != EFI_SUCCESS)
                        state.SkipWithError("linux_exec failed");
                benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(KERNEL));
}
BENCHMARK(BM_KernelCopy)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_KernelMemcpy(benchmark::State &state) {
        const pe::Bytes &file = kernel_file();
        for (auto _ : state) {
                std::memcpy(arena() + 0x10000, file.data() + 0x400, KERNEL);
                std::memset(arena() + 0x10000 + KERNEL + 0x1000, 0, 0xf000);
                benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(KERNEL));
}
BENCHMARK(BM_KernelMemcpy)->Unit(benchmark::kMillisecond)->MinTime(1.0);

} /* namespace */

BENCHMARK_MAIN();

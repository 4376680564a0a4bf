/* The boot sequence shows the .splash section before the kernel starts and puts the console
 * back to text when the kernel comes back. */
#include <gtest/gtest.h>

#include "fake-console-control.h"
#include "fake-firmware.h"
#include "fake-graphics-output.h"
#include "helpers/firmware-test.h"
#include "helpers/kernel-image.h"
#include "helpers/pe-builder.h"

#include "boot/stub.h"

using namespace zl;

namespace {

/* A 2 × 1 24-bit bitmap: a red and a blue pixel. */
pe::Bytes two_pixel_bmp(int file_size_delta = 0) {
        // The pixel data starts at offset 54, which is the 14-byte file header plus the 40-byte
        // info header. Width 2, height 1, one plane and 24 bits per pixel follow.
        pe::Bytes b = { 'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 2, 0, 0, 0,
                        1, 0, 0, 0, 1, 0, 24, 0 };
        // The list above has 30 bytes; the resize fills the other 24 header bytes with zeros,
        // which also marks the bitmap as uncompressed.
        b.resize(54);
        // Pixels are stored blue, green, red, so 00 00 FF is red. The row of 6 bytes is padded to
        // 8, because bitmap rows are multiples of 4.
        b.insert(b.end(), { 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0, 0 });
        // The file has 62 bytes, and a delta of -1 makes the header claim 61 while the data stays
        // complete. The value goes little-endian to offset 2.
        uint32_t size = uint32_t(b.size() + file_size_delta);
        for (int i = 0; i < 4; i++)
                b[2 + i] = uint8_t(size >> (8 * i));
        return b;
}

uint32_t rgb(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &p) {
        // Gives 0xRRGGBB and drops the reserved byte, so expected screens can be written as plain
        // numbers.
        return uint32_t(p.Red) << 16 | uint32_t(p.Green) << 8 | p.Blue;
}

// Boots an image on a 4 × 3 screen with a text console and captures screen and console mode at the
// moment the kernel is entered, since both can change again after it returns. A test passes its
// sections to boot(), with kernel() supplying .linux, and then compares the captured state with
// the final one.
struct StubSplashTest : testhelp::FirmwareTest {
        pe::Bytes image;
        fake::GraphicsOutput &gop = fake::graphics_output(fw);
        fake::ConsoleControl &console = fake::console_control(fw);
        /* What the kernel found when it was entered. */
        bool kernel_ran = false;
        std::vector<uint32_t> screen_at_kernel;
        EFI_CONSOLE_CONTROL_SCREEN_MODE mode_at_kernel = EfiConsoleControlScreenMaxValue;

        void SetUp() override {
                FirmwareTest::SetUp();
                gop.install(4, 3);
                console.install(EfiConsoleControlScreenText);
        }

        pe::Bytes kernel() {
                pe::Bytes marker = fw.register_kernel([this](EFI_HANDLE, EFI_SYSTEM_TABLE *) {
                        kernel_ran = true;
                        // Pixels are appended, so the expected 12 values hold for one kernel run
                        // per test.
                        for (auto &p : gop.framebuffer)
                                screen_at_kernel.push_back(rgb(p));
                        mode_at_kernel = console.mode;
                        return EFI_SUCCESS;
                });
                return testhelp::kernel_image(marker).file();
        }
        EFI_STATUS boot(const pe::Builder &b) {
                image = b.image();
                fw.set_loaded_image(image.data(), image.size());
                return stub_entry(fw.image_handle, fw.system_table());
        }
        // Lists the requested modes in call order, which shows changes that the final mode alone
        // would hide.
        std::vector<EFI_CONSOLE_CONTROL_SCREEN_MODE> modes_set() const {
                std::vector<EFI_CONSOLE_CONTROL_SCREEN_MODE> m;
                for (auto &c : console.set_mode_calls)
                        m.push_back(c.mode);
                return m;
        }
};

// The offsets are (4 - 2) / 2 = 1 and (3 - 1) / 2 = 1, so the red pixel lands at index 1 * 4 + 1 =
// 5 of the framebuffer.
TEST_F(StubSplashTest, SplashIsOnTheScreenWhenTheKernelStarts) {
        EXPECT_EQ(boot(pe::Builder().section(".linux", kernel()).section(".splash", two_pixel_bmp())),
                  EFI_SUCCESS);
        ASSERT_TRUE(kernel_ran);
        /* 2 × 1 centred on 4 × 3: at (1, 1). */
        EXPECT_EQ(screen_at_kernel, (std::vector<uint32_t>{ 0, 0, 0, 0, 0, 0xFF0000, 0x0000FF, 0, 0, 0, 0, 0 }));
        EXPECT_EQ(mode_at_kernel, EfiConsoleControlScreenGraphics);
        /* The kernel came back: text again. */
        EXPECT_EQ(modes_set(), (std::vector{ EfiConsoleControlScreenGraphics, EfiConsoleControlScreenText }));
        EXPECT_EQ(console.mode, EfiConsoleControlScreenText);
}

TEST_F(StubSplashTest, WithoutSplashNothingIsDrawnButTheConsoleReturnsToText) {
        // The mode is set directly rather than through the protocol, so it does not appear in
        // modes_set().
        console.mode = EfiConsoleControlScreenGraphics;
        boot(pe::Builder().section(".linux", kernel()));
        ASSERT_TRUE(kernel_ran);
        EXPECT_EQ(gop.blt_calls, std::vector<fake::BltCall>{});
        EXPECT_EQ(mode_at_kernel, EfiConsoleControlScreenGraphics);
        EXPECT_EQ(modes_set(), std::vector{ EfiConsoleControlScreenText });
}

TEST_F(StubSplashTest, RefusedSplashDoesNotStopTheBoot) {
        /* The file size field one byte short of the section, as when a builder pads it. */
        boot(pe::Builder().section(".linux", kernel()).section(".splash", two_pixel_bmp(-1)));
        ASSERT_TRUE(kernel_ran);
        EXPECT_EQ(gop.blt_calls, std::vector<fake::BltCall>{});
        // A refused bitmap must not switch the console to graphics, or the kernel would start on
        // an empty graphics screen.
        EXPECT_EQ(mode_at_kernel, EfiConsoleControlScreenText);
        /* The splash writes no message: the only line is the kernel start's, on its return. */
        ASSERT_EQ(fw.console_lines().size(), 1u);
        EXPECT_NE(fw.console_lines()[0].find("@linux_exec: "), std::string::npos);
}

// There is no .linux section, so the boot ends before the splash is drawn. The untouched mode
// counter shows that the return to text is not attempted either.
TEST_F(StubSplashTest, BootThatEndsBeforeTheKernelLeavesTheConsoleAlone) {
        EXPECT_EQ(boot(pe::Builder().section(".splash", two_pixel_bmp())), EFI_NOT_FOUND);
        EXPECT_EQ(gop.blt_calls, std::vector<fake::BltCall>{});
        EXPECT_EQ(console.get_mode_calls, 0u);
}

} /* namespace */

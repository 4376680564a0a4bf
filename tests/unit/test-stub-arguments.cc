/* Profile selection and the passed command line, from the shell or the load options. */
#include <gtest/gtest.h>

#include <optional>

#include "fake-firmware.h"
#include "helpers/firmware-test.h"

#include "boot/stub.h"

using namespace zl;

namespace {

// Feeds input to the stub's two argument parsers, and to process_arguments which picks between
// their sources, and checks the text and profile number that come back. from_shell and
// from_options shape the input and hand a lambda to take, which supplies the output variables,
// copies the result into a Parsed and frees the pool string. The table tests compare that copy, so
// they hold no pool memory themselves.
struct Parsed {
        std::optional<std::u16string> cmdline;
        uint32_t profile;
};

struct ArgumentsTest : testhelp::FirmwareTest {
        Parsed from_shell(std::vector<std::u16string> words) {
                std::vector<CHAR16 *> argv;
                // By reference, so that argv points into the strings of words; pointers into a
                // loop copy would dangle before the parser runs.
                for (auto &w : words)
                        argv.push_back(w.data());
                EFI_SHELL_PARAMETERS_PROTOCOL shell{};
                shell.Argv = argv.data();
                shell.Argc = argv.size();
                return take([&](CHAR16 **c, uint32_t *p) { parse_profile_from_argument(&shell, c, p); });
        }
        // The size is in bytes and by default leaves out the NUL: "@1" is passed as 4.
        Parsed from_options(const std::u16string &text, std::optional<size_t> size = {}) {
                return take([&](CHAR16 **c, uint32_t *p) {
                        parse_profile_from_cmdline(text.data(), size.value_or(text.size() * 2), c, p);
                });
        }
        template <typename F> Parsed take(F f) {
                // No test expects either start value, so a parser has to write both outputs on
                // every path; one that returned early would leave 0x1 to be read and freed.
                CHAR16 *c = (CHAR16 *) 0x1;
                uint32_t p = 12345;
                f(&c, &p);
                // A null pointer stays nullopt, distinct from an empty string: the options "@1"
                // give an empty string, the lone shell word "@2" gives null.
                Parsed r{ std::nullopt, p };
                if (c)
                        r.cmdline = std::u16string(c);
                pool_free(c);
                return r;
        }
};

TEST_F(ArgumentsTest, ShellArguments) {
        // The digits have to fill the rest of the first word and fit the profile: 4294967295 is
        // 0xFFFFFFFF, the largest uint32_t, while one more stays in the command line as text with
        // profile 0.
        struct Case {
                std::vector<std::u16string> words; /* after the image's own name */
                std::optional<std::u16string> cmdline;
                uint32_t profile;
        } cases[] = {
                { {}, std::nullopt, 0 },
                { { u"@2", u"quiet", u"splash" }, u"quiet splash", 2 },
                { { u"@2" }, std::nullopt, 2 },
                { { u"@2x", u"quiet" }, u"@2x quiet", 0 },
                { { u"@" }, u"@", 0 },
                { { u"@-1" }, u"@-1", 0 },
                { { u"@4294967296" }, u"@4294967296", 0 },
                { { u"@4294967295" }, std::nullopt, 0xFFFFFFFF },
                { { u"@007", u"a b" }, u"a b", 7 },    /* spaces inside a word stay */
                { { u"quiet", u"@1" }, u"quiet @1", 0 }, /* only the first word selects */
                { { u"  x\t" }, u"  x\t", 0 },          /* no normalisation of words */
        };
        for (const Case &c : cases) {
                std::vector<std::u16string> words{ u"zelmora.efi" };
                words.insert(words.end(), c.words.begin(), c.words.end());
                Parsed p = from_shell(words);
                EXPECT_EQ(p.cmdline, c.cmdline) << fake::to_utf8(c.words.empty() ? u"" : c.words[0]);
                EXPECT_EQ(p.profile, c.profile) << fake::to_utf8(c.words.empty() ? u"" : c.words[0]);
        }
}

TEST_F(ArgumentsTest, LoadOptions) {
        // A unit below 0x20 ahead of any NUL refuses the whole text, and 0x7F turns into a space.
        // Outer spaces are trimmed, but they still count for the selector: " @1 quiet" loses its
        // space and keeps @1 as text.
        struct Case {
                std::u16string text;
                std::optional<std::u16string> cmdline;
                uint32_t profile;
        } cases[] = {
                { u"@1 quiet", u"quiet", 1 },
                { u"@1", u"", 1 },
                { u"@1  quiet", u"quiet", 1 },
                { u"@1quiet", u"@1quiet", 0 },
                { u"@1,quiet", u"@1,quiet", 0 },
                { u" @1 quiet", u"@1 quiet", 0 },
                { u"@007", u"", 7 },
                { u"@4294967296 x", u"@4294967296 x", 0 },
                { u"@", u"@", 0 },
                { u"quiet\tsplash", std::nullopt, 0 },
                { std::u16string(u"a\x01", 2), std::nullopt, 0 },
                { u"a\x1f" u"b", std::nullopt, 0 }, /* the last unit that refuses */
                { u"@1\x20" u"a\x21", u"a!", 1 },   /* the first ones that do not */
                { std::u16string(u"quiet\0\x01", 7), u"quiet", 0 }, /* after the NUL: ignored */
                { u"  console=ttyAMA0   quiet  ", u"console=ttyAMA0   quiet", 0 },
                { u"a\x7f" u"b", u"a b", 0 },
        };
        for (const Case &c : cases) {
                Parsed p = from_options(c.text);
                EXPECT_EQ(p.cmdline, c.cmdline) << fake::to_utf8(c.text);
                EXPECT_EQ(p.profile, c.profile) << fake::to_utf8(c.text);
        }
}

TEST_F(ArgumentsTest, LoadOptionSizes) {
        EXPECT_EQ(from_options(u"x", 0).cmdline, std::nullopt);
        EXPECT_EQ(from_options(u"x", 1).cmdline, std::nullopt);
        /* No terminating NUL: exactly size / 2 units, an odd byte ignored. */
        EXPECT_EQ(from_options(u"quiet splash", 5 * 2 + 1).cmdline, u"quiet");
        // The size of 8 must not lead to a read through the null pointer, and both start values
        // set by take still have to be overwritten.
        Parsed p = take([](CHAR16 **c, uint32_t *pr) { parse_profile_from_cmdline(nullptr, 8, c, pr); });
        EXPECT_EQ(p.cmdline, std::nullopt);
        EXPECT_EQ(p.profile, 0u);
}

TEST_F(ArgumentsTest, ShellWinsOverLoadOptions) {
        std::u16string options = u"@3 from-options";
        fw.loaded_image.LoadOptions = options.data();
        fw.loaded_image.LoadOptionsSize = options.size() * 2;

        CHAR16 *c = nullptr;
        uint32_t p = 99;
        process_arguments(fw.image_handle, &fw.loaded_image, &c, &p);
        EXPECT_EQ(std::u16string(c), u"from-options");
        EXPECT_EQ(p, 3u);
        // Freed here because the second call writes over c; the null found afterwards must come
        // from that call.
        pool_free(c);

        /* A shell that passed no arguments still hides the load options. */
        std::u16string self = u"zelmora.efi";
        CHAR16 *argv[] = { self.data() };
        EFI_SHELL_PARAMETERS_PROTOCOL shell{};
        shell.Argv = argv;
        shell.Argc = 1;
        fw.install_protocol(fw.image_handle, EFI_SHELL_PARAMETERS_PROTOCOL_GUID, &shell);
        // The options "@3 from-options" are still set, so null and 0 show that they were not used.
        process_arguments(fw.image_handle, &fw.loaded_image, &c, &p);
        EXPECT_EQ(c, nullptr);
        EXPECT_EQ(p, 0u);
}

TEST_F(ArgumentsTest, ShellVectorWithMissingWord) {
        std::u16string self = u"zelmora.efi";
        // Argc counts two words but the second is null: the result is the same as for no arguments
        // at all.
        CHAR16 *argv[] = { self.data(), nullptr };
        EFI_SHELL_PARAMETERS_PROTOCOL shell{};
        shell.Argv = argv;
        shell.Argc = 2;
        Parsed p = take([&](CHAR16 **c, uint32_t *pr) { parse_profile_from_argument(&shell, c, pr); });
        EXPECT_EQ(p.cmdline, std::nullopt);
        EXPECT_EQ(p.profile, 0u);
}

} /* namespace */

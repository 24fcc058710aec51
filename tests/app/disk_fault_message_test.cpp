// The box that tells of a fault of the disk: the errno's reason in the
// current language, the first file, and the count of the others the same
// work failed on, from the one report of the core.
#include "app/disk_fault_message.h"
#include "app/language_table.h"

#include "core/bittorrent/base/disk_fault.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

using namespace Core_BitTorrent;

// Each case sets the language on the table that get_language_table() hands out, which outlives the
// test, so the fixture undoes that choice afterwards.
class DiskFaultMessageTest : public ::testing::Test {
protected:
    // Runs even when an expectation has failed, so a language chosen in the loop does not carry
    // over into the next test.
    void TearDown() override { get_language_table().set_language(LanguageTable::lang_none); }
};

// Compares the whole text, so the order of the parts and the line breaks between them are fixed
// along with the wording.
TEST_F(DiskFaultMessageTest, NamesTheReasonTheFirstFileAndHowManyMore) {
    struct case_t {
        int language;
        int error;  // errno of the report
        // Files besides the one named. With 0 the line about the others is left out: the path is
        // followed directly by the advice.
        std::size_t more_files;
        const wchar_t* expected;
    };
    // The expected texts spell this path out again, suffix included, so a change here must be made
    // in every row.
    const std::wstring path = L"/home/u/Downloads/many/d0/f7.bin.qm!";
    // EROFS stands in both English and Spanish, which shows the reason following the language;
    // 2999 is expected without a digit separator.
    const case_t cases[] = {
        {LanguageTable::lang_en_us, EIO, 2999,
         L"The download has stopped: the disk failed to read or write the data (input/output error).\n"
         L"/home/u/Downloads/many/d0/f7.bin.qm!\nand 2999 more files of the download\n"
         L"Put this right, then press Download Now! to check what is on disk and download the rest."},
        {LanguageTable::lang_en_us, EROFS, 0,
         L"The download has stopped: the disk is read-only.\n/home/u/Downloads/many/d0/f7.bin.qm!\n"
         L"Put this right, then press Download Now! to check what is on disk and download the rest."},
        {LanguageTable::lang_es_es, EROFS, 12,
         L"La descarga se ha detenido: el disco es de solo lectura.\n/home/u/Downloads/many/d0/f7.bin.qm!\n"
         L"y 12 archivos m\u00e1s de la descarga\nCorrija el problema y pulse \u00a1Descargar ahora! para "
         L"comprobar lo que hay en el disco y descargar el resto."},
        {LanguageTable::lang_zh_cn, ENOENT, 3,
         L"\u4e0b\u8f7d\u5df2\u505c\u6b62\uff1a\u6587\u4ef6\u6216\u5176\u6587\u4ef6\u5939\u5df2\u88ab\u5220\u9664"
         L"\u3002\n/home/u/Downloads/many/d0/f7.bin.qm!\n\u4ee5\u53ca\u672c\u4e0b\u8f7d\u7684\u53e6\u5916 3 "
         L"\u4e2a\u6587\u4ef6\n\u89e3\u51b3\u6b64\u95ee\u9898\u540e\uff0c\u8bf7\u6309\u201c\u7acb\u5373\u4e0b"
         L"\u8f7d\uff01\u201d\uff0c\u7a0b\u5e8f\u5c06\u68c0\u67e5\u78c1\u76d8\u4e0a\u7684\u6570\u636e\u5e76\u4e0b"
         L"\u8f7d\u5176\u4f59\u90e8\u5206\u3002"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.error);
        // Must come before the message is built, as the expected text is in this language.
        get_language_table().set_language(c.language);
        // The system category makes the bare number mean an errno value on this platform.
        const disk_fault_t fault =
            make_disk_fault(path, boost::system::error_code(c.error, boost::system::system_category()));
        EXPECT_EQ(c.expected, disk_fault_message(fault.reason, fault.path, c.more_files));
    }
}

}  // namespace

/*
 * Turns a disk fault's reason number, first path and count of further files into one translated
 * text, by filling placeholders in the language table's templates.
 */
#include "app/disk_fault_message.h"

#include "app/language_table.h"
#include "core/common/string_utils.h"

#include <iterator>

const wchar_t* disk_fault_reason_key(int reason) {
    // In the order of Core_BitTorrent::disk_fault_reason_enum.
    static const wchar_t* const keys[] = {L"DiskFault_Other",        L"DiskFault_DiskFull",
                                          L"DiskFault_NoPermission", L"DiskFault_FileRemoved",
                                          L"DiskFault_ReadOnly",     L"DiskFault_FileShortened",
                                          L"DiskFault_NameTaken",    L"DiskFault_Link",
                                          L"DiskFault_InputOutput"};
    // The reason is the index into the table, so 1 gives the disk-full key. A negative number or
    // one past the end gives the general key instead of reading outside the array.
    return reason >= 0 && reason < static_cast<int>(std::size(keys)) ? keys[reason] : keys[0];
}

std::wstring disk_fault_message(int reason, const std::wstring& path, std::size_t more_files) {
    std::wstring where = path;
    if (more_files != 0) {
        where += L"\n" + Core_Common::replace_all_copy(language_text(L"DiskFault_MoreFiles"), L"${FILE_NUM}",
                                                       std::to_wstring(more_files));
    }
    std::wstring text = Core_Common::replace_all_copy(language_text(L"Prompt_DiskFault"), L"${REASON}",
                                                      language_text(disk_fault_reason_key(reason)));
    // The path goes in last, so a file name that happens to contain the reason's placeholder is
    // left as it is.
    Core_Common::replace_all(text, L"${PATH}", where);
    return text;
}

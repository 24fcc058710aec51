#pragma once
// The words of the box that tells the user a fault of the disk stopped the
// download, in the language table's current language: why (the reason of
// the fault's errno), where (the first file), and how many more files the
// same work failed on. The main window shows it once per fault report.
#include "core/bittorrent/base/disk_fault.h"

#include <cstddef>
#include <string>

// The language table's key of a reason's words.
const wchar_t* disk_fault_reason_key(int reason);
// The message: "Prompt_DiskFault" with the reason and the path, the path
// followed by "DiskFault_MoreFiles" when more_files is not 0.
std::wstring disk_fault_message(int reason, const std::wstring& path, std::size_t more_files);

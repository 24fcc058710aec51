/*
 * Ties an option store to one XML file: loading reads on the calling thread, while saving turns
 * the options into text and queues it on one writer that all instances share.
 */
#include "app/settings_file.h"

#include "core/common/path.h"

bool SettingsFile::load() {
    if (path_.empty()) return false;
    return InterfaceOption::load(path_);
}

Core_Common::file_save_ticket_t SettingsFile::save_later() const {
    if (path_.empty()) return {};
    // The text is finished before it is queued, so an option changed afterwards is not in this
    // write and needs another save.
    return writer().queue(Core_Common::path_t(path_), to_text(L"QuillmarVuru", true));
}

bool SettingsFile::save() const { return writer().wait(save_later()); }

void SettingsFile::finish_saves() { writer().wait_all(); }

Core_Common::BackgroundFileWriter& SettingsFile::writer() {
    // Lives to the process's end, whose static teardown writes what is still
    // waiting.
    static Core_Common::BackgroundFileWriter settings_writer("Settings_Save");
    return settings_writer;
}

void SettingsFile::add_option(const wchar_t* key, const std::wstring& default_value) {
    register_option(key, default_value, L"", true);
}

void SettingsFile::add_option(const wchar_t* key, std::int64_t default_value) {
    register_option(key, default_value, L"", true);
}

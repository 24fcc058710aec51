#pragma once
// An option store kept in one XML file of the program's settings folder:
//   <QuillmarVuru><Settings><Key description="">value</Key>...</Settings></QuillmarVuru>
// Only options that differ from their defaults are written; a missing
// element means the default.
#include "core/common/background_file_writer.h"
#include "core/common/interface_option.h"

#include <string>

class SettingsFile : public Core_Common::InterfaceOption {
public:
    // The file (native form); empty while it has none.
    const std::wstring& path() const { return path_; }

    using Core_Common::InterfaceOption::load;
    // Reads the file: options it names take its values, the others keep
    // theirs. False (nothing changed) for a missing, unreadable or malformed
    // file, or when there is no path.
    bool load();
    // Hands the file's contents, as they are now, to the settings' writing
    // thread, which creates the file's folder with its missing parents and
    // writes the file in place of the old one; a failed write leaves the old
    // file whole. Never waits for the disk. An empty ticket when there is no
    // path.
    Core_Common::file_save_ticket_t save_later() const;
    // save_later, then waits for that write: false when there is no path or
    // the folder or file cannot be written.
    bool save() const;
    // Waits once until every settings file handed over so far is on disk:
    // for the program's exit, whose saves must be there for the next run.
    static void finish_saves();
    // The thread that writes every settings file, in the order saved.
    static Core_Common::BackgroundFileWriter& writer();

protected:
    void set_path(const std::wstring& path) { path_ = path; }
    // Registers a text or 64-bit integer option as persistent, without a
    // description.
    void add_option(const wchar_t* key, const std::wstring& default_value);
    void add_option(const wchar_t* key, std::int64_t default_value);

private:
    std::wstring path_;
};

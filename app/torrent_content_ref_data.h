#pragma once
// The .torrent bytes that an EVT_TORRENT_READY event carries as its
// reference data, shared by the event and the window until both let go.
#include <wx/event.h>
#include <wx/object.h>

#include <string>

class TorrentContentRefData : public wxRefCounter {
public:
    explicit TorrentContentRefData(const std::string& bytes) : bytes_(bytes) {}
    const std::string& bytes() const { return bytes_; }

    // The bytes an event carries; empty when it carries none.
    static std::string bytes_of(const wxEvent& event) {
        const auto* data = dynamic_cast<const TorrentContentRefData*>(event.GetRefData());
        return data ? data->bytes() : std::string();
    }

private:
    std::string bytes_;
};

#pragma once
// The multi-source download module. It only keeps a settings record, which
// nothing reads yet; the record carries its defaults.
#include "core/common/interface_module.h"
#include "core/common/singleton.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Core_MultiDownload {

struct multi_download_settings_t {
    bool flag1 = true;
    bool flag2 = true;
    bool flag3 = true;
    std::int32_t value1 = 5;
    std::int32_t value2 = 10;
    bool flag4 = true;
    std::string text;
    std::int32_t value3 = 0;
};

class InterfaceMultiDownload : public Core_Common::InterfaceModule,
                               public Core_Common::Singleton<InterfaceMultiDownload> {
public:
    ~InterfaceMultiDownload() override;

    // Creates the settings record, replacing an earlier one.
    void initialize() override;
    void start() override;
    void stop() override;
    // Deletes the settings record.
    void uninitialize() override;

    // Null outside initialise .. uninitialise.
    const multi_download_settings_t* settings() const { return settings_.get(); }

private:
    std::unique_ptr<multi_download_settings_t> settings_;
};

}  // namespace Core_MultiDownload

#pragma once
// Core module of the task manager. Its lifecycle operations are empty until
// that subsystem is built; the module host already creates, names and drives
// it.
#include "core/common/interface_module.h"
#include "core/common/singleton.h"

namespace Core_TaskManage {

class InterfaceTaskManage : public Core_Common::InterfaceModule,
                            public Core_Common::Singleton<InterfaceTaskManage> {
public:
    void initialize() override;
    void start() override;
    void stop() override;
    void uninitialize() override;
};

}  // namespace Core_TaskManage
